/*
 * Feeds URLs to url_parse and checks the record it fills: scheme, host, port, flags and, for LDAP,
 * the DN and the query parts. Tables cover accepted and refused texts; separate tests cover the
 * '?' parts, the length argument and where the resulting texts are stored. Zero means success.
 * Records are reused between calls, so each call has to replace what the one before left behind.
 */
#include "platform/UrlParse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lets a null field be compared and printed as text, while keeping it distinct from an empty one:
// a missing host gives "(null)", an empty DN gives "".
std::string Str(const char* psz) { return psz != nullptr ? psz : "(null)"; }

TEST(UrlParse, Accepted) {
  struct Case {
    const char* pszUrl;
    const char* pszDefault;
    const char* pszScheme;
    const char* pszHost;
    int nPort;
    unsigned uFlags;
    const char* pszDn;
  };
  constexpr unsigned H = URLPARSE_HOST, P = URLPARSE_PORT, L = URLPARSE_LDAP, S = URLPARSE_SECURE;
  const Case aCases[] = {
      {"ldap://localhost:389/o=internet", "ldap", "ldap", "localhost", 389, H | P | L, "o=internet"},
      {"ldaps://h/dc=x,dc=y", "ldap", "ldaps", "h", 636, H | L | S, "dc=x,dc=y"},
      {"LDAPS://Dir.Example.ORG:1636/o=x", "ldap", "ldaps", "Dir.Example.ORG", 1636, H | P | L | S, "o=x"},
      {"ldap:///o=internet", "ldap", "ldap", nullptr, 389, L, "o=internet"},
      {"ldap://", "ldap", "ldap", nullptr, 389, L, ""},
      {"ldap://dir", "ldap", "ldap", "dir", 389, H | L, ""},
      {"dir.example.org:1389/o=x", "ldap", "ldap", "dir.example.org", 1389, H | P | L, "o=x"},
      {"dir/o=x", "ldaps", "ldaps", "dir", 636, H | L | S, "o=x"},
      {"//dir/o=x", "ldap", "ldap", "dir", 389, H | L, "o=x"},
      {"ldap://h/cn=a%2Cb,o=x", "ldap", "ldap", "h", 389, H | L, "cn=a,b,o=x"},
      {"ldap://h/cn=J%c3%bcrgen,o=x", "ldap", "ldap", "h", 389, H | L, "cn=J\xc3\xbcrgen,o=x"},
      {"ldap://10.0.0.1:65535/", "ldap", "ldap", "10.0.0.1", 65535, H | P | L, ""},
      {"ldap://[::1]:1389/o=x", "ldap", "ldap", "[::1]", 1389, H | P | L, "o=x"},
      {"ldap://h/o=x,cn=http://y", "ldap", "ldap", "h", 389, H | L, "o=x,cn=http://y"},
      {"https://web.example:8443/a%20b?q=1", "ldap", "https", "web.example", 8443, H | P | S, nullptr},
  };
  for (const Case& c : aCases) {
    urlparse u;
    ASSERT_EQ(url_parse(&u, c.pszUrl, -1, c.pszDefault, 0, 76), 0) << c.pszUrl;
    EXPECT_EQ(Str(u.scheme), Str(c.pszScheme)) << c.pszUrl;
    EXPECT_EQ(Str(u.host), Str(c.pszHost)) << c.pszUrl;
    EXPECT_EQ(u.port, c.nPort) << c.pszUrl;
    EXPECT_EQ(u.flags, c.uFlags) << c.pszUrl;
    EXPECT_EQ(Str(u.dn), Str(c.pszDn)) << c.pszUrl;
  }
}

TEST(UrlParse, LdapQueryParts) {
  urlparse u;
  // The text is split at '?' before escapes are decoded, so %3f stays inside the filter and
  // becomes a '?' there instead of starting a new part.
  ASSERT_EQ(url_parse(&u, "ldap://h/o=x?cn,mail?SUB?(uid=a%3fb)?!x-ext", -1, "ldap", 0, 76), 0);
  EXPECT_STREQ(u.dn, "o=x");
  EXPECT_STREQ(u.attrs, "cn,mail");
  EXPECT_EQ(u.scope, URLPARSE_SCOPE_SUB);
  EXPECT_STREQ(u.filter, "(uid=a?b)");
  EXPECT_STREQ(u.exts, "!x-ext");

  // The empty part between the two '?' gives null attributes, and the filter from the call before
  // must be gone as well.
  ASSERT_EQ(url_parse(&u, "ldap://h/o=x??base", -1, "ldap", 0, 76), 0);
  EXPECT_EQ(u.attrs, nullptr);
  EXPECT_EQ(u.scope, URLPARSE_SCOPE_BASE);
  EXPECT_EQ(u.filter, nullptr);

  ASSERT_EQ(url_parse(&u, "ldap://h/o=x", -1, "ldap", 0, 76), 0);
  EXPECT_EQ(u.scope, URLPARSE_SCOPE_NONE);
  EXPECT_EQ(u.attrs, nullptr);
}

