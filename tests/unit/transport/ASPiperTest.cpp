// The byte pump between two real loopback TCP connections: X is the client's
// (the test holds the client end), Y the relay's (the test holds the relay
// end).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "transport/ASPiper.h"
#include "PumpTestUtil.h"

using namespace pumptest;

namespace {

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { Open(false); }

  // bSmallSend: small kernel send buffers on the pump's two sockets, so that
  // a write the peer does not read stays pending.
  void Open(bool bSmallSend) {
    m_pasp = ASPiper_New(1024, 65536);
    ASSERT_NE(m_pasp, nullptr);
    m_pgd = m_rt.NewDisp();
    int fdX = TcpPair(&m_fdClient);
    int fdY = TcpPair(&m_fdRelay);
    ASSERT_GE(fdX, 0);
    ASSERT_GE(fdY, 0);
    if (bSmallSend) {
      int n = 4096;
      setsockopt(fdX, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
      setsockopt(fdY, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    }
    m_rt.Call(m_pgd, [&] {
      m_pasX = ASock_SockNew(fdX);
      m_pasY = ASock_SockNew(fdY);
    });
  }

  void TearDown() override {
    DeleteSockets();
    if (m_fdClient >= 0) close(m_fdClient);
    if (m_fdRelay >= 0) close(m_fdRelay);
    if (m_pasp) ASPiper_Release(m_pasp);
  }

  // After the join has ended (pgd is free again).
  void DeleteSockets() {
    if (!m_pasX && !m_pasY) return;
    m_rt.Call(m_pgd, [&] {
      if (m_pasX) ASock_Delete(m_pasX, 0);
      if (m_pasY) ASock_Delete(m_pasY, 0);
    });
    m_pasX = m_pasY = nullptr;
  }

  void Join(int nTimeout) {
    m_rt.Call(m_pgd, [&] {
      ASPiper_Join(m_pasp, m_pasX, m_pasY, &m_tNow, &m_ss, nTimeout, m_pgu, &m_nRv, m_pgd, OnDone, this);
    });
  }

  static void OnDone(void* p) {
    auto* me = static_cast<Pump*>(p);
    me->m_nErr = GDisp_GetAsyncError(me->m_pgd);
    ++me->m_nDone;
    me->m_done.Set();
  }

  // The result once the join has ended; 99 when it did not end in time.
  int Result(int nMsecs = kWaitMsecs) { return m_done.Wait(nMsecs) ? m_nRv : 99; }

  // The client ends, then (once that has been passed on) the relay: the
  // join ends with 2.
  void EndBoth() {
    shutdown(m_fdClient, SHUT_WR);
    std::string s = RecvUpTo(m_fdRelay, std::string::npos);
    EXPECT_EQ(s, "") << "bytes before the client's end";
    shutdown(m_fdRelay, SHUT_WR);
  }

  unsigned long Sent() { return __atomic_load_n(&m_ss.ulSent, __ATOMIC_RELAXED); }
  unsigned long Recvd() { return __atomic_load_n(&m_ss.ulRecvd, __ATOMIC_RELAXED); }

  Runtime m_rt;  // first: goes last
  ASPiper* m_pasp = nullptr;
  ASPiperGuard* m_pgu = nullptr;
  GDisp* m_pgd = nullptr;
  ASock* m_pasX = nullptr;
  ASock* m_pasY = nullptr;
  int m_fdClient = -1;
  int m_fdRelay = -1;
  std::atomic<time_t> m_tNow{1000};
  SessStat m_ss{};
  int m_nRv = 77;
  int m_nErr = -1;
  int m_nDone = 0;
  Event m_done;
};

// Reads until the peer's end of stream; *pbEnded false when it did not come
// within the time limit (or the read failed).
std::string RecvToEnd(int fd, bool* pbEnded) {
  int nErr = 0;
  std::string s = RecvUpTo(fd, std::string::npos, &nErr);
  pollfd p{fd, POLLIN, 0};
  char c;
  *pbEnded = nErr == 0 && poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_PEEK) == 0;
  return s;
}

struct CloseCase {
  bool bClientFirst;
  int nExpect;  // the code of the side that ends last
};

class PumpClose : public Pump, public ::testing::WithParamInterface<CloseCase> {};

// The first end of stream reaches the other side behind the bytes before it,
// and the other direction goes on (a client that shuts its sending side
// behind QUIT still gets its replies); the second end ends the join, with
// the code of the side that ended last.
TEST_P(PumpClose, EachEndIsPassedOnAndTheLastEndGivesTheCode) {
  const CloseCase c = GetParam();
  Join(30);
  const int fdFirst = c.bClientFirst ? m_fdClient : m_fdRelay;
  const int fdOther = c.bClientFirst ? m_fdRelay : m_fdClient;
  ASSERT_TRUE(SendAll(fdFirst, "last words\r\n"));
  shutdown(fdFirst, SHUT_WR);
  bool bEnded = false;
  EXPECT_EQ(RecvToEnd(fdOther, &bEnded), "last words\r\n");
  EXPECT_TRUE(bEnded) << "the end of stream was not passed on";
  EXPECT_FALSE(m_done.IsSet()) << "the first end ended the join";

  ASSERT_TRUE(SendAll(fdOther, "250 still here\r\n"));
  EXPECT_EQ(RecvUpTo(fdFirst, 16), "250 still here\r\n");
  shutdown(fdOther, SHUT_WR);
  EXPECT_EQ(RecvToEnd(fdFirst, &bEnded), "");
  EXPECT_TRUE(bEnded);
  EXPECT_EQ(Result(), c.nExpect);
  EXPECT_EQ(m_nDone, 1);
  EXPECT_EQ(Recvd(), c.bClientFirst ? 12u : 16u);
  EXPECT_EQ(Sent(), c.bClientFirst ? 16u : 12u);
}

INSTANTIATE_TEST_SUITE_P(Sides, PumpClose,
                         ::testing::Values(CloseCase{true, 2}, CloseCase{false, 1}),
                         [](const auto& info) { return info.param.bClientFirst ? "ClientFirst" : "RelayFirst"; });

class PumpHalfIdle : public Pump, public ::testing::WithParamInterface<bool> {};

// One side has ended, the other stays silent: the idle limit still ends the
// join, counted from the last step.
TEST_P(PumpHalfIdle, IdleLimitEndsAHalfClosedJoin) {
  const bool bClientEnds = GetParam();
  Join(1);
  shutdown(bClientEnds ? m_fdClient : m_fdRelay, SHUT_WR);
  auto t0 = std::chrono::steady_clock::now();
  bool bEnded = false;
  EXPECT_EQ(RecvToEnd(bClientEnds ? m_fdRelay : m_fdClient, &bEnded), "");
  EXPECT_TRUE(bEnded);
  EXPECT_EQ(Result(), ASPIPER_IDLE);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 900) << "ended before the idle limit";
}

