// The directory steps of a certificate login against the test directory:
// where a session goes (backend selection, restart with which failure), with
// which filter, servers and access rules. The steps beyond this road's part
// are stand-ins that record the session's way and end the wait.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ASock.h"
#include "platform/DMap.h"
#include "DirectoryTestSupport.h"
#include "session/ErDirectory.h"
#include "LdapTestSupport.h"
#include "session/ErSteps.h"
#include "session/ProxyStrings.h"

using dirlookup_test::Strings;
using namespace ldap_test;

namespace {

// What the stand-ins saw, for the one session a test runs at a time.
struct Way {
  std::mutex mu;
  std::condition_variable cv;
  std::string sEnd;                             // "restart:<failure>", "servers", "authcache", "close"
  std::vector<std::vector<std::string>> vChecks;  // rule texts of each access check
  std::vector<int> vAnswers;                    // answers of the checks, in order (0 grants)
  std::vector<std::string> vFroms;              // where each check's texts came from
};
Way* gWay = nullptr;

void End(const std::string& sEnd) {
  std::lock_guard<std::mutex> lock(gWay->mu);
  gWay->sEnd = sEnd;
  gWay->cv.notify_all();
}

}  // namespace

void Er_RestartAuth(Er*, const char* pszFailure) { End(std::string("restart:") + pszFailure); }
void Er_TryServers(Er*) { End("servers"); }
void Er_AuthCache(Er*) { End("authcache"); }
void Er_Close(void*) { End("close"); }
void Er_Refused(Er*, int) {}
void Er_AccessCheck(Er* me, char** apszFilters, const char* pszFrom, GDispCallbackFn cfChecked) {
  int nAnswer = 0;
  {
    std::lock_guard<std::mutex> lock(gWay->mu);
    size_t n = gWay->vChecks.size();
    if (n < gWay->vAnswers.size()) nAnswer = gWay->vAnswers[n];
    gWay->vChecks.push_back(Strings(apszFilters));
    gWay->vFroms.emplace_back(pszFrom);
  }
  // As the real check leaves them for its log line: where the texts came
  // from, and (for a refusal) the first text as the rule that decided.
  me->pszAccessFrom = static_cast<char*>(MemCx_Alloc(me->pmcx, strlen(pszFrom) + 1));
  strcpy(me->pszAccessFrom, pszFrom);
  if (nAnswer != 0 && apszFilters[0] != nullptr) snprintf(me->wr.szDecidedBy, sizeof me->wr.szDecidedBy, "%s", apszFilters[0]);
  GDisp_SetAsyncError(me->pgd, nAnswer);
  GDisp_Resume(me->pgd, cfChecked, me);
}

namespace {

struct LookupCase {
  const char* pszName;
  const char* pszUser;  // after Er_MakeUserVDomain
  bool bHostedDomains;
  const char* pszSearchFormat;
  std::vector<int> vAnswers;
  std::string sWantEnd;
  const char* pszWantFilter;
  std::vector<std::string> vWantServers;
  std::vector<std::vector<std::string>> vWantChecks;
  const char* pszWantLog = nullptr;  // a line the log must hold
};

class LookupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    gWay = &m_way;
    m_pslapd = Slapd::Fixture();
    if (m_pslapd == nullptr) GTEST_SKIP() << "no test directory (run through ctest for the fixture)";
  }
  void TearDown() override { gWay = nullptr; }

  // Runs the road from Er_UserSearch on a dispatcher and waits for its end.
  void Run(Er* me) {
    me->pgd = GDisp_New(m_rt.Cx());
    GDisp_Resume(me->pgd, [](void* p) { Er_UserSearch(static_cast<Er*>(p)); }, me);
    std::unique_lock<std::mutex> lock(m_way.mu);
    ASSERT_TRUE(m_way.cv.wait_for(lock, kWait, [&] { return !m_way.sEnd.empty(); })) << "the session never ended";
  }
  void Release(Er* me) {
    GDisp_Delete(me->pgd);
    if (me->lp_result != nullptr) lpool_result_release(me->lpool, me->lp_result);
    dmap_release_domain(me->dentry, me->plcx);
  }

  Runtime m_rt;
  Slapd* m_pslapd = nullptr;
  Way m_way;
};

class Lookup : public LookupRoad, public ::testing::WithParamInterface<LookupCase> {};

dmap_domain_map* NewMap(lpool_ctx* pool, LogCx* plcx) {
  void** params = dmap_initialize_parameters();
  params[DMAP_PARAM_POOL] = pool;
  lpool_addref(pool);
  params[DMAP_PARAM_BASE_DN] = const_cast<char*>("o=internet");
  return dmap_initialize_domain_map(params, plcx);
}