TEST(UrlParse, Refused) {
  const char* const apsz[] = {
      "",                        //
      "ftp://h/",                // unknown scheme
      "1dap://h/",               // not a scheme
      "ld ap://h/",              // blank
      "ldap://h h/o=x",          // two hosts
      "ldap://h:0/",             //
      "ldap://h:65536/",         //
      "ldap://h:/",              //
      "ldap://h:abc/",           //
      "ldap://h:38a/",           //
      "ldap://user@h/",          // no user information
      "ldap://h*/",              //
      "ldap://h?x",              // a query needs the path's slash
      "ldap://h/%zz",            //
      "ldap://h/%2",             //
      "ldap://h/o=x%",           //
      "ldap://h/%00",            // no NUL inside a text
      "ldap://h/o=x?a?bogus",    //
      "ldap://h/a?b?c?d?e?f",    // six parts
      "ldap://h/o=x\x01",        //
      "ldap://h/o=x\n",          //
      "::::",                    //
      "ldap://[::1/",            //
      "ldap://[zz]/",            //
      "x+y://h/",                // a scheme's form, but none of ours
  };
  for (const char* psz : apsz) {
    urlparse u;
    EXPECT_NE(url_parse(&u, psz, -1, "ldap", 0, 76), 0) << psz;
    // The record starts uninitialised, so these nulls show that a refused URL leaves no stray
    // pointers, even when the fault comes after a valid host.
    EXPECT_EQ(u.host, nullptr) << psz;
    EXPECT_EQ(u.dn, nullptr) << psz;
  }
  urlparse u;
  EXPECT_NE(url_parse(&u, nullptr, -1, "ldap", 0, 76), 0);
  // -1 stands for a text that ends at its NUL; -2 is refused and not taken as the same thing.
  EXPECT_NE(url_parse(&u, "ldap://h/", -2, "ldap", 0, 76), 0);
  EXPECT_NE(url_parse(&u, "h/o=x", -1, "gopher", 0, 76), 0);
  std::string sLong = "ldap://h/o=" + std::string(2000, 'x');
  EXPECT_NE(url_parse(&u, sLong.c_str(), -1, "ldap", 0, 76), 0);
  std::string sFits = "ldap://h/o=" + std::string(900, 'x');
  EXPECT_EQ(url_parse(&u, sFits.c_str(), -1, "ldap", 0, 76), 0);
  EXPECT_EQ(std::string(u.dn), sFits.substr(9));
}

TEST(UrlParse, LengthAndSelfContainedRecord) {
  urlparse u;
  ASSERT_EQ(url_parse(&u, "ldap://h/o=xJUNK", 12, "ldap", 0, 76), 0);
  EXPECT_STREQ(u.dn, "o=x");
  // With a counted length, a NUL inside the text is an error and does not end it early.
  std::string sNul("ldap://h/o=x\0y", 14);
  EXPECT_NE(url_parse(&u, sNul.data(), static_cast<int>(sNul.size()), "ldap", 0, 76), 0);

  // The texts live in the record, not in the parsed text.
  std::string sUrl = "ldaps://dir.example.org/o=internet";
  ASSERT_EQ(url_parse(&u, sUrl.c_str(), -1, "ldap", 0, 76), 0);
  // Overwriting the source would turn the host and DN into '#' characters if they still pointed
  // into it.
  sUrl.assign(sUrl.size(), '#');
  sUrl.shrink_to_fit();
  EXPECT_STREQ(u.host, "dir.example.org");
  EXPECT_STREQ(u.dn, "o=internet");
  // Host points into the record's own store, so it is valid only as long as the record is.
  EXPECT_GE(u.host, u.acStore);
  EXPECT_LT(u.host, u.acStore + sizeof u.acStore);
}

}  // namespace
