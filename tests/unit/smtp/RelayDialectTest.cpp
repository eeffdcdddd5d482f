// The XCLIENT commands and the PROXY version 2 header as bytes, and the two
// dialects' handshakes against a raw relay: what the relay receives, what the
// client sees, the refusal of a relay that does not offer XCLIENT, and the
// relay's refusal of the client's own EHLO or HELO.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ASRes.h"
#include "platform/MemCx.h"
#include "smtp/RelayDialect.h"
#include "transport/RelayEntry.h"
#include "ResolverTestSupport.h"
#include "SmtpTestSupport.h"
#include "platform/Wrap.h"
#include "session/ErSteps.h"

namespace {

using smtptest::g_world;
using smtptest::HandshakeTest;
using Lines = std::vector<std::string>;
using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr unsigned kAll = XCLIENT_NAME | XCLIENT_ADDR | XCLIENT_PORT | XCLIENT_HELO | XCLIENT_PROTO | XCLIENT_LOGIN;

struct XclientCase {
  const char* pszName;
  XclientClient client;
  unsigned uOffered;
  Lines vLines;
};

void PrintTo(const XclientCase& c, std::ostream* os) { *os << c.pszName; }

class XclientLines : public ::testing::TestWithParam<XclientCase> {};

TEST_P(XclientLines, Built) {
  const XclientCase& c = GetParam();
  std::vector<std::string> v = xclient_lines(c.client, c.uOffered);
  EXPECT_EQ(v, c.vLines);
  for (const std::string& s : v) EXPECT_LE(s.size() + 2, 512u) << s;
}

const std::string kLongHelo(250, 'h');
const std::string kHelo256(256, 'h');
const std::string kLongName = std::string(240, 'n') + ".example";

INSTANTIATE_TEST_SUITE_P(
    Cases, XclientLines,
    ::testing::Values(
        XclientCase{"AllOffered",
                    {"client.example", "192.0.2.7", "40123", "helo.example", 2, nullptr},
                    kAll,
                    {"XCLIENT NAME=client.example ADDR=192.0.2.7 PORT=40123 HELO=helo.example PROTO=ESMTP"}},
        XclientCase{"OnlyWhatIsOffered",
                    {"client.example", "192.0.2.7", "40123", "helo.example", 1, "alice"},
                    XCLIENT_ADDR | XCLIENT_HELO,
                    {"XCLIENT ADDR=192.0.2.7 HELO=helo.example"}},
        XclientCase{"HeloAndProtoOfHelo",
                    {nullptr, "192.0.2.7", "25", "mx", 1, nullptr},
                    XCLIENT_HELO | XCLIENT_PROTO,
                    {"XCLIENT HELO=mx PROTO=SMTP"}},
        // Not looked up is not "no name"; no name and a forged one are.
        XclientCase{"NameNotLookedUp", {nullptr, "192.0.2.7", "1", "h", 2, nullptr}, XCLIENT_NAME,
                    {"XCLIENT NAME=[TEMPUNAVAIL]"}},
        XclientCase{"NoReverseName", {"UNKNOWN", "192.0.2.7", "1", "h", 2, nullptr}, XCLIENT_NAME,
                    {"XCLIENT NAME=[UNAVAILABLE]"}},
        XclientCase{"ForgedName", {"DNSSPOOFER", "192.0.2.7", "1", "h", 2, nullptr}, XCLIENT_NAME,
                    {"XCLIENT NAME=[UNAVAILABLE]"}},
        XclientCase{"NoGreetingYet",
                    {"c.example", "192.0.2.7", "1", "", 0, nullptr},
                    XCLIENT_HELO | XCLIENT_PROTO,
                    {"XCLIENT HELO=[UNAVAILABLE] PROTO=[UNAVAILABLE]"}},
        XclientCase{"EmptyHelo", {"c.example", "192.0.2.7", "1", "", 2, nullptr}, XCLIENT_HELO,
                    {"XCLIENT HELO=[UNAVAILABLE]"}},
        // xtext: '+', '=', blanks, controls and high bytes as +XX.
        XclientCase{"OddHelo", {nullptr, "192.0.2.7", "1", "a+b=c d\x01\xe9"sv, 2, nullptr}, XCLIENT_HELO,
                    {"XCLIENT HELO=a+2Bb+3Dc+20d+01+E9"}},
        XclientCase{"LoginEncoded",
                    {nullptr, "192.0.2.7", "1", "h", 2, "al ice+x"},
                    XCLIENT_LOGIN | XCLIENT_PROTO,
                    {"XCLIENT PROTO=ESMTP LOGIN=al+20ice+2Bx"}},
        XclientCase{"NoLoginNoAttribute", {nullptr, "192.0.2.7", "1", "h", 2, nullptr}, XCLIENT_LOGIN, {}},
        XclientCase{"NothingOffered", {"c", "192.0.2.7", "1", "h", 2, nullptr}, 0, {}},
        XclientCase{"Ipv6Address", {nullptr, "2001:db8::1", "1", "h", 2, nullptr}, XCLIENT_ADDR,
                    {"XCLIENT ADDR=IPV6:2001:db8::1"}},
        XclientCase{"NotAnAddress", {nullptr, "x y", "nope", "h", 2, nullptr}, XCLIENT_ADDR | XCLIENT_PORT,
                    {"XCLIENT ADDR=[UNAVAILABLE] PORT=[UNAVAILABLE]"}},
        // A HELO too long for the relay to take is not sent as it is.
        XclientCase{"HeloOver255", {nullptr, "192.0.2.7", "1", kHelo256, 2, nullptr}, XCLIENT_HELO,
                    {"XCLIENT HELO=[UNAVAILABLE]"}},
        // Long values: split so that every command fits in 512 characters.
        XclientCase{"SplitWhenLong",
                    {kLongName.c_str(), "192.0.2.7", "40123", kLongHelo, 2, nullptr},
                    kAll,
                    {"XCLIENT NAME=" + kLongName + " ADDR=192.0.2.7 PORT=40123", "XCLIENT HELO=" + kLongHelo +
                                                                                      " PROTO=ESMTP"}}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(XclientOffered, NamesAfterTheKeyword) {
  EXPECT_EQ(xclient_offered(" NAME ADDR PROTO HELO REVERSE_NAME PORT LOGIN DESTADDR"), kAll);
  EXPECT_EQ(xclient_offered(" addr\thelo"), XCLIENT_ADDR | XCLIENT_HELO);
  EXPECT_EQ(xclient_offered(" NAMES ADDRESS"), 0u);
  EXPECT_EQ(xclient_offered(""), 0u);
}

std::string Bytes(std::initializer_list<int> l) {
  std::string s;
  for (int c : l) s += static_cast<char>(c);
  return s;
}

const std::string kSig = Bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

struct HeaderCase {
  const char* pszName;
  ProxyEnd client;
  ProxyEnd server;
  bool bTls;
  ProxyTls tls;
  std::string sExpected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.pszName; }

class ProxyHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeader, Bytes) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(proxyv2_header(c.client, c.server, c.bTls ? &c.tls : nullptr), c.sExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHeader,
    ::testing::Values(
        HeaderCase{"Ipv4", {"192.0.2.7", "40123"}, {"198.51.100.1", "25"}, false, {},
                   kSig + Bytes({0x21, 0x11, 0, 12, 192, 0, 2, 7, 198, 51, 100, 1, 0x9c, 0xbb, 0, 25})},
        // The TLS field: client flag SSL, verify nonzero, then the cipher.
        HeaderCase{"Ipv4Tls", {"10.0.0.1", "1"}, {"10.0.0.2", "465"}, true, {nullptr, "AES-128-GCM"},
                   kSig + Bytes({0x21, 0x11, 0, 12 + 3 + 5 + 3 + 11, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0x01, 0xd1,
                                 0x20, 0, 5 + 3 + 11, 0x01, 0, 0, 0, 1, 0x23, 0, 11}) +
                       "AES-128-GCM"},
        HeaderCase{"TlsVersionAndCipher", {"10.0.0.1", "1"}, {"10.0.0.2", "2"}, true, {"TLSv1.3", "X"},
                   kSig + Bytes({0x21, 0x11, 0, 12 + 3 + 5 + 3 + 7 + 3 + 1, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2,
                                 0x20, 0, 5 + 3 + 7 + 3 + 1, 0x01, 0, 0, 0, 1, 0x21, 0, 7}) +
                       "TLSv1.3" + Bytes({0x23, 0, 1}) + "X"},
        HeaderCase{"TlsWithoutCipherName", {"10.0.0.1", "1"}, {"10.0.0.2", "2"}, true, {nullptr, nullptr},
                   kSig + Bytes({0x21, 0x11, 0, 12 + 3 + 5, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2, 0x20, 0, 5, 0x01, 0,
                                 0, 0, 1})},
        HeaderCase{"Ipv6", {"2001:db8::7", "40123"}, {"::1", "25"}, false, {},
                   kSig + Bytes({0x21, 0x21, 0, 36, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0xbb, 0, 25})},
        // An IPv6 client on an IPv4 listener: both ends IPv6, the listener mapped.
        HeaderCase{"Ipv6ClientIpv4Listener", {"2001:db8::7", "40123"}, {"198.51.100.1", "25"}, false, {},
                   kSig + Bytes({0x21, 0x21, 0, 36, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1, 0x9c, 0xbb, 0, 25})},
        // Unreadable ends: no addresses, the relay keeps its own.
        HeaderCase{"NotAnAddress", {"client.example", "1"}, {"::1", "25"}, false, {},
                   kSig + Bytes({0x21, 0x00, 0, 0})},
        HeaderCase{"NoPort", {"192.0.2.7", nullptr}, {"192.0.2.8", "25"}, false, {},
                   kSig + Bytes({0x21, 0x00, 0, 0})}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ---- the handshakes ----

class Dialect : public HandshakeTest {
 protected:
  void SetUp() override {
    HandshakeTest::SetUp();
    OnDisp([&] {
      me->pszClientPort = MemCx_PszDup(me->pmcx, "127.0.0.1:40123");
      me->pszServerIP = MemCx_PszDup(me->pmcx, "127.0.0.1");
      me->pszServerPort = MemCx_PszDup(me->pmcx, "127.0.0.1:2525");
    });
  }
  std::string ReadLine() {
    std::string s;
    EXPECT_TRUE(relay.ReadLine(&s));
    return s;
  }
};

TEST_F(Dialect, XclientThenTheClientsEhlo) {
  g_world->nDialect = RELAY_DIALECT_XCLIENT;
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO [127.0.0.1]");
  relay.Send("250-relay.fake\r\n250-PIPELINING\r\n250 XCLIENT ADDR HELO PROTO DESTADDR\r\n");
  EXPECT_EQ(ReadLine(), "XCLIENT ADDR=127.0.0.1 HELO=client.example PROTO=ESMTP");
  relay.Send("220-relay.fake ESMTP\r\n220 again\r\n");
  EXPECT_EQ(ReadLine(), "EHLO client.example");
  relay.Send("250-relay.fake hello client\r\n250-STARTTLS\r\n250-XCLIENT ADDR\r\n250 SIZE 10\r\n");
  // The same filter as for XPEHLO: no STARTTLS of the relay's, no XCLIENT.
  EXPECT_EQ(client.ReadReply(), Lines({"250-relay.fake hello client", "250 SIZE 10"}));
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), 0);

  // A second EHLO on the same relay: no second XCLIENT.
  client.Send("NOOP\r\n");
  ASSERT_TRUE(g_world->WaitFor("getauth:NOOP"));
  Connect("second.example", 1);
  EXPECT_EQ(ReadLine(), "HELO second.example");
  relay.Send("250 relay.fake\r\n");
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
}

TEST_F(Dialect, LongValuesGoInTwoXclientCommands) {
  g_world->nDialect = RELAY_DIALECT_XCLIENT;
  std::string sName = std::string(240, 'n') + ".example";
  std::string sHelo(250, 'h');
  OnDisp([&] { me->wr.hiClient.pszName = MemCx_PszDup(me->pmcx, sName.c_str()); });
  Connect(sHelo, 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO [127.0.0.1]");
  relay.Send("250-relay.fake\r\n250 XCLIENT NAME ADDR PORT HELO PROTO\r\n");
  EXPECT_EQ(ReadLine(), "XCLIENT NAME=" + sName + " ADDR=127.0.0.1 PORT=40123");
  // The next command waits for the new greeting of the one before.
  EXPECT_TRUE(relay.Quiet(200));
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "XCLIENT HELO=" + sHelo + " PROTO=ESMTP");
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO " + sHelo);
  relay.Send("250 relay.fake\r\n");
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), 0);
}

