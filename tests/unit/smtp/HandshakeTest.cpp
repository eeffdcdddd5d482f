// The relay handshake on a real dispatcher between a raw client and a raw
// relay: the greeting, the XPEHLO line the relay receives (its fields and a
// digest over exactly the bytes sent), the client's EHLO/HELO reply, the
// hand-over to the pump after another first command, and every failure that
// sends the session into temporary failure.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <ctime>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clients/AuthList.h"
#include "clients/AuthListKey.h"
#include "platform/ASock.h"
#include "platform/MemCx.h"
#include "SmtpTestSupport.h"
#include "session/ErSteps.h"

namespace {

using smtptest::g_world;
using smtptest::HandshakeTest;
using smtptest::XpehloLine;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

const Lines kExampleReply = {"250-relay.fake hello", "250-PIPELINING", "250-STARTTLS", "250-AUTH GSSAPI PLAIN",
                             "250-X-CUSTOM", "250 SIZE 1000"};

std::string LocalAddress(int fd, bool bPeer) {
  sockaddr_in sin{};
  socklen_t n = sizeof sin;
  if (bPeer) {
    getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &n);
  } else {
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n);
  }
  char sz[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, sz, sizeof sz);
  return std::string(sz) + ":" + std::to_string(ntohs(sin.sin_port));
}

