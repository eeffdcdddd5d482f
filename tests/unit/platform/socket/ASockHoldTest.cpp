// A byte pump's hint (ASock_SetSendMore): small writes held back and sent
// together, and small reads served from input read ahead.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "SockTestUtil.h"

using namespace socktest;

namespace {

class HoldTest : public SockTest {
 protected:
  // One write on the dispatcher, waited for; its result slot.
  int Write(ASock* pas, const std::string& s) {
    Outcome o;
    o.pgd = pgd;
    OnDisp([&] { ASock_AsyncWrite(pas, s.data(), static_cast<int>(s.size()), &o.nRv, pgd, Outcome::Fn, &o); });
    EXPECT_TRUE(o.Wait());
    return o.nRvSeen;
  }
};

TEST_F(HoldTest, HeldWritesCompleteAtOnceAndLeaveInOrderWhenTheHintIsCleared) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sA = Pattern(1000, 1), sB = Pattern(1000, 2), sC = Pattern(1000, 3);
  OnDisp([&] { ASock_SetSendMore(pas, 1); });
  EXPECT_EQ(Write(pas, sA), 0);
  EXPECT_EQ(Write(pas, sB), 0);
  EXPECT_EQ(Write(pas, sC), 0);
  EXPECT_EQ(Unread(afd[1]), 0) << "held writes were sent";
  OnDisp([&] { ASock_SetSendMore(pas, 0); });
  EXPECT_EQ(ReadAll(afd[1], 3000), sA + sB + sC);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// Clearing the hint and writing again in the same step: the write takes the
// held bytes along, in front of its own.
TEST_F(HoldTest, WriteRightAfterClearingTakesHeldBytesAlong) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sA = Pattern(1024, 4), sTail = "tail\r\n";
  OnDisp([&] { ASock_SetSendMore(pas, 1); });
  EXPECT_EQ(Write(pas, sA), 0);
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] {
    ASock_SetSendMore(pas, 0);
    ASock_AsyncWrite(pas, sTail.data(), static_cast<int>(sTail.size()), &o.nRv, pgd, Outcome::Fn, &o);
  });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, 0);
  EXPECT_EQ(ReadAll(afd[1], sA.size() + sTail.size()), sA + sTail);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

TEST_F(HoldTest, LargeWritesAndHoldsBeyondTheLimitAreNotKept) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sBig = Pattern(32 * 1024, 5);
  OnDisp([&] { ASock_SetSendMore(pas, 1); });
  EXPECT_EQ(Write(pas, sBig), 0);
  EXPECT_EQ(ReadAll(afd[1], sBig.size()), sBig) << "a large write waited for the hint to clear";
  // 100 small writes, 100 KiB in all: no more than 64 KiB stays behind.
  std::string sAll;
  for (int i = 0; i < 100; ++i) {
    std::string s = Pattern(1024, 10 + i);
    sAll += s;
    EXPECT_EQ(Write(pas, s), 0);
  }
  ASSERT_TRUE(WaitQueued(afd[1], 100 * 1024 - 64 * 1024));
  OnDisp([&] { ASock_SetSendMore(pas, 0); });
  EXPECT_EQ(ReadAll(afd[1], sAll.size()), sAll);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// Their writers were told the bytes had gone: closing, at once or in order,
// still sends them.
TEST_F(HoldTest, HeldBytesLeaveWhenTheSocketIsClosed) {
  for (int nMode : {0, 1}) {
    SCOPED_TRACE(nMode);
    int afd[2];
    TcpPair(afd);
    ASock* pas = ASock_SockNew(afd[0]);
    const std::string s = Pattern(2000, 20 + nMode);
    OnDisp([&] { ASock_SetSendMore(pas, 1); });
    EXPECT_EQ(Write(pas, s), 0);
    OnDisp([&] { ASock_Delete(pas, nMode); });
    int nEnd = 1;
    EXPECT_EQ(ReadAll(afd[1], s.size() + 1, &nEnd), s);
    EXPECT_EQ(nEnd, 0) << "no end of stream after the held bytes";
    ::close(afd[1]);
  }
}

// The push after the hint is cleared fails (the peer reset the connection):
// the next write reports it instead of succeeding.
TEST_F(HoldTest, FailedPushFailsTheNextWrite) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  OnDisp([&] { ASock_SetSendMore(pas, 1); });
  EXPECT_EQ(Write(pas, Pattern(1000, 30)), 0);
  struct linger lg = {1, 0};
  ::setsockopt(afd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  SendAll(afd[1], "x");  // unread input: closing resets the connection
  ::close(afd[1]);
  ASSERT_TRUE(WaitHangUp(afd[0]));
  OnDisp([&] { ASock_SetSendMore(pas, 0); });
  OnDisp([] {});  // the push has run by now (queued before this)
  EXPECT_EQ(Write(pas, "y"), ASOCK_ERROR);
  OnDisp([&] { EXPECT_NE(ASock_GetLastError(pas), 0); });
  OnDisp([&] { ASock_Delete(pas, 0); });
}

// Small reads are served from input read ahead: a stream read 4 KiB at a time
// arrives whole and in order, with end of stream after it.
TEST_F(HoldTest, SmallReadsServedFromReadAheadInOrder) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sData = Pattern(300 * 1000, 40);
  std::thread sender([&] {
    SendAll(afd[1], sData);
    ::shutdown(afd[1], SHUT_WR);
  });
  Drainer d;
  d.pas = pas;
  d.pgd = pgd;
  d.nWant = sData.size() + 1;
  OnDisp([&] { Drainer::Step(&d); });
  ASSERT_TRUE(d.Wait());
  sender.join();
  EXPECT_EQ(d.nEnd, 0);
  EXPECT_TRUE(d.sGot == sData) << "bytes lost, repeated or reordered";
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// A short command read in full leaves the kernel's queue empty: the next read
// reports nothing yet without asking, and the wait for input brings what came.
TEST_F(HoldTest, AfterAShortReadTheNextReadWaitsForInput) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  char buf[64];
  SendAll(afd[1], "MAIL\r\n");
  ASSERT_TRUE(WaitQueued(afd[0], 6));
  OnDisp([&] { EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), 6); });
  SendAll(afd[1], "RCPT\r\n");
  ASSERT_TRUE(WaitQueued(afd[0], 6));
  OnDisp([&] { EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), ASOCK_NOTHING_YET); });
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_Readable(pas, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  OnDisp([&] {
    ASSERT_EQ(ASock_Recv(pas, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "RCPT\r\n");
  });
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

}  // namespace