// The NAME the relay gets, with ClientLookup on (the name looked up when the
// session started, as Er_ServerDNS leaves it) and off (looked up for the
// relay then and there, against the test zone). The relay itself would find
// and confirm the name the same way; told [TEMPUNAVAIL] it takes the client
// for one whose name it could not find.
const std::vector<std::string> kNameZone = {
    "5.0.0.127.in-addr.arpa PTR named.example.test",
    "named.example.test A 127.0.0.5",
    // A reverse name whose addresses are others'.
    "6.0.0.127.in-addr.arpa PTR forged.example.test",
    "forged.example.test A 192.0.2.66",
    // Names the start-time lookup did not find: the zone disagrees on
    // purpose, and is not asked again.
    "7.0.0.127.in-addr.arpa PTR again.example.test",
    "again.example.test A 127.0.0.7",
};

struct NameCase {
  const char* pszName;
  const char* pszAddr;       // the client's
  const char* pszLookedUp;   // ClientLookup on: what the session start found; null: off
  const char* pszSent;       // the NAME value the relay gets
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.pszName; }

class XclientName : public Dialect, public ::testing::WithParamInterface<NameCase> {
 protected:
  static void SetUpTestSuite() {
    zone_ = new resolver_test::DnsServer(kNameZone);
    ASSERT_GT(zone_->port(), 0) << "test DNS server did not start";
  }
  static void TearDownTestSuite() {
    ASRes_SetServers(nullptr);
    delete zone_;
    zone_ = nullptr;
  }
  static resolver_test::DnsServer* zone_;
};
resolver_test::DnsServer* XclientName::zone_ = nullptr;