// Nothing has reached the client: no byte is waiting on its socket.
bool ClientGotNothing(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

struct ReplyCase {
  const char* pszName;
  int nEhlo;
  bool bSSLOK;
  bool bCustomKeyword;
  Lines vRelay;
  Lines vClient;
  bool bSSLEnable = true;  // false: a refresh turned it off after TLS was set up
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.pszName; }

class EhloReply : public HandshakeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(EhloReply, ClientSeesTheFilteredReply) {
  const ReplyCase& c = GetParam();
  ppas->bSSLOK = c.bSSLOK;
  ppas->cfg.bSecure = c.bSSLEnable;
  std::string sKeyword = "X-CUSTOM";
  char* apszKeywords[] = {sKeyword.data(), nullptr};
  if (c.bCustomKeyword) me->pst->ehlokeywords = apszKeywords;

  Connect("client.example", c.nEhlo);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  XpehloLine x = AnswerXpehlo(c.vRelay);
  EXPECT_EQ(x.vFields[1], "client.example");
  EXPECT_EQ(client.ReadReply(), c.vClient);

  // The command loop goes on with the client's next line.
  client.Send("NOOP\r\n");
  EXPECT_TRUE(g_world->WaitFor("getauth:NOOP"));
  EXPECT_EQ(g_world->Count("tempfail"), 0);
  EXPECT_NE(me->pasS, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EhloReply,
    ::testing::Values(
        ReplyCase{"EhloWithTls", 2, true, false, kExampleReply,
                  {"250-relay.fake hello", "250-PIPELINING", "250-AUTH PLAIN", "250-SIZE 1000", "250 STARTTLS"}},
        ReplyCase{"EhloWithoutTls", 2, false, false, kExampleReply,
                  {"250-relay.fake hello", "250-PIPELINING", "250-AUTH PLAIN", "250 SIZE 1000"}},
        ReplyCase{"EhloAfterSSLEnableOff", 2, true, false, kExampleReply,
                  {"250-relay.fake hello", "250-PIPELINING", "250-AUTH PLAIN", "250 SIZE 1000"}, false},
        ReplyCase{"EhloKeywordsAddOne", 2, false, true, kExampleReply,
                  {"250-relay.fake hello", "250-PIPELINING", "250-AUTH PLAIN", "250-X-CUSTOM", "250 SIZE 1000"}},
        // The last kept line is sent with whatever separator it gets now.
        ReplyCase{"LastKeptLineNotLast", 2, false, false, {"250-relay.fake", "250-SIZE 10", "250 VRFY"},
                  {"250-relay.fake", "250 SIZE 10"}},
        ReplyCase{"SizexAndBareAuth", 2, false, false,
                  {"250-relay.fake", "250-SIZEX 5", "250-AUTH", "250-LANG en", "250-TLS", "250 SIZE 7"},
                  {"250-relay.fake", "250-AUTH", "250 SIZE 7"}},
        ReplyCase{"OneLineReplyWithTls", 2, true, false, {"250 relay.fake"}, {"250-relay.fake", "250 STARTTLS"}},
        // Bytes that are no line end on the relay's side do not become one
        // on the client's, and a NUL cuts nothing short nor reads past it.
        ReplyCase{"NulAfterTheStatus", 2, true, false, {"250\0relay"s}, {"250-relay", "250 STARTTLS"}},
        ReplyCase{"NulInKeptLines", 2, false, false, {"250-relay\0.fake"s, "250-AUTH PLAIN\0LOGIN"s, "250 SIZE 9"},
                  {"250-relay .fake", "250-AUTH PLAIN LOGIN", "250 SIZE 9"}},
        ReplyCase{"BareCrAndLfInLines", 2, false, false,
                  {"250-relay.fake", "250-PIPELINING\r250-INJECT", "250-SIZE 5\n250 X", "250 8BITMIME"},
                  {"250-relay.fake", "250-PIPELINING 250-INJECT", "250-SIZE 5 250 X", "250 8BITMIME"}},
        ReplyCase{"Helo", 1, true, false, kExampleReply, {"250 relay.fake hello"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.pszName); });

TEST_F(HandshakeTest, XpehloFieldsAndDigest) {
  ConnectRelayNow();
  Connect("client.example", 2);
  XpehloLine x = AnswerXpehlo({"250 relay.fake"});
  ASSERT_EQ(x.vFields.size(), 9u);
  // "<seconds>-<session in lower-case hex>"
  const std::string& sToken = x.vFields[0];
  size_t nDash = sToken.find('-');
  ASSERT_NE(nDash, std::string::npos) << sToken;
  std::string sSecs = sToken.substr(0, nDash);
  std::string sSession = sToken.substr(nDash + 1);
  ASSERT_FALSE(sSecs.empty());
  ASSERT_FALSE(sSession.empty());
  EXPECT_EQ(sSecs.find_first_not_of("0123456789"), std::string::npos) << sToken;
  EXPECT_EQ(sSession.find_first_not_of("0123456789abcdef"), std::string::npos) << sToken;
  EXPECT_NEAR(std::stoll(sSecs), static_cast<long long>(time(nullptr)), 60);
  EXPECT_EQ(std::stoull(sSession, nullptr, 16), me->ullSid);
  EXPECT_EQ(x.vFields[1], "client.example");
  EXPECT_EQ(x.vFields[2], "");
  // The client's address as the relay would see it, then the proxy's.
  EXPECT_EQ(x.vFields[3], "tcp:" + LocalAddress(client.Fd(), false) + "-" + LocalAddress(client.Fd(), true));
  EXPECT_EQ(x.vFields[4], "");
  EXPECT_EQ(x.vFields[5], "0");
  EXPECT_EQ(x.vFields[6], "");
  EXPECT_EQ(x.vFields[7], "");
  EXPECT_EQ(x.sDigest, smtptest::Digest(sPassword, x.sCovered));
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));

  // A second EHLO on the connected relay: XPEHLO only, keyed with the
  // password as it is now.
  std::string sNewPassword = "another secret";
  OnDisp([&] { ppas->cfg.smtpproxypass = sNewPassword.data(); });
  client.Send("NOOP\r\n");
  ASSERT_TRUE(g_world->WaitFor("getauth:NOOP"));
  Connect("second.example", 2);
  XpehloLine y = AnswerXpehlo({"250 relay.fake"});
  EXPECT_EQ(y.vFields[1], "second.example");
  EXPECT_EQ(y.sDigest, smtptest::Digest(sNewPassword, y.sCovered));
  EXPECT_NE(y.sDigest, smtptest::Digest(sPassword, y.sCovered));
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
  EXPECT_EQ(g_world->Count("connect"), 0);
}

TEST_F(HandshakeTest, LongGreetingNameIsCutInLineAndDigestAlike) {
  ConnectRelayNow();
  Connect(std::string(600, 'h'), 1);
  XpehloLine x = AnswerXpehlo({"250 relay.fake"});
  EXPECT_EQ(x.vFields[1], std::string(255, 'h'));
  EXPECT_EQ(x.sDigest, smtptest::Digest(sPassword, x.sCovered));
}

struct HostCase {
  const char* pszName;
  const char* pszField;
};

class ClientHostField : public HandshakeTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(ClientHostField, SentOnlyWhenItIsAName) {
  std::string sName = GetParam().pszName;
  me->wr.hiClient.pszName = sName.c_str();
  ConnectRelayNow();
  Connect("c", 2);
  XpehloLine x = AnswerXpehlo({"250 relay.fake"});
  ASSERT_EQ(x.vFields.size(), 9u) << x.sCovered;
  EXPECT_EQ(x.vFields[2], GetParam().pszField);
  EXPECT_EQ(x.vFields[5], "0");
  EXPECT_EQ(x.sDigest, smtptest::Digest(sPassword, x.sCovered));
}

INSTANTIATE_TEST_SUITE_P(Names, ClientHostField,
                         ::testing::Values(HostCase{"mail.example.org", "mail.example.org"},
                                           HostCase{"UNKNOWN", ""}, HostCase{"DNSSPOOFER", ""},
                                           HostCase{"x AES 256 root chan", ""}));

TEST_F(HandshakeTest, FirstCommandGoesToTheRelayAfterXpehlo) {
  Connect("MAIL FROM:<a@b.example>", 0);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  XpehloLine x = AnswerXpehlo({"250-relay.fake", "250-PIPELINING", "250 SIZE 5"});
  EXPECT_EQ(x.vFields[1], "");  // no greeting name for another command
  std::string sLine;
  ASSERT_TRUE(relay.ReadLine(&sLine));
  EXPECT_EQ(sLine, "MAIL FROM:<a@b.example>");
  ASSERT_TRUE(g_world->WaitFor("join"));
  EXPECT_EQ(me->heloHost, nullptr);
  EXPECT_TRUE(ClientGotNothing(client.Fd()));
}

TEST_F(HandshakeTest, FirstCommandWithANulGoesToTheRelayWhole) {
  const std::string sCommand = "MAIL FROM:<a\0b@c.example>"s;
  Connect(sCommand, 0);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake ESMTP\r\n");
  AnswerXpehlo({"250 relay.fake"});
  std::string sLine;
  ASSERT_TRUE(relay.ReadLine(&sLine));
  EXPECT_EQ(sLine, sCommand);
  ASSERT_TRUE(g_world->WaitFor("join"));
}

TEST_F(HandshakeTest, MultiLineGreetingIsReadToItsEnd) {
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220-relay.fake first\r\n220-second\r\n220 third\r\n");
  AnswerXpehlo({"250-relay.fake", "250 8BITMIME"});
  EXPECT_EQ(client.ReadReply(), Lines({"250-relay.fake", "250 8BITMIME"}));
  EXPECT_EQ(log.Count("banner from remote host: 220-second", 4), 1);
  EXPECT_EQ(log.Count("banner from remote host: 220 third", 4), 1);
  EXPECT_TRUE(relay.Quiet(0));  // one XPEHLO, nothing else
}

struct FailCase {
  const char* pszName;
  int nConnectStatus;
  std::string sGreeting;  // "" with status 0: the relay closes at once
  Lines vXpehloReply;     // empty: not reached
  const char* pszLog;
  int nLevel;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.pszName; }

// A reply of the relay's name, n kept lines of the given text and a last line.
Lines FloodReply(int n, const std::string& sLine) {
  Lines v = {"250-relay.fake"};
  for (int i = 0; i < n; ++i) v.push_back("250-" + sLine);
  v.push_back("250 SIZE 5");
  return v;
}

std::string FloodGreeting(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "220-relay.fake\r\n";
  return s + "220 relay.fake\r\n";
}

class RelayFailure : public HandshakeTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RelayFailure, TemporaryFailure) {
  const FailCase& c = GetParam();
  g_world->nConnectStatus = c.nConnectStatus;
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  if (c.nConnectStatus == 0) {
    if (c.sGreeting.empty()) {
      relay.Close();
    } else {
      relay.Send(c.sGreeting);
    }
    if (!c.vXpehloReply.empty()) AnswerXpehlo(c.vXpehloReply);
  }
  ASSERT_TRUE(g_world->WaitFor("tempfail"));
  OnDisp([] {});
  EXPECT_EQ(me->pasS, nullptr);
  if (c.pszLog != nullptr) {
    EXPECT_EQ(log.Count(c.pszLog, c.nLevel), 1) << ::testing::PrintToString(log.Lines());
  }
  // The 421 alone: no line of a reply that the relay did not finish.
  std::string sLine;
  ASSERT_TRUE(client.ReadLine(&sLine));
  EXPECT_EQ(sLine + "\r\n", smtptest::kTempfailLine);
  EXPECT_TRUE(client.Quiet(100));
  EXPECT_EQ(g_world->Count("tempfail"), 1);
  // A relay that was connected and failed is marked down, so that later
  // sessions pass it over.
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), c.nConnectStatus == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayFailure,
    ::testing::Values(
        FailCase{"NoRelay", 4, "", {}, nullptr, 0}, FailCase{"NoRelayListed", 1, "", {}, nullptr, 0},
        FailCase{"Greeting554", 0, "554 relay.fake no service\r\n", {},
                 "error in response to SMTP banner from relay.fake: 554 relay.fake no service", 1},
        FailCase{"Greeting421AfterContinuation", 0, "220-relay.fake\r\n421 going down\r\n", {},
                 "error in response to SMTP banner from relay.fake: 421 going down", 2},
        FailCase{"ClosedBeforeGreeting", 0, "", {}, "Zero read in response to SMTP banner from relay.fake", 1},
        FailCase{"GarbageGreeting", 0, "hello there\r\n", {}, "Invalid status in response to SMTP banner", 1},
        FailCase{"Xpehlo500", 0, "220 relay.fake\r\n", {"500 XPEHLO refused"},
                 "error in response to XPEHLO command from relay.fake: 500 XPEHLO refused", 1},
        FailCase{"ContinuationFails", 0, "220 relay.fake\r\n", {"250-relay.fake", "250-SIZE 5", "554 gone"},
                 "error in response to XPEHLO filter from relay.fake: 554 gone", 1},
        FailCase{"ShortContinuation", 0, "220 relay.fake\r\n", {"250-relay.fake", "25"},
                 "Short line in response to XPEHLO filter from relay.fake: 25", 1},
        FailCase{"FailureAfterKeptLines", 0, "220 relay.fake\r\n",
                 {"250-relay.fake", "250-PIPELINING", "250-SIZE 5", "421 going down"},
                 "error in response to XPEHLO filter from relay.fake: 421 going down", 2},
        FailCase{"LongContinuation", 0, "220 relay.fake\r\n", {"250-relay.fake", "250-" + std::string(3000, 'x')},
                 "Long line in response to XPEHLO filter from relay.fake", 1},
        // Replies past a thousand lines or 64 KiB: a flood, not a relay.
        FailCase{"ReplyOfTooManyLines", 0, "220 relay.fake\r\n", FloodReply(1000, "8BITMIME"),
                 "Reply too long in response to XPEHLO filter from relay.fake: 1001 lines, 12014 bytes", 1},
        FailCase{"ReplyOfTooManyBytes", 0, "220 relay.fake\r\n", FloodReply(40, "X-" + std::string(1900, 'x')),
                 "Reply too long in response to XPEHLO filter from relay.fake: 36 lines, 66724 bytes", 1},
        FailCase{"GreetingOfTooManyLines", 0, FloodGreeting(1000), {},
                 "Reply too long in response to SMTP banner from relay.fake: 1001 lines, 14014 bytes", 1},
        // Relay text reaches the log escaped: it cannot end the line there.
        FailCase{"ControlBytesInTheReply", 0, "554 no\rservice\n(sid 0x1) forged\r\n", {},
                 "error in response to SMTP banner from relay.fake: 554 no\\x0dservice\\x0a(sid 0x1) forged", 1}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.pszName); });

