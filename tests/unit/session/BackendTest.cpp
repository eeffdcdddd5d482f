// The backend selection of a certificate login, on a real dispatcher: mail
// hosts on loopback addresses, IPv4 and [::1], sharing one backside port
// (127.0.0.3 and 127.0.0.4 listen nowhere and refuse), names answered by the test DNS
// server, the misbehaving-client wait, and the TLS backside port with the
// mail host's certificate checked against its name. The steps beyond the
// selection are stand-ins that record where the session went.
#include <cstddef>  // before Asio users: one aligned-alloc choice everywhere

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ASRes.h"
#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "platform/BadGuysList.h"
#include "session/ErDirectory.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "session/ErSteps.h"
#include "service/ProxyAService.h"
#include "session/ProxyStrings.h"
#include "CaptureLog.h"
#include "ResolverTestSupport.h"
#include "TlsHelpers.h"

namespace {

using resolver_test::HasIpv6Loopback;

constexpr auto kWait = std::chrono::seconds(20);

// Where the one session of a test went: "welcome:<line>" (with "tls " before
// the line when the backend socket runs TLS), "restart:<failure>",
// "tempfail".
struct Way {
  std::mutex mu;
  std::condition_variable cv;
  std::string sEnd;
  int nReplays = 0;
};
Way* gWay = nullptr;

void End(const std::string& s) {
  std::lock_guard<std::mutex> lock(gWay->mu);
  gWay->sEnd = s;
  gWay->cv.notify_all();
}

}  // namespace

void Er_RestartAuth(Er*, const char* pszFailure) { End(std::string("restart:") + pszFailure); }
// As the temporary-failure mode does, the backend socket is dropped: a mail
// host whose certificate was refused sees its connection end.
void Er_ConnectFailed(Er* me) {
  if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
  me->pasS = nullptr;
  End("tempfail");
}
void Er_ProxyProtoSetup(ASock* pas) { ASock_SetLineMode(pas, 0, 0, 2048); }
void smtp_relaywait(Er*, const char*) {}
void smtp_relaywaitend(Er*) {}
void Er_MakeReplayUserid(Er*) {
  std::lock_guard<std::mutex> lock(gWay->mu);
  ++gWay->nReplays;
}
void Er_GotServerWelcome(void* p) {
  auto* me = static_cast<Er*>(p);
  int nOn = 0;
  ASockSSL_SecurityStatus(me->pasS, &nOn, nullptr, nullptr, nullptr, nullptr);
  std::string sLine = me->nRv > 0 ? std::string(me->pszLine, static_cast<size_t>(me->nRv)) : "<rv>";
  End(std::string("welcome:") + (nOn ? "tls " : "") + sLine);
}

namespace {

// A plain mail host: listens on one loopback address (IPv4 or IPv6) and
// greets the one connection it takes with "220 <name>".
class MailHost {
 public:
  MailHost(const char* pszAddr, int nPort, std::string sName) : m_sName(std::move(sName)) {
    sockaddr_storage ss{};
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    socklen_t n = sizeof sin;
    if (inet_pton(AF_INET6, pszAddr, &sin6.sin6_addr) == 1) {
      sin6.sin6_family = AF_INET6;
      n = sizeof sin6;
    } else {
      sin.sin_family = AF_INET;
      inet_pton(AF_INET, pszAddr, &sin.sin_addr);
    }
    // sin_port and sin6_port lie at the same place.
    sin.sin_port = htons(static_cast<uint16_t>(nPort));
    m_fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&ss), n) != 0 || listen(m_fd, 4) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    m_nPort = ntohs(sin.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~MailHost() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fdConn >= 0) close(m_fdConn);
    if (m_fd >= 0) close(m_fd);
  }
  int Port() const { return m_nPort; }
  int Accepted() const { return m_nAccepted; }

 private:
  void Serve() {
    while (!m_bStop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      m_fdConn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (m_fdConn < 0) continue;
      ++m_nAccepted;
      std::string s = "220 " + m_sName + "\r\n";
      (void)!write(m_fdConn, s.data(), s.size());
      return;
    }
  }
  std::string m_sName;
  int m_fd = -1;
  int m_fdConn = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nAccepted{0};
  std::thread m_thread;
};

