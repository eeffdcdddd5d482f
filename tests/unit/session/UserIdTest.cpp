// The last-of-a-set search and the user id with its virtual domain.
#include <gtest/gtest.h>

#include "DirectoryTestSupport.h"
#include "session/ErDirectory.h"

using dirlookup_test::Session;

namespace {

// A text, the set of characters to look for, and where the last hit lies.
struct StrrchrsCase {
  const char* pszText;
  const char* pszList;
  int nWant;  // index of the hit, -1 for null
};

class Strrchrs : public ::testing::TestWithParam<StrrchrsCase> {};

TEST_P(Strrchrs, FindsTheLastOfAnyListed) {
  const StrrchrsCase& c = GetParam();
  // strrchrs gets writable char pointers, so the literals are copied. A std::string can't be made
  // from null, hence the stand-by "" here and the null put back below.
  std::string sText = c.pszText != nullptr ? c.pszText : "";
  std::string sList = c.pszList != nullptr ? c.pszList : "";
  char* pszText = c.pszText != nullptr ? sText.data() : nullptr;
  char* pszList = c.pszList != nullptr ? sList.data() : nullptr;
  char* pszHit = strrchrs(pszText, pszList);
  if (c.nWant < 0) {
    EXPECT_EQ(pszHit, nullptr);
  } else {
    // The hit points into the text that was passed, so it is compared as an offset from its start.
    EXPECT_EQ(pszHit, pszText + c.nWant);
  }
}

// The place in the text decides, not the order in the list: "@+" finds index 3 in both "a@b+c" and
// "a+b@c". An empty or null list finds nothing.
INSTANTIATE_TEST_SUITE_P(Cases, Strrchrs,
                         ::testing::Values(StrrchrsCase{"a@b@c", "@", 3}, StrrchrsCase{"a@b+c", "@+", 3},
                                           StrrchrsCase{"a+b@c", "@+", 3}, StrrchrsCase{"@abc", "@", 0},
                                           StrrchrsCase{"abc@", "@", 3}, StrrchrsCase{"abc", "@", -1},
                                           StrrchrsCase{"", "@", -1}, StrrchrsCase{"abc", "", -1},
                                           StrrchrsCase{nullptr, "@", -1}, StrrchrsCase{"a@b", nullptr, -1}));

// The delimiters accepted in the incoming id are separate from cCanon, the one written to the
// result.
struct VDomainCase {
  const char* pszWire;
  const char* pszVDomain;
  const char* pszDelims;
  char cCanon;
  const char* pszWant;  // null: no user id
};

class MakeUserVDomain : public ::testing::TestWithParam<VDomainCase> {};

TEST_P(MakeUserVDomain, WritesTheCanonicalForm) {
  const VDomainCase& c = GetParam();
  Session s(c.cCanon, c.pszDelims);
  s.er.pszWireUser = s.Text(c.pszWire);
  s.er.pst->pszVDomain = s.Text(c.pszVDomain);
  Er_MakeUserVDomain(&s.er);
  // A null wire id must leave pszUser null, whereas an empty one gives an empty id.
  if (c.pszWant == nullptr) {
    EXPECT_EQ(s.er.pszUser, nullptr);
    return;
  }
  ASSERT_NE(s.er.pszUser, nullptr);
  EXPECT_STREQ(s.er.pszUser, c.pszWant);
  EXPECT_STREQ(s.er.pszWireUser, c.pszWire) << "the mapped id stays as it was";
}

// The configured domain is added just to an id without one: "user1@dom2" keeps dom2 and has its
// delimiter rewritten to '+'. In "a@b%c" the last delimiter is '%', so the '@' stays part of the
// user. An empty id gets no domain.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeUserVDomain,
    ::testing::Values(VDomainCase{"user1", "dom1", "@", '+', "user1+dom1"},
                      VDomainCase{"user1", nullptr, "@", '+', "user1"},
                      VDomainCase{"user1@dom2", "dom1", "@", '+', "user1+dom2"},
                      // only the last delimiter is the domain's
                      VDomainCase{"a%b%c", nullptr, "%", '@', "a%b@c"},
                      VDomainCase{"a@b%c", "dom1", "@%", '+', "a@b+c"},
                      VDomainCase{"a@b@c", nullptr, "@", '@', "a@b@c"},
                      VDomainCase{"", "dom1", "@", '@', ""}, VDomainCase{nullptr, "dom1", "@", '@', nullptr}));

}  // namespace
