// Deleting sockets: at once, and in orderly mode with the output still going
// out in the background.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "SockTestUtil.h"
#include "platform/socket/ASockLinger.h"

using namespace socktest;

namespace {

class CloseTest : public SockTest {
 protected:
  void TearDown() override {
    SockTest::TearDown();
    ASockLinger_SetLimits(30000, 5000);
  }
};

// Until the other end of fd is closed (not only shut for writing).
bool WaitClosed(int fd) {
  pollfd p{fd, 0, 0};  // only POLLHUP and POLLERR wake this
  return ::poll(&p, 1, kWaitMsecs) == 1 && (p.revents & (POLLHUP | POLLERR));
}

void SmallBuffers(int fdMine, int fdPeer) {
  int n = 64 * 1024;
  ::setsockopt(fdMine, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  ::setsockopt(fdPeer, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
}

// The peer has sent a command we never read, and we have megabytes queued:
// everything still reaches it, then end of stream, and no reset cuts the
// data short.
TEST_F(CloseTest, OrderlyCloseDeliversQueuedOutputThenEndOfStream) {
  int afd[2];
  TcpPair(afd);
  SmallBuffers(afd[0], afd[1]);
  ASock* pas = ASock_SockNew(afd[0]);
  SendAll(afd[1], "QUIT\r\n");
  ASSERT_TRUE(WaitQueued(afd[0], 6));
  const std::string sData = Pattern(8 * 1024 * 1024, 11);
  Outcome oWrite, oNext;
  oWrite.pgd = pgd;
  oNext.pgd = pgd;
  OnDisp([&] {
    ASock_Buffer(pas, sData.data(), static_cast<int>(sData.size()));
    ASock_AsyncWrite(pas, nullptr, 0, &oWrite.nRv, pgd, Outcome::Fn, &oWrite);  // stays pending: nobody reads
    ASock_Delete(pas, 1);
    GDisp_Resume(pgd, Outcome::Fn, &oNext);  // the dispatcher is free at once
  });
  ASSERT_TRUE(oNext.Wait());
  int nEnd = -1;
  std::string sGot = ReadAll(afd[1], sData.size() + 1, &nEnd);
  EXPECT_EQ(nEnd, 0) << "no end of stream, or an error: " << nEnd;
  EXPECT_EQ(sGot.size(), sData.size());
  EXPECT_TRUE(sGot == sData);
  ::close(afd[1]);
  OnDisp([] {});
  EXPECT_EQ(oWrite.Calls(), 0) << "a dropped write continued";
}

TEST_F(CloseTest, CloseAtOnceDropsOutputAndPendingRead) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome oRead, oNext;
  oRead.pgd = pgd;
  oNext.pgd = pgd;
  OnDisp([&] {
    ASock_AsyncGetLine(pas, &oRead.pszLine, &oRead.nRv, pgd, Outcome::Fn, &oRead);
    ASock_Printf(pas, "never sent\r\n");
    ASock_Delete(pas, 0);
    GDisp_Timer(pgd, 1, Outcome::Fn, &oNext);
  });
  int nEnd = -1;
  EXPECT_EQ(ReadAll(afd[1], 100, &nEnd), "");
  EXPECT_EQ(nEnd, 0);
  ASSERT_TRUE(oNext.Wait());
  OnDisp([] {});
  EXPECT_EQ(oRead.Calls(), 0) << "a dropped read continued";
  ::close(afd[1]);
}

// Each phase of the orderly close has a time limit: a peer that never reads,
// and one that reads everything but never closes its side.
TEST_F(CloseTest, OrderlyCloseEndsAtItsTimeLimits) {
  ASockLinger_SetLimits(100, 100);
  for (bool bPeerReads : {false, true}) {
    SCOPED_TRACE(bPeerReads ? "peer reads, never closes" : "peer never reads");
    int afd[2];
    SocketPair(afd);
    ASock* pas = ASock_SockNew(afd[0]);
    const std::string sData = Pattern(bPeerReads ? 1000 : 4 * 1024 * 1024);
    Outcome o;
    o.pgd = pgd;
    OnDisp([&] {
      ASock_Buffer(pas, sData.data(), static_cast<int>(sData.size()));
      ASock_AsyncWrite(pas, nullptr, 0, &o.nRv, pgd, Outcome::Fn, &o);
    });
    if (bPeerReads) {
      ASSERT_TRUE(o.Wait());
    }
    OnDisp([&] { ASock_Delete(pas, 1); });
    if (bPeerReads) {
      int nEnd = -1;
      EXPECT_TRUE(ReadAll(afd[1], sData.size() + 1, &nEnd) == sData);
      EXPECT_EQ(nEnd, 0);
    }
    EXPECT_TRUE(WaitClosed(afd[1]));
    ::close(afd[1]);
  }
}

// An orderly close still under way when the context ends is freed with it.
TEST_F(CloseTest, OrderlyCloseUnderWayEndsWithTheContext) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sData = Pattern(4 * 1024 * 1024);
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] {
    ASock_Buffer(pas, sData.data(), static_cast<int>(sData.size()));
    ASock_AsyncWrite(pas, nullptr, 0, &o.nRv, pgd, Outcome::Fn, &o);
    ASock_Delete(pas, 1);
  });
  ShutDown();
  EXPECT_TRUE(WaitClosed(afd[1]));
  ::close(afd[1]);
}

}  // namespace
