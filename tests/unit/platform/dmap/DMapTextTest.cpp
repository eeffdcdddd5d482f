// The texts of domain searches (cache key, filter escaping and templates,
// domain-tree DN) and the canonical form of DNs.
#include <gtest/gtest.h>

#include <string>

#include "platform/DMap.h"
#include "platform/dmap/DMapFilter.h"

using namespace std::string_literals;

namespace {

// Compares the output of pure string functions with literal expected texts, so neither a directory
// nor a dispatcher is involved. Tables of inputs and expected outputs drive the filter expansion,
// the domain-tree DN and the canonical DN, and a failing row is reported with its template or
// input. Canon turns the buffer interface of dmap_canonicalize_dn into a string function for its
// table and checks the returned length and the terminator on the way.
struct ExpandCase {
  std::string sTemplate;
  // A std::string and not a char pointer, so that the row with a zero byte, written with the s
  // suffix, keeps the bytes after it.
  std::string sName;
  std::string sWant;
};

TEST(DMapFilterTest, ExpandEscapesTheNameAndNothingElse) {
  const ExpandCase cases[] = {
      {"(associatedDomain=%s)", "example.test", "(associatedDomain=example.test)"},
      {"(a=%s)", "lit*.test", "(a=lit\\2a.test)"},
      {"(a=%s)", "x)(objectClass=*", "(a=x\\29\\28objectClass=\\2a)"},
      {"(a=%s)", "back\\slash", "(a=back\\5cslash)"},
      {"(a=%s)", "nul\0byte"s, "(a=nul\\00byte)"},
      // every %s, %% as one '%', other escapes and a trailing '%' as written
      {"(|(a=%s)(b=%s))", "*", "(|(a=\\2a)(b=\\2a))"},
      {"(a=%%%s%d)%", "n", "(a=%n%d)%"},
      {"(objectClass=inetDomain)", "ignored", "(objectClass=inetDomain)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dmap::Filter_Expand(c.sTemplate, c.sName), c.sWant) << c.sTemplate;
}

TEST(DMapFilterTest, DefaultFilterLeavesOutUnsetAttributes) {
  // An empty attribute name adds no clause. The %s marks stay in the result, ready for
  // Filter_Expand.
  EXPECT_EQ(dmap::Filter_Default("associatedDomain", "o", ""),
            "(&(objectClass=inetDomain)(|(associatedDomain=%s)(o=%s)))");
  EXPECT_EQ(dmap::Filter_Default("cn", "o", "alias"), "(&(objectClass=inetDomain)(|(cn=%s)(o=%s)(alias=%s)))");
}

TEST(DMapFilterTest, NameKeyIsLowerCaseWithoutTrailingDot) {
  EXPECT_EQ(dmap::Name_Key("Example.TEST."), "example.test");
  // Only one trailing dot is dropped, so two dots leave one, and a lone dot leaves the empty key.
  EXPECT_EQ(dmap::Name_Key("example.test.."), "example.test.");
  EXPECT_EQ(dmap::Name_Key("."), "");
  EXPECT_EQ(dmap::Name_Key("\xC3\x84rger.test"), "\xC3\x84rger.test");  // ASCII only
}

TEST(DMapFilterTest, DomainTreeDnOnlyForHostNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.org", "dc=example,dc=org,o=internet"},
      {"a-b.c1.org", "dc=a-b,dc=c1,dc=org,o=internet"},
      {"single", "dc=single,o=internet"},
      {"a..b", ""},
      {".a", ""},
      {"a,dc=evil", ""},
      {"a=b.org", ""},
      {"we ird.org", ""},
      {"", ""},
  };
  // An empty DN means the name was refused: it has an empty label, or a character such as ',' or
  // '=' that would change the structure of the DN.
  for (const auto& [sName, sWant] : cases) EXPECT_EQ(dmap::DomainTree_DN(sName, "o=internet"), sWant) << sName;
  // Without a base, no comma follows the last label.
  EXPECT_EQ(dmap::DomainTree_DN("example.org", ""), "dc=example,dc=org");
}

std::string Canon(const std::string& s) {
  // One byte more than the input for the terminator. The 0xff fill makes sure that the zero
  // checked below was written by the call.
  std::string buf(s.size() + 1, '\xff');
  int n = dmap_canonicalize_dn(s.data(), static_cast<int>(s.size()), buf.data());
  EXPECT_GE(n, 0);
  // The canonical form is never longer than its input; writing over the input, as the last test
  // does, depends on this.
  EXPECT_LE(static_cast<size_t>(n), s.size());
  EXPECT_EQ(buf[n], '\0');
  return buf.substr(0, n);
}

TEST(DMapCanonTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"uid=alice,ou=people,o=example.test", "uid=alice,ou=people,o=example.test"},
      {"  UID = Alice , OU=People ,  O=Example.Test  ", "uid=Alice,ou=People,o=Example.Test"},
      {"cn=a b  c,o=x", "cn=a b  c,o=x"},  // blanks inside a value stay
      {"CN=x;O=y", "cn=x,o=y"},
      {"cn=x + SN=y,o=z", "cn=x+sn=y,o=z"},
      {"cn=trailing\\ ,o=x", "cn=trailing\\ ,o=x"},  // an escaped blank is part of the value
      {"cn=a\\,b , o=x", "cn=a\\,b,o=x"},
      {"cn=a\\2C b,o=x", "cn=a\\2C b,o=x"},
      {"cn=\" Quoted , Value \" , o=x", "cn=\" Quoted , Value \",o=x"},
      {"cn=\"a\\\"b\",o=x", "cn=\"a\\\"b\",o=x"},
      {"cn=v=w,o=x", "cn=v=w,o=x"},  // a second '=' belongs to the value
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [sIn, sWant] : cases) EXPECT_EQ(Canon(sIn), sWant) << sIn;
}

TEST(DMapCanonTest, InPlaceAndTerminatedInput) {
  char acDN[] = " CN = Joe , O = Example ";
  // A length of -1 reads up to the terminator. The result counts 6 for "cn=Joe", 1 for the comma
  // and 9 for "o=Example".
  EXPECT_EQ(dmap_canonicalize_dn(acDN, -1, acDN), 16);
  EXPECT_STREQ(acDN, "cn=Joe,o=Example");

  // Only the given length is read.
  char acOut[16];
  EXPECT_EQ(dmap_canonicalize_dn("CN=a,O=b", 4, acOut), 4);
  EXPECT_STREQ(acOut, "cn=a");
}

}  // namespace