TEST_F(HandshakeTest, RelayClosesDuringTheReply) {
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  relay.Send("220 relay.fake\r\n");
  std::string sLine;
  ASSERT_TRUE(relay.ReadLine(&sLine));
  relay.Send("250-relay.fake\r\n");
  relay.Close();
  ASSERT_TRUE(g_world->WaitFor("tempfail"));
  EXPECT_EQ(log.Count("Zero read in response to XPEHLO filter from relay.fake", 1), 1);
  ASSERT_TRUE(client.ReadLine(&sLine));
  EXPECT_EQ(sLine + "\r\n", smtptest::kTempfailLine);
}

// One timer bounds the greeting and the XPEHLO reply, but each wait still
// has FailoverTimeout of its own: a slow greeting leaves the reply its time.
TEST_F(HandshakeTest, EachRelayWaitHasTheWholeFailoverTimeout) {
  me->pst->failoversec = 1;
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  std::this_thread::sleep_for(std::chrono::milliseconds(650));
  relay.Send("220 relay.fake\r\n");
  std::string sLine;
  ASSERT_TRUE(relay.ReadLine(&sLine));
  std::this_thread::sleep_for(std::chrono::milliseconds(650));
  relay.Send("250 relay.fake\r\n");
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
  EXPECT_EQ(g_world->Count("markdown:relay.fake"), 0);
  EXPECT_EQ(log.Count("Timeout in response to", 0), 0) << ::testing::PrintToString(log.Lines());
}