// A UDP socket that takes queries and never answers: a resolver asking it
// would wait, and the test can see whether anything was asked.
class SilentDns {
 public:
  SilentDns() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), n);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_nPort = ntohs(a.sin_port);
  }
  ~SilentDns() { close(m_fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  bool Asked() {
    char a[512];
    return recv(m_fd, a, sizeof a, MSG_DONTWAIT) > 0;
  }

 private:
  int m_fd = -1;
  int m_nPort = 0;
};

class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    gWay = &m_way;
    m_er.pmcx = DbllMemCx_New(nullptr, 0);
    m_er.pst = &m_st;
    m_er.ppasOwner = &m_pas;
    m_er.plcx = m_log.Lcx();
    m_er.pgd = m_rt.Disp();
    m_er.pszClientIP = MemCx_PszDup(m_er.pmcx, "10.0.0.9");
    m_er.pszUser = MemCx_PszDup(m_er.pmcx, "user1");
  }
  void TearDown() override {
    m_rt.Call([&] {
      if (m_er.pasS != nullptr) ASock_Delete(m_er.pasS, 0);
      m_er.pasS = nullptr;
    });
    ASRes_SetServers(nullptr);
    if (m_er.pbgl != nullptr) BadGuysList_Release(m_er.pbgl);
    m_er.pmcx->Delete(m_er.pmcx);
    gWay = nullptr;
  }

  // A bad-guys list whose first mark gives a badness of 3.
  void UseBadGuysList() {
    BadGuysListNewInfo info{};
    info.uMaxBadGuys = 16;
    info.uPenalty = 3;
    info.uMaxBadness = 30;
    m_er.pbgl = BadGuysList_New(&info);
  }
  void Servers(const std::vector<const char*>& v) {
    for (const char* psz : v) m_er.apszServers = MemCx_PszArrayAppendStr(m_er.pmcx, m_er.apszServers, psz);
  }
  // Runs the selection from Er_AuthCache and waits for where it ends; fnAfter
  // runs on the dispatcher right after the first step returned.
  std::string Run(const std::function<void()>& fnAfter = {}) {
    m_rt.Call([&] {
      Er_AuthCache(&m_er);
      if (fnAfter) fnAfter();
    });
    std::unique_lock<std::mutex> lock(m_way.mu);
    if (!m_way.cv.wait_for(lock, kWait, [&] { return !m_way.sEnd.empty(); })) return "<never ended>";
    return m_way.sEnd;
  }

  Way m_way;
  testsupport::CaptureLog m_log;
  ProxyAService m_pas{};
  ErSettings m_st{};  // the session's settings
  Er m_er{};
  tlstest::Runtime m_rt;
};

// Two mail hosts on 127.0.0.2 and 127.0.0.1 sharing one port, and a third on
// [::1] at that port where the machine has IPv6; anything else on that port
// refuses. The port is chosen on 127.0.0.1, where other programs' sockets may
// hold it; a few tries find one free on all.
struct Hosts {
  std::unique_ptr<MailHost> second;
  std::unique_ptr<MailHost> first;
  std::unique_ptr<MailHost> v6;
  Hosts() {
    const bool bV6 = HasIpv6Loopback();
    for (int i = 0; i < 20; ++i) {
      v6.reset();
      second = std::make_unique<MailHost>("127.0.0.1", 0, "mail1");
      first = std::make_unique<MailHost>("127.0.0.2", second->Port(), "mail2");
      if (bV6) v6 = std::make_unique<MailHost>("::1", second->Port(), "mail6");
      if (second->Port() > 0 && first->Port() > 0 && (!bV6 || v6->Port() > 0)) return;
    }
  }
};

struct SelectCase {
  const char* pszName;
  std::vector<const char*> vServers;
  std::vector<std::string> vDns;  // records of the test DNS server
  std::string sWantEnd;
  std::vector<std::string> vWantLog;  // level-prefixed lines: "1 ..." or "3 ..."
  bool bV6 = false;                   // needs the mail host on [::1]
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.pszName; }

