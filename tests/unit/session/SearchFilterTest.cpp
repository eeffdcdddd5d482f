// The user search: values quoted as filter values, the filter's escapes, and
// the attribute list.
#include <cert.h>
#include <gtest/gtest.h>

#include "DirectoryTestSupport.h"
#include "session/ErDirectory.h"
#include "platform/LogText.h"

using dirlookup_test::Session;
using dirlookup_test::Strings;

namespace {

// The input is a string_view so that it can hold a NUL; the quoted form writes that byte as \00,
// so a plain C string will do for it.
struct QuoteCase {
  std::string_view svIn;
  const char* pszWant;
};

class LdapQuote : public ::testing::TestWithParam<QuoteCase> {};

// Runs the writer and the length function on the same input, because a caller sizing a buffer by
// one and filling it by the other needs them to agree.
TEST_P(LdapQuote, EscapesFilterSpecials) {
  const QuoteCase& c = GetParam();
  // The text already there shows that ldapquote appends and leaves what precedes it alone.
  std::string sOut = "pre:";
  ldapquote(sOut, c.svIn);
  EXPECT_EQ(sOut, std::string("pre:") + c.pszWant);
  // Starts at a value no length can have, so that a call which leaves it unset is noticed.
  int nLen = -1;
  EXPECT_EQ(ldapquotelen(c.svIn.data(), static_cast<int>(c.svIn.size()), &nLen), 0);
  EXPECT_EQ(static_cast<size_t>(nLen), strlen(c.pszWant)) << "the length is what quoting writes";
}

using namespace std::string_view_literals;
// Each escaped byte grows from one to three: "a\0b" goes from 3 bytes to 5. The sv suffix keeps
// the bytes after the NUL, and bytes of UTF-8 text and line feeds pass unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, LdapQuote,
                         ::testing::Values(QuoteCase{"user1"sv, "user1"}, QuoteCase{""sv, ""},
                                           QuoteCase{"*"sv, "\\2a"}, QuoteCase{"a(b)c"sv, "a\\28b\\29c"},
                                           QuoteCase{"a\\b"sv, "a\\5cb"}, QuoteCase{"a\0b"sv, "a\\00b"},
                                           QuoteCase{"x)(uid=*"sv, "x\\29\\28uid=\\2a"},
                                           // other filter characters are no danger inside a value
                                           QuoteCase{"=&|!~<>:@+%"sv, "=&|!~<>:@+%"},
                                           QuoteCase{"\xc3\xa9\n"sv, "\xc3\xa9\n"}));

// With a length of 2, "a*b*" counts as "a*": 1 + 3 = 4, the second star being outside. A length of
// 0 succeeds with 0, while a null text or a negative length gives -1 and nLen reads 0.
TEST(LdapQuoteLen, CountsOnlyTheGivenBytes) {
  int nLen = -1;
  EXPECT_EQ(ldapquotelen("a*b*", 2, &nLen), 0);
  EXPECT_EQ(nLen, 4);
  EXPECT_EQ(ldapquotelen("a*", 0, &nLen), 0);
  EXPECT_EQ(nLen, 0);
  EXPECT_EQ(ldapquotelen(nullptr, 3, &nLen), -1);
  EXPECT_EQ(nLen, 0);
  EXPECT_EQ(ldapquotelen("abc", -1, &nLen), -1);
  EXPECT_EQ(nLen, 0);
}

// A user id as it came in, the configured domain, the canonical delimiter and the format, with the
// filter they must give.
struct FilterCase {
  const char* pszWire;
  const char* pszVDomain;
  char cCanon;
  const char* pszFormat;
  const char* pszWant;
  const char* pszSubject = nullptr;  // a client certificate with this subject
};

class SearchFilter : public ::testing::TestWithParam<FilterCase> {};