// A relay that stays silent in the middle of the handshake holds the session
// no longer than FailoverTimeout, and one that closes there not at all: it is
// marked down, and the session goes on to the next relay while the list has
// one it has not left yet.
struct SilentCase {
  const char* pszName;
  const char* pszGreeting;  // sent before the relay falls silent; null: none
  bool bReadXpehlo;         // the relay takes the XPEHLO line
  const char* pszReply;     // and sends this before it falls silent; null: none
  const char* pszContext;
  bool bCloses = false;     // closes instead of falling silent
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.pszName; }

class SilentRelay : public HandshakeTest, public ::testing::WithParamInterface<std::tuple<SilentCase, int>> {};

TEST_P(SilentRelay, MarkedDownAndLeft) {
  const auto& [c, nRelays] = GetParam();
  me->pst->failoversec = 1;
  g_world->nRelays = nRelays;
  const auto tStart = std::chrono::steady_clock::now();
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("connect"));
  // The relay the next attempt connects.
  int afdNext[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afdNext), 0);
  {
    std::lock_guard<std::mutex> g(g_world->mt);
    g_world->fdRelay = afdNext[0];
  }
  smtptest::Peer next(afdNext[1]);
  if (c.pszGreeting != nullptr) relay.Send(c.pszGreeting);
  std::string sLine;
  if (c.bReadXpehlo) {
    ASSERT_TRUE(relay.ReadLine(&sLine));
  }
  if (c.pszReply != nullptr) relay.Send(c.pszReply);
  if (c.bCloses) relay.Close();
  ASSERT_TRUE(g_world->WaitFor("markdown:relay.fake"));
  const double dSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  if (c.bCloses) {
    EXPECT_LT(dSecs, 0.9);
  } else {
    EXPECT_GE(dSecs, 0.9);
    EXPECT_LT(dSecs, 3.0);
  }
  const char* pszWhat = c.bCloses ? "Zero read in response to " : "Timeout in response to ";
  EXPECT_EQ(log.Count(std::string(pszWhat) + c.pszContext + " from relay.fake\n", 1), 1)
      << ::testing::PrintToString(log.Lines());
  if (!c.bCloses) {
    std::string sRest;
    EXPECT_TRUE(relay.ReadToEnd(&sRest));  // the silent relay's socket is closed
  }
  if (nRelays == 1) {
    ASSERT_TRUE(g_world->WaitFor("tempfail"));
    ASSERT_TRUE(client.ReadLine(&sLine));
    EXPECT_EQ(sLine + "\r\n", smtptest::kTempfailLine);
    EXPECT_EQ(g_world->Count("connect"), 1);
  } else {
    // The next relay completes the handshake; the client sees its reply.
    next.Send("220 next.fake\r\n");
    XpehloLine x;
    ASSERT_TRUE(next.ReadLine(&sLine));
    ASSERT_TRUE(ParseXpehlo(sLine, &x)) << sLine;
    EXPECT_EQ(x.vFields[1], "client.example");
    next.Send("250-next.fake\r\n250 8BITMIME\r\n");
    EXPECT_EQ(client.ReadReply(), Lines({"250-next.fake", "250 8BITMIME"}));
    EXPECT_EQ(g_world->Count("connect"), 2);
    EXPECT_EQ(g_world->Count("tempfail"), 0);
    // Its own limit is off once the reply is complete.
    EXPECT_TRUE(client.Quiet(1500));
    EXPECT_EQ(log.Count("Timeout in response to"), c.bCloses ? 0 : 1);
  }
  next.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentRelay,
    ::testing::Combine(
        ::testing::Values(SilentCase{"NeverGreets", nullptr, false, nullptr, "SMTP banner"},
                          SilentCase{"StopsInTheGreeting", "220-relay.fake\r\n", false, nullptr, "SMTP banner"},
                          SilentCase{"NeverAnswersXpehlo", "220 relay.fake\r\n", true, nullptr, "XPEHLO command"},
                          SilentCase{"StopsInTheReply", "220 relay.fake\r\n", true, "250-relay.fake\r\n",
                                     "XPEHLO command"},
                          SilentCase{"ClosesBeforeGreeting", nullptr, false, nullptr, "SMTP banner", true},
                          SilentCase{"ClosesInTheGreeting", "220-relay.fake\r\n", false, nullptr, "SMTP banner",
                                     true},
                          SilentCase{"ClosesBeforeXpehloReply", "220 relay.fake\r\n", true, nullptr,
                                     "XPEHLO command", true},
                          SilentCase{"ClosesInTheReply", "220 relay.fake\r\n", true, "250-relay.fake\r\n",
                                     "XPEHLO filter", true}),
        ::testing::Values(1, 2)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).pszName) + (std::get<1>(info.param) == 1 ? "_OneRelay" : "_TwoRelays");
    });