INSTANTIATE_TEST_SUITE_P(Sides, PumpHalfIdle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ClientEnded" : "RelayEnded"; });

TEST_F(Pump, SilenceForTheIdleLimitGivesIdle) {
  auto t0 = std::chrono::steady_clock::now();
  Join(1);
  EXPECT_EQ(Result(), ASPIPER_IDLE);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 990) << "ended before the idle limit";
  // Neither peer closed: the limit ended it.
  pollfd p[2] = {{m_fdClient, POLLIN, 0}, {m_fdRelay, POLLIN, 0}};
  EXPECT_EQ(poll(p, 2, 0), 0);
}

class PumpStream : public Pump, public ::testing::WithParamInterface<bool> {};

// Activity in one direction alone postpones the idle limit of both.
TEST_P(PumpStream, OneWayStreamOutlivesTheIdleLimit) {
  const bool bFromClient = GetParam();
  const int fdFrom = bFromClient ? m_fdClient : m_fdRelay;
  const int fdTo = bFromClient ? m_fdRelay : m_fdClient;
  Join(1);
  constexpr int kBytes = 12;  // one every 200 ms: 2.4 s against a 1 s limit
  std::thread sender([&] {
    for (int i = 0; i < kBytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!SendAll(fdFrom, "x")) return;
    }
  });
  EXPECT_EQ(RecvUpTo(fdTo, kBytes), std::string(kBytes, 'x'));
  sender.join();
  EXPECT_FALSE(m_done.IsSet()) << "the join ended during the stream";
  EndBoth();
  EXPECT_EQ(Result(), 2);
  EXPECT_EQ(bFromClient ? Recvd() : Sent(), static_cast<unsigned long>(kBytes));
}

