#include "platform/Wrap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kServerIP = "192.0.2.10";

sockaddr_in Addr(const char* pszIP, int nPort) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(nPort));
  EXPECT_EQ(inet_pton(AF_INET, pszIP, &sin.sin_addr), 1) << pszIP;
  return sin;
}

struct Request {
  const char* pszDaemon = "smtp";
  const char* pszClientIP = "198.51.100.7";
  const char* pszClientName = nullptr;  // null: not looked up yet
  const char* pszIdent = nullptr;       // null: not asked yet
  const char* pszServerName = nullptr;
};

WrapRequest MakeRequest(const Request& r) {
  WrapRequest wr{};
  wr.s = -1;
  wr.pszDaemon = r.pszDaemon;
  wr.pszIdent = r.pszIdent;
  if (strchr(r.pszClientIP, ':') != nullptr) {
    // An IPv6 client, as the session sets it.
    wr.hiClient.sinAddr.sin_family = AF_INET6;
    wr.hiClient.sin6Addr.sin6_family = AF_INET6;
    wr.hiClient.sin6Addr.sin6_port = htons(40312);
    EXPECT_EQ(inet_pton(AF_INET6, r.pszClientIP, &wr.hiClient.sin6Addr.sin6_addr), 1) << r.pszClientIP;
  } else {
    wr.hiClient.sinAddr = Addr(r.pszClientIP, 40312);
  }
  wr.hiClient.pszName = r.pszClientName;
  wr.hiServer.sinAddr = Addr(kServerIP, 25);
  wr.hiServer.pszName = r.pszServerName;
  return wr;
}

int Check(const char* pszRules, const Request& r) {
  Wrap* pw = Wrap_New();
  EXPECT_EQ(Wrap_AddFilter(pw, -1, pszRules), 0) << pszRules;
  WrapRequest wr = MakeRequest(r);
  int nRv = Wrap_CheckRequest(pw, &wr);
  Wrap_Release(pw);
  return nRv;
}

constexpr int G = 0;  // granted
constexpr int D = WRAP_DENY;
constexpr int NC = WRAP_NEED_CLIENT_NAME;
constexpr int NS = WRAP_NEED_SERVER_NAME;
constexpr int NI = WRAP_NEED_IDENT;

struct Case {
  const char* pszRules;
  Request req;
  int nExpected;
};


