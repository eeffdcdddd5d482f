// The pool's parts that need no directory: the host list, which attributes
// count as binary, and the result record with its accessors.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ldap/LPoolCache.h"
#include "platform/ldap/LPoolHosts.h"
#include "platform/ldap/LPoolResult.h"

using namespace lpool;

namespace {

// Feeds hand-made values to the pool's helpers and compares what comes out, with tables for the
// host texts and the binary decision. For results, Sample makes a SearchData, Result_Build turns
// it into an lpool_result, and the ResultRecord tests read that back through the lpool accessors.
// Output pointers are often preset to 1, so that a null afterwards must have been written by the
// call. Host order and cache expiry get their times as arguments, so nothing has to wait.
struct HostCase {
  const char* pszText;
  bool bOk;
  // Name and port in the order of the text; port 0 stands for a host written without one.
  std::vector<std::pair<std::string, int>> vWant;
};

class HostsParse : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostsParse, Reads) {
  const HostCase& c = GetParam();
  std::vector<Host> v;
  ASSERT_EQ(Hosts_Parse(c.pszText, &v), c.bOk) << c.pszText;
  // For a refused text only the return value matters; what is left in v is not checked.
  if (!c.bOk) return;
  // Must stop the test on a mismatch, because the loop indexes both vectors by the size of v.
  ASSERT_EQ(v.size(), c.vWant.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].sName, c.vWant[i].first);
    EXPECT_EQ(v[i].nPort, c.vWant[i].second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostsParse,
    ::testing::Values(HostCase{"", true, {}}, HostCase{"ldap.example.test", true, {{"ldap.example.test", 0}}},
                      HostCase{"a:3389 b", true, {{"a", 3389}, {"b", 0}}},
                      HostCase{" a , b:1,,c:65535 ", true, {{"a", 0}, {"b", 1}, {"c", 65535}}},
                      HostCase{"a:0", false, {}}, HostCase{"a:65536", false, {}}, HostCase{"a:38x", false, {}},
                      HostCase{"a:", false, {}}, HostCase{":389", false, {}}));

TEST(HostsOrder, MarkedHostsGoLastSoonestBackFirst) {
  std::vector<Host> v(4);
  auto now = Clock::now();
  v[0].tDownUntil = now + std::chrono::seconds(30);
  v[2].tDownUntil = now + std::chrono::seconds(10);
  v[3].tDownUntil = now - std::chrono::seconds(1);  // expired: up again
  // Hosts 1 (never marked) and 3 (mark expired) are up and keep their list order; then come 2,
  // back in 10 seconds, and 0, back in 30.
  EXPECT_EQ(Hosts_Order(v, now), (std::vector<size_t>{1, 3, 2, 0}));
  EXPECT_EQ(Hosts_CountDown(v, now), 2);
}

struct BinaryCase {
  const char* pszName;
  std::vector<std::string> vValues;
  bool bBinary;
};

class AttrBinary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(AttrBinary, Decides) {
  const BinaryCase& c = GetParam();
  // The option ";binary", in any letter case, is enough even without values, but ";binaryish" is
  // not the option. Otherwise a single value that is not valid UTF-8, or that holds a zero byte,
  // makes the whole attribute binary.
  EXPECT_EQ(Attr_IsBinary(c.pszName, c.vValues), c.bBinary) << c.pszName;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttrBinary,
    ::testing::Values(BinaryCase{"mailHost", {"mail1.example.test"}, false},
                      BinaryCase{"cn", {"J\xc3\xbcrgen", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}, false},
                      BinaryCase{"userCertificate;binary", {"abc"}, true},
                      BinaryCase{"userCertificate;BINARY", {}, true},
                      BinaryCase{"cn;lang-de;binary", {"x"}, true},
                      BinaryCase{"cn;binaryish", {"x"}, false},
                      BinaryCase{"jpegPhoto", {std::string("\xff\xd8\xff\xe0", 4)}, true},
                      BinaryCase{"description", {std::string("a\0b", 3)}, true},
                      BinaryCase{"description", {"\xc0\xaf"}, true},       // overlong '/'
                      BinaryCase{"description", {"\xed\xa0\x80"}, true},   // surrogate
                      BinaryCase{"description", {"ok", "\xe2\x82"}, true}  // cut short
                      ));