INSTANTIATE_TEST_SUITE_P(Directions, PumpStream, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ClientToRelay" : "RelayToClient"; });

// What the front end queued on a socket before the join (the command that
// made the session join) leaves before any byte copied from the other side.
TEST_F(Pump, QueuedOutputGoesBeforeCopiedBytes) {
  ASSERT_TRUE(SendAll(m_fdClient, "CLIENT-DATA\r\n"));
  ASSERT_TRUE(SendAll(m_fdRelay, "RELAY-DATA\r\n"));
  m_rt.Call(m_pgd, [&] {
    ASock_Printf(m_pasY, "MAIL FROM:<a@b>\r\n");
    ASock_Printf(m_pasX, "250 ok\r\n");
  });
  Join(30);
  const std::string sToRelay = "MAIL FROM:<a@b>\r\nCLIENT-DATA\r\n";
  const std::string sToClient = "250 ok\r\nRELAY-DATA\r\n";
  EXPECT_EQ(RecvUpTo(m_fdRelay, sToRelay.size()), sToRelay);
  EXPECT_EQ(RecvUpTo(m_fdClient, sToClient.size()), sToClient);
  EndBoth();
  EXPECT_EQ(Result(), 2);
  // Only copied bytes count.
  EXPECT_EQ(Recvd(), 13u);
  EXPECT_EQ(Sent(), 12u);
}

TEST_F(Pump, RelayResetDuringTransferGivesMinusOneWithTheError) {
  Join(30);
  std::thread reader([&] { RecvUpTo(m_fdClient, size_t(1) << 30); });
  ASSERT_TRUE(SendAll(m_fdRelay, Pattern(4 << 20, 7)));
  linger lg{1, 0};
  setsockopt(m_fdRelay, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(m_fdRelay);  // reset, not an orderly end
  m_fdRelay = -1;
  EXPECT_EQ(Result(), -1);
  EXPECT_EQ(m_nErr, ECONNRESET);
  DeleteSockets();  // ends the reader
  reader.join();
}

// Each sender ends its stream right behind its last byte: each end reaches
// the other side only after every byte before it.
TEST_F(Pump, MegabytesBothWaysArriveWholeBeforeTheEnd) {
  m_tNow = 4242;
  const std::string sUp = Pattern(3 << 20, 1);
  const std::string sDown = Pattern(5 << 20, 2);
  Join(30);
  std::string sGotUp, sGotDown;
  bool bEndUp = false, bEndDown = false;
  auto send = [](int fd, const std::string& s) {
    SendAll(fd, s);
    shutdown(fd, SHUT_WR);
  };
  std::thread t1(send, m_fdClient, std::cref(sUp));
  std::thread t2(send, m_fdRelay, std::cref(sDown));
  std::thread t3([&] { sGotUp = RecvToEnd(m_fdRelay, &bEndUp); });
  std::thread t4([&] { sGotDown = RecvToEnd(m_fdClient, &bEndDown); });
  for (auto* t : {&t1, &t2, &t3, &t4}) t->join();
  EXPECT_TRUE(sGotUp == sUp) << "client to relay: " << sGotUp.size() << " of " << sUp.size();
  EXPECT_TRUE(sGotDown == sDown) << "relay to client: " << sGotDown.size() << " of " << sDown.size();
  EXPECT_TRUE(bEndUp);
  EXPECT_TRUE(bEndDown);
  const int nRv = Result();
  EXPECT_TRUE(nRv == 1 || nRv == 2) << nRv;
  EXPECT_EQ(m_ss.ulRecvd, sUp.size());
  EXPECT_EQ(m_ss.ulSent, sDown.size());
  EXPECT_EQ(m_ss.tLastIO, 4242);
}

// The session ends (its own exception on pgd) while both directions hold a
// buffer in a write their peers do not read: the join lets go of its
// dispatchers and buffers (the sanitizer build checks that nothing stays
// behind), the unwinding reaches the session's frame, and no result is
// written or delivered.
class PumpOutside : public Pump {
 protected:
  void SetUp() override { Open(true); }
};

struct Session {
  Pump* pt = nullptr;
  GDisp* pgd = nullptr;
  int nStop = 0;
  int nWhy = 0;
  const int* pnDone = nullptr;
  int nDoneAtReturn = -1;
  Event returned;

  static int Cleanup(void* pFrame, int nWhy) {
    Session* s = *static_cast<Session**>(pFrame);
    s->nWhy = nWhy;
    return nWhy == s->nStop;
  }
  static void Return(void* p) {
    auto* s = static_cast<Session*>(p);
    s->nDoneAtReturn = *s->pnDone;
    s->returned.Set();
  }
};

TEST_F(PumpOutside, SessionEndReleasesTheJoinWithoutResult) {
  Session s;
  s.pgd = m_pgd;
  s.pnDone = &m_nDone;
  GDisp* pgdSess = m_rt.NewDisp();
  m_rt.Call(m_pgd, [&] {
    GDisp_Group(m_pgd, pgdSess);
    *static_cast<Session**>(GDisp_Enter(m_pgd, sizeof(Session*), Session::Return, &s, Session::Cleanup)) = &s;
    s.nStop = GDisp_GetException(m_pgd);
    ASPiper_Join(m_pasp, m_pasX, m_pasY, &m_tNow, &m_ss, 30, nullptr, &m_nRv, m_pgd, OnDone, this);
  });
  std::atomic<bool> bStop{false};
  auto flood = [&](int fd) {
    const std::string s = Pattern(1 << 16, 3);
    while (!bStop && SendAll(fd, s)) {
    }
  };
  std::thread up(flood, m_fdClient);
  std::thread down(flood, m_fdRelay);
  // Both directions have read something and now wait on writes that stay.
  for (int i = 0; i < 2000 && (Recvd() == 0 || Sent() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(Recvd(), 0u);
  ASSERT_GT(Sent(), 0u);

  m_rt.Call(pgdSess, [&] {
    GDisp_Exception(m_pgd, s.nStop);
    GDisp_Leave(m_pgd);
  });
  ASSERT_TRUE(s.returned.Wait());
  EXPECT_EQ(s.nWhy, s.nStop) << "the unwinding stopped inside the join";
  EXPECT_EQ(s.nDoneAtReturn, 0);
  EXPECT_EQ(m_nDone, 0);
  EXPECT_EQ(m_nRv, 0);

  bStop = true;
  DeleteSockets();  // the peers' sends fail now
  shutdown(m_fdClient, SHUT_RDWR);
  shutdown(m_fdRelay, SHUT_RDWR);
  up.join();
  down.join();
}

// Nothing arrives on fd within a short while (the pump holds it back).
bool QuietFor(int fd, int nMsecs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, nMsecs) == 0;
}

// With the SMTP guard, what a client pipelines behind DATA waits until the
// relay has answered that DATA: a 354 makes it a body, which passes as it
// is; a refusal makes it commands, where a client's own introduction is
// made unknown. Replies flow back meanwhile, and the session ends as usual.
TEST_F(Pump, GuardHoldsWhatFollowsDataUntilTheRelayHasAnswered) {
  ASPiperGuard g;
  ASPiperGuard_Init(&g, false);
  m_pgu = &g;
  Join(30);
  const std::string sBody = "XCLIENT ADDR=10.66.66.66\r\n.\r\n";
  const std::string sMail = "MAIL FROM:<a@example.org>\r\nDATA\r\n";
  ASSERT_TRUE(SendAll(m_fdClient, sMail + sBody));
  EXPECT_EQ(RecvUpTo(m_fdRelay, sMail.size()), sMail);
  EXPECT_TRUE(QuietFor(m_fdRelay, 200)) << "the body went before the reply to DATA";
  ASSERT_TRUE(SendAll(m_fdRelay, "250 ok\r\n354 go\r\n"));
  EXPECT_EQ(RecvUpTo(m_fdClient, 16), "250 ok\r\n354 go\r\n");
  EXPECT_EQ(RecvUpTo(m_fdRelay, sBody.size()), sBody);

  ASSERT_TRUE(SendAll(m_fdRelay, "250 queued\r\n"));
  EXPECT_EQ(RecvUpTo(m_fdClient, 12), "250 queued\r\n");
  ASSERT_TRUE(SendAll(m_fdClient, "DATA\r\nXCLIENT ADDR=10.66.66.66\r\n"));
  EXPECT_EQ(RecvUpTo(m_fdRelay, 6), "DATA\r\n");
  EXPECT_TRUE(QuietFor(m_fdRelay, 200));
  ASSERT_TRUE(SendAll(m_fdRelay, "554 5.5.1 no valid recipients\r\n"));
  EXPECT_EQ(RecvUpTo(m_fdRelay, 26), "XXXXXXX ADDR=10.66.66.66\r\n");
  EXPECT_EQ(g.ullRefused, 1u);
  EndBoth();
  EXPECT_EQ(Result(), ASPIPER_Y_ENDED);
  EXPECT_EQ(Recvd(), sMail.size() + sBody.size() + 6 + 26);
}

// A word split over reads is held until it is whole; the relay's end while
// the client waits on a DATA lets the client's bytes go on as commands.
TEST_F(Pump, GuardCompletesSplitWordsAndWakesAtTheRelaysEnd) {
  ASPiperGuard g;
  ASPiperGuard_Init(&g, false);
  m_pgu = &g;
  Join(30);
  ASSERT_TRUE(SendAll(m_fdClient, "NOOP\r\nXCLI"));
  EXPECT_EQ(RecvUpTo(m_fdRelay, 6), "NOOP\r\n");
  EXPECT_TRUE(QuietFor(m_fdRelay, 100));
  ASSERT_TRUE(SendAll(m_fdClient, "ENT A=1\r\nDATA\r\nXFORWARD A=1\r\n"));
  EXPECT_EQ(RecvUpTo(m_fdRelay, 19), "XXXXXXX A=1\r\nDATA\r\n");
  shutdown(m_fdRelay, SHUT_WR);
  bool bEnded = false;
  EXPECT_EQ(RecvToEnd(m_fdClient, &bEnded), "");
  EXPECT_EQ(RecvUpTo(m_fdRelay, 14), "XXXXXXXX A=1\r\n");
  shutdown(m_fdClient, SHUT_WR);
  EXPECT_EQ(Result(), ASPIPER_X_ENDED);
}

TEST(PumpRecord, ReferenceCountKeepsThePumpUntilTheLastRelease) {
  ASPiper* p = ASPiper_New(0, -5);
  ASSERT_NE(p, nullptr);
  ASPiper_AddRef(p);
  ASPiper_Release(p);
  EXPECT_EQ(p->__nRefCount, 1);
  BPBuf* pb = BufPool_GetBuf(p->pbpXY);
  EXPECT_EQ(pb->nSize, 8192);  // sizes below 1 give the default
  BufPool_ReleaseBuf(p->pbpXY, pb);
  ASPiper_Release(p);
}

}  // namespace