std::vector<Case> Cases() {
  return {
      // Daemons; no rule matching with a granting rule present denies.
      {"+smtp: ALL", {"smtp"}, G},
      {"+smtp: ALL", {"smtps"}, D},
      {"+SMTP: ALL", {"smtp"}, G},
      {"smtp: ALL", {"smtp"}, G},  // no sign grants
      {"-ALL: ALL", {"smtps"}, D},
      {"-smtps: ALL", {"smtp"}, G},  // only denying rules: the rest is granted
      {"+smtp, smtps: ALL", {"smtps"}, G},
      {"+ALL EXCEPT smtps: ALL", {"smtps"}, D},
      {"+ALL EXCEPT smtps: ALL", {"smtp"}, G},
      // Addresses, prefixes and networks of both families, IPv6 ones in
      // brackets; no pattern of one family covers an address of the other.
      {"+ALL: 198.51.100.7", {"smtp", "198.51.100.7"}, G},
      {"+ALL: 198.51.100.7", {"smtp", "198.51.100.70"}, D},
      {"+ALL: [2001:db8::7]", {"smtp", "2001:db8::7"}, G},
      {"+ALL: [2001:db8::7]", {"smtp", "2001:db8::8"}, D},
      {"+ALL: [2001:DB8:0:0::7]", {"smtp", "2001:db8::7"}, G},  // any spelling of the address
      {"+ALL: [::1]", {"smtp", "::1"}, G},
      {"+ALL: 10.1.", {"smtp", "10.1.2.3"}, G},
      {"+ALL: 10.1.", {"smtp", "10.11.2.3"}, D},
      {"+ALL: 10.", {"smtp", "10.255.0.1"}, G},
      {"+ALL: 10.1.2.", {"smtp", "10.1.2.255"}, G},
      {"+ALL: 10.1.2.", {"smtp", "10.1.3.0"}, D},
      {"+ALL: 10.0.0.0/8", {"smtp", "10.255.255.255"}, G},
      {"+ALL: 10.0.0.0/8", {"smtp", "11.0.0.0"}, D},
      {"+ALL: [2001:db8::]/32", {"smtp", "2001:db8:ffff::1"}, G},
      {"+ALL: [2001:db8::]/32", {"smtp", "2001:db9::1"}, D},
      {"+ALL: 10.0.0.0/255.0.0.0", {"smtp", "10.9.8.7"}, G},
      {"+ALL: 10.0.0.0/255.0.0.0", {"smtp", "9.255.255.255"}, D},
      {"+ALL: 10.1.2.3/32", {"smtp", "10.1.2.3"}, G},
      {"+ALL: 10.1.2.3/32", {"smtp", "10.1.2.2"}, D},
      {"+ALL: 172.16.0.0/12", {"smtp", "172.31.255.255"}, G},
      {"+ALL: 172.16.0.0/12", {"smtp", "172.32.0.0"}, D},
      {"+ALL: [2001:db8:8000::]/33", {"smtp", "2001:db8:8000::1"}, G},
      {"+ALL: [2001:db8:8000::]/33", {"smtp", "2001:db8:7fff::1"}, D},  // the odd bit counts
      {"+ALL: 0.0.0.0/0", {"smtp", "203.0.113.9"}, G},
      {"+ALL: 0.0.0.0/0", {"smtp", "2001:db8::7"}, D},
      {"+ALL: [::]/0", {"smtp", "fe80::1"}, G},
      {"+ALL: [::]/0", {"smtp", "198.51.100.7"}, D},
      {"+ALL: [2001:db8::]/32, 10.", {"smtp", "10.1.1.1"}, G},
      // Names: asked for only when needed; suffixes need the dot.
      {"+ALL: .example.org", {"smtp"}, NC},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "mx.example.org"}, G},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "MX.Example.ORG."}, G},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "badexample.org"}, D},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "example.org"}, D},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "mx.example.org.evil.net"}, D},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "UNKNOWN"}, D},
      {"+ALL: .example.org", {"smtp", "198.51.100.7", "DNSSPOOFER"}, D},
      {"+ALL: mail.example.org", {"smtp", "198.51.100.7", "MAIL.example.org"}, G},
      {"+ALL: mail.example.org", {"smtp", "198.51.100.7", "mail.example.org.evil.net"}, D},
      {"+ALL: .example.org", {"smtp", "2001:db8::1", "mx.example.org"}, G},
      {"-ALL: UNKNOWN", {"smtp"}, NC},
      {"-ALL: UNKNOWN", {"smtp", "198.51.100.7", "UNKNOWN"}, D},
      {"-ALL: UNKNOWN", {"smtp", "198.51.100.7", "DNSSPOOFER"}, D},
      {"-ALL: UNKNOWN", {"smtp", "198.51.100.7", ""}, D},
      {"-ALL: UNKNOWN", {"smtp", "198.51.100.7", "host.example.org"}, G},
      {"+ALL: KNOWN", {"smtp", "198.51.100.7", "host.example.org"}, G},
      {"+ALL: KNOWN", {"smtp", "198.51.100.7", "UNKNOWN"}, D},
      {"+ALL: KNOWN", {"smtp", "198.51.100.7", "DNSSPOOFER"}, D},
      {"-ALL: PARANOID", {"smtp", "198.51.100.7", "DNSSPOOFER"}, D},
      {"-ALL: PARANOID", {"smtp", "198.51.100.7", "UNKNOWN"}, G},
      {"+ALL: LOCAL", {"smtp", "198.51.100.7", "mailhost"}, G},
      {"+ALL: LOCAL", {"smtp", "198.51.100.7", "mail.example.org"}, D},
      {"+ALL: LOCAL", {"smtp", "198.51.100.7", "UNKNOWN"}, D},
      // Lazy evaluation: a rule that decides first spares the lookup.
      {"+ALL: 10.; -ALL: UNKNOWN; +ALL: ALL", {"smtp", "10.1.1.1"}, G},
      {"+ALL: 10.; -ALL: UNKNOWN; +ALL: ALL", {"smtp", "192.168.1.1"}, NC},
      {"-smtps: UNKNOWN; +ALL: ALL", {"smtp"}, G},  // daemon does not match
      // A pending rule with the same sign as the answer cannot change it.
      {"+smtp: KNOWN; +smtp: ALL", {"smtp"}, G},
      {"-ALL: KNOWN; +ALL: ALL", {"smtp"}, NC},
      {"+ALL: 10.; -ALL: UNKNOWN", {"smtp", "192.168.1.1"}, D},  // denied either way
      {"-ALL: UNKNOWN", {"smtp", "198.51.100.7", nullptr, "alice"}, NC},
      // EXCEPT.
      {"+ALL: 10.0.0.0/8 EXCEPT 10.1.", {"smtp", "10.1.2.3"}, D},
      {"+ALL: 10.0.0.0/8 EXCEPT 10.1.", {"smtp", "10.2.0.1"}, G},
      {"+ALL: .example.org EXCEPT bad.example.org", {"smtp"}, NC},
      {"+ALL: .example.org EXCEPT bad.example.org", {"smtp", "198.51.100.7", "bad.example.org"}, D},
      {"+ALL: .example.org EXCEPT bad.example.org", {"smtp", "198.51.100.7", "ok.example.org"}, G},
      {"+ALL: .example.org EXCEPT 10.9.", {"smtp", "10.9.0.1"}, D},  // excepted without a lookup
      {"+ALL: ALL EXCEPT 10. EXCEPT 10.1.", {"smtp", "10.1.0.1"}, G},
      {"+ALL: ALL EXCEPT 10. EXCEPT 10.1.", {"smtp", "10.2.0.1"}, D},
      {"-ALL: [2001:db8::]/48 EXCEPT [2001:db8::5]; +ALL: ALL", {"smtp", "2001:db8::5"}, G},
      {"-ALL: [2001:db8::]/48 EXCEPT [2001:db8::5]; +ALL: ALL", {"smtp", "2001:db8::6"}, D},
      // Ident users: asked for only when the host part matches.
      {"+ALL: KNOWN@10.", {"smtp", "10.1.1.1"}, NI},
      {"+ALL: KNOWN@10.", {"smtp", "10.1.1.1", nullptr, "alice"}, G},
      {"+ALL: KNOWN@10.", {"smtp", "10.1.1.1", nullptr, "UNKNOWN"}, D},
      {"+ALL: KNOWN@10.", {"smtp", "192.168.1.1"}, D},
      {"+ALL: KNOWN@[2001:db8::]/32", {"smtp", "2001:db8::1"}, NI},
      {"+ALL: alice@ALL", {"smtp", "10.1.1.1", nullptr, "alice"}, G},
      {"+ALL: alice@ALL", {"smtp", "10.1.1.1", nullptr, "Alice"}, D},
      {"+ALL: ALL@.example.org", {"smtp", "10.1.1.1", "a.example.org"}, G},  // ALL@ asks no ident
      {"+ALL: alice@.example.org", {"smtp"}, NC},
      {"+ALL: alice@.example.org", {"smtp", "10.1.1.1", "a.example.org"}, NI},
      {"-ALL: UNKNOWN@ALL", {"smtp", "10.1.1.1", nullptr, "UNKNOWN"}, D},
      {"-ALL: UNKNOWN@ALL", {"smtp", "10.1.1.1", nullptr, "bob"}, G},
      // The server side.
      {"+smtp@mx.example.org: ALL", {"smtp"}, NS},
      {"+smtp@mx.example.org: ALL", {"smtp", "10.1.1.1", nullptr, nullptr, "MX.example.org"}, G},
      {"+smtp@mx.example.org: ALL", {"smtp", "10.1.1.1", nullptr, nullptr, "relay.example.org"}, D},
      {"+smtps@mx.example.org: ALL", {"smtp"}, D},  // daemon does not match: no lookup
      {"+smtp@192.0.2.10: ALL", {"smtp"}, G},
      {"+smtp@192.0.2.0/24: ALL", {"smtp"}, G},
      {"+smtp@192.0.2.11: ALL", {"smtp"}, D},
      {"+smtp@mx.example.org: .example.org", {"smtp", "10.1.1.1", "a.example.org"}, NS},
      // Several rules in one text: ';' and line ends, comments.
      {"# site rules\n-ALL: 10.9.   # a bad net\n+smtp: ALL", {"smtp", "10.9.1.1"}, D},
      {"# site rules\n-ALL: 10.9.   # a bad net\n+smtp: ALL", {"smtp", "10.8.1.1"}, G},
      {"-ALL: 10.9.; +smtp: ALL", {"smtps", "10.8.1.1"}, D},
      {"  \n # nothing\n", {"smtp"}, G},
  };
}

