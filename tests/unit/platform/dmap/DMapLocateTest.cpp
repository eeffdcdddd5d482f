// Locating domains in the test directory and reading their entries.
#include <gtest/gtest.h>

#include <ldap.h>

#include <cstring>
#include <string>

#include "DMapTestSupport.h"

using namespace dmap_test;
using namespace std::string_literals;

namespace {

// Each test gets its own pool, and the map made by Map() is disposed of in TearDown before the
// pool reference is given back. A test that calls NewMap directly leaves map_ null and has to
// dispose of that map itself.
class DMapLocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DIRECTORY(host);
    pool_ = NewPool(host, log_.Lcx());
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    if (map_) dmap_dispose_domain_map(map_, nullptr);
    if (pool_) lpool_release(pool_);
  }
  // Stores the map in map_ so that TearDown disposes of it. Meant for one call per test: a second
  // call would overwrite the pointer to the first map, which then nobody disposes of.
  dmap_domain_map* Map(const MapSettings& s = {}) {
    map_ = NewMap(pool_, s, log_.Lcx());
    return map_;
  }

  CaptureLog log_;  // outlives the runtime's threads, which write to it
  Runtime rt_;
  lpool_ctx* pool_ = nullptr;
  dmap_domain_map* map_ = nullptr;
};

struct NameCase {
  std::string sName;
  int nWant;
  const char* pszDN;  // when found
};

// Names with filter metacharacters match only the entry holding that very
// name; written into the filter unescaped, each would match other entries
// or break the filter.
TEST_F(DMapLocateTest, FilterMetacharactersMatchOnlyTheLiteralName) {
  const NameCase cases[] = {
      {"lit*.test", DMAP_FOUND, "cn=lit-star,ou=dmap,o=internet"},
      {"paren).test", DMAP_FOUND, "cn=paren,ou=dmap,o=internet"},
      {"open(.test", DMAP_FOUND, "cn=open,ou=dmap,o=internet"},
      {"back\\slash.test", DMAP_FOUND, "cn=backslash,ou=dmap,o=internet"},
      {"lit-one.test", DMAP_FOUND, "cn=lit-one,ou=dmap,o=internet"},
      {"*", DMAP_NOT_FOUND, nullptr},
      {"lit*", DMAP_NOT_FOUND, nullptr},
      {"*)(associatedDomain=*", DMAP_NOT_FOUND, nullptr},
      {"x)(|(objectClass=*", DMAP_NOT_FOUND, nullptr},
      {"lit-one.test\0*"s, DMAP_NOT_FOUND, nullptr},
  };
  Map();
  ASSERT_NE(map_, nullptr);
  for (const auto& c : cases) {
    Locate l(rt_.Cx());
    // The length is passed explicitly because of the last case: its 14 bytes are lit-one.test, a
    // NUL and a star. Read only up to the NUL it would be the 12-byte name lit-one.test, which is
    // found.
    EXPECT_EQ(l.Run(map_, c.sName, static_cast<int>(c.sName.size())), c.nWant) << c.sName;
    EXPECT_EQ(l.AsyncError(), c.nWant) << c.sName;
    if (c.pszDN) {
      ASSERT_NE(l.Domain(), nullptr) << c.sName;
      EXPECT_STREQ(dmap_get_dn(l.Domain()), c.pszDN);
    } else {
      EXPECT_EQ(l.Domain(), nullptr) << c.sName;
    }
  }
}

