// The relay list: parsing SmtpRelays, the round-robin cursor, failover on a
// relay that never answers, down marks, connects that fail for the proxy's
// own lack, a session that ends while its connect is pending, and a
// refresh's new list. Relays are loopback listeners; a relay that never
// answers is a listener with a backlog of 0 that one connection already fills
// (the kernel then drops further SYNs, so a connect hangs).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/ASRes.h"
#include "RelayTestUtil.h"
#include "transport/RelayEntry.h"
#include "ResolverTestSupport.h"

using namespace pumptest;

// ---- failures put into the system calls of a relay connect ----
//
// These definitions stand in for the C library's in this test program: the
// real call runs unless a case has armed a failure for one step of the
// connect. A relay socket is the socket layer's (stream, non-blocking); the
// test's own listeners and clients are blocking.

namespace inject {

enum Step { kNone, kSocket, kConnect, kWatch };
std::atomic<int> g_nStep{kNone};
std::atomic<int> g_nErr{0};
std::atomic<int> g_nPort{0};     // kConnect: only connects to this port fail
std::atomic<int> g_fdRelay{-1};  // the last relay socket made (kWatch fails its registration)
std::atomic<int> g_nHits{0};

bool IsRelaySocket(int nType) { return (nType & SOCK_NONBLOCK) != 0 && (nType & 0xf) == SOCK_STREAM; }

int Fail() {
  ++g_nHits;
  errno = g_nErr;
  return -1;
}

template <class Fn>
Fn Real(const char* pszName) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, pszName));
}

void Arm(int nStep, int nErr, int nPort) {
  g_nErr = nErr;
  g_nPort = nPort;
  g_nHits = 0;
  g_nStep = nStep;
}

void Disarm() { g_nStep = kNone; }

}  // namespace inject

extern "C" int socket(int nDomain, int nType, int nProtocol) noexcept {
  static auto real = inject::Real<int (*)(int, int, int)>("socket");
  const bool bRelay = inject::IsRelaySocket(nType);
  if (bRelay && inject::g_nStep == inject::kSocket) return inject::Fail();
  const int fd = real(nDomain, nType, nProtocol);
  if (bRelay) inject::g_fdRelay = fd;
  return fd;
}

extern "C" int connect(int fd, const struct sockaddr* psa, socklen_t nLen) {
  static auto real = inject::Real<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
  if (inject::g_nStep == inject::kConnect && psa->sa_family == AF_INET &&
      ntohs(reinterpret_cast<const sockaddr_in*>(psa)->sin_port) == inject::g_nPort)
    return inject::Fail();
  return real(fd, psa, nLen);
}

extern "C" int epoll_ctl(int epfd, int nOp, int fd, struct epoll_event* pev) noexcept {
  static auto real = inject::Real<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
  if (inject::g_nStep == inject::kWatch && nOp == EPOLL_CTL_ADD && fd == inject::g_fdRelay) return inject::Fail();
  return real(epfd, nOp, fd, pev);
}