TEST_P(Lookup, GoesItsWay) {
  const LookupCase& c = GetParam();
  m_way.vAnswers = c.vAnswers;
  dirlookup_test::Session s;
  lpool_ctx* pool = NewPool(m_pslapd->Host(), s.log.Lcx());
  ASSERT_NE(pool, nullptr);
  dmap_domain_map* map = NewMap(pool, s.log.Lcx());
  Er& er = s.er;
  er.lpool = pool;
  er.dmap = map;
  er.pst->bHostedDomains = c.bHostedDomains;
  er.pszUser = s.Text(c.pszUser);
  er.pst->pszBaseDN = s.Text("o=internet");
  er.pst->pszSearchFormat = s.Text(c.pszSearchFormat);
  er.pst->apszMailHostAttrs = s.List({"mailHost", "mail"});
  er.pst->pszTCPAccessAttr = s.Text("mailAllowedServiceAccess");
  Run(&er);
  EXPECT_EQ(m_way.sEnd, c.sWantEnd);
  EXPECT_STREQ(er.pszSearchFilter, c.pszWantFilter);
  EXPECT_EQ(Strings(er.apszServers), c.vWantServers);
  EXPECT_EQ(m_way.vChecks, c.vWantChecks);
  if (c.pszWantLog != nullptr) {
    EXPECT_TRUE(s.log.HoldsAfterSid(c.pszWantLog[0] - '0', c.pszWantLog + 1)) << c.pszWantLog + 1;
  }
  Release(&er);
  dmap_dispose_domain_map(map, s.log.Lcx());
  lpool_release(pool);
}

std::string Restart(const char* pszFailure) { return std::string("restart:") + pszFailure; }

const std::vector<std::string> kAliceAccess = {"+smtp:ALL", "-imap:ALL"};
const std::vector<std::string> kDomainAccess = {"+smtp:ALL"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    ::testing::Values(
        // the hosted domain's format and base; both access checks granted
        LookupCase{"hosted", "alice@example.test", true, "(uid=%s)", {}, "authcache", "(uid=alice)",
                   {"mail1.example.test", "alice@example.test", "alice.example@example.test"},
                   {kDomainAccess, kAliceAccess}},
        LookupCase{"user_denied", "alice@example.test", true, "(uid=%s)", {0, -1},
                   Restart(gpszNOAuthFailed), "(uid=alice)",
                   {"mail1.example.test", "alice@example.test", "alice.example@example.test"},
                   {kDomainAccess, kAliceAccess}, "2TCP Access denied for alice@example.test by \"+smtp:ALL\" in user entry uid=alice,ou=people,o=example.test,o=internet "
                   "attribute mailAllowedServiceAccess\n"},
        // a user without access rules goes on without a check
        LookupCase{"no_user_rules", "bob@example.test", true, "(uid=%s)", {}, "authcache", "(uid=bob)",
                   {"mail1.example.test", "bob@example.test"}, {kDomainAccess}},
        LookupCase{"inactive", "dave@example.org", true, "(uid=%s)", {}, Restart(gpszNODomainInactive),
                   nullptr, {}, {}, "2inetDomain example.org inactive or deleted\n"},
        LookupCase{"no_entry", "nobody@example.test", true, "(uid=%s)", {}, Restart(gpszNOAuthFailed),
                   "(uid=nobody)", {}, {kDomainAccess}, "2no LDAP matches for search (uid=nobody)\n"},
        // under the domain's base only: dave lives in another domain's tree
        LookupCase{"domain_base", "dave@example.test", true, "(uid=%s)", {}, Restart(gpszNOAuthFailed),
                   "(uid=dave)", {}, {kDomainAccess}},
        // a domain that is not there: the service's format and base
        LookupCase{"unknown_domain", "bob@nowhere.test", true, "(uid=%U)", {}, "authcache", "(uid=bob)",
                   {"mail1.example.test", "bob@example.test"}, {}, "1no LDAP matches for search nowhere.test\n"},
        LookupCase{"not_hosted", "bob@example.test", false, "(mail=%s)", {}, "authcache", "(mail=bob@example.test)",
                   {"mail1.example.test", "bob@example.test"}, {}},
        LookupCase{"several", "x", false, "(mailHost=mail1.example.test)", {}, "servers",
                   "(mailHost=mail1.example.test)", {}, {},
                   "1multiple LDAP matches for search (mailHost=mail1.example.test)\n"},
        LookupCase{"bad_filter", "x", false, "(&(uid=%s)", {}, "servers", "(&(uid=x)", {}, {}},
        // a quoted '*' is no wildcard: nobody is found
        LookupCase{"star", "*", false, "(uid=%s)", {}, Restart(gpszNOAuthFailed), "(uid=\\2a)", {}, {}}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.pszName); });