TEST(Wrap, RuleTable) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(Check(c.pszRules, c.req), c.nExpected)
        << "rules \"" << c.pszRules << "\" daemon " << c.req.pszDaemon << " client " << c.req.pszClientIP << " name "
        << (c.req.pszClientName ? c.req.pszClientName : "(none)") << " ident "
        << (c.req.pszIdent ? c.req.pszIdent : "(none)") << " server name "
        << (c.req.pszServerName ? c.req.pszServerName : "(none)");
  }
}

// The examples of docs/access-rules.md behave as the text there says.
TEST(Wrap, DocumentedExamples) {
  const char* pszOffice = "+smtps: ALL\n+smtp: 10.20. EXCEPT 10.20.99.\n-ALL: ALL";
  const char* pszMonitor = "+ALL: 10.0.0.5; -ALL: UNKNOWN; +ALL: ALL";
  const char* pszDeploy = "+smtp: deploy@.build.example.org\n-ALL: .build.example.org\n+ALL: ALL";
  const Case aCases[] = {
      {"+ALL: 10.0.0.0/8, 192.168.0.0/16", {"smtps", "192.168.4.4"}, G},
      {"+ALL: 10.0.0.0/8, 192.168.0.0/16", {"smtp", "172.16.0.1"}, D},
      {"+ALL:10.0.0.0/8,192.168.0.0/16", {"smtp", "10.3.3.3"}, G},
      {"-ALL: 203.0.113.0/24 198.51.100.", {"smtp", "198.51.100.7"}, D},
      {"-ALL: 203.0.113.0/24 198.51.100.", {"smtp", "192.0.2.1"}, G},
      {pszOffice, {"smtps", "192.0.2.1"}, G},
      {pszOffice, {"smtp", "10.20.1.1"}, G},
      {pszOffice, {"smtp", "10.20.99.1"}, D},
      {pszMonitor, {"smtp", "10.0.0.5"}, G},
      {pszMonitor, {"smtp", "10.0.0.6"}, NC},
      {pszMonitor, {"smtp", "10.0.0.6", "UNKNOWN"}, D},
      {pszMonitor, {"smtp", "10.0.0.6", "a.example.org"}, G},
      {"+smtp: .example.org EXCEPT web1.example.org web2.example.org", {"smtp", "10.0.0.6", "web2.example.org"}, D},
      {pszDeploy, {"smtp", "10.0.0.6", "b1.build.example.org"}, NI},
      {pszDeploy, {"smtp", "10.0.0.6", "b1.build.example.org", "deploy"}, G},
      {pszDeploy, {"smtp", "10.0.0.6", "b1.build.example.org", "root"}, D},
      {pszDeploy, {"smtp", "10.0.0.6", "mx.example.org"}, G},
      {"+smtp@192.0.2.25: ALL; +smtp@relay.example.org: ALL", {"smtp"}, NS},
  };
  for (const Case& c : aCases) EXPECT_EQ(Check(c.pszRules, c.req), c.nExpected) << c.pszRules;
}