// The first entry has one attribute of each kind the accessors treat differently: text, binary and
// without values. The second has no attributes and ends the entry list.
SearchDataPtr Sample() {
  auto d = std::make_shared<SearchData>();
  d->nCode = 0;
  d->sMatched = "o=internet";
  EntryData e1;
  e1.sDN = "uid=a,o=internet";
  e1.vAttrs.push_back({"mailHost", {"h1", "h2"}, false});
  // The length is given because the bytes contain zeros; without it the string would end after the
  // first two.
  std::string der("\x30\x82\x00\x01\x00", 5);
  // The empty second value has length 0, the same number that ends the length list.
  e1.vAttrs.push_back({"userCertificate;binary", {der, ""}, true});
  e1.vAttrs.push_back({"objectClass", {}, false});  // attrsonly
  EntryData e2;
  e2.sDN = "uid=b,o=internet";
  d->vEntries = {e1, e2};
  return d;
}

class ResultRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    pmcx_ = DbllMemCx_New(nullptr, 0);
    r_ = Result_Build(pmcx_, *Sample());
    // When this fails the test body is skipped, but TearDown still runs and releases a null r_,
    // which ResultNull shows to be accepted.
    ASSERT_NE(r_, nullptr);
  }
  void TearDown() override {
    // The record was built with pmcx_, so it is released before that context is deleted.
    lpool_result_release(nullptr, r_);
    pmcx_->Delete(pmcx_);
  }
  MemCx* pmcx_ = nullptr;
  lpool_result* r_ = nullptr;
};

TEST_F(ResultRecord, EntriesInOrderWithDNs) {
  lpool_entry* e = nullptr;
  int n = -1;
  char* pszMatched = nullptr;
  char* pszError = reinterpret_cast<char*>(1);
  EXPECT_EQ(lpool_result_info(r_, 0, &e, &n, &pszMatched, &pszError), 0);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(pszMatched, "o=internet");
  EXPECT_EQ(pszError, nullptr);
  char* pszDN = nullptr;
  int nLen = 0, nAttrs = 0;
  EXPECT_EQ(lpool_entry_info(e, &pszDN, &nLen, &nAttrs, nullptr, nullptr), 0);
  EXPECT_STREQ(pszDN, "uid=a,o=internet");
  // "uid=a" is 5, the comma 1 and "o=internet" 10; the terminator is not counted.
  EXPECT_EQ(nLen, 16);
  EXPECT_EQ(nAttrs, 3);
  lpool_entry* e2 = lpool_next_entry(e);
  ASSERT_NE(e2, nullptr);
  lpool_entry_info(e2, &pszDN, nullptr, &nAttrs, nullptr, nullptr);
  EXPECT_STREQ(pszDN, "uid=b,o=internet");
  EXPECT_EQ(nAttrs, 0);
  EXPECT_EQ(lpool_next_entry(e2), nullptr);
}

TEST_F(ResultRecord, TextValuesHaveNoLengths) {
  lpool_entry* e = nullptr;
  lpool_result_info(r_, 0, &e, nullptr, nullptr, nullptr);
  char** apsz = nullptr;
  int* an = reinterpret_cast<int*>(1);
  // The lookup ignores letter case and returns the number of values.
  ASSERT_EQ(lpool_find_attr(e, "MAILHOST", &apsz, &an), 2);
  EXPECT_STREQ(apsz[0], "h1");
  EXPECT_STREQ(apsz[1], "h2");
  EXPECT_EQ(apsz[2], nullptr);
  EXPECT_EQ(an, nullptr);
}

