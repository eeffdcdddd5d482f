// Shutting a socket's sending side (a half-close): what is queued and held
// back leaves first, then the end of stream; reading goes on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "SockTestUtil.h"

using namespace socktest;

namespace {

class ShutdownTest : public SockTest {
 protected:
  // Starts the shutdown on the dispatcher (after f, when given) and waits.
  void Shut(ASock* pas, Outcome* po, const std::function<void()>& f = nullptr) {
    po->pgd = pgd;
    OnDisp([&] {
      if (f) f();
      ASock_AsyncShutdownSend(pas, &po->nRv, pgd, Outcome::Fn, po);
    });
    EXPECT_TRUE(po->Wait());
  }
};

TEST_F(ShutdownTest, HeldAndQueuedBytesLeaveBeforeTheEndAndReadingGoesOn) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sHeld = Pattern(1000, 1);
  const std::string sQueued = Pattern(4 << 20, 2);  // more than the socket takes at once
  Outcome oHeld;
  oHeld.pgd = pgd;
  OnDisp([&] {
    ASock_SetSendMore(pas, 1);
    ASock_AsyncWrite(pas, sHeld.data(), static_cast<int>(sHeld.size()), &oHeld.nRv, pgd, Outcome::Fn, &oHeld);
  });
  ASSERT_TRUE(oHeld.Wait());
  ASSERT_EQ(Unread(afd[1]), 0) << "the write was not held back";

  Outcome o;
  o.pgd = pgd;
  OnDisp([&] {
    ASock_Buffer(pas, sQueued.data(), static_cast<int>(sQueued.size()));
    ASock_AsyncShutdownSend(pas, &o.nRv, pgd, Outcome::Fn, &o);
  });
  int nEnd = -1;
  std::string sGot = ReadAll(afd[1], sHeld.size() + sQueued.size() + 1, &nEnd);
  EXPECT_TRUE(sGot == sHeld + sQueued) << sGot.size() << " bytes of " << sHeld.size() + sQueued.size();
  EXPECT_EQ(nEnd, 0) << "no end of stream behind the bytes";
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, 0);

  // The input side is untouched.
  SendAll(afd[1], "after\r\n");
  Drainer d;
  d.pas = pas;
  d.pgd = pgd;
  d.nWant = 7;
  OnDisp([&] { Drainer::Step(&d); });
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.sGot, "after\r\n");

  // Shut already: done at once; a write now fails.
  Outcome oAgain;
  Shut(pas, &oAgain);
  EXPECT_EQ(oAgain.nRvSeen, 0);
  Outcome oWrite;
  oWrite.pgd = pgd;
  OnDisp([&] { ASock_AsyncWrite(pas, "x", 1, &oWrite.nRv, pgd, Outcome::Fn, &oWrite); });
  ASSERT_TRUE(oWrite.Wait());
  EXPECT_EQ(oWrite.nRvSeen, ASOCK_ERROR);
  EXPECT_EQ(oWrite.nErr, EPIPE);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// The peer has reset the connection: the shutdown fails with the socket's
// error, as a write would.
TEST_F(ShutdownTest, ShutdownOfAResetConnectionFails) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  linger lg{1, 0};
  ::setsockopt(afd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(afd[1]);
  pollfd p{afd[0], 0, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMsecs), 1) << "no reset arrived";
  Outcome o;
  Shut(pas, &o);
  EXPECT_EQ(o.nRvSeen, ASOCK_ERROR);
  EXPECT_NE(o.nErr, 0);
  OnDisp([&] { ASock_Delete(pas, 0); });
}

}  // namespace