class Select : public Backend, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Select, EndsWhereItShould) {
  const SelectCase& c = GetParam();
  if (c.bV6 && !HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  Hosts hosts;
  ASSERT_GT(hosts.first->Port(), 0);
  ASSERT_GT(hosts.second->Port(), 0);
  m_pas.cfg.usBacksidePort = static_cast<unsigned short>(hosts.first->Port());
  resolver_test::DnsServer dns(c.vDns);
  ASSERT_GT(dns.port(), 0);
  ASSERT_EQ(ASRes_SetServers(dns.address().c_str()), 0);
  if (!c.vServers.empty()) Servers(c.vServers);

  EXPECT_EQ(Run(), c.sWantEnd) << m_log.WithLevels();
  EXPECT_EQ(m_way.nReplays, 1);  // the replay user id is made once, first
  for (const std::string& s : c.vWantLog)
    EXPECT_TRUE(m_log.HoldsAfterSid(s[0] - '0', s.substr(2) + "\n")) << s << "\n" << m_log.WithLevels();
  if (c.sWantEnd.rfind("welcome:", 0) == 0) {
    EXPECT_NE(m_er.pasS, nullptr);
  }
  if (c.sWantEnd.rfind("restart:", 0) == 0) {
    // Back to the greeting and the relay list: no socket of a failed attempt
    // may pass for a connected relay there, no mail host name its lines.
    EXPECT_EQ(m_er.pasS, nullptr);
    EXPECT_EQ(m_er.ppszCurServer, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Select,
    ::testing::Values(
        SelectCase{"FirstNameUnresolvedSecondReached",
                   {"nohost.test", "mail2.test"},
                   {"mail2.test A 127.0.0.2"},
                   "welcome:220 mail2",
                   {"3 user user1 redirected to nohost.test", "1 unable to resolve server name nohost.test",
                    "3 user user1 redirected to mail2.test"}},
        SelectCase{"FirstRefusesSecondReached",
                   {"127.0.0.3", "127.0.0.1"},
                   {},
                   "welcome:220 mail1",
                   {"3 user user1 redirected to 127.0.0.3", "3 user user1 redirected to 127.0.0.1"}},
        SelectCase{"AllRefuse", {"127.0.0.3", "127.0.0.4"}, {}, "tempfail",
                   {"3 user user1 redirected to 127.0.0.4"}},
        SelectCase{"NoServerList", {}, {}, std::string("restart:") + gpszPermAuthFail,
                   {"1 no server for user user1"}},
        // A socket left from the refused first attempt must not pass for a
        // connected relay after the restart.
        SelectCase{"RefusedThenUnresolved",
                   {"127.0.0.3", "nohost.test"},
                   {},
                   std::string("restart:") + gpszTempAuthFail,
                   {"1 unable to resolve server name nohost.test"}},
        // IPv6 mail hosts: an address with or without brackets, and a name
        // with only an AAAA record; a name with an A record goes to it.
        SelectCase{"Ipv6Address", {"::1"}, {}, "welcome:220 mail6", {"3 user user1 redirected to ::1"}, true},
        SelectCase{"BracketedIpv6Address",
                   {"127.0.0.3", "[::1]"},
                   {},
                   "welcome:220 mail6",
                   {"3 user user1 redirected to [::1]"},
                   true},
        SelectCase{"NameWithOnlyAnAaaaRecord",
                   {"mail6.test"},
                   {"mail6.test AAAA ::1"},
                   "welcome:220 mail6",
                   {"3 user user1 redirected to mail6.test"},
                   true},
        SelectCase{"NameWithAnAAndAnAaaaRecord",
                   {"mail2.test"},
                   {"mail2.test A 127.0.0.2", "mail2.test AAAA ::1"},
                   "welcome:220 mail2",
                   {},
                   true},
        // The unspecified address would reach this machine itself (0.0.0.0
        // connects to 127.0.0.1): it is no mail host, however written.
        SelectCase{"UnspecifiedAddressesAreNoMailHosts",
                   {"0.0.0.0", "::", "[::]", "127.0.0.2"},
                   {},
                   "welcome:220 mail2",
                   {"1 unable to resolve server name 0.0.0.0", "1 unable to resolve server name ::",
                    "1 unable to resolve server name [::]"},
                   true}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(Backend, RefusedHostIsLoggedByName) {
  Hosts hosts;
  m_pas.cfg.usBacksidePort = static_cast<unsigned short>(hosts.first->Port());
  Servers({"127.0.0.3", "127.0.0.2"});
  EXPECT_EQ(Run(), "welcome:220 mail2");
  EXPECT_EQ(m_log.Count("unable to connect to 127.0.0.3, error "), 1) << m_log.WithLevels();
  EXPECT_EQ(hosts.first->Accepted(), 1);
  EXPECT_EQ(hosts.second->Accepted(), 0);
}

// An address never goes to the resolver: here one that would never answer.
TEST_F(Backend, AddressWithoutResolverQuery) {
  const struct {
    const char* pszServer;
    const char* pszWantEnd;
    bool bV6;
  } cases[] = {
      {"127.0.0.2", "welcome:220 mail2", false},
      {"::1", "welcome:220 mail6", true},
      {"[::1]", "welcome:220 mail6", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszServer);
    if (c.bV6 && !HasIpv6Loopback()) continue;  // no IPv6 loopback on this machine
    Hosts hosts;
    m_pas.cfg.usBacksidePort = static_cast<unsigned short>(hosts.first->Port());
    SilentDns silent;
    ASSERT_EQ(ASRes_SetServers(silent.Address().c_str()), 0);
    m_er.apszServers = nullptr;
    Servers({c.pszServer});
    {
      std::lock_guard<std::mutex> lock(m_way.mu);
      m_way.sEnd.clear();
    }
    EXPECT_EQ(Run(), c.pszWantEnd) << m_log.WithLevels();
    EXPECT_FALSE(silent.Asked());
    m_rt.Call([&] {
      if (m_er.pasS != nullptr) ASock_Delete(m_er.pasS, 0);
      m_er.pasS = nullptr;
    });
  }
}

// Badness 3 holds the first attempt back about 3 seconds; the badness is
// forgiven as soon as the wait is set.
TEST_F(Backend, BadClientWaitsItsBadnessInSeconds) {
  Hosts hosts;
  m_pas.cfg.usBacksidePort = static_cast<unsigned short>(hosts.first->Port());
  UseBadGuysList();
  ASSERT_EQ(BadGuysList_MakeWorse(m_er.pbgl, "10.0.0.9"), 3u);
  Servers({"127.0.0.2"});
  unsigned int uAfter = 99;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Run([&] { uAfter = BadGuysList_HowBad(m_er.pbgl, "10.0.0.9"); }), "welcome:220 mail2");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(uAfter, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(2500));
}

TEST_F(Backend, GoodClientDoesNotWait) {
  Hosts hosts;
  m_pas.cfg.usBacksidePort = static_cast<unsigned short>(hosts.first->Port());
  UseBadGuysList();
  ASSERT_EQ(BadGuysList_MakeWorse(m_er.pbgl, "10.0.0.8"), 3u);  // another address
  Servers({"127.0.0.2"});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(), "welcome:220 mail2");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(BadGuysList_HowBad(m_er.pbgl, "10.0.0.8"), 3u);
}

// ---- the TLS backside port ----

// A client connection on TLS (the session's pasC, the server side), and a
// TLS mail host on the backside port that greets after its handshake; both
// with the test certificate "server" (localhost, 127.0.0.1).
class BackendTls : public Backend {
 protected:
  void SetUp() override {
    Backend::SetUp();
    ASSERT_TRUE(tlstest::Certs::Get().Ok());
    ASSERT_NE(tlstest::InitServer(&m_warn), 0);
  }
  void TearDown() override {
    tlstest::Delete(m_rt, m_pasMail, m_pgdMail);
    tlstest::Delete(m_rt, m_er.pasC);
    Backend::TearDown();
    // The TLS layer holds the server certificates and keys it serves with
    // until it is cleaned up; each test sets it up again.
    ASockSSL_Cleanup();
  }

  // The session's client connection, TLS from its first byte.
  void ClientOnTls() {
    tlstest::Listener l;
    m_client = tlstest::StartPeerClient(l, {"--send", "hello"});
    int fd = l.Accept();
    ASSERT_GE(fd, 0);
    m_er.pasC = ASock_SockNew(fd);
    ASSERT_EQ(tlstest::ServerHandshake(m_rt, m_er.pasC, nullptr), 0);
  }
  // Takes the session's connection on the TLS port and greets over TLS once
  // the handshake is through: the write's result.
  int ServeMailHost(tlstest::Listener& l) {
    int fd = l.Accept();
    if (fd < 0) return -99;
    m_pgdMail = m_rt.NewDisp();
    m_pasMail = ASock_SockNew(fd);
    tlstest::StartServerTls(m_rt, m_pasMail, m_pgdMail);
    return tlstest::Write(m_rt, m_pasMail, "220 tls-mail\r\n", nullptr, m_pgdMail);
  }
  std::string RunTls(tlstest::Listener& l) {
    std::string sEnd;
    std::thread t([&] { sEnd = Run(); });
    ServeMailHost(l);
    t.join();
    return sEnd;
  }

  tlstest::Warnings m_warn;
  std::unique_ptr<tlstest::Child> m_client;
  GDisp* m_pgdMail = nullptr;
  ASock* m_pasMail = nullptr;
};

TEST_F(BackendTls, TlsClientGoesToTheTlsPortWithTls) {
  ClientOnTls();
  MailHost plain("127.0.0.1", 0, "plain");
  tlstest::Listener l;
  m_pas.cfg.usBacksidePort = static_cast<unsigned short>(plain.Port());
  m_pas.cfg.usSSLBacksidePort = static_cast<unsigned short>(l.Port());
  Servers({"127.0.0.1"});
  EXPECT_EQ(RunTls(l), "welcome:tls 220 tls-mail") << m_log.WithLevels();
  EXPECT_EQ(plain.Accepted(), 0);
  EXPECT_EQ(m_log.Count("Bad server certificate"), 0) << m_log.WithLevels();
}

TEST_F(BackendTls, TlsClientWithoutTlsPortGoesPlain) {
  ClientOnTls();
  MailHost plain("127.0.0.1", 0, "plain");
  m_pas.cfg.usBacksidePort = static_cast<unsigned short>(plain.Port());
  Servers({"127.0.0.1"});
  EXPECT_EQ(Run(), "welcome:220 plain") << m_log.WithLevels();
}

// The mail host's certificate must name it as the directory gave it: the
// test certificate names localhost and 127.0.0.1, not mail.test.
struct NameCase {
  const char* pszName;
  bool bAcceptBad;
  std::string sWantEnd;
  const char* pszWantLog;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.pszName; }
class BackendTlsName : public BackendTls, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BackendTlsName, CertificateMustNameTheMailHost) {
  const NameCase& c = GetParam();
  ClientOnTls();
  tlstest::Listener l;
  m_pas.cfg.usBacksidePort = 1;  // never used here
  m_pas.cfg.usSSLBacksidePort = static_cast<unsigned short>(l.Port());
  m_pas.cfg.bAcceptBadRelayCerts = c.bAcceptBad;
  resolver_test::DnsServer dns({"mail.test A 127.0.0.1", "localhost.test A 127.0.0.1"});
  ASSERT_EQ(ASRes_SetServers(dns.address().c_str()), 0);
  Servers({c.pszName});
  EXPECT_EQ(RunTls(l), c.sWantEnd) << m_log.WithLevels();
  if (c.pszWantLog != nullptr) {
    EXPECT_EQ(m_log.Count(c.pszWantLog), 1) << m_log.WithLevels();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendTlsName,
    ::testing::Values(NameCase{"mail.test", false, "tempfail", "Bad server certificate on host mail.test, refusing"},
                      NameCase{"mail.test", true, "welcome:tls 220 tls-mail",
                               "Bad server certificate, accepting anyway"},
                      NameCase{"localhost.test", false, "tempfail", "refusing"},
                      NameCase{"127.0.0.1", false, "welcome:tls 220 tls-mail", nullptr}),
    [](const auto& info) {
      std::string s = info.param.pszName;
      for (char& ch : s)
        if (ch == '.') ch = '_';
      return s + (info.param.bAcceptBad ? "_AcceptBad" : "");
    });

}  // namespace