// The mapped id goes through Er_MakeUserVDomain first, as on the road.
TEST_P(SearchFilter, Builds) {
  const FilterCase& c = GetParam();
  Session s(c.cCanon);
  s.er.pszWireUser = s.Text(c.pszWire);
  s.er.pst->pszVDomain = s.Text(c.pszVDomain);
  s.er.pst->pszSearchFormat = s.Text(c.pszFormat);
  // Both addresses are set for every row, but just the %C and %S row puts them in its filter.
  s.er.pszClientIP = s.Text("192.0.2.1");
  s.er.pszServerIP = s.Text("198.51.100.2");
  // A zeroed certificate with nothing but a subject name. It lives on the stack beyond the filter
  // call, as the session keeps a pointer to it.
  CERTCertificate cert{};
  if (c.pszSubject != nullptr) {
    cert.subjectName = s.Text(c.pszSubject);
    s.er.pccClientCert = &cert;
  }
  // Must come before the filter is made: it derives pszUser from the wire id, and the filter takes
  // its user parts from there.
  Er_MakeUserVDomain(&s.er);
  Er_MakeUserSearchFilter(&s.er);
  ASSERT_NE(s.er.pszSearchFilter, nullptr);
  EXPECT_STREQ(s.er.pszSearchFilter, c.pszWant);
  // the log writes the filter's backslashes as bytes it shows escaped
  EXPECT_TRUE(s.log.HoldsAfterSid(9, std::string("Search string '") + LogText(c.pszWant).str() + "'\n"));
}

// A domain in the id wins over the configured one: "u1@d1" with dom1 gives d1 for %V. For "x*"
// with dom1, %o is the id without the added domain and %s has it. A missing domain or certificate
// becomes a bare "*", which matches any value, whereas a star from the id is escaped to \2a.
// Unknown escapes such as %x vanish, %% gives one percent sign, and a lone % at the end stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchFilter,
    ::testing::Values(
        FilterCase{"user1", "dom1", '+', "(uid=%s)", "(uid=user1+dom1)"},
        FilterCase{"user1", "dom1", '+', "(&(uid=%U)(domain=%V))", "(&(uid=user1)(domain=dom1))"},
        FilterCase{"user1", nullptr, '+', "(&(uid=%U)(domain=%V))", "(&(uid=user1)(domain=*))"},
        FilterCase{"user1", nullptr, '@', "(uid=%s)", "(uid=user1)"},
        FilterCase{"u1@d1", "dom1", '@', "(&(uid=%U)(d=%V)(id=%s)(o=%o))", "(&(uid=u1)(d=d1)(id=u1@d1)(o=u1@d1))"},
        FilterCase{"a@b@c", nullptr, '@', "(&(uid=%U)(d=%V))", "(&(uid=a@b)(d=c))"},
        // outside text never becomes filter text
        FilterCase{"a*b(c)\\d@e(1)", nullptr, '@', "(&(uid=%U)(d=%V))", "(&(uid=a\\2ab\\28c\\29\\5cd)(d=e\\281\\29))"},
        FilterCase{"x)(uid=*", nullptr, '@', "(uid=%s)", "(uid=x\\29\\28uid=\\2a)"},
        FilterCase{"x*", "dom1", '@', "(&(o=%o)(s=%s))", "(&(o=x\\2a)(s=x\\2a@dom1))"},
        FilterCase{"u", nullptr, '@', "(&(c=%C)(s=%S))", "(&(c=192.0.2.1)(s=198.51.100.2))"},
        FilterCase{"u", nullptr, '@', "(dn=%D)", "(dn=*)"},
        FilterCase{"u", nullptr, '@', "(dn=%D)", "(dn=CN=a\\2a\\28b\\29,O=x\\5c)", "CN=a*(b),O=x\\"},
        // the format's own percent signs
        FilterCase{"u", nullptr, '@', "(x=100%%)", "(x=100%)"},
        FilterCase{"u", nullptr, '@', "(uid=%s)%x(y=1)", "(uid=u)(y=1)"},
        FilterCase{"u", nullptr, '@', "(uid=%u)", "(uid=)"},
        FilterCase{"u", nullptr, '@', "(uid=%s)%", "(uid=u)%"}, FilterCase{"u", nullptr, '@', "", ""}));

// The same session makes its filter three times, each result replacing the last. The hosted
// domain's format is used when bHDFound is set and the format is there; otherwise the general one
// applies.
TEST(SearchFilter, HostedDomainFormatOnlyWhenFound) {
  Session s;
  s.er.pszUser = s.Text("u1@d1");
  s.er.pst->pszSearchFormat = s.Text("(uid=%s)");
  s.er.pszHDSearchFormat = s.Text("(uid=%U)");
  Er_MakeUserSearchFilter(&s.er);
  EXPECT_STREQ(s.er.pszSearchFilter, "(uid=u1@d1)");
  s.er.bHDFound = 1;
  Er_MakeUserSearchFilter(&s.er);
  EXPECT_STREQ(s.er.pszSearchFilter, "(uid=u1)");
  // The domain still counts as found, but without a format of its own it falls back to the general
  // one.
  s.er.pszHDSearchFormat = nullptr;
  Er_MakeUserSearchFilter(&s.er);
  EXPECT_STREQ(s.er.pszSearchFilter, "(uid=u1@d1)");
}

