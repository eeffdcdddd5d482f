// Searches against the test directory: what comes back, binary values, the
// bind, the cache, protocol logging and TLS.
#include <gtest/gtest.h>
#include <ldap.h>

#include <cstring>

#include "LdapTestSupport.h"

using namespace ldap_test;

namespace {

// Runs searches through a pool against a live slapd and checks result codes, entries, pool
// counters and captured log lines. The LPoolSearch fixture holds the directory, the log, the
// dispatcher runtime and one pool. A test makes the pool with Pool or NewPool, runs a Search on
// the runtime's context, which waits for the answer, and then reads the result. Counter checks
// expect exact numbers and so need a new pool for each test. LPoolFind and LPoolCache build on the
// same fixture to run tables of cases.
const std::string kBase = "o=internet";
const std::string kPeople = "ou=people,o=example.test,o=internet";
const std::string kAlice = "uid=alice," + kPeople;
const std::string kBob = "uid=bob," + kPeople;
const std::string kCarol = "uid=carol," + kPeople;
const std::string kCertUser = "uid=certuser," + kPeople;
// Lives in the dc tree and not under kPeople, so a subtree search from kBase finds this entry
// while a search of kPeople does not.
const std::string kDave = "uid=dave,ou=people,dc=example,dc=org,o=internet";

class LPoolSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = Slapd::Fixture();
    // A fatal failure here skips the test body, so the tests can use slapd_ without checking it.
    ASSERT_NE(slapd_, nullptr) << "the test directory did not start";
  }
  // Runs before the members are destroyed, so the pool is released while the runtime's threads and
  // the log still exist.
  void TearDown() override {
    if (pool_) lpool_release(pool_);
  }
  // Keeps the pool in pool_ for TearDown to release. Call it once per test: a second call would
  // overwrite the pointer and the first pool would never be released.
  lpool_ctx* Pool(const std::function<void(lpool_conf&)>& adjust = {}) {
    pool_ = NewPool(slapd_->Host(), log_.Lcx(), adjust);
    return pool_;
  }

  Slapd* slapd_ = nullptr;
  // Before the runtime: its threads may still log while a released pool's
  // connections close.
  CaptureLog log_;
  Runtime rt_;
  lpool_ctx* pool_ = nullptr;
};

struct FindCase {
  const char* pszName;
  std::string sBase;
  int nScope;
  const char* pszFilter;
  // Expected both from Run and from AsyncError; a failing case also expects an empty vDNs.
  int nCode;
  std::vector<std::string> vDNs;  // in any order
};

class LPoolFind : public LPoolSearch, public ::testing::WithParamInterface<FindCase> {};