namespace {

struct ParseCase {
  const char* pszEntry;
  const char* pszHost;
  unsigned uPort;
  bool bSsl;
  const char* pszName;  // in log lines and the caller's host slot
};

TEST_F(RelayList, EntriesParseToHostPortAndTls) {
  const ParseCase aCases[] = {
      {"relay.example", "relay.example", 25, false, "relay.example:25"},
      {"relay.example:2525", "relay.example", 2525, false, "relay.example:2525"},
      {"smtps://relay.example", "relay.example", 465, true, "relay.example:465"},
      {"smtps://relay.example:1465", "relay.example", 1465, true, "relay.example:1465"},
      {"SMTPS://Relay-1.example", "Relay-1.example", 465, true, "Relay-1.example:465"},
      {"smtps:relay.example", "relay.example", 465, true, "relay.example:465"},
      {"smtp://relay.example", "relay.example", 25, false, "relay.example:25"},
      {"smtp:///relay.example:26", "relay.example", 26, false, "relay.example:26"},
      {"[::1]:2526", "::1", 2526, false, "[::1]:2526"},
      {"smtps://[fe80::1]", "fe80::1", 465, true, "[fe80::1]:465"},
      {"10.1.2.3:587", "10.1.2.3", 587, false, "10.1.2.3:587"},
      {"smtp://relay.example:2525/", "relay.example", 2525, false, "relay.example:2525"},
      {"relay.example:65535", "relay.example", 65535, false, "relay.example:65535"},
  };
  for (const ParseCase& c : aCases) {
    SCOPED_TRACE(c.pszEntry);
    ASSERT_EQ(Init({c.pszEntry}), 0);
    std::vector<lbhost*> v = Entries();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_STREQ(v[0]->host, c.pszHost);
    EXPECT_EQ(v[0]->port, c.uPort);
    EXPECT_EQ(v[0]->dossl != 0, c.bSsl);
    EXPECT_EQ(lbhost_name(v[0]), c.pszName);
    EXPECT_EQ(v[0]->downuntil, 0);
    EXPECT_EQ(m_lb.next, v[0]);
  }
  EXPECT_EQ(m_log.WithLevels(), "");
}

TEST_F(RelayList, DialectSchemesOverrideTheListsDialect) {
  struct DialectCase {
    const char* pszEntry;
    const char* pszName;
    int nDialect;  // with the list's dialect XPEHLO
  };
  const DialectCase aCases[] = {
      {"xclient://relay.example:2525", "relay.example:2525", RELAY_DIALECT_XCLIENT},
      {"PROXY://relay.example", "relay.example:25", RELAY_DIALECT_PROXY},
      {"xpehlo://[::1]:26", "[::1]:26", RELAY_DIALECT_XPEHLO},
      {"relay.example:27", "relay.example:27", RELAY_DIALECT_XPEHLO},
      // Without its "//" a dialect name is a host: "proxy" port 2525.
      {"proxy:2525", "proxy:2525", RELAY_DIALECT_XPEHLO},
  };
  for (const DialectCase& c : aCases) {
    SCOPED_TRACE(c.pszEntry);
    ASSERT_EQ(Init({c.pszEntry}), 0);
    std::vector<lbhost*> v = Entries();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(lbhost_name(v[0]), c.pszName);
    EXPECT_EQ(v[0]->dossl, 0);
    EXPECT_EQ(loadbalance_dialect(&m_lb, c.pszName), c.nDialect);
    EXPECT_EQ(RelayEntry_Check(c.pszEntry, "smtp", "smtps"), nullptr);
  }
  // The list's dialect for the relays without a scheme and for names that
  // are not listed; a scheme's stays.
  ASSERT_EQ(Init({"a.example:1", "proxy://b.example:2"}), 0);
  loadbalance_set_dialect(&m_lb, RELAY_DIALECT_XCLIENT);
  EXPECT_EQ(loadbalance_dialect(&m_lb, "a.example:1"), RELAY_DIALECT_XCLIENT);
  EXPECT_EQ(loadbalance_dialect(&m_lb, "b.example:2"), RELAY_DIALECT_PROXY);
  EXPECT_EQ(loadbalance_dialect(&m_lb, "mailhost.example:25"), RELAY_DIALECT_XCLIENT);
  EXPECT_EQ(loadbalance_dialect(&m_lb, nullptr), RELAY_DIALECT_XCLIENT);
  EXPECT_EQ(RelayDialect_Parse("XClient"), RELAY_DIALECT_XCLIENT);
  EXPECT_EQ(RelayDialect_Parse("xpehlo"), RELAY_DIALECT_XPEHLO);
  EXPECT_EQ(RelayDialect_Parse("haproxy"), -1);
  EXPECT_EQ(RelayDialect_Parse(nullptr), -1);
}

TEST_F(RelayList, UnparsableEntryIsSkippedWithALogLine) {
  // A port that is given but is not one skips the relay rather than sending
  // its sessions to the default port.
  const std::vector<const char*> bad = {",bad", "/:", "smtps://", "relay.example:notaport", "relay.example:99999",
                                        "relay.example:0", "smtps://relay.example:0", "relay.example:2526x",
                                        "relay.example:", "relay.example:-25"};
  std::vector<const char*> entries = bad;
  entries.insert(entries.begin() + 2, "good.example:26");
  ASSERT_EQ(Init(std::vector<std::string>(entries.begin(), entries.end())), 0);
  std::vector<lbhost*> v = Entries();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_STREQ(v[0]->host, "good.example");
  EXPECT_EQ(v[0]->port, 26u);
  for (const char* psz : bad) {
    EXPECT_EQ(m_log.Count(std::string("Skipping host due to parse error: ") + psz + "\n", 1), 1) << m_log.WithLevels();
    EXPECT_NE(RelayEntry_Check(psz, "smtp", "smtps"), nullptr) << psz;
  }
  EXPECT_EQ(RelayEntry_Check("good.example:26", "smtp", "smtps"), nullptr);
}

TEST_F(RelayList, NoUsableEntryLeavesAnEmptyListThatRefusesEveryAttempt) {
  EXPECT_EQ(loadbalance_init(&m_lb, nullptr, "smtp", "smtps", 25, 465, &m_rwl, m_log.Lcx(), m_pmcx), -1);
  ASSERT_EQ(Init({",bad"}), -1);
  EXPECT_EQ(m_lb.next, nullptr);
  RelaySession s;
  EXPECT_EQ(Connect(s), 1);
  EXPECT_EQ(s.pasS, nullptr);
  EXPECT_EQ(s.curhost, nullptr);
  EXPECT_EQ(m_log.Count("no valid hosts listed\n", 1), 1) << m_log.WithLevels();
}

// Which of the listeners has taken a connection (1-based), 0 for none.
int WhichGotOne(Listener& l1, Listener& l2) {
  const int n1 = l1.AcceptWaiting();
  const int n2 = l2.AcceptWaiting();
  if (n1 + n2 != 1) return 0;
  return n1 ? 1 : 2;
}

TEST_F(RelayList, ConsecutiveSessionsAlternateBetweenTwoRelays) {
  Listener l1, l2;
  ASSERT_EQ(Init({"127.0.0.1:" + std::to_string(l1.Port()), "smtp://127.0.0.1:" + std::to_string(l2.Port())}), 0);
  for (int want : {1, 2, 1, 2}) {
    RelaySession s;
    ASSERT_EQ(Connect(s), 0) << m_log.WithLevels();
    EXPECT_NE(s.pasS, nullptr);
    // The caller learns the relay with its port: both listen on one address.
    EXPECT_EQ(s.sHost, "127.0.0.1:" + std::to_string((want == 1 ? l1 : l2).Port()));
    EXPECT_EQ(WhichGotOne(l1, l2), want);
    Disconnect(s);
  }
}

// Attempts that start at once on many dispatchers each move the cursor once:
// the sequence of starting relays still alternates exactly.
TEST_F(RelayList, ConcurrentAttemptsEachAdvanceTheCursorOnce) {
  Listener l1(128), l2(128);
  ASSERT_EQ(Init({"127.0.0.1:" + std::to_string(l1.Port()), "127.0.0.1:" + std::to_string(l2.Port())}), 0);
  constexpr int kSessions = 40;
  std::vector<std::unique_ptr<RelaySession>> v = StartConcurrently(kSessions, 5);
  for (auto& s : v) {
    ASSERT_TRUE(s->done.Wait());
    EXPECT_EQ(s->nRv, 0);
  }
  EXPECT_EQ(l1.AcceptWaiting(), kSessions / 2);
  EXPECT_EQ(l2.AcceptWaiting(), kSessions / 2);
  for (auto& s : v) Disconnect(*s);
}

// A relay that never answers is abandoned after FailoverTimeout and then
// left out for 60 times that; the session's own timer (grouped with the
// session's dispatcher, as the session timer is) keeps running through it.
TEST_F(RelayList, SilentRelayIsAbandonedAndPassedOverWhileDown) {
  Listener lSilent(0), lGood;
  const int fdFiller = ConnectTo(lSilent.Port());  // fills the backlog
  ASSERT_GE(fdFiller, 0);
  ASSERT_EQ(Init({"127.0.0.1:" + std::to_string(lSilent.Port()), "127.0.0.1:" + std::to_string(lGood.Port())}), 0);
  lbhost* pSilent = Entries()[0];
  lbhost* pGood = Entries()[1];
  const std::string sTimedOut =
      "load balance note: connect to host 127.0.0.1:" + std::to_string(lSilent.Port()) + " timed out\n";

  RelaySession s1;
  s1.pgd = m_rt.NewDisp();
  GDisp* pgdSessionTimer = m_rt.NewDisp();
  Event sessionTimer;
  const time_t tBefore = time(nullptr);
  m_rt.Call(s1.pgd, [&] {
    GDisp_Group(s1.pgd, pgdSessionTimer);
    GDisp_Timer(pgdSessionTimer, 2500, Event::Fn, &sessionTimer);
    StartHere(s1, 1);
  });
  ASSERT_TRUE(s1.done.Wait());
  const time_t tAfter = time(nullptr);
  EXPECT_EQ(s1.nRv, 0) << m_log.WithLevels();
  EXPECT_EQ(lGood.AcceptWaiting(), 1);
  EXPECT_EQ(m_log.Count(sTimedOut, 2), 1) << m_log.WithLevels();
  EXPECT_GE(pSilent->downuntil, tBefore + 60);
  EXPECT_LE(pSilent->downuntil, tAfter + 60);
  EXPECT_EQ(pGood->downuntil, 0);
  EXPECT_TRUE(sessionTimer.Wait()) << "the relay timeout cancelled the session's timer";
  Disconnect(s1);

  // The cursor is at the good relay, then back at the silent one, which is
  // passed over while it is down.
  for (int i = 0; i < 2; ++i) {
    RelaySession s;
    EXPECT_EQ(Connect(s, 1), 0);
    EXPECT_EQ(lGood.AcceptWaiting(), 1);
    Disconnect(s);
  }
  EXPECT_EQ(m_log.Count(sTimedOut, 2), 1) << m_log.WithLevels();
  close(fdFiller);
}

TEST_F(RelayList, AllDownStillTriesTheCursorRelayOnce) {
  Listener l1, l2;
  ASSERT_EQ(Init({"127.0.0.1:" + std::to_string(l1.Port()), "127.0.0.1:" + std::to_string(l2.Port())}), 0);
  for (lbhost* h : Entries()) h->downuntil = time(nullptr) + 1000;
  RelaySession s;
  ASSERT_EQ(Connect(s), 0) << m_log.WithLevels();
  EXPECT_EQ(WhichGotOne(l1, l2), 1);
  Disconnect(s);
}

// A relay that was connected but failed its greeting or XPEHLO is marked
// down by its name with the port: of two relays on one address only that
// one, and the next attempts pass it over.
TEST_F(RelayList, MarkDownByNameHitsThatRelayAlone) {
  Listener l1, l2;
  const std::string s1 = "127.0.0.1:" + std::to_string(l1.Port());
  ASSERT_EQ(Init({s1, "127.0.0.1:" + std::to_string(l2.Port())}), 0);
  ASSERT_EQ(loadbalance_size(&m_lb), 2);
  const time_t tBefore = time(nullptr);
  EXPECT_EQ(loadbalance_markdown(&m_lb, "127.0.0.1", 3), 0);
  EXPECT_EQ(loadbalance_markdown(&m_lb, "127.0.0.1:1", 3), 0);
  EXPECT_EQ(Entries()[0]->downuntil, 0);
  EXPECT_EQ(loadbalance_markdown(&m_lb, s1.c_str(), 3), 1);
  EXPECT_GE(Entries()[0]->downuntil, tBefore + 180);
  EXPECT_LE(Entries()[0]->downuntil, time(nullptr) + 180);
  EXPECT_EQ(Entries()[1]->downuntil, 0);
  for (int i = 0; i < 2; ++i) {
    RelaySession s;
    ASSERT_EQ(Connect(s), 0) << m_log.WithLevels();
    EXPECT_EQ(WhichGotOne(l1, l2), 2);
    Disconnect(s);
  }
}

// While the relays are checked a session's mark has no end of its own (the
// checks lift it); turned off, such a mark gets the down time from then on,
// and an unchecked mark is left as it was.
TEST_F(RelayList, ACheckedListsMarksLastUntilTheChecksAreTurnedOff) {
  Listener l1, l2;
  const std::string s1 = "127.0.0.1:" + std::to_string(l1.Port());
  const std::string s2 = "127.0.0.1:" + std::to_string(l2.Port());
  ASSERT_EQ(Init({s1, s2}), 0);
  ASSERT_EQ(loadbalance_markdown(&m_lb, s2.c_str(), 3), 1);
  const time_t tUnchecked = Entries()[1]->downuntil;
  loadbalance_set_checked(&m_lb, true, 3);
  ASSERT_EQ(loadbalance_markdown(&m_lb, s1.c_str(), 3), 1);
  EXPECT_EQ(Entries()[0]->downuntil, LB_DOWN_CHECKED);
  EXPECT_EQ(Entries()[0]->counters.downmarks, 1u);
  EXPECT_TRUE(loadbalance_is_down(&m_lb, Entries()[0]));
  const time_t tBefore = time(nullptr);
  loadbalance_set_checked(&m_lb, false, 3);
  EXPECT_GE(Entries()[0]->downuntil, tBefore + 180);
  EXPECT_LE(Entries()[0]->downuntil, time(nullptr) + 180);
  EXPECT_EQ(Entries()[1]->downuntil, tUnchecked);
  ASSERT_EQ(loadbalance_markdown(&m_lb, s1.c_str(), 3), 1);
  EXPECT_NE(Entries()[0]->downuntil, LB_DOWN_CHECKED);
}

// A name that does not resolve is logged as a lookup failure, not as the
// system text of the error number the resolver passes on.
TEST_F(RelayList, NameThatDoesNotResolveSaysSo) {
  resolver_test::DnsServer zone({"host5.example.test A 127.0.0.5"});
  ASSERT_GT(zone.port(), 0);
  ASSERT_EQ(ASRes_SetServers(zone.address().c_str()), 0);
  ASSERT_EQ(Init({"missing.example.test:2525"}), 0);
  RelaySession s;
  EXPECT_EQ(Connect(s), 2);
  EXPECT_EQ(m_log.Count("DNS lookup of host missing.example.test:2525 failed: host not found (2)\n", 1), 1)
      << m_log.WithLevels();
  EXPECT_NE(Entries()[0]->downuntil, 0);
  ASRes_SetServers(nullptr);
}

TEST_F(RelayList, WhenEveryRelayFailsTheAttemptEndsWithAllConnectionsFailed) {
  const int nPort1 = ClosedPort("127.0.0.1");
  const int nPort2 = ClosedPort("127.0.0.2");
  ASSERT_EQ(Init({"127.0.0.1:" + std::to_string(nPort1), "127.0.0.2:" + std::to_string(nPort2)}), 0);
  const std::string sFail1 = "load balance note: connect to host 127.0.0.1:" + std::to_string(nPort1) + " failed: ";
  const std::string sFail2 = "load balance note: connect to host 127.0.0.2:" + std::to_string(nPort2) + " failed: ";

  const time_t tBefore = time(nullptr);
  RelaySession s1;
  EXPECT_EQ(Connect(s1, 2), 4);
  EXPECT_EQ(s1.pasS, nullptr);
  EXPECT_EQ(s1.curhost, nullptr);
  EXPECT_EQ(m_log.Count(sFail1, 2), 1) << m_log.WithLevels();
  EXPECT_EQ(m_log.Count(sFail2, 2), 1) << m_log.WithLevels();
  EXPECT_EQ(m_log.Count("all connections failed\n", 1), 1) << m_log.WithLevels();
  for (lbhost* h : Entries()) EXPECT_GE(h->downuntil, tBefore + 120);

  // Both are down now: the relay at the cursor (the second) is tried once.
  RelaySession s2;
  EXPECT_EQ(Connect(s2, 2), 4);
  EXPECT_EQ(m_log.Count(sFail1, 2), 1) << m_log.WithLevels();
  EXPECT_EQ(m_log.Count(sFail2, 2), 2) << m_log.WithLevels();
  EXPECT_EQ(m_log.Count("all connections failed\n", 1), 2) << m_log.WithLevels();
}

// A connect that fails for a lack of the proxy's own (descriptors, memory,
// buffers, a local port, epoll watches) leaves the relay as it was: not
// marked down, not counted as failed, and the next relay is not tried
// either; the level-1 line names the cause. Any other failure marks the
// relay down and the attempt goes on to the next one.
struct FailCase {
  const char* pszName;
  int nStep;  // where the error comes from
  int nErr;
  bool bLocal;
};

TEST_F(RelayList, OnlyAFailureOfTheRelaysOwnMarksItDown) {
  const FailCase aCases[] = {
      {"socket EMFILE", inject::kSocket, EMFILE, true},
      {"socket ENFILE", inject::kSocket, ENFILE, true},
      {"socket ENOBUFS", inject::kSocket, ENOBUFS, true},
      {"socket ENOMEM", inject::kSocket, ENOMEM, true},
      {"connect EADDRNOTAVAIL", inject::kConnect, EADDRNOTAVAIL, true},
      {"connect ENOBUFS", inject::kConnect, ENOBUFS, true},
      {"watch ENOMEM", inject::kWatch, ENOMEM, true},
      {"watch ENOSPC", inject::kWatch, ENOSPC, true},
      {"connect ECONNREFUSED", inject::kConnect, ECONNREFUSED, false},
      {"connect ETIMEDOUT", inject::kConnect, ETIMEDOUT, false},
      {"connect EHOSTUNREACH", inject::kConnect, EHOSTUNREACH, false},
      {"connect ENETUNREACH", inject::kConnect, ENETUNREACH, false},
      {"connect ECONNRESET", inject::kConnect, ECONNRESET, false},
  };
  Listener l1(128), l2(128);
  const std::string s1 = "127.0.0.1:" + std::to_string(l1.Port());
  for (const FailCase& c : aCases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_EQ(Init({s1, "127.0.0.1:" + std::to_string(l2.Port())}), 0);
    lbhost* h1 = Entries()[0];
    lbhost* h2 = Entries()[1];
    const std::string sText = std::string(std::strerror(c.nErr)) + " (" + std::to_string(c.nErr) + ")\n";
    const std::string sLocal = "Cannot connect to relay " + s1 + ": local failure: " + sText;
    const std::string sNote = "load balance note: connect to host " + s1 + " failed: " + sText;
    const int nLocalBefore = m_log.Count(sLocal, 1);
    const int nNoteBefore = m_log.Count(sNote, 2);
    // A watch fails only for a connect still in progress: the loopback
    // connect is, as the relay's socket layer starts it non-blocking.
    inject::Arm(c.nStep, c.nErr, l1.Port());
    RelaySession s;
    const int nStatus = Connect(s);
    inject::Disarm();
    l1.AcceptWaiting();
    EXPECT_EQ(inject::g_nHits, 1) << m_log.WithLevels();
    if (c.bLocal) {
      EXPECT_EQ(nStatus, LB_LOCAL_FAILED) << m_log.WithLevels();
      EXPECT_EQ(s.pasS, nullptr);
      EXPECT_EQ(s.curhost, nullptr);
      EXPECT_EQ(l2.AcceptWaiting(), 0) << "another relay was tried";
      EXPECT_EQ(h1->downuntil, 0);
      EXPECT_EQ(h1->counters.connectfails, 0u);
      EXPECT_EQ(h1->counters.downmarks, 0u);
      EXPECT_EQ(h1->counters.localfails, 1u);
      EXPECT_EQ(m_log.Count(sLocal, 1), nLocalBefore + 1) << m_log.WithLevels();
      EXPECT_EQ(m_log.Count(sNote, 2), nNoteBefore) << m_log.WithLevels();
    } else {
      EXPECT_EQ(nStatus, LB_CONNECTED) << m_log.WithLevels();
      EXPECT_EQ(l2.AcceptWaiting(), 1);
      EXPECT_NE(h1->downuntil, 0);
      EXPECT_EQ(h1->counters.connectfails, 1u);
      EXPECT_EQ(h1->counters.downmarks, 1u);
      EXPECT_EQ(h1->counters.localfails, 0u);
      EXPECT_EQ(m_log.Count(sNote, 2), nNoteBefore + 1) << m_log.WithLevels();
      EXPECT_EQ(m_log.Count(sLocal, 1), nLocalBefore) << m_log.WithLevels();
    }
    EXPECT_EQ(h2->downuntil, 0);
    Disconnect(s);
  }
  EXPECT_EQ(m_log.Count("all connections failed\n", 1), 0) << m_log.WithLevels();
}

// The session ends (its own exception on its dispatcher, raised from a
// dispatcher of its group) while the connect hangs: the attempt lets go of its
// socket, timer and host copy, clears the caller's slots and does not call
// the caller back; its failover timer never fires afterwards.
struct SessionFrame {
  int nStop = 0;
  int nWhy = 0;
  Event returned;
  static int Cleanup(void* pFrame, int nWhy) {
    SessionFrame* f = *static_cast<SessionFrame**>(pFrame);
    f->nWhy = nWhy;
    return nWhy == f->nStop;
  }
};

TEST_F(RelayList, SessionEndingDuringTheConnectClearsTheSlots) {
  Listener lSilent(0);
  const int fdFiller = ConnectTo(lSilent.Port());
  ASSERT_GE(fdFiller, 0);
  ASSERT_EQ(Init({"127.0.0.1:" + std::to_string(lSilent.Port())}), 0);
  RelaySession s;
  s.pgd = m_rt.NewDisp();
  GDisp* pgdSess = m_rt.NewDisp();
  SessionFrame f;
  bool bSlotHeldSocket = false;
  m_rt.Call(s.pgd, [&] {
    GDisp_Group(s.pgd, pgdSess);
    *static_cast<SessionFrame**>(GDisp_Enter(s.pgd, sizeof(SessionFrame*), Event::Fn, &f.returned,
                                             SessionFrame::Cleanup)) = &f;
    f.nStop = GDisp_GetException(s.pgd);
    StartHere(s, 1);
    bSlotHeldSocket = s.pasS != nullptr;
  });
  EXPECT_TRUE(bSlotHeldSocket);
  m_rt.Call(pgdSess, [&] {
    GDisp_Exception(s.pgd, f.nStop);
    GDisp_Leave(s.pgd);
  });
  ASSERT_TRUE(f.returned.Wait());
  EXPECT_EQ(f.nWhy, f.nStop);
  EXPECT_EQ(s.pasS, nullptr);
  EXPECT_EQ(s.curhost, nullptr);
  EXPECT_EQ(s.nRv, 1);
  // Past the failover time nothing of the attempt runs.
  Event later;
  m_rt.Call(pgdSess, [&] { GDisp_Timer(pgdSess, 1500, Event::Fn, &later); });
  ASSERT_TRUE(later.Wait());
  EXPECT_FALSE(s.done.IsSet());
  EXPECT_EQ(m_log.Count("timed out", 2), 0) << m_log.WithLevels();
  close(fdFiller);
}

// ---- a refresh's new list ----

// What one relay of the list is after the refreshes.
struct ListedAfter {
  const char* pszName;
  int nFrom;     // the index of its entry in the first list; -1: a new entry
  bool bDown;    // still marked down
  bool bSsl;
  int nDialect;  // with the list's dialect XPEHLO
};

struct ReplaceCase {
  const char* pszWhat;
  std::vector<std::string> vFirst;
  std::vector<std::string> vDown;                   // names marked down before the refreshes
  std::vector<std::vector<std::string>> vRefreshes;  // each one's SmtpRelays
  int nLastResult;
  std::vector<ListedAfter> vAfter;
  std::vector<std::string> vGone;  // names no longer listed
};

class RelayListRefresh : public RelayList {
 protected:
  // As the service's refresh does: under the write side of the lock.
  int Replace(const std::vector<std::string>& v, std::vector<lbhost*>* pvAdded) {
    std::vector<std::string> vCopy = v;
    std::vector<char*> a;
    for (auto& str : vCopy) a.push_back(str.data());
    a.push_back(nullptr);
    std::lock_guard lock(m_rwl);
    return loadbalance_replace(&m_lb, a.data(), "smtp", "smtps", 25, 465, m_log.Lcx(), pvAdded);
  }
};

TEST_F(RelayListRefresh, KeptRelaysKeepTheirEntriesAndDownMarks) {
  const int X = RELAY_DIALECT_XPEHLO, C = RELAY_DIALECT_XCLIENT, P = RELAY_DIALECT_PROXY;
  const ReplaceCase aCases[] = {
      {"kept, removed and added",
       {"a.example:1", "b.example:2", "c.example:3"},
       {"a.example:1", "b.example:2"},
       {{"c.example:3", "a.example:1", "d.example:4"}},
       0,
       {{"c.example:3", 2, false, false, X}, {"a.example:1", 0, true, false, X}, {"d.example:4", -1, false, false, X}},
       {"b.example:2"}},
      {"a kept relay takes its new dialect scheme",
       {"a.example:1", "xclient://b.example:2"},
       {"a.example:1", "b.example:2"},
       {{"proxy://a.example:1", "b.example:2"}},
       0,
       {{"a.example:1", 0, true, false, P}, {"b.example:2", 1, true, false, X}},
       {}},
      {"the host name's case is no other relay; the default port is the port",
       {"Relay.Example", "smtps://tls.example"},
       {"Relay.Example:25", "tls.example:465"},
       {{"relay.example:25", "smtps://TLS.example:465"}},
       0,
       {{"Relay.Example:25", 0, true, false, X}, {"tls.example:465", 1, true, true, X}},
       {}},
      {"TLS or not is another relay",
       {"a.example:465"},
       {"a.example:465"},
       {{"smtps://a.example:465"}},
       0,
       {{"a.example:465", -1, false, true, X}},
       {}},
      {"a relay removed and listed again starts up with its entry",
       {"a.example:1", "b.example:2"},
       {"a.example:1", "b.example:2"},
       {{"a.example:1"}, {"xclient://b.example:2", "a.example:1"}},
       0,
       {{"b.example:2", 1, false, false, C}, {"a.example:1", 0, true, false, X}},
       {}},
      {"a relay listed twice: the second is an entry of its own",
       {"a.example:1"},
       {"a.example:1"},
       {{"a.example:1", "a.example:1"}},
       0,
       {{"a.example:1", 0, true, false, X}, {"a.example:1", -1, false, false, X}},
       {}},
      {"no usable entry keeps the list",
       {"a.example:1", "b.example:2"},
       {"a.example:1"},
       {{",bad", "a.example:notaport"}},
       -1,
       {{"a.example:1", 0, true, false, X}, {"b.example:2", 1, false, false, X}},
       {}},
      {"no list at all keeps the list",
       {"a.example:1"},
       {},
       {{}},
       -1,
       {{"a.example:1", 0, false, false, X}},
       {}},
  };
  for (const ReplaceCase& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    loadbalance_cleanup(&m_lb);
    ASSERT_EQ(Init(c.vFirst), 0);
    const std::vector<lbhost*> vFirst = Entries();
    for (const std::string& str : c.vDown) ASSERT_EQ(loadbalance_markdown(&m_lb, str.c_str(), 3), 1) << str;
    std::vector<lbhost*> vAdded;
    int nResult = 99;
    for (const auto& vList : c.vRefreshes) nResult = Replace(vList, &vAdded);
    EXPECT_EQ(nResult, c.nLastResult);
    const std::vector<lbhost*> v = Entries();
    ASSERT_EQ(v.size(), c.vAfter.size());
    EXPECT_EQ(loadbalance_size(&m_lb), static_cast<int>(c.vAfter.size()));
    for (size_t i = 0; i < v.size(); ++i) {
      const ListedAfter& want = c.vAfter[i];
      SCOPED_TRACE(want.pszName);
      EXPECT_EQ(lbhost_name(v[i]), want.pszName);
      if (want.nFrom >= 0) {
        EXPECT_EQ(v[i], vFirst[static_cast<size_t>(want.nFrom)]);
      } else {
        EXPECT_EQ(std::count(vFirst.begin(), vFirst.end(), v[i]), 0);
      }
      // The new entries are the ones the metrics publish anew.
      EXPECT_EQ(std::count(vAdded.begin(), vAdded.end(), v[i]), want.nFrom < 0 ? 1 : 0);
      EXPECT_EQ(v[i]->downuntil != 0, want.bDown);
      EXPECT_EQ(v[i]->dossl != 0, want.bSsl);
      EXPECT_EQ(loadbalance_relay_dialect(&m_lb, v[i]), want.nDialect);
    }
    EXPECT_EQ(vAdded.size(),
              static_cast<size_t>(std::count_if(c.vAfter.begin(), c.vAfter.end(),
                                                [](const ListedAfter& l) { return l.nFrom < 0; })));
    // A session that still names a removed relay finds nothing to count or
    // mark.
    for (const std::string& str : c.vGone) {
      EXPECT_EQ(loadbalance_find(&m_lb, str.c_str()), nullptr) << str;
      EXPECT_EQ(loadbalance_markdown(&m_lb, str.c_str(), 3), 0) << str;
    }
    EXPECT_NE(std::find(v.begin(), v.end(), m_lb.next), v.end());
  }
}

// A removed relay that was asked for its dialect by a session that
// connected to it just before the refresh still answers with its scheme's;
// the round robin goes on at the relay it had reached while that is listed.
TEST_F(RelayListRefresh, RemovedRelayKeepsItsDialectAndTheCursorStaysPut) {
  ASSERT_EQ(Init({"xclient://a.example:1", "b.example:2", "c.example:3"}), 0);
  m_lb.next = Entries()[1];
  ASSERT_EQ(Replace({"c.example:3", "b.example:2"}, nullptr), 0);
  EXPECT_EQ(loadbalance_dialect(&m_lb, "a.example:1"), RELAY_DIALECT_XCLIENT);
  EXPECT_EQ(lbhost_name(m_lb.next), "b.example:2");
  ASSERT_EQ(Replace({"d.example:4", "c.example:3"}, nullptr), 0);
  EXPECT_EQ(lbhost_name(m_lb.next), "d.example:4");
}

// An attempt whose relay hangs while a refresh takes that relay off the list
// gives up on it at FailoverTimeout, marks nothing, and goes on to the new
// list's relay; the removed entry's counters still count that try.
TEST_F(RelayListRefresh, AttemptOnARemovedRelayGoesOnToTheNewList) {
  Listener lSilent(0), lNew;
  const int fdFiller = ConnectTo(lSilent.Port());
  ASSERT_GE(fdFiller, 0);
  const std::string sSilent = "127.0.0.1:" + std::to_string(lSilent.Port());
  ASSERT_EQ(Init({sSilent}), 0);
  lbhost* pSilent = Entries()[0];
  RelaySession s;
  Start(s, 1);
  std::vector<lbhost*> vAdded;
  ASSERT_EQ(Replace({"127.0.0.1:" + std::to_string(lNew.Port())}, &vAdded), 0);
  ASSERT_EQ(vAdded.size(), 1u);
  ASSERT_TRUE(s.done.Wait());
  EXPECT_EQ(s.nRv, 0) << m_log.WithLevels();
  EXPECT_EQ(s.sHost, "127.0.0.1:" + std::to_string(lNew.Port()));
  EXPECT_EQ(lNew.AcceptWaiting(), 1);
  EXPECT_EQ(pSilent->downuntil, 0);
  EXPECT_EQ(pSilent->counters.connectfails, 1u);
  EXPECT_EQ(pSilent->counters.downmarks, 0u);
  EXPECT_EQ(vAdded[0]->counters.connects, 1u);
  Disconnect(s);
  close(fdFiller);
}

// Attempts that start on many dispatchers while refreshes swap the list back
// and forth (run under the thread sanitizer too): each one connects to a
// relay of one list or the other, and every try is counted on an entry.
TEST_F(RelayListRefresh, AttemptsRunWhileTheListChanges) {
  Listener l1(128), l2(128), l3(128);
  const std::string s1 = "127.0.0.1:" + std::to_string(l1.Port());
  const std::string s2 = "127.0.0.1:" + std::to_string(l2.Port());
  const std::string s3 = "127.0.0.1:" + std::to_string(l3.Port());
  ASSERT_EQ(Init({s1, s2}), 0);
  constexpr int kSessions = 40;
  std::vector<std::unique_ptr<RelaySession>> v = StartConcurrently(kSessions, 5);
  std::vector<lbhost*> vAdded;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Replace(i % 2 == 0 ? std::vector<std::string>{s3, s2} : std::vector<std::string>{s1, s3}, &vAdded),
              0);
  }
  EXPECT_EQ(vAdded.size(), 1u);  // s3; the others come back with their entries
  for (auto& s : v) {
    ASSERT_TRUE(s->done.Wait());
    EXPECT_EQ(s->nRv, 0);
    EXPECT_TRUE(s->sHost == s1 || s->sHost == s2 || s->sHost == s3) << s->sHost;
  }
  EXPECT_EQ(l1.AcceptWaiting() + l2.AcceptWaiting() + l3.AcceptWaiting(), kSessions);
  for (auto& s : v) Disconnect(*s);
}

}  // namespace