TEST_F(ResultRecord, BinaryValuesHaveLengthsEndingWithZero) {
  lpool_entry* e = nullptr;
  lpool_result_info(r_, 0, &e, nullptr, nullptr, nullptr);
  // The attribute is also found by its name without the option, again in any letter case.
  for (const char* pszName : {"userCertificate;binary", "usercertificate"}) {
    char** apsz = nullptr;
    int* an = nullptr;
    ASSERT_EQ(lpool_find_attr(e, pszName, &apsz, &an), 2) << pszName;
    ASSERT_NE(an, nullptr);
    EXPECT_EQ(an[0], 5);
    EXPECT_EQ(std::memcmp(apsz[0], "\x30\x82\x00\x01\x00", 5), 0);
    EXPECT_EQ(apsz[0][5], '\0');  // terminated after the bytes
    // A reader going by the lengths alone would stop after one value. The return value 2 and the
    // null that ends apsz give the true count.
    EXPECT_EQ(an[1], 0);          // the empty value reads as the end
    EXPECT_EQ(an[2], 0);
    EXPECT_EQ(apsz[2], nullptr);
  }
}

TEST_F(ResultRecord, MissingAndValuelessAttributes) {
  lpool_entry* e = nullptr;
  lpool_result_info(r_, 0, &e, nullptr, nullptr, nullptr);
  char** apsz = reinterpret_cast<char**>(1);
  int* an = reinterpret_cast<int*>(1);
  EXPECT_EQ(lpool_find_attr(e, "uid", &apsz, &an), 0);
  EXPECT_EQ(apsz, nullptr);
  EXPECT_EQ(an, nullptr);
  // Returns 0 just as for a missing attribute; only apsz tells the two apart, being null for the
  // missing one.
  EXPECT_EQ(lpool_find_attr(e, "objectClass", &apsz, nullptr), 0);
  ASSERT_NE(apsz, nullptr);  // present, without values
  EXPECT_EQ(apsz[0], nullptr);
  // A null entry behaves like a missing attribute, and apsz, still set by the call before, is
  // cleared.
  EXPECT_EQ(lpool_find_attr(nullptr, "uid", &apsz, nullptr), 0);
  EXPECT_EQ(apsz, nullptr);
}

TEST(ResultNull, AccessorsTakeNull) {
  lpool_entry* e = reinterpret_cast<lpool_entry*>(1);
  int n = 7;
  // The outputs are cleared on failure too, so a caller that ignores the code sees no entries
  // instead of stale values.
  EXPECT_EQ(lpool_result_info(nullptr, 0, &e, &n, nullptr, nullptr), LDAP_OTHER);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(n, 0);
  char* pszDN = reinterpret_cast<char*>(1);
  EXPECT_EQ(lpool_entry_info(nullptr, &pszDN, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(pszDN, nullptr);
  EXPECT_EQ(lpool_next_entry(nullptr), nullptr);
  lpool_result_release(nullptr, nullptr);
}

TEST(ResultCacheTest, KeepsFreshAnswersUpToItsSize) {
  ResultCache cache;
  cache.SetLimits(2, std::chrono::seconds(10));
  auto t0 = Clock::now();
  auto a = SearchData_Code(0), b = SearchData_Code(0), c = SearchData_Code(0);
  cache.Put("a", a, t0);
  cache.Put("b", b, t0);
  // The comparison is by pointer: Find hands back the stored object itself. Without this lookup a
  // would be the oldest when c arrives, and would go in place of b.
  EXPECT_EQ(cache.Find("a", t0), a);  // a is now the most recent
  cache.Put("c", c, t0);              // b goes
  EXPECT_EQ(cache.Find("b", t0), nullptr);
  EXPECT_EQ(cache.Find("c", t0), c);
  EXPECT_EQ(cache.Find("a", t0 + std::chrono::seconds(10)), nullptr);  // expired
  // Looking up the expired a removed it. The answer c is just as old but still counts, as it has
  // not been looked up at the later time.
  EXPECT_EQ(cache.Size(), 1u);
  // A size of 0 empties the cache at once and makes later Puts store nothing.
  cache.SetLimits(0, std::chrono::seconds(10));
  EXPECT_EQ(cache.Size(), 0u);
  cache.Put("a", a, t0);
  EXPECT_EQ(cache.Find("a", t0), nullptr);
}

}  // namespace