TEST_P(LPoolFind, Entries) {
  const FindCase& c = GetParam();
  Search s(rt_.Cx());
  // Cases with an error code go on past this line as well, because their result must still be
  // readable and report no entries.
  ASSERT_EQ(s.Run(Pool(), c.sBase, c.nScope, c.pszFilter, {"uid"}), c.nCode);
  auto vGot = s.DNs();
  auto vWant = c.vDNs;
  // LDAP promises no order of entries, so both lists are sorted before they are compared.
  std::sort(vGot.begin(), vGot.end());
  std::sort(vWant.begin(), vWant.end());
  EXPECT_EQ(vGot, vWant);
  int n = -1;
  lpool_entry* first = reinterpret_cast<lpool_entry*>(1);
  lpool_result_info(s.Result(), 0, &first, &n, nullptr, nullptr);
  EXPECT_EQ(n, static_cast<int>(c.vDNs.size()));
  // The first entry is null exactly when the case expects no entries; the preset 1 shows that the
  // call wrote it.
  EXPECT_EQ(first == nullptr, c.vDNs.empty());
  EXPECT_EQ(s.AsyncError(), c.nCode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LPoolFind,
    ::testing::Values(FindCase{"one", kBase, 2, "(uid=alice)", 0, {kAlice}},
                      FindCase{"several", kBase, 2, "(sn=Example)", 0, {kAlice, kBob, kCarol, kDave}},
                      FindCase{"none", kBase, 2, "(uid=nobody)", 0, {}},
                      FindCase{"base scope, any entry", kBob, 0, nullptr, 0, {kBob}},
                      FindCase{"one level", kPeople, 1, "(mailHost=mail1.example.test)", 0, {kAlice, kBob}},
                      FindCase{"filter without parentheses", kBase, 2, "uid=bob", 0, {kBob}},
                      // An escaped asterisk matches only itself.
                      FindCase{"escaped filter value", kBase, 2, "(uid=\\2a)", 0, {}},
                      FindCase{"no such base", "o=missing,o=internet", 2, "(uid=alice)", LDAP_NO_SUCH_OBJECT, {}},
                      FindCase{"malformed filter", kBase, 2, "(uid=alice", 87, {}},
                      FindCase{"bad scope", kBase, 7, "(uid=alice)", 89, {}}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so "base scope, any
      // entry" becomes "base_scope__any_entry". Two cases must not end up with the same name.
      std::string s = info.param.pszName;
      for (char& ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST_F(LPoolSearch, TextValuesOfTheEntry) {
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(Pool(), kBase, 2, "(uid=alice)", {"mailHost", "mail", "mailAllowedServiceAccess"}), 0);
  EXPECT_EQ(s.Values(kAlice, "mailHost"), (std::vector<std::string>{"mail1.example.test"}));
  auto vMail = s.Values(kAlice, "mail");
  // The values of an LDAP attribute are a set, so the two addresses may come in either order.
  std::sort(vMail.begin(), vMail.end());
  EXPECT_EQ(vMail, (std::vector<std::string>{"alice.example@example.test", "alice@example.test"}));
  EXPECT_EQ(s.Values(kAlice, "mailAllowedServiceAccess").size(), 2u);
  EXPECT_TRUE(s.Values(kAlice, "cn").empty());  // not asked for
  lpool_entry* e = nullptr;
  lpool_result_info(s.Result(), 0, &e, nullptr, nullptr, nullptr);
  char** apsz = nullptr;
  int* an = reinterpret_cast<int*>(1);
  EXPECT_EQ(lpool_find_attr(e, "mailhost", &apsz, &an), 1);
  // Null lengths mark the values as text; the preset 1 shows that the call cleared the pointer.
  EXPECT_EQ(an, nullptr);
}

TEST_F(LPoolSearch, CertificateComesWithItsLength) {
  const std::string der = slapd_->ReadFile("certuser.der");
  // Guards the reference itself: an empty file would leave the comparison below with nothing to
  // compare.
  ASSERT_GT(der.size(), 100u);
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(Pool(), kBase, 2, "(uid=certuser)", {"uid", "userCertificate;binary"}), 0);
  lpool_entry* e = nullptr;
  lpool_result_info(s.Result(), 0, &e, nullptr, nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  char** apsz = nullptr;
  int* an = nullptr;
  ASSERT_EQ(lpool_find_attr(e, "userCertificate;binary", &apsz, &an), 1);
  ASSERT_NE(an, nullptr);
  // Has to hold before the memcmp below, which reads der.size() bytes from the value.
  ASSERT_EQ(an[0], static_cast<int>(der.size()));
  EXPECT_EQ(an[1], 0);
  EXPECT_EQ(apsz[1], nullptr);
  EXPECT_EQ(std::memcmp(apsz[0], der.data(), der.size()), 0);
  // The uid next to it is text.
  int* anUid = reinterpret_cast<int*>(1);
  ASSERT_EQ(lpool_find_attr(e, "uid", &apsz, &anUid), 1);
  EXPECT_STREQ(apsz[0], "certuser");
  EXPECT_EQ(anUid, nullptr);
}

TEST_F(LPoolSearch, AttributesOnly) {
  lpool_conf conf{};
  // Pool() also sets pool_, which the search below uses.
  lpool_getconfig(Pool(), &conf, LPOOL_CONF_VERSION);
  // Starts from the pool's own search settings, so that attrsonly is the only difference for this
  // search. The pool's configuration is not written back.
  lpool_searchconf sc = conf.sconf;
  sc.attrsonly = 1;
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(pool_, kBase, 2, "(uid=bob)", {"mailHost"}, &sc), 0);
  lpool_entry* e = nullptr;
  lpool_result_info(s.Result(), 0, &e, nullptr, nullptr, nullptr);
  char** apsz = nullptr;
  // The return value counts values, so it is 0 although the entry has the attribute.
  EXPECT_EQ(lpool_find_attr(e, "mailHost", &apsz, nullptr), 0);
  ASSERT_NE(apsz, nullptr);  // the attribute is there, without values
  EXPECT_EQ(apsz[0], nullptr);
}

TEST_F(LPoolSearch, SizeLimitGivesItsCodeWithTheEntriesSoFar) {
  lpool_conf conf{};
  lpool_getconfig(Pool(), &conf, LPOOL_CONF_VERSION);
  lpool_searchconf sc = conf.sconf;
  sc.sizeLimit = 1;
  Search s(rt_.Cx());
  // Four entries match this filter, as the "several" case shows. The error code comes together
  // with a usable result that holds the one entry within the limit.
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(sn=Example)", {"uid"}, &sc), LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(s.DNs().size(), 1u);
}

TEST_F(LPoolSearch, AnonymousPoolSearchesWithoutBinding) {
  // Calls NewPool directly because Pool() has no way to pass an account; the empty name and
  // password make the pool anonymous.
  pool_ = NewPool(slapd_->Host(), log_.Lcx(), {}, "", "");
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(pool_, kBase, 2, "(uid=bob)", {"uid"}), 0);
  EXPECT_EQ(s.DNs(), (std::vector<std::string>{kBob}));
}

TEST_F(LPoolSearch, RefusedBindFailsTheSearchWithItsCode) {
  // Protocol logging is on so that the bind leaves a trace in which the password could show up.
  pool_ = NewPool(slapd_->Host(), log_.Lcx(), [](lpool_conf& c) { c.sconf.log_proto = 1; }, "cn=proxy,o=internet",
                  "wrong-password-xyzzy");
  Search s(rt_.Cx());
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=bob)"), LDAP_INVALID_CREDENTIALS);
  EXPECT_TRUE(s.DNs().empty());
  auto st = Stats(pool_);
  EXPECT_EQ(st.bind_failures, 1u);
  // The host was reached, but a connection whose bind is refused does not count as a connect.
  EXPECT_EQ(st.connects, 0u);
  EXPECT_EQ(st.hosts_down, 0);  // the host is fine; the credentials are not
  // Proves that the bind was logged, without which the next check would pass on an empty log.
  EXPECT_TRUE(log_.Contains("password=<hidden>"));
  EXPECT_FALSE(log_.Contains("wrong-password-xyzzy")) << log_.Text();
}