// CR and LF are not filter specials, so the filter keeps them raw. The log must show them as
// \x0d\x0a, or a user id could begin a log line of its own.
TEST(SearchFilter, LogLineShowsControlBytesEscaped) {
  Session s;
  s.er.pszUser = s.Text("u\r\nforged");
  s.er.pst->pszSearchFormat = s.Text("(uid=%s)");
  Er_MakeUserSearchFilter(&s.er);
  EXPECT_STREQ(s.er.pszSearchFilter, "(uid=u\r\nforged)");
  EXPECT_TRUE(s.log.HoldsAfterSid(9, "Search string '(uid=u\\x0d\\x0aforged)'\n"));
}

// The settings that contribute attribute names, in the order their names appear in vWant.
struct AttrsCase {
  std::vector<const char*> vMailHostAttrs;
  const char* pszAuthServ;
  std::vector<const char*> vAuthAttrs;
  const char* pszTCPAccessAttr;
  const char* pszReplayFormat;
  std::vector<std::string> vWant;
};

class SearchAttrs : public ::testing::TestWithParam<AttrsCase> {};

TEST_P(SearchAttrs, ListsInOrder) {
  const AttrsCase& c = GetParam();
  Session s;
  s.er.pst->apszMailHostAttrs = s.List(c.vMailHostAttrs);
  s.er.pst->authserv = s.Text(c.pszAuthServ);
  s.er.pst->authattrs = s.List(c.vAuthAttrs);
  s.er.pst->pszTCPAccessAttr = s.Text(c.pszTCPAccessAttr);
  s.er.pst->pszReplayFormat = s.Text(c.pszReplayFormat);
  Er_MakeUserSearchAttrs(&s.er);
  EXPECT_EQ(Strings(s.er.apszSearchAttrs), c.vWant);
  Er_MakeUserSearchAttrs(&s.er);  // a second search makes the list afresh
  EXPECT_EQ(Strings(s.er.apszSearchAttrs), c.vWant);
}

// Mail host attributes come first, then the authentication ones, the access attribute and the
// names in the replay format. Repeats stay: mailHost is listed twice when the format names it too.
// The format is taken apart at its percent signs, so "%A[open%Ax]" yields "A[open" and "Ax]",
// neither of them a name, while "%%A[z]" still yields z.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchAttrs,
    ::testing::Values(
        AttrsCase{{"mailHost"}, nullptr, {}, "mailAllowedServiceAccess", nullptr, {"mailHost", "mailAllowedServiceAccess"}},
        AttrsCase{{"mailHost", "altHost"},
                  "auth.example",
                  {"a1", "a2"},
                  "acc",
                  "%U+%A[mailHost]%A[cn]",
                  {"mailHost", "altHost", "a1", "a2", "acc", "mailHost", "cn"}},
        // authentication attributes only with an authentication server
        AttrsCase{{"mailHost"}, nullptr, {"a1"}, nullptr, nullptr, {"mailHost"}},
        // tokens without "A[" and a ']' name nothing; empty tokens are skipped
        AttrsCase{{"mailHost"}, nullptr, {}, nullptr, "%U%V%A[open%Ax]%%A[z]%%", {"mailHost", "z"}},
        AttrsCase{{}, nullptr, {}, nullptr, "%A[uid]x", {"uid"}}));

// The hosted domain's replay format takes the place of the general one and is not added to it: the
// second list has b and no a.
TEST(SearchAttrs, HostedDomainReplayFormatOnlyWhenFound) {
  Session s;
  s.er.pst->apszMailHostAttrs = s.List({"mailHost"});
  s.er.pst->pszReplayFormat = s.Text("%A[a]");
  s.er.pszHDReplayFormat = s.Text("%A[b]");
  Er_MakeUserSearchAttrs(&s.er);
  EXPECT_EQ(Strings(s.er.apszSearchAttrs), (std::vector<std::string>{"mailHost", "a"}));
  s.er.bHDFound = 1;
  Er_MakeUserSearchAttrs(&s.er);
  EXPECT_EQ(Strings(s.er.apszSearchAttrs), (std::vector<std::string>{"mailHost", "b"}));
}

}  // namespace