TEST_P(XclientName, IsTheOneTheRelayWouldFind) {
  const NameCase& c = GetParam();
  ASSERT_EQ(ASRes_SetServers(zone_->address().c_str()), 0);
  g_world->nDialect = RELAY_DIALECT_XCLIENT;
  OnDisp([&] {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, c.pszAddr, &sin.sin_addr);
    HostInfo_SetAddress(&me->wr.hiClient, reinterpret_cast<sockaddr*>(&sin));
    me->pst->clientlookup = c.pszLookedUp != nullptr;
    if (c.pszLookedUp != nullptr) me->wr.hiClient.pszName = MemCx_PszDup(me->pmcx, c.pszLookedUp);
  });
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO [127.0.0.1]");
  relay.Send("250-relay.fake\r\n250 XCLIENT NAME ADDR\r\n");
  EXPECT_EQ(ReadLine(), std::string("XCLIENT NAME=") + c.pszSent + " ADDR=127.0.0.1");
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO client.example");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XclientName,
    ::testing::Values(NameCase{"OffFound", "127.0.0.5", nullptr, "named.example.test"},
                      NameCase{"OffNotFound", "127.0.0.99", nullptr, "[UNAVAILABLE]"},
                      NameCase{"OffForged", "127.0.0.6", nullptr, "[UNAVAILABLE]"},
                      NameCase{"OnFound", "127.0.0.7", "start.example.test", "start.example.test"},
                      NameCase{"OnNotFound", "127.0.0.7", "UNKNOWN", "[UNAVAILABLE]"}),
    [](const auto& info) { return std::string(info.param.pszName); });