TEST_F(LPoolSearch, ProtocolLogShowsTheDialogueButNeverThePassword) {
  Pool([](lpool_conf& c) { c.sconf.log_proto = 1; });
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(pool_, kBase, 2, "(uid=alice)", {"mailHost"}), 0);
  std::string all = log_.Text();
  EXPECT_NE(all.find("LDAP bind"), std::string::npos) << all;
  EXPECT_NE(all.find("filter=\"(uid=alice)\""), std::string::npos) << all;
  EXPECT_NE(all.find("LDAP entry \"" + kAlice + "\""), std::string::npos) << all;
  // The checks above found the bind, the filter and the entry in the log, so the password is
  // absent from a log that really holds the dialogue.
  EXPECT_EQ(all.find("proxy-secret"), std::string::npos) << all;
}

TEST_F(LPoolSearch, QuietWithoutProtocolLogging) {
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(Pool(), kBase, 2, "(uid=alice)"), 0);
  // Connecting, binding and searching with success leave no line at all by default.
  EXPECT_TRUE(log_.Lines().empty()) << log_.Text();
}

// An answer comes from the cache only with all three settings: room, a lifetime and use_cache.
// Each case that expects no cached answer lacks exactly one of them.
struct CacheCase {
  const char* pszName;
  int nCacheSize;
  int nCacheTtl;
  int bUseCache;
  bool bAnsweredFromCache;
};