// The driver's loop: answer each need and check again until a final answer.
TEST(Wrap, NeedsAreAnsweredOneByOne) {
  Wrap* pw = Wrap_New();
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "+smtp@mx.example.org: alice@.example.org"), 0);
  WrapRequest wr = MakeRequest({"smtp", "10.1.1.1"});
  std::vector<int> vAsked;
  int nRv;
  while ((nRv = Wrap_CheckRequest(pw, &wr)) > 0) {
    vAsked.push_back(nRv);
    ASSERT_LE(vAsked.size(), 3u);
    if (nRv == NC) wr.hiClient.pszName = "a.example.org";
    if (nRv == NS) wr.hiServer.pszName = "mx.example.org";
    if (nRv == NI) wr.pszIdent = "alice";
  }
  EXPECT_EQ(nRv, G);
  EXPECT_EQ(vAsked, (std::vector<int>{NS, NC, NI}));
  Wrap_Release(pw);
}

TEST(Wrap, EmptyAndNullRuleSetsGrant) {
  Wrap* pw = Wrap_New();
  WrapRequest wr = MakeRequest({"smtp"});
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), G);
  EXPECT_EQ(Wrap_CheckRequest(nullptr, &wr), G);
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "-ALL: ALL"), 0);
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), D);
  Wrap_ClearFilters(pw);
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), G);
  Wrap_Release(pw);
}