// A directory that cannot be reached is a temporary failure.
TEST_F(LookupRoad, DirectoryDownRestartsWithTempFailure) {
  dirlookup_test::Session s;
  lpool_ctx* pool = NewPool("127.0.0.1:" + std::to_string(RefusingPort()), s.log.Lcx());
  ASSERT_NE(pool, nullptr);
  s.er.lpool = pool;
  s.er.pszUser = s.Text("bob");
  s.er.pst->pszBaseDN = s.Text("o=internet");
  s.er.pst->pszSearchFormat = s.Text("(uid=%s)");
  Run(&s.er);
  EXPECT_EQ(m_way.sEnd, Restart(gpszTempAuthFail));
  bool bLogged = false;
  for (const auto& [n, sLine] : s.log.Entries())
    bLogged |= n == 1 && sLine.find("temp LDAP failure") != std::string::npos &&
               sLine.find("(91) for search (uid=bob)") != std::string::npos;
  EXPECT_TRUE(bLogged);
  Release(&s.er);
  lpool_release(pool);
}

// A hosted domain that refuses the client ends the session with the
// access-denied reply.
TEST_F(LookupRoad, DomainAccessDeniedEndsTheSession) {
  m_way.vAnswers = {-1};
  int afd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
  dirlookup_test::Session s;
  lpool_ctx* pool = NewPool(m_pslapd->Host(), s.log.Lcx());
  ASSERT_NE(pool, nullptr);
  dmap_domain_map* map = NewMap(pool, s.log.Lcx());
  s.er.lpool = pool;
  s.er.dmap = map;
  s.er.pst->bHostedDomains = 1;
  s.er.pasC = ASock_SockNew(afd[0]);
  s.er.pszUser = s.Text("alice@example.test");
  s.er.pst->pszSearchFormat = s.Text("(uid=%s)");
  Run(&s.er);
  EXPECT_EQ(m_way.sEnd, "close");
  EXPECT_EQ(m_way.vChecks, (std::vector<std::vector<std::string>>{kDomainAccess}));
  EXPECT_EQ(s.er.pszSearchFilter, nullptr) << "no user search";
  char acReply[128] = {};
  ASSERT_GT(read(afd[1], acReply, sizeof acReply - 1), 0);
  EXPECT_STREQ(acReply, gpszBYEAccessDenied);
  EXPECT_TRUE(s.log.HoldsAfterSid(
      1, "TCP Access denied by \"+smtp:ALL\" in domain entry example.test attribute inetDomainAllowedServiceAccess\n"));
  Release(&s.er);
  ASock_Delete(s.er.pasC, 0);
  close(afd[1]);
  dmap_dispose_domain_map(map, s.log.Lcx());
  lpool_release(pool);
}

// Directory rules that cannot be read (the check answers WRAP_UNREADABLE, see
// the session's access tests) put the client off with the temporary failure
// and end the session, on the domain's step and on the user's; each check is
// told which entry its texts came from.
TEST_F(LookupRoad, UnreadableDirectoryRulesEndTheSessionWithTemporaryFailure) {
  const std::string sDomain = "domain entry example.test attribute inetDomainAllowedServiceAccess";
  const std::string sUser = "user entry uid=alice,ou=people,o=example.test,o=internet attribute "
                            "mailAllowedServiceAccess";
  const struct {
    const char* pszName;
    std::vector<int> vAnswers;
    std::vector<std::string> vWantFroms;
  } cases[] = {
      {"domain", {WRAP_UNREADABLE}, {sDomain}},
      {"user", {0, WRAP_UNREADABLE}, {sDomain, sUser}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_way.sEnd.clear();
    m_way.vChecks.clear();
    m_way.vFroms.clear();
    m_way.vAnswers = c.vAnswers;
    int afd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
    dirlookup_test::Session s;
    lpool_ctx* pool = NewPool(m_pslapd->Host(), s.log.Lcx());
    ASSERT_NE(pool, nullptr);
    dmap_domain_map* map = NewMap(pool, s.log.Lcx());
    s.er.lpool = pool;
    s.er.dmap = map;
    s.er.pst->bHostedDomains = 1;
    s.er.pasC = ASock_SockNew(afd[0]);
    s.er.pszUser = s.Text("alice@example.test");
    s.er.pst->pszBaseDN = s.Text("o=internet");
    s.er.pst->pszSearchFormat = s.Text("(uid=%s)");
    s.er.pst->apszMailHostAttrs = s.List({"mailHost"});
    s.er.pst->pszTCPAccessAttr = s.Text("mailAllowedServiceAccess");
    Run(&s.er);
    EXPECT_EQ(m_way.sEnd, "close");
    EXPECT_EQ(m_way.vFroms, c.vWantFroms);
    char acReply[128] = {};
    ASSERT_GT(read(afd[1], acReply, sizeof acReply - 1), 0);
    EXPECT_STREQ(acReply, "421 4.3.0 Service not available now.\r\n");
    Release(&s.er);
    ASock_Delete(s.er.pasC, 0);
    close(afd[1]);
    dmap_dispose_domain_map(map, s.log.Lcx());
    lpool_release(pool);
  }
}

}  // namespace