class NoPassword : public HandshakeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoPassword, NoXpehloAndTemporaryFailure) {
  std::string sPass = GetParam() != nullptr ? GetParam() : "";
  ppas->cfg.smtpproxypass = GetParam() != nullptr ? sPass.data() : nullptr;
  ConnectRelayNow();
  Connect("client.example", 2);
  ASSERT_TRUE(g_world->WaitFor("tempfail"));
  EXPECT_EQ(log.Count(") XPEHLO not sent: SmtpProxyPassword is not set\n", 1), 1);
  std::string sGot;
  EXPECT_TRUE(relay.ReadToEnd(&sGot));
  EXPECT_EQ(sGot, "");  // not even the command word
}

INSTANTIATE_TEST_SUITE_P(Values, NoPassword, ::testing::Values(nullptr, ""));

// ---- POP-before-SMTP ----

struct PopCase {
  const char* pszName;
  const char* pszChannel;        // the configured channel, or null
  const char* pszRegistered;     // a client port in the published list; null: no list
  const char* pszField;          // field 8
  const char* pszLog;            // expected log line, or null
  int nLevel;
  int nGetKeys;
};

void PrintTo(const PopCase& c, std::ostream* os) { *os << c.pszName; }

class PopBeforeSmtp : public HandshakeTest, public ::testing::WithParamInterface<PopCase> {};

