// The EHLO filter's decisions on single relay reply lines: which lines reach
// the client, and what the AUTH filter leaves of an AUTH line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/Er.h"
#include "smtp/RelayHandshake.h"
#include "session/ErSteps.h"

namespace {

struct AuthCase {
  const char* pszLine;
  int nResult;             // smtp_authfilter's result
  const char* pszAfter;    // the line as it is left
};

class AuthFilter : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthFilter, FiltersMechanismsInPlace) {
  const AuthCase& c = GetParam();
  std::string s = c.pszLine;
  Er er{};
  er.pszLine = s.data();
  EXPECT_EQ(smtp_authfilter(&er), c.nResult);
  EXPECT_STREQ(er.pszLine, c.pszAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AuthFilter,
    ::testing::Values(
        AuthCase{"250-AUTH LOGIN DIGEST-MD5 PLAIN", AUTHFILTER_KEPT, "250-AUTH LOGIN PLAIN"},
        AuthCase{"250-AUTH GSSAPI PLAIN", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH PLAIN GSSAPI", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH GSSAPI NTLM PLAIN XOAUTH2", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250 AUTH cram-md5 login", AUTHFILTER_KEPT, "250 AUTH cram-md5 login"},
        // Same length matters: a known name as a prefix is not that name.
        AuthCase{"250-AUTH PLAINX LOGIN", AUTHFILTER_KEPT, "250-AUTH LOGIN"},
        AuthCase{"250-AUTH=LOGIN PLAIN", AUTHFILTER_KEPT, "250-AUTH=LOGIN PLAIN"},
        // The list is rebuilt with one blank between the mechanisms kept.
        AuthCase{"250-AUTH   LOGIN\tPLAIN  ", AUTHFILTER_KEPT, "250-AUTH LOGIN PLAIN"},
        AuthCase{"250-AUTH\tPLAIN", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        // Words of other characters and control bytes never pass, wherever
        // they stand: a client could read a mechanism in them.
        AuthCase{"250-AUTH PLAIN =X-EVIL GSSAPI", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH PLAIN\x01GSSAPI", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH GSSAPI\x7fPLAIN\x1b[0m", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH GSSAPI PLAIN (x) NTLM", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH (x) PLAIN", AUTHFILTER_KEPT, "250-AUTH PLAIN"},
        AuthCase{"250-AUTH PLAIN,LOGIN", AUTHFILTER_NONE, "250-AUTH "},
        // None of the three: dropped (0).
        AuthCase{"250-AUTH GSSAPI", AUTHFILTER_NONE, "250-AUTH "},
        AuthCase{"250-AUTH GSSAPI NTLM", AUTHFILTER_NONE, "250-AUTH "},
        // Nothing after AUTH: passed unchanged.
        AuthCase{"250-AUTH", AUTHFILTER_BARE, "250-AUTH"},
        AuthCase{"250-AUTH ", AUTHFILTER_NONE, "250-AUTH "}));

struct KeepCase {
  const char* pszLine;
  bool bKeep;
  const char* pszAfter;  // null: unchanged
};

class EhloKeep : public ::testing::TestWithParam<KeepCase> {};

TEST_P(EhloKeep, DecidesPerKeyword) {
  const KeepCase& c = GetParam();
  std::string s = c.pszLine;
  std::string sKw1 = "X-CUSTOM";
  std::string sKw2 = "STARTTLS";  // the fixed drops come first
  std::string sKw3 = "";           // stands for nothing
  std::vector<char*> vKeywords = {sKw1.data(), sKw2.data(), sKw3.data(), nullptr};
  ErSettings st{};
  Er er{};
  er.pst = &st;
  er.pszLine = s.data();
  er.pst->ehlokeywords = vKeywords.data();
  EXPECT_EQ(smtp_ehlokeep(&er) != 0, c.bKeep) << c.pszLine;
  EXPECT_STREQ(er.pszLine, c.pszAfter != nullptr ? c.pszAfter : c.pszLine);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EhloKeep,
    ::testing::Values(KeepCase{"250-PIPELINING", true, nullptr}, KeepCase{"250 SIZE 1000", true, nullptr},
                      KeepCase{"250-SIZE", true, nullptr}, KeepCase{"250-size=1000", true, nullptr},
                      KeepCase{"250-SIZEX", false, nullptr}, KeepCase{"250-SIZE2", false, nullptr},
                      KeepCase{"250-8BITMIME", true, nullptr},
                      KeepCase{"250-ENHANCEDSTATUSCODES", true, nullptr},
                      KeepCase{"250-DSN", true, nullptr}, KeepCase{"250-ETRN", true, nullptr},
                      KeepCase{"250-STARTTLS", false, nullptr}, KeepCase{"250-starttls", false, nullptr},
                      KeepCase{"250-TLS", false, nullptr}, KeepCase{"250-LANG en de", false, nullptr},
                      KeepCase{"250-X-CUSTOM", true, nullptr}, KeepCase{"250-x-custom foo", true, nullptr},
                      KeepCase{"250-X-CUSTOMER", false, nullptr}, KeepCase{"250-CHUNKING", true, nullptr},
                      KeepCase{"250-SMTPUTF8", true, nullptr}, KeepCase{"250 smtputf8", true, nullptr},
                      KeepCase{"250-CHUNKINGX", false, nullptr}, KeepCase{"250-", false, nullptr},
                      KeepCase{"250-AUTH GSSAPI PLAIN", true, "250-AUTH PLAIN"},
                      KeepCase{"250-AUTH GSSAPI", false, "250-AUTH "}, KeepCase{"250-AUTH", true, nullptr},
                      KeepCase{"250-AUTHX PLAIN", false, nullptr}));

TEST(EhloKeep, NoConfiguredKeywords) {
  std::string s = "250-X-CUSTOM";
  ErSettings st{};
  Er er{};
  er.pst = &st;
  er.pszLine = s.data();
  EXPECT_EQ(smtp_ehlokeep(&er), 0);
  s = "250-HELP";
  er.pszLine = s.data();
  EXPECT_NE(smtp_ehlokeep(&er), 0);
}

TEST(EhloMatch, WordBoundary) {
  EXPECT_TRUE(smtp_ehlomatch("SIZE", "SIZE"));
  EXPECT_TRUE(smtp_ehlomatch("Size 10", "SIZE"));
  EXPECT_TRUE(smtp_ehlomatch("SIZE-X", "SIZE"));  // '-' is not a letter or digit
  EXPECT_FALSE(smtp_ehlomatch("SIZ", "SIZE"));
  EXPECT_FALSE(smtp_ehlomatch("SIZEa", "SIZE"));
  EXPECT_FALSE(smtp_ehlomatch("", "SIZE"));
}

}  // namespace