// A text that cannot be read is reported, with the rule at fault, and leaves
// the rule set unable to answer: what the text meant to refuse is unknown, so
// the other texts must not admit on their own.
TEST(Wrap, BadTextsAreUnreadableAndNeverAdmit) {
  const char* const apszBad[] = {
      "smtp ALL",                      // no colon
      "+smtp:",                        // no clients
      ": ALL",                         // no daemons
      "+smtp: ALL: ALL",               // two colons
      "+smtp: 10.1",                   // neither address nor prefix
      "+smtp: 10.1.2.3.",              // five parts
      "+smtp: 256.1.1.1",              //
      "+smtp: 10.0.0.0/33",            //
      "+smtp: 10.0.0.1/8",             // bits outside the mask
      "+smtp: 10.0.0.0/255.0.255.0",   // mask not contiguous
      "+smtp: 10.0.0.0/",              //
      "+smtp: 2001:db8::1",            // IPv6 without brackets: its colons split the rule
      "+smtp: [2001:db8::1",           // unclosed bracket
      "+smtp: [2001:db8::]/129",       //
      "+smtp: [2001:db8::1]/64",       // bits outside the prefix
      "+smtp: [10.0.0.1]",             // brackets hold IPv6 only
      "+smtp: [2001:db8::]x",          //
      "+smtp: [[::1]]",                //
      "+smtp: EXCEPT 10.",             //
      "+smtp: 10. EXCEPT",             //
      "+smtp: a@b@c",                  //
      "+smtp: @host",                  //
      "+smtp: user@",                  //
      "+smtp: host*",                  // no wildcards
      "+smtp: .",                      //
      "+smtp: a..b",                   //
      "smtp@: ALL",                    //
      "sm*tp: ALL",                    //
      "+smtp: ALL \x01",               //
      "++smtp: ALL",                   //
      "+smtp: host/24",                //
      "--ALL: 127.0.0.1",              // a sign typed twice is no daemon
      "+smtp: -mx.example.org",        // no host name begins with '-'
      "+smtp: mx.-a.example.org",      //
      "+smtp: .-example.org",          //
      "+smtp: 10.0.0.1-10.0.0.9",      // no ranges; and no name ends in a number
      "+smtp: 1O.0.0.1",               // a letter O for a zero
      "+smtp: .example.123",           //
      "+smtp: user@-host",             //
      "-ALL: 127.0.0.1, 10.0.0.0/33",  // one bad item spoils the rule
  };
  const Request req = {"smtp", "127.0.0.1", "mx.example.org", "alice", "mx.example.org"};
  for (const char* psz : apszBad) {
    SCOPED_TRACE(psz);
    char szBad[128];
    EXPECT_NE(Wrap_CheckText(psz, szBad, sizeof szBad), 0);
    EXPECT_STREQ(szBad, psz);  // one rule: the rule at fault is the text
    Wrap* pw = Wrap_New();
    ASSERT_EQ(Wrap_AddFilter(pw, -1, "+ALL: ALL"), 0);
    EXPECT_NE(Wrap_AddFilter(pw, -1, psz), 0);
    EXPECT_EQ(Wrap_AddFilter(pw, -1, "+ALL: 127.0.0.1"), 0);  // a later good text changes nothing
    WrapRequest wr = MakeRequest(req);
    EXPECT_EQ(Wrap_CheckRequest(pw, &wr), WRAP_UNREADABLE);
    Wrap_ClearFilters(pw);  // a new set of texts starts readable
    EXPECT_EQ(Wrap_CheckRequest(pw, &wr), G);
    Wrap_Release(pw);
  }
}

TEST(Wrap, UnreadableTextNamesTheRuleAtFault) {
  const struct {
    const char* pszText;
    const char* pszBad;
  } aCases[] = {
      {"+smtp: ALL; smtp ALL", "smtp ALL"},
      {"# site rules\n-ALL: 10.9.\n  +ALL: 10.0.0.0/33   # the office\n+ALL: ALL", "+ALL: 10.0.0.0/33"},
  };
  for (const auto& c : aCases) {
    char szBad[128];
    EXPECT_NE(Wrap_CheckText(c.pszText, szBad, sizeof szBad), 0) << c.pszText;
    EXPECT_STREQ(szBad, c.pszBad);
  }
  char szShort[6];
  EXPECT_NE(Wrap_CheckText("smtp ALL", szShort, sizeof szShort), 0);
  EXPECT_STREQ(szShort, "smtp ");  // cut to fit
  EXPECT_NE(Wrap_CheckText(nullptr, szShort, sizeof szShort), 0);
  Wrap* pw = Wrap_New();
  EXPECT_NE(Wrap_AddFilter(pw, -1, nullptr), 0);
  WrapRequest wr = MakeRequest({"smtp"});
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), WRAP_UNREADABLE);
  Wrap_Release(pw);
}

