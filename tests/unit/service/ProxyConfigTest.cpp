/*
 * Checks how ProxyConfig_ReferenceCField turns a table of keys and value lists into a ProxyConfig
 * record: defaults, number and flag spellings, the meaning of "none", and the settings that depend
 * on each other. A test fills the table through Set, calls Read and compares the record, in some
 * tests the table too, since reading LdapUrl also writes to it. Most tests are tables of rows that
 * reset the key table before each row. The record points into the table, so it has to be looked at
 * before the table changes again. The last test needs no table and checks the built-in banner
 * text.
 */
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/CField.h"
#include "service/ConfigCheck.h"
#include "transport/FileLogCx.h"
#include "service/ProxyConfig.h"

namespace {

using Strings = std::vector<std::string>;

// Copies a null-terminated array up to its end mark. A null array and an array without entries
// both come out as an empty vector, so a test that must tell them apart compares the pointer
// itself.
Strings ToStrings(char** apsz) {
  Strings v;
  for (; apsz != nullptr && *apsz != nullptr; ++apsz) {
    v.emplace_back(*apsz);
  }
  return v;
}

// Null stays distinguishable from the empty text.
std::string Show(const char* psz) { return psz != nullptr ? "\"" + std::string(psz) + "\"" : "null"; }

// Gives each test a fresh key table and one record that every Read fills anew. Since Read returns
// a reference to that one record, a second Read also changes what an earlier reference shows.
class ProxyConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcf_ = CField_New(1);
    // A fatal failure here keeps the test body from running without a table.
    ASSERT_NE(pcf_, nullptr);
  }
  void TearDown() override { CField_Delete(pcf_); }

  // Adds the null that ends the value list, so callers pass only the values. An empty list becomes
  // an array holding just that null: the key is there but has no value. The array itself lives
  // only for the duration of the call.
  void Set(const char* pszKey, std::initializer_list<const char*> values) {
    std::vector<const char*> v(values);
    v.push_back(nullptr);
    CField_Set(pcf_, pszKey, v.data());
  }
  // Fills a record that starts out as garbage, so a field the reader forgets
  // shows up as a wrong value.
  const ProxyConfig& Read() {
    // A four-byte int left at this fill reads 0x5a5a5a5a, that is 1515870810, and a pointer is not
    // null, so expectations of 0 and of nullptr both catch a field that was skipped.
    memset(&cfg_, 0x5a, sizeof cfg_);
    ProxyConfig_ReferenceCField(&cfg_, pcf_);
    return cfg_;
  }

  CField* pcf_ = nullptr;
  ProxyConfig cfg_;
};