TEST_F(DMapLocateTest, LocatedDomainGivesItsValues) {
  Map();
  Locate l(rt_.Cx());
  ASSERT_EQ(l.Run(map_, "Values.TEST."), DMAP_FOUND);
  // The start returns 0 for accepted, while the answer itself comes through the callback and not
  // within the starting call.
  EXPECT_EQ(l.StartRc(), 0);
  EXPECT_FALSE(l.CalledInline());
  dmap_domain* d = l.Domain();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(dmap_get_name(d), "values.test");
  EXPECT_STREQ(dmap_get_dn(d), "cn=values,ou=dmap,o=internet");
  EXPECT_STREQ(dmap_get_base_dn(d, 0), "ou=people,cn=values,ou=dmap,o=internet");

  EXPECT_EQ(Values(d, "inetDomainStatus", DMAP_VALUES_TEXT | DMAP_VALUES_SINGLE), std::vector<std::string>{"Active"});
  EXPECT_EQ(Values(d, "INETDOMAINSEARCHFILTER"), std::vector<std::string>{"(&(uid=%U)(mail=*))"});
  EXPECT_EQ(Values(d, "mailAccessProxyReplay"), std::vector<std::string>{"%U+%A[mailHost]"});
  EXPECT_EQ(Values(d, "inetDomainAllowedServiceAccess"), (std::vector<std::string>{"+smtp:ALL", "-imap:ALL"}));
  EXPECT_TRUE(Values(d, "mailHost").empty());

  // Several values of an attribute read as single-valued: the first only.
  EXPECT_EQ(Values(d, "description"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Values(d, "description", DMAP_VALUES_TEXT | DMAP_VALUES_SINGLE), std::vector<std::string>{"first"});
  EXPECT_EQ(Values(d, "description", DMAP_VALUES_SINGLE), std::vector<std::string>{"first"});

  // A binary value is not text.
  EXPECT_TRUE(Values(d, "audio", DMAP_VALUES_TEXT).empty());
  // Read without the Values helper, which copies each value as a C string: this one starts with a
  // NUL and would come out empty. memcmp compares all five bytes.
  char** apsz = nullptr;
  ASSERT_EQ(dmap_get_values(d, "audio", &apsz, 0, nullptr), 1);
  EXPECT_EQ(std::memcmp(apsz[0], "\x00\x01\x02\x03\xff", 5), 0);

  // apsz still points to the audio values here, so the null check shows that the call resets it
  // when there is nothing to return.
  ASSERT_EQ(dmap_get_values(d, "nosuchattribute", &apsz, DMAP_VALUES_TEXT, nullptr), 0);
  EXPECT_EQ(apsz, nullptr);
}

TEST_F(DMapLocateTest, DomainWithoutBaseDn) {
  Map();
  Locate l(rt_.Cx());
  ASSERT_EQ(l.Run(map_, "nobase.test"), DMAP_FOUND);
  // Without the flag a missing base DN is null; DMAP_BASEDN_OR_ENTRY falls back to the DN of the
  // domain's own entry.
  EXPECT_EQ(dmap_get_base_dn(l.Domain(), 0), nullptr);
  EXPECT_STREQ(dmap_get_base_dn(l.Domain(), DMAP_BASEDN_OR_ENTRY), "cn=nobase,ou=dmap,o=internet");
  EXPECT_TRUE(Values(l.Domain(), "inetDomainStatus", DMAP_VALUES_TEXT | DMAP_VALUES_SINGLE).empty());
}

// Level 1 finds a domain named by its entry's o and, failing the filter, the
// entry of the domain tree.
TEST_F(DMapLocateTest, LevelOneByOrganisationAndByDomainTree) {
  Map();
  Locate l(rt_.Cx());
  // The same Locate serves several lookups in turn. Each Run first releases the domain of the one
  // before, so pointers taken from it must not be used afterwards.
  ASSERT_EQ(l.Run(map_, "example.test"), DMAP_FOUND);
  EXPECT_STREQ(dmap_get_dn(l.Domain()), "o=example.test,o=internet");
  EXPECT_STREQ(dmap_get_base_dn(l.Domain(), 0), "ou=people,o=example.test,o=internet");

  ASSERT_EQ(l.Run(map_, "EXAMPLE.org"), DMAP_FOUND);
  EXPECT_STREQ(dmap_get_dn(l.Domain()), "dc=example,dc=org,o=internet");
  EXPECT_EQ(Values(l.Domain(), "inetDomainStatus"), std::vector<std::string>{"inactive"});

  // dc=org exists but is no inetDomain.
  EXPECT_EQ(l.Run(map_, "org"), DMAP_NOT_FOUND);
  EXPECT_EQ(l.Run(map_, "nowhere.org"), DMAP_NOT_FOUND);
}

TEST_F(DMapLocateTest, LevelTwoUsesNoDomainTree) {
  Map({.nLevel = 2});
  Locate l(rt_.Cx());
  EXPECT_EQ(l.Run(map_, "example.test"), DMAP_FOUND);
  EXPECT_EQ(l.Run(map_, "example.org"), DMAP_NOT_FOUND);
}

TEST_F(DMapLocateTest, SeveralMatchingEntriesAreNoDomain) {
  Map();
  Locate l(rt_.Cx());
  EXPECT_EQ(l.Run(map_, "twin.test"), DMAP_AMBIGUOUS);
  EXPECT_EQ(l.Domain(), nullptr);
  EXPECT_EQ(log_.Count("twin.test: several directory entries match"), 1);
}

// The option-file slots: attributes naming domains at level 2, an alias
// attribute, and the attributes read for the search filter and base DN.
TEST_F(DMapLocateTest, LevelTwoSiteOptions) {
  // The slots hold attribute names, not values. With cn naming domains, s2.test matches the entry
  // cn=s2.test; description holds the alias looked up further down.
  Map({.nLevel = 2,
       .sBaseDN = "ou=dmap2,o=internet",
       .mTexts = {{DMAP_PARAM_ATTR_DOMAIN1_SCHEMA2, "cn"},
                  {DMAP_PARAM_ATTR_DOMAIN2_SCHEMA2, "l"},
                  {DMAP_PARAM_ATTR_ALIAS, "description"},
                  {DMAP_PARAM_ATTR_SEARCH_FILTER, "businessCategory"},
                  {DMAP_PARAM_ATTR_BASE_DN, "seeAlso"}}});
  Locate l(rt_.Cx());
  ASSERT_EQ(l.Run(map_, "s2.test"), DMAP_FOUND);
  EXPECT_STREQ(dmap_get_base_dn(l.Domain(), 0), "ou=people,ou=dmap2,o=internet");
  // Callers keep asking under the usual attribute names; the map answers from businessCategory and
  // seeAlso, which the slots put in their place.
  EXPECT_EQ(Values(l.Domain(), "inetDomainSearchFilter"), std::vector<std::string>{"(mail=%s)"});
  EXPECT_EQ(Values(l.Domain(), "inetDomainBaseDn"), std::vector<std::string>{"ou=people,ou=dmap2,o=internet"});

  ASSERT_EQ(l.Run(map_, "ALIAS-s2.test"), DMAP_FOUND);
  EXPECT_STREQ(dmap_get_dn(l.Domain()), "cn=s2.test,ou=dmap2,o=internet");
  // Outside the base DN.
  EXPECT_EQ(l.Run(map_, "values.test"), DMAP_NOT_FOUND);
}

TEST_F(DMapLocateTest, FilterTemplatesOfTheOptionFile) {
  // nSlot is the parameter slot that receives the template, and %s in it stands for the looked-up
  // name. With (cn=%s) and s2.test the filter is (cn=s2.test). The lit* case needs the star
  // escaped: as a wildcard it would match lit-star, the name found in the case before.
  struct Case {
    int nLevel;
    int nSlot;
    const char* pszTemplate;
    const char* pszName;
    int nWant;
  } cases[] = {
      {1, DMAP_PARAM_FILTER_SCHEMA1, "(&(objectClass=organizationalRole)(cn=%s))", "lit-star", DMAP_FOUND},
      {1, DMAP_PARAM_FILTER_SCHEMA1, "(&(objectClass=organizationalRole)(cn=%s))", "lit*", DMAP_NOT_FOUND},
      {2, DMAP_PARAM_FILTER_SCHEMA2, "(cn=%s)", "s2.test", DMAP_FOUND},
      // The level's own template only.
      {2, DMAP_PARAM_FILTER_SCHEMA1, "(cn=%s)", "s2.test", DMAP_NOT_FOUND},
      // A broken template: the client library's error, passed through.
      {2, DMAP_PARAM_FILTER_SCHEMA2, "(cn=%s", "s2.test", LPOOL_FILTER_ERROR},
  };
  for (const auto& c : cases) {
    // Templates are given when a map is made, so each case needs a map of its own.
    dmap_domain_map* map = NewMap(pool_, {.nLevel = c.nLevel, .mTexts = {{c.nSlot, c.pszTemplate}}}, log_.Lcx());
    Locate l(rt_.Cx());
    EXPECT_EQ(l.Run(map, c.pszName), c.nWant) << c.pszTemplate << " " << c.pszName;
    l.ReleaseDomain();
    dmap_dispose_domain_map(map, nullptr);
  }
}

// Debug lines go through the routine of slot 0 with the log context; a '%'
// in a name is text, never a format.
std::mutex gRoutineMu;
// Context and formatted text of each line, guarded by gRoutineMu. Global because the routine is a
// plain function pointer that carries no state of its own.
std::vector<std::pair<void*, std::string>> gRoutineLines;

// Formats before taking the lock, so that it covers only the append. Text beyond 2047 characters
// is cut off by vsnprintf.
void TestDebugRoutine(void* cx, char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char acBuf[2048];
  vsnprintf(acBuf, sizeof acBuf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(gRoutineMu);
  gRoutineLines.emplace_back(cx, acBuf);
}

TEST_F(DMapLocateTest, DebugRoutineGetsTheLinesUpToItsLevel) {
  {
    std::lock_guard<std::mutex> lock(gRoutineMu);
    gRoutineLines.clear();
  }
  Map({.nDebugLevel = 2, .fnDebug = &TestDebugRoutine});
  Locate l(rt_.Cx());
  // Used as a format, this name would make %s and %n read arguments that were never passed; the
  // exact line compared below shows that it arrives as text.
  EXPECT_EQ(l.Run(map_, "50%s%n.test"), DMAP_NOT_FOUND);
  std::lock_guard<std::mutex> lock(gRoutineMu);
  bool bSeen = false;
  for (const auto& [cx, sLine] : gRoutineLines) {
    EXPECT_EQ(cx, log_.Lcx());
    EXPECT_EQ(sLine.find("search base"), std::string::npos) << "a level 3 line: " << sLine;
    if (sLine == "domain 50%s%n.test: not found\n") bSeen = true;
  }
  EXPECT_TRUE(bSeen);
  // With a routine set, the map's lines go there instead of to the log.
  EXPECT_EQ(log_.Count("domain "), 0);
}

TEST_F(DMapLocateTest, MissingArgumentsAreRefusedWithoutCallBack) {
  Map();
  GDisp* pgd = GDisp_New(rt_.Cx());
  // A non-null start value, so the check after the first call proves that a refusal clears the
  // result pointer.
  dmap_domain* d = reinterpret_cast<dmap_domain*>(0x1);
  int nRv = -1;
  auto fn = [](void*) { ADD_FAILURE() << "called back"; };
  EXPECT_EQ(dmap_locate_domain(nullptr, "values.test", -1, &d, nullptr, pgd, fn, nullptr, &nRv), DMAP_PARAM_ERROR);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(dmap_locate_domain(map_, nullptr, -1, &d, nullptr, pgd, fn, nullptr, &nRv), DMAP_PARAM_ERROR);
  EXPECT_EQ(dmap_locate_domain(map_, "values.test", -1, nullptr, nullptr, pgd, fn, nullptr, &nRv), DMAP_PARAM_ERROR);
  EXPECT_EQ(dmap_locate_domain(map_, "values.test", -1, &d, nullptr, nullptr, fn, nullptr, &nRv), DMAP_PARAM_ERROR);
  EXPECT_EQ(dmap_locate_domain(map_, "values.test", -1, &d, nullptr, pgd, nullptr, nullptr, &nRv), DMAP_PARAM_ERROR);
  // The error is the return value alone; the result variable for the callback keeps its start
  // value.
  EXPECT_EQ(nRv, -1);
  // The dispatcher was left free: an operation can start on it.
  Locate l(rt_.Cx());
  // An empty name is no missing argument: the lookup runs and answers not found.
  EXPECT_EQ(l.Run(map_, ""), DMAP_NOT_FOUND);
  GDisp_Delete(pgd);
}

TEST_F(DMapLocateTest, MapWithoutPoolIsRefused) {
  // The map call takes over the parameter array even when it refuses it, so p must not be freed
  // here. The array in the last line was never handed over and is freed by its caller.
  void** p = dmap_initialize_parameters();
  p[DMAP_PARAM_BASE_DN] = const_cast<char*>("o=internet");
  EXPECT_EQ(dmap_initialize_domain_map(p, log_.Lcx()), nullptr);  // and the slots are freed
  EXPECT_EQ(dmap_initialize_domain_map(nullptr, log_.Lcx()), nullptr);
  dmap_free_parameters(dmap_initialize_parameters());
}

}  // namespace