// Names the stricter reading must still take as names.
TEST(Wrap, UnusualButValidNamesAreRead) {
  for (const char* psz : {"+smtp: mail-1.example.org", "+smtp: 4u.example.org", "+smtp: 123.example.org",
                          "+smtp: host_a", "+smtp: .x-1.example.org", "smtp-in@mx.example.org: ALL",
                          "+smtp: bad-user@mx.example.org", "+smtp: mx.example.org."}) {
    EXPECT_EQ(Wrap_CheckText(psz, nullptr, 0), 0) << psz;
  }
}

TEST(Wrap, TextsKeepTheirOrderAndInsertPosition) {
  Wrap* pw = Wrap_New();
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "+ALL: 10."), 0);
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "-ALL: 10.1."), 0);
  WrapRequest wr = MakeRequest({"smtp", "10.1.2.3"});
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), G);  // the first text decides
  ASSERT_EQ(Wrap_AddFilter(pw, 0, "-ALL: 10.1.2.3"), 0);
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), D);  // now in front
  wr = MakeRequest({"smtp", "192.168.1.1"});
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), D);  // a granting rule exists: default deny
  Wrap_Release(pw);
}

// Names and ident answers come from the client's side of the network: they
// are compared with patterns, never read as patterns.
TEST(Wrap, HostileNamesAreOnlyCompared) {
  std::string sLong(20000, 'a');
  std::string sLongSuffix = sLong + ".example.org";
  struct Hostile {
    const char* pszRules;
    const char* pszName;
    const char* pszIdent;
    int nExpected;
  };
  const Hostile aCases[] = {
      {"+ALL: mail.example.org", "*", nullptr, D},
      {"+ALL: mail.example.org", "mail.example.org ", nullptr, D},
      {"+ALL: mail.example.org", "mail.example.org\n", nullptr, D},
      {"+ALL: .example.org", "*.example.org", nullptr, G},  // it does end in .example.org
      {"+ALL: .example.org", "*", nullptr, D},
      {"+ALL: 198.51.100.99", "198.51.100.99", nullptr, D},  // a name is not an address
      {"+ALL: ALL EXCEPT KNOWN", "ALL", nullptr, D},
      {"+ALL: mail.example.org", sLong.c_str(), nullptr, D},
      {"+ALL: .example.org", sLongSuffix.c_str(), nullptr, G},
      {"+ALL: alice@ALL", nullptr, "*", D},
      {"+ALL: alice@ALL", nullptr, "alice ", D},
      {"+ALL: alice@ALL", nullptr, sLong.c_str(), D},
      {"-ALL: KNOWN@ALL", nullptr, "UNKNOWN", G},
  };
  for (const Hostile& h : aCases) {
    EXPECT_EQ(Check(h.pszRules, {"smtp", "198.51.100.7", h.pszName, h.pszIdent}), h.nExpected)
        << h.pszRules << " / " << (h.pszName ? std::string(h.pszName).substr(0, 40) : "-") << " / "
        << (h.pszIdent ? std::string(h.pszIdent).substr(0, 40) : "-");
  }
}