// Null and "" are different results here: nullptr says that a text or list has no default at all.
// Flags whose default is on are only required to be nonzero.
TEST_F(ProxyConfigTest, EmptyTableGivesEveryDefault) {
  const ProxyConfig& c = Read();
  EXPECT_STREQ(c.pszBaseDN, "o=internet");
  EXPECT_EQ(c.pszBindDN, nullptr);
  EXPECT_EQ(c.pszBindPass, nullptr);
  EXPECT_STREQ(c.pszLdapHost, "localhost");
  EXPECT_EQ(c.pszLogDir, nullptr);
  EXPECT_EQ(c.nLogLevel, 1);
  EXPECT_EQ(c.nLogTarget, kFileLogFile);
  EXPECT_EQ(c.nLogKeepDays, 0);
  EXPECT_EQ(c.usBacksidePort, 25);
  EXPECT_EQ(c.nTimeout, 1800);
  EXPECT_STREQ(c.pszCapability,
               "IMAP4 IMAP4rev1 ACL QUOTA LITERAL+ NAMESPACE UIDPLUS CHILDREN BINARY LANGUAGE XSENDER X-ZEMBRA "
               "XSERVERINFO");
  EXPECT_STREQ(c.pszBanner, ProxyConfig_DefaultBanner());
  EXPECT_STREQ(c.pszSearchFormat, "(uid=%s)");
  EXPECT_EQ(c.bSecure, 0);
  EXPECT_EQ(c.apszSecurePorts, nullptr);
  EXPECT_EQ(c.pszSecmodFile, nullptr);
  EXPECT_EQ(c.pszCertFile, nullptr);
  EXPECT_EQ(c.pszKeyFile, nullptr);
  EXPECT_EQ(c.pszKeyPasswdFile, nullptr);
  EXPECT_EQ(c.pszCipherSpecs, nullptr);
  EXPECT_EQ(c.apszCertNicknames, nullptr);
  EXPECT_EQ(c.pszSSLCacheDir, nullptr);
  EXPECT_EQ(c.usSSLBacksidePort, 0);
  EXPECT_EQ(c.pszVDFile, nullptr);
  EXPECT_STREQ(c.pszVDDelim, "@");
  EXPECT_EQ(c.cCanonVDDelim, '@');
  EXPECT_EQ(c.pszSpoofMessageFile, nullptr);
  EXPECT_EQ(c.bSecureLdap, 0);
  EXPECT_STREQ(c.pszServerDownAlert, "your IMAP server appears to be temporarily out of service");
  EXPECT_EQ(ToStrings(c.apszMailHostAttrs), Strings{"mailHost"});
  EXPECT_EQ(c.pszCMFile, nullptr);
  EXPECT_EQ(c.pszStoreAdmin, nullptr);
  EXPECT_EQ(c.pszStoreAdminPass, nullptr);
  EXPECT_EQ(c.bPreAuth, 0);
  EXPECT_EQ(c.pszReplayFormat, nullptr);
  EXPECT_EQ(c.nLDAPTimeout, 0);
  EXPECT_EQ(c.nLDAPRefresh, 2100);
  EXPECT_EQ(c.bCRAMs, 0);
  EXPECT_EQ(c.bRestrictPlain, 0);
  EXPECT_EQ(c.nACSize, 10000);
  EXPECT_EQ(c.nACTTL, 900);
  EXPECT_EQ(c.nLCSize, 10000);
  EXPECT_EQ(c.nLCTTL, 900);
  EXPECT_EQ(c.pszTCPAccess, nullptr);
  EXPECT_STREQ(c.pszTCPAccessAttr, "mailAllowedServiceAccess");
  EXPECT_EQ(c.clientlookup, 0);
  EXPECT_NE(c.bHostedDomains, 0);
  EXPECT_EQ(c.pszDefaultDomain, nullptr);
  EXPECT_EQ(c.nAuthListTTL, -1);
  EXPECT_EQ(c.bAuthService, 0);
  EXPECT_EQ(c.uBGMax, 10000u);
  EXPECT_EQ(c.uBGPenalty, 2u);
  EXPECT_EQ(c.uBGMaxBadness, 60u);
  EXPECT_EQ(c.uBGDecay, 900u);
  EXPECT_EQ(c.bBGLinear, 0);
  EXPECT_EQ(c.pszBGExcluded, nullptr);
  EXPECT_EQ(c.pszConnLimits, nullptr);
  EXPECT_STREQ(c.pszLangList, "i-default en");
  EXPECT_EQ(c.ugbasedn, nullptr);
  EXPECT_EQ(c.popb4smtpchan, nullptr);
  EXPECT_EQ(c.smtpproxypass, nullptr);
  EXPECT_EQ(c.smtprelays, nullptr);
  EXPECT_EQ(c.ehlokeywords, nullptr);
  EXPECT_EQ(c.failoversec, 10u);
  EXPECT_EQ(c.authserv, nullptr);
  EXPECT_EQ(c.authattrs, nullptr);
  EXPECT_EQ(c.debugkeys, nullptr);
  EXPECT_FALSE(c.bAcceptBadRelayCerts);
  EXPECT_EQ(c.pszConnRateLimits, nullptr);

  // The default URL's parts are written into the table.
  EXPECT_EQ(ToStrings(CField_Get(pcf_, "LdapHost")), Strings{"localhost"});
  EXPECT_EQ(ToStrings(CField_Get(pcf_, "BaseDN")), Strings{"o=internet"});
}