class LPoolCache : public LPoolSearch, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(LPoolCache, RepeatedSearch) {
  const CacheCase& c = GetParam();
  Pool([&](lpool_conf& conf) {
    conf.cache_size = c.nCacheSize;
    conf.cache_ttl = c.nCacheTtl;
    conf.sconf.use_cache = c.bUseCache;
  });
  Search first(rt_.Cx());
  ASSERT_EQ(first.Run(pool_, kBase, 2, "(uid=alice)", {"mailHost"}), 0);
  // The first search goes to the directory in all cases, so the counters below differ only by what
  // the second one did.
  EXPECT_EQ(Stats(pool_).searches, 1u);
  Search again(rt_.Cx());
  ASSERT_EQ(again.Run(pool_, kBase, 2, "(uid=alice)", {"mailHost"}), 0);
  EXPECT_EQ(again.DNs(), (std::vector<std::string>{kAlice}));
  // An answer from the cache must carry the same entries and values as one from the directory.
  EXPECT_EQ(again.Values(kAlice, "mailHost"), (std::vector<std::string>{"mail1.example.test"}));
  auto st = Stats(pool_);
  // With the cache the repeat is a hit and searches stays at 1; without it the repeat goes out,
  // giving 2 searches and no hit.
  EXPECT_EQ(st.searches, c.bAnsweredFromCache ? 1u : 2u);
  EXPECT_EQ(st.cache_hits, c.bAnsweredFromCache ? 1u : 0u);
  // Another attribute list is another question.
  Search other(rt_.Cx());
  ASSERT_EQ(other.Run(pool_, kBase, 2, "(uid=alice)", {"mail"}), 0);
  // One more than before in either case: 1 + 1 with the cache, 2 + 1 without. The base and filter
  // are the same, so the attribute list must be part of the cache key.
  EXPECT_EQ(Stats(pool_).searches, c.bAnsweredFromCache ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LPoolCache,
                         ::testing::Values(CacheCase{"on", 10, 60, 1, true}, CacheCase{"not_asked", 10, 60, 0, false},
                                           CacheCase{"no_room", 0, 60, 1, false},
                                           CacheCase{"no_time", 10, 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(LPoolSearch, FailedSearchesAreNotCached) {
  Pool([](lpool_conf& conf) {
    conf.cache_size = 10;
    conf.cache_ttl = 60;
    conf.sconf.use_cache = 1;
  });
  // The settings match those of the "on" case above, so only the failure keeps the second round
  // from being answered by the cache.
  for (int i = 0; i < 2; ++i) {
    Search s(rt_.Cx());
    ASSERT_EQ(s.Run(pool_, "o=missing,o=internet", 2, "(uid=alice)"), LDAP_NO_SUCH_OBJECT);
  }
  EXPECT_EQ(Stats(pool_).searches, 2u);
}

TEST_F(LPoolSearch, RequireSslUsesLdapsAndIsChecked) {
  // Uses the directory's TLS address; with require_ssl the plain one fails, as the next test
  // shows.
  pool_ = NewPool(slapd_->SslHost(), log_.Lcx(), [](lpool_conf& c) {
    c.require_ssl = 1;
    c.sconf.log_proto = 1;
  });
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(pool_, kBase, 2, "(uid=bob)", {"uid"}), 0) << log_.Text();
  EXPECT_EQ(s.DNs(), (std::vector<std::string>{kBob}));
  EXPECT_TRUE(log_.Contains("LDAP connect ldaps://127.0.0.1")) << log_.Text();
  EXPECT_TRUE(log_.Contains("LDAP TLS up")) << log_.Text();
}

TEST_F(LPoolSearch, RequireSslRefusesAPlainDirectory) {
  pool_ = NewPool(slapd_->Host(), log_.Lcx(), [](lpool_conf& c) { c.require_ssl = 1; });
  Search s(rt_.Cx());
  // The same code as for a refused connection: a failed TLS setup counts as a failure to connect,
  // and there is no fallback to plain text.
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=bob)"), 91);
  auto st = Stats(pool_);
  EXPECT_EQ(st.searches, 0u);  // nothing went out in the clear
  EXPECT_EQ(st.connect_failures, 1u);
}

TEST_F(LPoolSearch, PreferTlsUpgradesAPlainConnection) {
  // Pool() connects to the plain address, the one require_ssl fails on; here TLS is started on the
  // open connection instead.
  Pool([](lpool_conf& c) {
    c.prefer_tls = 1;
    c.sconf.log_proto = 1;
  });
  Search s(rt_.Cx());
  ASSERT_EQ(s.Run(pool_, kBase, 2, "(uid=bob)"), 0) << log_.Text();
  EXPECT_TRUE(log_.Contains("LDAP StartTLS")) << log_.Text();
  // The StartTLS line alone shows only that the upgrade was asked for; this one shows that it
  // succeeded.
  EXPECT_TRUE(log_.Contains("LDAP TLS up")) << log_.Text();
}

TEST_F(LPoolSearch, OneConnectionServesSearchesInTurn) {
  Pool();
  for (int i = 0; i < 5; ++i) {
    // A new Search each round, destroyed before the next begins, shows that the connection belongs
    // to the pool and outlives its callers.
    Search s(rt_.Cx());
    ASSERT_EQ(s.Run(pool_, kBase, 2, "(uid=carol)"), 0);
  }
  auto st = Stats(pool_);
  EXPECT_EQ(st.connects, 1u);
  EXPECT_EQ(st.searches, 5u);
  // The connection stays open and idle after the last search.
  EXPECT_EQ(st.open_conns, 1);
}

}  // namespace