TEST(Wrap, TransportInfo) {
  WrapRequest wr = MakeRequest({"smtp"});
  strcpy(wr.hiClient.szAddr, "a b");  // a caller's text is not copied out
  char acBuf[256];
  int nLen = WrapRequest_ToTransportInfo(&wr, acBuf, sizeof acBuf);
  const std::string sWant = "tcp:198.51.100.7:40312-192.0.2.10:25";
  EXPECT_EQ(std::string(acBuf), sWant);
  EXPECT_EQ(nLen, static_cast<int>(sWant.size()));

  int nExact = static_cast<int>(sWant.size()) + 1;
  memset(acBuf, 'x', sizeof acBuf);
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wr, acBuf, nExact), nLen);
  memset(acBuf, 'x', sizeof acBuf);
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wr, acBuf, nExact - 1), 0);  // does not fit
  EXPECT_EQ(acBuf[0], '\0');
  EXPECT_EQ(acBuf[nExact - 1], 'x');  // nothing written past the buffer
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wr, acBuf, 0), 0);
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wr, nullptr, 256), 0);

  WrapRequest wrUnknown{};
  wrUnknown.s = -1;
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wrUnknown, acBuf, sizeof acBuf), 0);
  EXPECT_EQ(acBuf[0], '\0');

  // The widest addresses and ports still fit and hold no blank.
  wr.hiClient.sinAddr = Addr("255.255.255.255", 65535);
  wr.hiServer.sinAddr = Addr("255.255.255.255", 65535);
  nLen = WrapRequest_ToTransportInfo(&wr, acBuf, sizeof acBuf);
  EXPECT_EQ(std::string(acBuf), "tcp:255.255.255.255:65535-255.255.255.255:65535");
  for (int i = 0; i < nLen; ++i) EXPECT_GT(static_cast<unsigned char>(acBuf[i]), 0x20);
}

// The addresses come from the socket when the caller has not set them.
TEST(Wrap, AddressesFromTheSocket) {
  int fdListen = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fdListen, 0);
  sockaddr_in sin = Addr("127.0.0.1", 0);
  ASSERT_EQ(bind(fdListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(fdListen, 1), 0);
  socklen_t nLen = sizeof sin;
  ASSERT_EQ(getsockname(fdListen, reinterpret_cast<sockaddr*>(&sin), &nLen), 0);
  int fdClient = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fdClient, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  int fdServer = accept(fdListen, nullptr, nullptr);
  ASSERT_GE(fdServer, 0);
  sockaddr_in sinClient{};
  nLen = sizeof sinClient;
  ASSERT_EQ(getsockname(fdClient, reinterpret_cast<sockaddr*>(&sinClient), &nLen), 0);

  Wrap* pw = Wrap_New();
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "+smtp@127.0.0.1: 127.0.0.0/8"), 0);
  WrapRequest wr{};
  wr.s = fdServer;
  wr.pszDaemon = "smtp";
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), G);
  EXPECT_STREQ(wr.hiClient.szAddr, "127.0.0.1");
  EXPECT_EQ(wr.hiClient.sinAddr.sin_port, sinClient.sin_port);
  EXPECT_EQ(wr.hiServer.sinAddr.sin_port, sin.sin_port);
  EXPECT_EQ(wr.hiClient.pwr, &wr);
  EXPECT_EQ(wr.bfThingsToFree, unsigned{WRAP_FILLED_CLIENT_ADDR | WRAP_FILLED_SERVER_ADDR});
  EXPECT_EQ(WrapRequest_ClientGone(&wr), 0);
  char acBuf[256];
  std::string sWant = "tcp:127.0.0.1:" + std::to_string(ntohs(sinClient.sin_port)) +
                      "-127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wr, acBuf, sizeof acBuf), static_cast<int>(sWant.size()));
  EXPECT_EQ(std::string(acBuf), sWant);
  Wrap_Release(pw);
  close(fdServer);
  close(fdClient);
  close(fdListen);
}