// Each row also sets LdapHost and BaseDN to other values, so a match proves that the URL's parts
// won. The first row shows that this holds even without an LdapUrl line: the default URL applies,
// and other.example.com still gives way to localhost.
TEST_F(ProxyConfigTest, LdapUrlReplacesLdapHostAndBaseDNLines) {
  struct Case {
    const char* pszUrl;  // null: no LdapUrl line
    const char* pszHost;
    const char* pszBaseDN;
    // Follows the scheme and not the port: ldaps with port 389 still expects 1.
    int bSecure;
    // The LdapHost list found in the table after the read. For a URL without a host it is empty,
    // while the record's host is "" and not null.
    Strings tableHost;
  };
  // The port is dropped when it is the scheme's own, so ldaps with :636 leaves the bare host,
  // while ldaps with :389 keeps ":389". The scheme matches in either case, but the host keeps its
  // spelling.
  const Case cases[] = {
      {nullptr, "localhost", "o=internet", 0, {"localhost"}},
      {"ldaps://dir.example.com:636/o=corp,c=de", "dir.example.com", "o=corp,c=de", 1, {"dir.example.com"}},
      // Another port than the scheme's reaches the pool with the host.
      {"ldap://127.0.0.1:30389/o=internet", "127.0.0.1:30389", "o=internet", 0, {"127.0.0.1:30389"}},
      {"ldaps://dir.example.com:389/o=x", "dir.example.com:389", "o=x", 1, {"dir.example.com:389"}},
      {"LDAP://Dir.Example.com/o=corp", "Dir.Example.com", "o=corp", 0, {"Dir.Example.com"}},
      // No host in the URL: an empty LdapHost list, so the host is "".
      {"ldap:///o=nohost", "", "o=nohost", 0, {}},
      // Without a scheme the default "ldap" applies.
      {"dir2.example.com/o=x", "dir2.example.com", "o=x", 0, {"dir2.example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.pszUrl));
    CField_Reset(pcf_);
    if (c.pszUrl != nullptr) {
      Set("LdapUrl", {c.pszUrl});
    }
    Set("LdapHost", {"other.example.com"});
    Set("BaseDN", {"o=other"});
    const ProxyConfig& cfg = Read();
    EXPECT_STREQ(cfg.pszLdapHost, c.pszHost);
    EXPECT_STREQ(cfg.pszBaseDN, c.pszBaseDN);
    EXPECT_EQ(cfg.bSecureLdap, c.bSecure);
    EXPECT_EQ(ToStrings(CField_Get(pcf_, "LdapHost")), c.tableHost);
    EXPECT_EQ(ToStrings(CField_Get(pcf_, "BaseDN")), Strings{c.pszBaseDN});
    // The record refers to the table's own values.
    EXPECT_EQ(cfg.pszBaseDN, CField_GetString(pcf_, "BaseDN", nullptr));
  }
}

// A URL that fails to parse brings back neither the defaults nor the separate lines. The record
// gets "" for both texts, while the table still holds other.example.com and o=other, so here the
// two disagree on purpose. The bad URLs have a port that is no number, a port above 65535, a blank
// in the host, and the word "none", which is not taken as unset for this key.
TEST_F(ProxyConfigTest, LdapUrlThatDoesNotParseGivesEmptyTextsAndLeavesTheTable) {
  for (const char* pszUrl : {"ldap://dir.example.com:port/o=x", "ldap://dir.example.com:70000/o=x", "ldap://a b/o=x",
                             "none"}) {
    SCOPED_TRACE(pszUrl);
    CField_Reset(pcf_);
    Set("LdapUrl", {pszUrl});
    Set("LdapHost", {"other.example.com"});
    Set("BaseDN", {"o=other"});
    const ProxyConfig& cfg = Read();
    ASSERT_NE(cfg.pszLdapHost, nullptr);
    ASSERT_NE(cfg.pszBaseDN, nullptr);
    EXPECT_STREQ(cfg.pszLdapHost, "");
    EXPECT_STREQ(cfg.pszBaseDN, "");
    EXPECT_EQ(cfg.bSecureLdap, 0);
    EXPECT_EQ(ToStrings(CField_Get(pcf_, "LdapHost")), Strings{"other.example.com"});
    EXPECT_EQ(ToStrings(CField_Get(pcf_, "BaseDN")), Strings{"o=other"});
  }
}

// Numbers follow C prefixes: "0x10" is 16 and "010" is 8. A leading blank is accepted, but
// trailing text as in "30s", or no digits at all, gives the default. So does a value out of range:
// the IPv6 prefix takes 1 to 128, and 0, 129 and -64 all end up as 64.
TEST_F(ProxyConfigTest, IntegerSettings) {
  struct Case {
    const char* pszKey;
    const char* pszValue;
    // Returning long long lets fields of different widths and signedness share one comparison
    // without wrapping.
    std::function<long long(const ProxyConfig&)> field;
    long long nExpected;
  };
  // The port rows guard against cutting a value to 16 bits. 0x101d1 is 65536 + 465, which would
  // turn into port 465; the expected 0 shows that the default is used instead.
  const Case cases[] = {
      {"BacksidePort", "65561", [](const ProxyConfig& c) { return c.usBacksidePort; }, 25},
      {"BacksidePort", "2525", [](const ProxyConfig& c) { return c.usBacksidePort; }, 2525},
      {"SSLBacksidePort", "0x101d1", [](const ProxyConfig& c) { return c.usSSLBacksidePort; }, 0},
      {"Timeout", "0x10", [](const ProxyConfig& c) { return c.nTimeout; }, 16},
      {"Timeout", "30s", [](const ProxyConfig& c) { return c.nTimeout; }, 1800},
      {"Timeout", "", [](const ProxyConfig& c) { return c.nTimeout; }, 1800},
      {"LogLevel", "010", [](const ProxyConfig& c) { return c.nLogLevel; }, 8},
      {"LogLevel", " 9", [](const ProxyConfig& c) { return c.nLogLevel; }, 9},
      {"AuthServiceTTL", "-5", [](const ProxyConfig& c) { return c.nAuthListTTL; }, -1},
      {"BGMax", "-1", [](const ProxyConfig& c) { return c.uBGMax; }, 10000},
      {"BGDecay", "60", [](const ProxyConfig& c) { return c.uBGDecay; }, 60},
      {"FailoverTimeout", "ten", [](const ProxyConfig& c) { return c.failoversec; }, 10},
      {"LDAPRefreshInterval", "300", [](const ProxyConfig& c) { return c.nLDAPRefresh; }, 300},
      {"ldapcachettl", "60", [](const ProxyConfig& c) { return c.nLCTTL; }, 60},
      {"ConnLimitIPv6Prefix", "", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 64},
      {"ConnLimitIPv6Prefix", "48", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 48},
      {"ConnLimitIPv6Prefix", "128", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 128},
      {"ConnLimitIPv6Prefix", "1", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 1},
      {"ConnLimitIPv6Prefix", "0", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 64},
      {"ConnLimitIPv6Prefix", "129", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 64},
      {"ConnLimitIPv6Prefix", "-64", [](const ProxyConfig& c) { return c.nConnLimitV6Prefix; }, 64},
      {"LogTarget", "stderr", [](const ProxyConfig& c) { return c.nLogTarget; }, kFileLogStderr},
      {"LogTarget", "SysLog", [](const ProxyConfig& c) { return c.nLogTarget; }, kFileLogSyslog},
      {"LogTarget", "file", [](const ProxyConfig& c) { return c.nLogTarget; }, kFileLogFile},
      {"LogTarget", "journal", [](const ProxyConfig& c) { return c.nLogTarget; }, kFileLogFile},
      {"LogKeepDays", "14", [](const ProxyConfig& c) { return c.nLogKeepDays; }, 14},
      {"LogKeepDays", "-1", [](const ProxyConfig& c) { return c.nLogKeepDays; }, 0},
      {"ClientCommandGuard", "yes", [](const ProxyConfig& c) { return c.bClientCommandGuard; }, 1},
      {"ClientCommandGuard", "no", [](const ProxyConfig& c) { return c.bClientCommandGuard; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszKey) + ": " + c.pszValue);
    CField_Reset(pcf_);
    Set(c.pszKey, {c.pszValue});
    EXPECT_EQ(c.field(Read()), c.nExpected);
  }
}

// A log the system keeps needs no LogDir; a target that is not known is a
// finding, and the file it falls back to needs its directory again.
TEST_F(ProxyConfigTest, LogTargetFindingsAndTheLogDirCheck) {
  struct Case {
    const char* pszTarget;
    Strings expected;  // the findings about LogTarget and LogDir
  };
  // The directory must not exist, since the expected finding carries the system's text for a
  // missing one.
  const char* pszMissing = "/nonexistent-logdir-for-test";
  // The place between "Config error: " and the next colon is for the file and line. This table was
  // filled by hand and not from a file, so it stays empty and two colons follow each other.
  const std::string strDirFinding =
      "Config error: : LogDir: /nonexistent-logdir-for-test: No such file or directory\n";
  // The last row ends its value in a control byte, which the finding must show as the four
  // characters \x01. It expects two findings in this order, because the fallback to file makes the
  // missing directory matter again.
  const Case cases[] = {
      {nullptr, {strDirFinding}},
      {"file", {strDirFinding}},
      {"stderr", {}},
      {"syslog", {}},
      {"journal\x01",
       {"Config error: : LogTarget: \"journal\\x01\" is not file, stderr or syslog, file applies\n", strDirFinding}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.pszTarget));
    CField_Reset(pcf_);
    Set("LogDir", {pszMissing});
    if (c.pszTarget != nullptr) Set("LogTarget", {c.pszTarget});
    ConfigCheck check;
    // Repeats the fill from Read, which cannot be used here because it passes no ConfigCheck.
    memset(&cfg_, 0x5a, sizeof cfg_);
    ProxyConfig_ReferenceCField(&cfg_, pcf_, &check);
    Strings found;
    // Other settings can add findings of their own for so sparse a table, so only those about
    // these two keys are kept, in the order they were reported.
    for (const std::string& line : check.vFindings) {
      if (line.find(": LogTarget: ") != std::string::npos || line.find(": LogDir: ") != std::string::npos)
        found.push_back(line);
    }
    EXPECT_EQ(found, c.expected);
  }
}

// Only spellings of yes and true, short or long and in either case, switch a flag on in these
// rows; "on" and "1" do not. HostedDomains shows the consequence: its default is on, yet "1" turns
// it off, because an unknown word means no and does not fall back to the default.
TEST_F(ProxyConfigTest, FlagSettings) {
  struct Case {
    const char* pszKey;
    const char* pszValue;
    std::function<int(const ProxyConfig&)> field;
    bool bExpected;
  };
  const Case cases[] = {
      {"SSLEnable", "yes", [](const ProxyConfig& c) { return c.bSecure; }, true},
      {"SSLEnable", "T", [](const ProxyConfig& c) { return c.bSecure; }, true},
      {"SSLEnable", "on", [](const ProxyConfig& c) { return c.bSecure; }, false},
      {"HostedDomains", "no", [](const ProxyConfig& c) { return c.bHostedDomains; }, false},
      {"HostedDomains", "1", [](const ProxyConfig& c) { return c.bHostedDomains; }, false},
      {"PreAuth", "TRUE", [](const ProxyConfig& c) { return c.bPreAuth; }, true},
      {"ClientLookup", "y", [](const ProxyConfig& c) { return c.clientlookup; }, true},
      {"BGLinear", "true", [](const ProxyConfig& c) { return c.bBGLinear; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszKey) + ": " + c.pszValue);
    CField_Reset(pcf_);
    Set(c.pszKey, {c.pszValue});
    // Compared as zero or nonzero, so the test does not depend on which nonzero value stands for
    // on.
    EXPECT_EQ(c.field(Read()) != 0, c.bExpected);
  }
}

// For Banner, SearchFormat, TCPAccessAttr and VirtualDomainDelim, "none" has to remove a default
// that an absent line would have supplied, so null here differs from leaving the key out. LogDir
// is the control: an ordinary text in the same table comes through unchanged.
TEST_F(ProxyConfigTest, NoneForATextMeansUnset) {
  Set("Banner", {"none"});
  Set("SearchFormat", {"none"});
  Set("BindDN", {"none"});
  Set("TCPAccessAttr", {"none"});
  Set("VirtualDomainDelim", {"none"});
  Set("LogDir", {"/var/log/proxy"});
  const ProxyConfig& c = Read();
  EXPECT_EQ(c.pszBanner, nullptr);
  EXPECT_EQ(c.pszSearchFormat, nullptr);
  EXPECT_EQ(c.pszBindDN, nullptr);
  EXPECT_EQ(c.pszTCPAccessAttr, nullptr);
  EXPECT_EQ(c.pszVDDelim, nullptr);
  EXPECT_STREQ(c.pszLogDir, "/var/log/proxy");
}

// The field holds a single character, so "%x" keeps '%' and drops the rest. Unlike the text
// fields, it cannot become null for "none".
TEST_F(ProxyConfigTest, CanonicalDelimiterIsTheFirstCharacter) {
  struct Case {
    const char* pszValue;
    char cExpected;
  };
  // An unset or empty value keeps '@' rather than a NUL delimiter.
  for (const Case& c : {Case{"%x", '%'}, Case{"+", '+'}, Case{"", '@'}, Case{"none", '@'}}) {
    SCOPED_TRACE(c.pszValue);
    CField_Reset(pcf_);
    Set("CanonicalVirtualDomainDelim", {c.pszValue});
    EXPECT_EQ(Read().cCanonVDDelim, c.cExpected);
  }
}

// Only an absent UserGroupDN line falls back to CertmapDN. Writing "none" counts as an answer and
// blocks the fallback, so the third row expects null although a CertmapDN is there.
TEST_F(ProxyConfigTest, UserGroupDNFallsBackToCertmapDN) {
  struct Case {
    const char* pszUserGroupDN;  // null: no line
    const char* pszCertmapDN;
    const char* pszExpected;
  };
  const Case cases[] = {
      {nullptr, "ou=certs,o=internet", "ou=certs,o=internet"},
      {"ou=groups,o=internet", "ou=certs,o=internet", "ou=groups,o=internet"},
      {"none", "ou=certs,o=internet", nullptr},
      {nullptr, nullptr, nullptr},
      {nullptr, "none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.pszUserGroupDN) + " " + Show(c.pszCertmapDN));
    CField_Reset(pcf_);
    if (c.pszUserGroupDN != nullptr) Set("UserGroupDN", {c.pszUserGroupDN});
    if (c.pszCertmapDN != nullptr) Set("CertmapDN", {c.pszCertmapDN});
    EXPECT_EQ(Show(Read().ugbasedn), Show(c.pszExpected));
  }
}

// DefaultDomain stays in the table throughout and only HostedDomains changes. The domain has to
// vanish from the record with "no" and return with "yes", which shows that a read hides the value
// without removing it from the table.
TEST_F(ProxyConfigTest, DefaultDomainOnlyWithHostedDomains) {
  Set("DefaultDomain", {"example.com"});
  EXPECT_STREQ(Read().pszDefaultDomain, "example.com");
  Set("HostedDomains", {"no"});
  EXPECT_EQ(Read().pszDefaultDomain, nullptr);
  Set("HostedDomains", {"yes"});
  EXPECT_STREQ(Read().pszDefaultDomain, "example.com");
}

TEST_F(ProxyConfigTest, MailHostAttrsAbsentOrEmptyGiveTheDefault) {
  // An address comparison: the record shares the global default array and has no copy of its own,
  // so nobody may change that array through the record.
  EXPECT_EQ(Read().apszMailHostAttrs, gapszDefaultMailHostAttrs);
  // The key is present but its list is empty, which must count the same as no line at all.
  Set("MailHostAttrs", {});
  EXPECT_EQ(Read().apszMailHostAttrs, gapszDefaultMailHostAttrs);
  EXPECT_EQ(ToStrings(gapszDefaultMailHostAttrs), Strings{"mailHost"});
  Set("MailHostAttrs", {"mailHost", "mailRoutingAddress"});
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(ToStrings(Read().apszMailHostAttrs), (Strings{"mailHost", "mailRoutingAddress"}));
}

TEST_F(ProxyConfigTest, ListsAreTheTablesOwnArrays) {
  Set("SmtpRelays", {"relay1:25", "relay2:465"});
  Set("SSLCertNicknames", {"Server-Cert"});
  const ProxyConfig& c = Read();
  // The same array, not an equal one: the record's lists live only as long as the table's values
  // do. A list without a line is null, as the ehlokeywords check below shows.
  EXPECT_EQ(c.smtprelays, CField_Get(pcf_, "SmtpRelays"));
  EXPECT_EQ(ToStrings(c.smtprelays), (Strings{"relay1:25", "relay2:465"}));
  EXPECT_EQ(ToStrings(c.apszCertNicknames), Strings{"Server-Cert"});
  EXPECT_EQ(c.ehlokeywords, nullptr);
}

// What follows the last slash is kept. With "certs/" nothing follows, and the result is null
// rather than "", which Show keeps apart in the comparison.
TEST_F(ProxyConfigTest, SecmodFileKeepsItsFileNameOnly) {
  struct Case {
    const char* pszValue;
    const char* pszExpected;
  };
  const Case cases[] = {
      {"secmod.db", "secmod.db"},
      {"certs/secmod.db", "secmod.db"},
      {"/etc/proxy/certs/secmod.db", "secmod.db"},
      {"certs/", nullptr},
      {"none", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszValue);
    CField_Reset(pcf_);
    Set("SSLSecmodFile", {c.pszValue});
    EXPECT_EQ(Show(Read().pszSecmodFile), Show(c.pszExpected));
  }
}

// Covers a record that is used again: values from the first read must not survive a second read of
// an emptied table.
TEST_F(ProxyConfigTest, ReadingAnEmptiedTableAgainRestoresTheDefaults) {
  Set("Banner", {"my banner"});
  Set("HostedDomains", {"no"});
  Set("LogLevel", {"5"});
  Set("MailHostAttrs", {"a"});
  Set("LdapUrl", {"ldaps://dir.example.com/o=x"});
  const ProxyConfig& c = Read();
  EXPECT_STREQ(c.pszBanner, "my banner");
  CField_Reset(pcf_);
  // Called directly and not through Read, so the record still holds the old values instead of the
  // fill pattern. The reference c sees the new contents, and no text is read through it between
  // the reset and this call, as those texts belonged to the table.
  ProxyConfig_ReferenceCField(&cfg_, pcf_);
  EXPECT_STREQ(c.pszBanner, ProxyConfig_DefaultBanner());
  EXPECT_NE(c.bHostedDomains, 0);
  EXPECT_EQ(c.nLogLevel, 1);
  EXPECT_EQ(c.apszMailHostAttrs, gapszDefaultMailHostAttrs);
  EXPECT_STREQ(c.pszLdapHost, "localhost");
  EXPECT_EQ(c.bSecureLdap, 0);
}

TEST(ProxyConfigBanner, BuiltInTextNamesProductVersionAndBuildDate) {
  std::string banner = ProxyConfig_DefaultBanner();
  // rfind with start position 0 can match only at the very beginning, so this is a test for the
  // prefix.
  EXPECT_EQ(banner.rfind(std::string("Tarnwell (Corvalis ") + SMTPPROXY_VERSION, 0), 0u) << banner;
  EXPECT_NE(banner.find(" (built "), std::string::npos) << banner;
  // The text ends by closing two brackets: the one opened before the build date and the outer one
  // opened in the prefix.
  EXPECT_EQ(banner.substr(banner.size() - 2), "))") << banner;
  EXPECT_LT(banner.size(), 128u);
  // This build has no patch level, so no separator either.
  EXPECT_EQ(std::string(SMTPPROXY_PATCHLEVEL), "");
  EXPECT_EQ(banner.find(" Patch "), std::string::npos) << banner;
  // Made once: the same buffer every time.
  EXPECT_EQ(ProxyConfig_DefaultBanner(), ProxyConfig_DefaultBanner());
}

}  // namespace