struct RefusalCase {
  const char* pszName;
  std::string sEhloReply;
  std::string sXclientReply;  // empty: no XCLIENT is expected
  const char* pszLog;
  const char* pszClientIP = "127.0.0.1";
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.pszName; }

class XclientRefused : public Dialect, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(XclientRefused, TemporaryFailureAndRelayDown) {
  const RefusalCase& c = GetParam();
  g_world->nDialect = RELAY_DIALECT_XCLIENT;
  OnDisp([&] { me->pszClientIP = MemCx_PszDup(me->pmcx, c.pszClientIP); });
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO [127.0.0.1]");
  relay.Send(c.sEhloReply);
  if (!c.sXclientReply.empty()) {
    EXPECT_EQ(ReadLine().substr(0, 8), "XCLIENT ");
    relay.Send(c.sXclientReply);
  }
  ASSERT_TRUE(g_world->WaitFor("tempfail"));
  EXPECT_EQ(log.Count(c.pszLog, 1), 1) << ::testing::PrintToString(log.Lines());
  // Advice only where the line expected carries it.
  EXPECT_EQ(log.Count("docs/deployment.md"), strstr(c.pszLog, "docs/deployment.md") != nullptr ? 1 : 0)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), 1);
  std::string sLine;
  ASSERT_TRUE(client.ReadLine(&sLine));
  EXPECT_EQ(sLine + "\r\n", smtptest::kTempfailLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XclientRefused,
    ::testing::Values(
        RefusalCase{"NotOffered", "250-relay.fake\r\n250 PIPELINING\r\n", "",
                    "XCLIENT not offered by relay.fake: 250-relay.fake"},
        RefusalCase{"NoAttributeWeSend", "250-relay.fake\r\n250 XCLIENT DESTADDR\r\n", "",
                    "XCLIENT not offered by relay.fake: 250-relay.fake"},
        // The relay's text reaches the log escaped.
        RefusalCase{"NotOfferedControlBytes", "250-relay\x01" "fake\r\n250 SIZE 1\r\n", "",
                    "XCLIENT not offered by relay.fake: 250-relay\\x01fake"},
        RefusalCase{"Refused", "250-relay.fake\r\n250 XCLIENT ADDR\r\n", "550 5.7.0 insufficient authorization\r\n",
                    "error in response to XCLIENT command from relay.fake: 550 5.7.0 insufficient authorization"},
        // A relay with IPv6 turned off: the line says what to look at, for an
        // IPv6 client only.
        RefusalCase{"BadAddrOfAnIpv6Client", "250-relay.fake\r\n250 XCLIENT ADDR\r\n", "501 5.5.4 Bad ADDR syntax\r\n",
                    "error in response to XCLIENT command from relay.fake: 501 5.5.4 Bad ADDR syntax (does the relay "
                    "accept IPv6 addresses? see docs/deployment.md)",
                    "2001:db8::7"},
        RefusalCase{"BadAddrOfAnIpv4Client", "250-relay.fake\r\n250 XCLIENT ADDR\r\n", "501 5.5.4 Bad ADDR syntax\r\n",
                    "error in response to XCLIENT command from relay.fake: 501 5.5.4 Bad ADDR syntax"},
        RefusalCase{"OtherRefusalOfAnIpv6Client", "250-relay.fake\r\n250 XCLIENT ADDR\r\n",
                    "550 5.7.0 insufficient authorization\r\n",
                    "error in response to XCLIENT command from relay.fake: 550 5.7.0 insufficient authorization",
                    "2001:db8::7"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(Dialect, ProxyHeaderFirstThenThePlainEhlo) {
  g_world->nDialect = RELAY_DIALECT_PROXY;
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  // Before the relay has greeted: the header alone.
  std::string sHeader(28, '\0');
  ASSERT_EQ(::recv(relay.Fd(), sHeader.data(), sHeader.size(), MSG_WAITALL), 28);
  EXPECT_EQ(sHeader, kSig + Bytes({0x21, 0x11, 0, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0x9c, 0xbb, 0x09, 0xdd}));
  relay.Send("220 relay.fake ESMTP\r\n");
  EXPECT_EQ(ReadLine(), "EHLO client.example");
  relay.Send("250-relay.fake\r\n250-AUTH GSSAPI PLAIN\r\n250 8BITMIME\r\n");
  EXPECT_EQ(client.ReadReply(), Lines({"250-relay.fake", "250-AUTH PLAIN", "250 8BITMIME"}));
}

TEST_F(Dialect, ProxyFirstCommandWithoutGreeting) {
  g_world->nDialect = RELAY_DIALECT_PROXY;
  Connect("MAIL FROM:<a@example>", 0);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  std::string sHeader(28, '\0');
  ASSERT_EQ(::recv(relay.Fd(), sHeader.data(), sHeader.size(), MSG_WAITALL), 28);
  relay.Send("220 relay.fake ESMTP\r\n");
  // No EHLO of the proxy's: the relay sees the client's command as it came.
  EXPECT_EQ(ReadLine(), "MAIL FROM:<a@example>");
  ASSERT_TRUE(g_world->WaitFor("join"));
}

// The relay's answer to the client's own EHLO or HELO, after the client has
// been introduced: a refusal is the relay's verdict on the client and reaches
// it as it came (flattened), with the relay kept; a 421 (the relay closing)
// and a refused XPEHLO line (introduction and greeting at once) are the
// relay's failure.
struct VerdictCase {
  const char* pszName;
  int nDialect;
  int nEhlo;
  std::string sReply;  // the relay's answer to the client's EHLO or HELO
  Lines vClient;       // empty: the temporary failure, the relay marked down
  const char* pszLog;  // a line of the session's log, at nLevel
  int nLevel = 2;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.pszName; }

class ClientVerdict : public Dialect, public ::testing::WithParamInterface<VerdictCase> {
 protected:
  // From the connect to the relay's reading of the client's EHLO or HELO.
  void Introduce(int nDialect) {
    if (nDialect == RELAY_DIALECT_XCLIENT) {
      relay.Send("220 relay.fake ESMTP\r\n");
      EXPECT_EQ(ReadLine(), "EHLO [127.0.0.1]");
      relay.Send("250-relay.fake\r\n250 XCLIENT ADDR HELO\r\n");
      EXPECT_EQ(ReadLine().substr(0, 8), "XCLIENT ");
      relay.Send("220 relay.fake ESMTP\r\n");
    } else {
      std::string sHeader(28, '\0');
      ASSERT_EQ(::recv(relay.Fd(), sHeader.data(), sHeader.size(), MSG_WAITALL), 28);
      relay.Send("220 relay.fake ESMTP\r\n");
    }
  }
};

TEST_P(ClientVerdict, ReachesTheClient) {
  const VerdictCase& c = GetParam();
  g_world->nDialect = c.nDialect;
  Connect("badhelo.test", c.nEhlo);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  const char* pszVerb = c.nEhlo == ER_GREETING_EHLO ? "EHLO " : "HELO ";
  if (c.nDialect == RELAY_DIALECT_XPEHLO) {
    relay.Send("220 relay.fake ESMTP\r\n");
    std::string sLine;
    ASSERT_TRUE(relay.ReadLine(&sLine));
    EXPECT_EQ(sLine.substr(0, 7), "XPEHLO ");
  } else {
    Introduce(c.nDialect);
    EXPECT_EQ(ReadLine(), pszVerb + "badhelo.test"s);
  }
  relay.Send(c.sReply);

  if (c.vClient.empty()) {
    ASSERT_TRUE(g_world->WaitFor("tempfail"));
    EXPECT_EQ(log.Count(c.pszLog, c.nLevel), 1) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(g_world->Count("markdown:relay.fake"), 1);
    std::string sLine;
    ASSERT_TRUE(client.ReadLine(&sLine));
    EXPECT_EQ(sLine + "\r\n", smtptest::kTempfailLine);
    return;
  }
  EXPECT_EQ(client.ReadReply(), c.vClient);
  EXPECT_EQ(log.Count(c.pszLog, c.nLevel), 1) << ::testing::PrintToString(log.Lines());
  // Back in the command loop, the relay kept: the next EHLO goes to the same
  // connection, introduced already.
  client.Send("NOOP\r\n");
  ASSERT_TRUE(g_world->WaitFor("getauth:NOOP"));
  Connect("good.example", c.nEhlo);
  EXPECT_EQ(ReadLine(), pszVerb + "good.example"s);
  relay.Send("250 relay.fake\r\n");
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
  EXPECT_EQ(g_world->Count("connect"), 1);
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), 0);
  EXPECT_EQ(g_world->Count("tempfail"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientVerdict,
    ::testing::Values(
        VerdictCase{"XclientEhlo550", RELAY_DIALECT_XCLIENT, 2,
                    "550 5.7.1 <badhelo.test>: Helo command rejected: go away\r\n",
                    {"550 5.7.1 <badhelo.test>: Helo command rejected: go away"},
                    "EHLO refused by relay.fake: 550 5.7.1 <badhelo.test>: Helo command rejected: go away"},
        // Every line, a bare CR or LF in one flattened for the client and
        // escaped in the line's log line.
        VerdictCase{"XclientHelo450", RELAY_DIALECT_XCLIENT, 1, "450-4.7.1 try\rlater\r\n450 4.7.1 <badhelo.test>\r\n",
                    {"450-4.7.1 try later", "450 4.7.1 <badhelo.test>"},
                    "HELO refused by relay.fake: 450-4.7.1 try\\x0dlater"},
        VerdictCase{"ProxyEhlo450", RELAY_DIALECT_PROXY, 2, "450 4.7.1 <badhelo.test>: Helo command rejected\r\n",
                    {"450 4.7.1 <badhelo.test>: Helo command rejected"},
                    "EHLO refused by relay.fake: 450 4.7.1 <badhelo.test>: Helo command rejected"},
        VerdictCase{"ProxyHelo550", RELAY_DIALECT_PROXY, 1,
                    "550-5.7.1 <badhelo.test>:\r\n550 5.7.1 Helo\ncommand rejected\r\n",
                    {"550-5.7.1 <badhelo.test>:", "550 5.7.1 Helo command rejected"},
                    "HELO refused by relay.fake: 550 5.7.1 Helo\\x0acommand rejected"},
        // 421: the relay is closing, whoever caused it.
        VerdictCase{"XclientEhlo421", RELAY_DIALECT_XCLIENT, 2, "421 4.3.2 relay.fake closing\r\n", {},
                    "error in response to EHLO command from relay.fake: 421 4.3.2 relay.fake closing"},
        VerdictCase{"ProxyHelo421", RELAY_DIALECT_PROXY, 1, "421-4.3.2 relay.fake\r\n421 4.3.2 closing\r\n", {},
                    "error in response to EHLO command from relay.fake: 421-4.3.2 relay.fake"},
        // A verdict's further line of another status is no verdict.
        VerdictCase{"ProxyStatusChanges", RELAY_DIALECT_PROXY, 2, "550-5.7.1 no\r\n421 4.3.2 closing\r\n", {},
                    "Invalid status in response to EHLO command from relay.fake: 421 4.3.2 closing", 1},
        VerdictCase{"Xpehlo550", RELAY_DIALECT_XPEHLO, 2, "550 5.7.1 <badhelo.test>: Helo command rejected\r\n", {},
                    "XPEHLO command from relay.fake: 550 5.7.1 <badhelo.test>: Helo command rejected", 1}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A relay that refused the client and then gives up on it at its next EHLO
// (a 421, or closing) ends the session in the temporary failure, but the
// client is to blame: the relay is not marked down.
class RelayDoneWithClient : public ClientVerdict {};

TEST_P(RelayDoneWithClient, NotMarkedDown) {
  const VerdictCase& c = GetParam();
  g_world->nDialect = c.nDialect;
  Connect("badhelo.test", c.nEhlo);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  Introduce(c.nDialect);
  EXPECT_EQ(ReadLine(), "EHLO badhelo.test");
  relay.Send("550 5.7.1 <badhelo.test>: Helo command rejected\r\n");
  EXPECT_EQ(client.ReadReply(), Lines({"550 5.7.1 <badhelo.test>: Helo command rejected"}));
  client.Send("NOOP\r\n");
  ASSERT_TRUE(g_world->WaitFor("getauth:NOOP"));
  Connect("badhelo.test", c.nEhlo);
  EXPECT_EQ(ReadLine(), "EHLO badhelo.test");
  if (c.sReply.empty()) {
    relay.Close();
  } else {
    relay.Send(c.sReply);
  }
  ASSERT_TRUE(g_world->WaitFor("tempfail"));
  EXPECT_EQ(log.Count(c.pszLog, c.nLevel), 1) << ::testing::PrintToString(log.Lines());
  std::string sLine;
  ASSERT_TRUE(client.ReadLine(&sLine));
  EXPECT_EQ(sLine + "\r\n", smtptest::kTempfailLine);
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), 0);
  EXPECT_EQ(g_world->Count("connect"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayDoneWithClient,
    ::testing::Values(
        VerdictCase{"Xclient421", RELAY_DIALECT_XCLIENT, 2, "421 4.7.0 relay.fake Error: too many errors\r\n", {},
                    "error in response to EHLO command from relay.fake: 421 4.7.0 relay.fake Error: too many errors"},
        VerdictCase{"ProxyCloses", RELAY_DIALECT_PROXY, 2, "", {}, "Zero read in response to EHLO command", 1}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
