// The replay user id: its escapes, over the user id's parts and the first
// entry of a search result built as the pool builds it.
#include <gtest/gtest.h>

#include <cstring>

#include "DirectoryTestSupport.h"
#include "session/ErDirectory.h"
#include "platform/ldap/LPoolResult.h"

using dirlookup_test::Session;

namespace {

using Attrs = std::vector<lpool::AttrData>;

lpool_result* OneEntry(MemCx* pmcx, const Attrs& vAttrs) {
  lpool::SearchData data;
  data.vEntries.push_back({"uid=user1,o=test", vAttrs});
  return lpool::Result_Build(pmcx, data);
}

const Attrs kEntry = {{"mailHost", {"host1", "host2"}}, {"cn", {"%U%V"}}, {"empty", {}}};

struct ReplayCase {
  const char* pszUser;
  const char* pszVDomain;
  const char* pszFormat;
  const char* pszWant;
};

class ReplayUserid : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayUserid, Builds) {
  const ReplayCase& c = GetParam();
  Session s;
  s.er.pszUser = s.Text(c.pszUser);
  s.er.pst->pszVDomain = s.Text(c.pszVDomain);
  s.er.pst->pszReplayFormat = s.Text(c.pszFormat);
  s.er.lp_result = OneEntry(s.er.pmcx, kEntry);
  Er_MakeReplayUserid(&s.er);
  ASSERT_NE(s.er.pszUser, nullptr);
  EXPECT_STREQ(s.er.pszUser, c.pszWant);
  EXPECT_TRUE(s.log.HoldsAfterSid(9, std::string("Replay string '") + c.pszWant + "'\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayUserid,
    ::testing::Values(ReplayCase{"user1", nullptr, "%U+%A[mailHost]", "user1+host1"},
                      ReplayCase{"user1@dom1", nullptr, "%U/%V", "user1/dom1"},
                      ReplayCase{"a@b@c", nullptr, "%U/%V", "a@b/c"},
                      ReplayCase{"user1", "vd1", "%U/%V", "user1/vd1"},
                      ReplayCase{"user1", nullptr, "%U/%V", "user1/"},
                      // unknown escapes, "%%" and a trailing '%' stay as they are
                      ReplayCase{"u", nullptr, "%%U%x%", "%%U%x%"},
                      ReplayCase{"u", nullptr, "%U%%%U", "u%%u"},
                      // attributes the entry lacks, or lacks values of, are empty
                      ReplayCase{"u", nullptr, "<%A[missing]><%A[empty]><%A[]>", "<><><>"},
                      ReplayCase{"u", nullptr, "%A[MAILHOST]", "host1"},
                      // %A without '[' or a later ']' is plain text
                      ReplayCase{"u", nullptr, "%A%Ab%A[mailHost", "%A%Ab%A[mailHost"},
                      ReplayCase{"u", nullptr, "%A[mailHost]]", "host1]"},
                      // a value is not scanned again
                      ReplayCase{"u@d", nullptr, "%A[cn]", "%U%V"}));

TEST(ReplayUserid, WithoutFormatTheUserStays) {
  Session s;
  s.er.pszUser = s.Text("user1@dom1");
  s.er.pszHDReplayFormat = s.Text("%A[mailHost]");  // not found: not in force
  Er_MakeReplayUserid(&s.er);
  EXPECT_STREQ(s.er.pszUser, "user1@dom1");
  EXPECT_TRUE(s.log.Entries().empty());
}

TEST(ReplayUserid, HostedDomainFormatWhenFound) {
  Session s;
  s.er.pszUser = s.Text("user1@dom1");
  s.er.pst->pszReplayFormat = s.Text("%U");
  s.er.pszHDReplayFormat = s.Text("%V");
  s.er.bHDFound = 1;
  s.er.lp_result = OneEntry(s.er.pmcx, kEntry);
  Er_MakeReplayUserid(&s.er);
  EXPECT_STREQ(s.er.pszUser, "dom1");
}

TEST(ReplayUserid, WithoutResultAttributesAreEmpty) {
  Session s;
  s.er.pszUser = s.Text("user1");
  s.er.pst->pszReplayFormat = s.Text("%U+%A[mailHost]");
  Er_MakeReplayUserid(&s.er);
  EXPECT_STREQ(s.er.pszUser, "user1+");
}

}  // namespace

namespace {

// The hosted-domain name points into the id that the replay id replaces.
TEST(ReplayUserid, DomainNameOutlivesTheOldId) {
  Session s;
  s.er.pszUser = s.Text("user1@dom1");
  s.er.pszDomain = strchr(s.er.pszUser, '@') + 1;
  s.er.pst->pszReplayFormat = s.Text("%U");
  Er_MakeReplayUserid(&s.er);
  EXPECT_STREQ(s.er.pszUser, "user1");
  EXPECT_STREQ(s.er.pszDomain, "dom1");
}

}  // namespace