// A connection the client has reset keeps its local address but has no peer
// address any more; accept() still reported it. Without the client's address
// the rules cannot decide, whatever they hold; addresses the caller set are
// facts and the rules decide on them.
TEST(Wrap, ClientGoneWhenItsAddressCannotBeRead) {
  int fdListen = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fdListen, 0);
  sockaddr_in sin = Addr("127.0.0.1", 0);
  ASSERT_EQ(bind(fdListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(fdListen, 1), 0);
  socklen_t nLen = sizeof sin;
  ASSERT_EQ(getsockname(fdListen, reinterpret_cast<sockaddr*>(&sin), &nLen), 0);
  int fdClient = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fdClient, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(fdClient, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  close(fdClient);  // a reset
  int fdServer = accept(fdListen, nullptr, nullptr);
  ASSERT_GE(fdServer, 0);

  const struct {
    const char* pszRules;  // null: no rule set
    bool bPreset;          // the caller set the addresses
    int nExpected;
  } cases[] = {
      {"+ALL: 127.0.0.1", false, WRAP_CLIENT_GONE},
      {"-ALL: 127.0.0.1", false, WRAP_CLIENT_GONE},
      {"+ALL: ALL", false, WRAP_CLIENT_GONE},
      {nullptr, false, WRAP_CLIENT_GONE},
      {"+ALL: 198.51.100.7", true, G},
      {"-ALL: 198.51.100.7", true, D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszRules ? c.pszRules : "(no rules)") + (c.bPreset ? ", preset" : ""));
    Wrap* pw = nullptr;
    if (c.pszRules != nullptr) {
      pw = Wrap_New();
      ASSERT_EQ(Wrap_AddFilter(pw, -1, c.pszRules), 0);
    }
    WrapRequest wr = c.bPreset ? MakeRequest({"smtp"}) : WrapRequest{};
    wr.s = fdServer;
    wr.pszDaemon = "smtp";
    EXPECT_EQ(Wrap_CheckRequest(pw, &wr), c.nExpected);
    EXPECT_EQ(Wrap_CheckRequest(pw, &wr), c.nExpected);  // and so again
    EXPECT_NE(WrapRequest_ClientGone(&wr), 0);
    Wrap_Release(pw);
  }
  close(fdServer);
  close(fdListen);
}

TEST(Wrap, ReferenceCounted) {
  Wrap* pw = Wrap_New();
  Wrap_AddRef(pw);
  Wrap_Release(pw);
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "-ALL: ALL"), 0);  // still alive
  WrapRequest wr = MakeRequest({"smtp"});
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), D);
  Wrap_Release(pw);
}

}  // namespace

// A caller that knows the client is not an IPv4 address (an IPv6 client named
// by a balancer's PROXY header) keeps the socket's address out of the rules:
// no address rule covers the client, ALL still does.
TEST(Wrap, ClientMarkedNotIpv4IsNotReadFromTheSocket) {
  int afd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
  Wrap* pw = Wrap_New();
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "smtp : 0.0.0.0/0"), 0);
  WrapRequest wr = MakeRequest({"smtp", "198.51.100.7", "UNKNOWN", "UNKNOWN", "server"});
  wr.s = afd[0];
  wr.hiClient.sinAddr = sockaddr_in{};
  wr.hiClient.sinAddr.sin_family = AF_INET6;
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), D);
  EXPECT_EQ(wr.hiClient.sinAddr.sin_family, AF_INET6);
  EXPECT_EQ(wr.bfThingsToFree & WRAP_FILLED_CLIENT_ADDR, 0u);
  char acBuf[64];
  EXPECT_EQ(WrapRequest_ToTransportInfo(&wr, acBuf, sizeof acBuf), 0);
  Wrap_ClearFilters(pw);
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "smtp : ALL"), 0);
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), G);
  Wrap_Release(pw);
  close(afd[0]);
  close(afd[1]);
}

// The address accepted with the connection stands in for the socket's where
// only the address is wanted; a check still asks the socket, so a client that
// is gone is still told from one that is refused.
TEST(Wrap, AcceptedPeerServesTransportInfoButNotTheCheck) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);  // no peer: getpeername fails
  ASSERT_GE(fd, 0);
  WrapRequest wr{};
  wr.s = fd;
  wr.pszDaemon = "smtp";
  wr.hiServer.sinAddr.sin_family = AF_INET;
  wr.hiServer.sinAddr.sin_port = htons(25);
  inet_pton(AF_INET, "192.0.2.10", &wr.hiServer.sinAddr.sin_addr);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(40312);
  inet_pton(AF_INET6, "::ffff:198.51.100.7", &sin6.sin6_addr);  // kept as IPv4
  wr.saPeerAccepted.sin6 = sin6;

  Wrap* pw = Wrap_New();
  ASSERT_EQ(Wrap_AddFilter(pw, -1, "smtp : ALL"), 0);
  EXPECT_EQ(Wrap_CheckRequest(pw, &wr), WRAP_CLIENT_GONE);
  EXPECT_EQ(wr.hiClient.sinAddr.sin_family, AF_UNSPEC);
  char acBuf[64];
  EXPECT_GT(WrapRequest_ToTransportInfo(&wr, acBuf, sizeof acBuf), 0);
  EXPECT_EQ(std::string(acBuf), "tcp:198.51.100.7:40312-192.0.2.10:25");
  Wrap_Release(pw);
  close(fd);
}