TEST_P(PopBeforeSmtp, ChannelField) {
  const PopCase& c = GetParam();
  std::string sChannel = c.pszChannel != nullptr ? c.pszChannel : "";
  if (c.pszChannel != nullptr) me->pst->popb4smtpchan = sChannel.data();
  AuthList* pal = nullptr;
  if (c.pszRegistered != nullptr) {
    pal = AuthList_New(600);
    std::string sClient = c.pszRegistered;
    std::string sServer = "127.0.0.1:110";
    std::string sUser = "alice";
    AuthList_Authed(pal, sClient.data(), sServer.data(), sUser.data());
    std::lock_guard<std::mutex> g(g_world->mt);
    g_world->pList = pal;
  }
  ConnectRelayNow();
  Connect("client.example", 2);
  XpehloLine x = AnswerXpehlo({"250 relay.fake"});
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
  EXPECT_EQ(x.vFields[7], c.pszField);
  EXPECT_EQ(x.sDigest, smtptest::Digest(sPassword, x.sCovered));
  if (c.pszLog != nullptr) {
    EXPECT_EQ(log.Count(c.pszLog, c.nLevel), 1) << ::testing::PrintToString(log.Lines());
  } else {
    EXPECT_EQ(log.Count("POP before SMTP"), 0);
  }
  {
    std::lock_guard<std::mutex> g(g_world->mt);
    EXPECT_EQ(g_world->nGetKeys, c.nGetKeys);
    g_world->pList = nullptr;
  }
  if (pal != nullptr) AuthList_Release(pal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopBeforeSmtp,
    ::testing::Values(
        PopCase{"AnyPortOfTheClientAddress", "popchan", "127.0.0.1:40001", "popchan", nullptr, 0, 1},
        PopCase{"AddressNotInTheList", "popchan", "10.1.2.3:40001", "",
                ") POP before SMTP failed, client IP 127.0.0.1 not found in cache\n", 3, 1},
        PopCase{"NoListPublished", "popchan", nullptr, "",
                ") POP before SMTP failed, no POP authservice cache found\n", 1, 1},
        PopCase{"NoChannelNoLookup", nullptr, "127.0.0.1:40001", "", nullptr, 0, 0},
        PopCase{"EmptyChannelNoLookup", "", "127.0.0.1:40001", "", nullptr, 0, 0}),
    [](const ::testing::TestParamInfo<PopCase>& info) { return std::string(info.param.pszName); });

// A refresh on another thread replaces the published list and releases it
// while the session is between its lookup of the key and its query: the
// list the session found must live until its query is done (ASan reports
// the query reading a freed list otherwise).
TEST_F(HandshakeTest, PopBeforeSmtpListOutlivesARefreshDuringTheLookup) {
  std::string sChannel = "popchan";
  me->pst->popb4smtpchan = sChannel.data();
  std::string sOld = "127.0.0.1:40001", sNew = "10.1.2.3:40001", sServer = "127.0.0.1:110", sUser = "alice";
  AuthList* palOld = AuthList_New(600);
  AuthList_Authed(palOld, sOld.data(), sServer.data(), sUser.data());
  AuthList* palNew = AuthList_New(600);
  AuthList_Authed(palNew, sNew.data(), sServer.data(), sUser.data());
  AuthListKey_Replace(&acb, nullptr, palOld);

  std::thread thRefresh;
  std::promise<void> refreshed;
  g_world->fnInAuthListLookup = [&] {
    thRefresh = std::thread([&] {
      // The publishing refresh's two steps: the key moves, the old list goes.
      AuthListKey_Replace(&acb, palOld, palNew);
      AuthList_Release(palOld);
      refreshed.set_value();
    });
    // Time enough for the refresh to finish, unless it waits for the session.
    refreshed.get_future().wait_for(std::chrono::milliseconds(500));
  };
  ConnectRelayNow();
  Connect("client.example", 2);
  XpehloLine x = AnswerXpehlo({"250 relay.fake"});
  EXPECT_EQ(client.ReadReply(), Lines({"250 relay.fake"}));
  EXPECT_EQ(x.vFields[7], "popchan");  // the client is in the list the session found
  thRefresh.join();
  AuthListKey_Replace(&acb, palNew, nullptr);
  AuthList_Release(palNew);
}

// ---- the certificate-login road: the mail host is connected first ----

TEST_F(HandshakeTest, MailHostFirstThenTheClientIsGreeted) {
  std::string sServer = "mail.example";
  char* apszServers[] = {sServer.data(), nullptr};
  me->apszServers = apszServers;
  me->ppszCurServer = apszServers;
  ConnectRelayNow();
  OnDisp([this] {
    me->nEhlo = ER_GREETING_NONE;
    ASock_AsyncGetLine(me->pasS, &me->pszLine, &me->nRv, me->pgd, Er_GotServerWelcome, me);
  });
  relay.Send("220 mail.example ESMTP\r\n");
  XpehloLine x = AnswerXpehlo({"250-mail.example", "250 SIZE 5"});
  EXPECT_EQ(x.vFields[1], "");
  EXPECT_EQ(client.ReadReply(), Lines({"220 ESMTP test banner"}));
  EXPECT_TRUE(g_world->WaitFor("setup"));
  client.Send("EHLO client.example\r\n");
  EXPECT_TRUE(g_world->WaitFor("getauth:EHLO client.example"));
  EXPECT_EQ(g_world->Count("join"), 0);
  EXPECT_NE(me->pasS, nullptr);
}

TEST_F(HandshakeTest, MailHostNamedInItsLogLines) {
  std::string sServer = "mail.example";
  char* apszServers[] = {sServer.data(), nullptr};
  me->apszServers = apszServers;
  me->ppszCurServer = apszServers;
  ConnectRelayNow();
  OnDisp([this] { ASock_AsyncGetLine(me->pasS, &me->pszLine, &me->nRv, me->pgd, Er_GotServerWelcome, me); });
  relay.Send("554 mail.example busy\r\n");
  ASSERT_TRUE(g_world->WaitFor("tempfail"));
  EXPECT_EQ(log.Count("error in response to SMTP banner from mail.example: 554 mail.example busy", 1), 1);
  EXPECT_EQ(g_world->Count("markdown:mail.example"), 0);  // not a relay of the list
}

}  // namespace
