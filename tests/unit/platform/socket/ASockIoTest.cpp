// Output queue, writes, raw reads and the transport contract.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "SockTestUtil.h"
#include "platform/socket/ASockTransport.h"

using namespace socktest;

namespace {

class IoTest : public SockTest {};

TEST_F(IoTest, RoundTripSendsQueueThenDataThenReadsTheAnswer) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sLong(5000, 'L');  // longer than a first formatting try
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] {
    EXPECT_EQ(ASock_Printf(pas, "220 %s %d\r\n", "hi", 7), 10);
    EXPECT_EQ(ASock_Buffer(pas, "B\r\n", 3), 3);
    EXPECT_EQ(ASock_Printf(pas, "%s\r\n", sLong.c_str()), 5002);
  });
  EXPECT_EQ(Unread(afd[1]), 0) << "queueing sends nothing";
  OnDisp([&] { ASock_LineModeRoundTrip(pas, "C\r\n", 3, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o); });
  const std::string sWant = "220 hi 7\r\nB\r\n" + sLong + "\r\nC\r\n";
  EXPECT_EQ(ReadAll(afd[1], sWant.size()), sWant);
  EXPECT_EQ(o.Calls(), 0) << "the round trip waits for the answer";
  SendAll(afd[1], "250 OK\r\n");
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, 6);
  EXPECT_EQ(o.sLine, "250 OK");
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// Several megabytes to a peer that reads only after the write has started:
// sends are partial, the rest goes on writability. The caller's buffer is
// free again as soon as the call returns.
TEST_F(IoTest, LargeWriteToSlowReaderArrivesWhole) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  const std::string sData = Pattern(6 * 1024 * 1024);
  std::string sCallerBuf = sData;
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] {
    ASock_Printf(pas, "HEAD\r\n");
    ASock_AsyncWrite(pas, sCallerBuf.data(), static_cast<int>(sCallerBuf.size()), &o.nRv, pgd, Outcome::Fn, &o);
    std::memset(sCallerBuf.data(), 'X', sCallerBuf.size());
  });
  std::string sGot = ReadAll(afd[1], sData.size() + 6);
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, 0);
  EXPECT_EQ(o.nErr, 0);
  EXPECT_TRUE(sGot == "HEAD\r\n" + sData) << "bytes lost or changed";
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

TEST_F(IoTest, WriteToClosedPeerFailsWithTheError) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  ::close(afd[1]);
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_AsyncWrite(pas, "x", 1, &o.nRv, pgd, Outcome::Fn, &o); });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, ASOCK_ERROR);
  EXPECT_EQ(o.nErr, EPIPE);
  OnDisp([&] { ASock_Delete(pas, 0); });
}

TEST_F(IoTest, EmptyWriteCompletesPosted) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o;
  o.pgd = pgd;
  int nCallsWhenStarted = -1;
  OnDisp([&] {
    ASock_AsyncWrite(pas, nullptr, 0, &o.nRv, pgd, Outcome::Fn, &o);
    nCallsWhenStarted = o.Calls();
  });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(nCallsWhenStarted, 0);
  EXPECT_EQ(o.nRvSeen, 0);
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

TEST_F(IoTest, RecvResults) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  char buf[16];
  OnDisp([&] { EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), ASOCK_NOTHING_YET); });
  SendAll(afd[1], "abc");
  ASSERT_TRUE(WaitQueued(afd[0], 3));
  // After "nothing yet" the socket asks the kernel again only once a wait for
  // input has woken up.
  OnDisp([&] { EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), ASOCK_NOTHING_YET); });
  Outcome oReadable;
  oReadable.pgd = pgd;
  OnDisp([&] { ASock_Readable(pas, pgd, Outcome::Fn, &oReadable); });
  ASSERT_TRUE(oReadable.Wait());
  OnDisp([&] {
    ASock_UnRecv(pas, "12", 2);
    ASSERT_EQ(ASock_Recv(pas, buf, 1), 1);  // given back input first
    EXPECT_EQ(buf[0], '1');
    ASSERT_EQ(ASock_Recv(pas, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '2');
    ASSERT_EQ(ASock_Recv(pas, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
  });
  ::shutdown(afd[1], SHUT_WR);
  ASSERT_TRUE(WaitHangUp(afd[0]));
  Outcome oEnd;
  oEnd.pgd = pgd;
  OnDisp([&] { ASock_Readable(pas, pgd, Outcome::Fn, &oEnd); });
  ASSERT_TRUE(oEnd.Wait());
  OnDisp([&] { EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), 0); });
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);

  TcpPair(afd);
  pas = ASock_SockNew(afd[0]);
  struct linger lg = {1, 0};
  ::setsockopt(afd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(afd[1]);
  ASSERT_TRUE(WaitHangUp(afd[0]));
  OnDisp([&] {
    EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), ASOCK_ERROR);
    EXPECT_EQ(ASock_GetLastError(pas), ECONNRESET);
  });
  OnDisp([&] { ASock_Delete(pas, 0); });
}

TEST_F(IoTest, ReadableWithBufferedInputIsPosted) {
  int afd[2];
  SocketPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  Outcome o;
  o.pgd = pgd;
  int nCallsWhenStarted = -1;
  OnDisp([&] {
    ASock_UnRecv(pas, "z", 1);
    ASock_Readable(pas, pgd, Outcome::Fn, &o);
    nCallsWhenStarted = o.Calls();
  });
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(nCallsWhenStarted, 0);
  OnDisp([&] {
    char c = 0;
    EXPECT_EQ(ASock_Recv(pas, &c, 1), 1);
    EXPECT_EQ(c, 'z');
  });
  OnDisp([&] { ASock_Delete(pas, 0); });
  ::close(afd[1]);
}

// The pump's pattern: one dispatcher waits to read the socket while a second
// one of the same group writes to it.
TEST_F(IoTest, ReadAndWriteOnOneSocketFromTwoGroupedDispatchers) {
  int afd[2];
  TcpPair(afd);
  ASock* pas = ASock_SockNew(afd[0]);
  GDisp* pgdYX = GDisp_New(pgdc);
  OnDisp([&] { GDisp_Group(pgd, pgdYX); });
  const std::string sData = Pattern(4 * 1024 * 1024, 3);
  Outcome oRead, oWrite;
  oRead.pgd = pgd;
  oWrite.pgd = pgdYX;
  OnDisp([&] {
    ASock_Readable(pas, pgd, Outcome::Fn, &oRead);
    ASock_AsyncWrite(pas, sData.data(), static_cast<int>(sData.size()), &oWrite.nRv, pgdYX, Outcome::Fn, &oWrite);
  });
  std::thread reader([&] { EXPECT_TRUE(ReadAll(afd[1], sData.size()) == sData); });
  SendAll(afd[1], "q");
  ASSERT_TRUE(oRead.Wait());
  reader.join();
  ASSERT_TRUE(oWrite.Wait());
  EXPECT_EQ(oWrite.nRvSeen, 0);
  OnDisp([&] {
    char c = 0;
    EXPECT_EQ(ASock_Recv(pas, &c, 1), 1);
    EXPECT_EQ(c, 'q');
    ASock_Delete(pas, 0);
    GDisp_Delete(pgdYX);
  });
  ::close(afd[1]);
}

// A transport with a handshake that waits for the peer's '!', that hands out
// one byte per Recv while keeping the rest it has read, and that counts a
// whole Send as sent while holding back its second half until Flush: the
// socket must drive the handshake first, count what the transport holds as
// input, and flush what it holds of the output.
struct FakeTls : ASockTransport {
  explicit FakeTls(int fd, std::atomic<int>* pnCloses) : fd(fd), pnCloses(pnCloses) {}
  int fd;
  std::atomic<int>* pnCloses;
  bool bShaken = false;
  std::thread::id idShaken;  // the thread the handshake finished on
  std::string sHeld;
  std::string sOutHeld;

  ssize_t Fill() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) sHeld.append(buf, static_cast<size_t>(n));
    return n;
  }
  int Handshake() override {
    while (!bShaken) {
      ssize_t n = Fill();
      if (n <= 0) {
        if (n == 0) errno = ECONNRESET;
        return -1;
      }
      if (sHeld[0] != '!') {
        errno = EPROTO;
        return -1;
      }
      sHeld.erase(0, 1);
      bShaken = true;
      idShaken = std::this_thread::get_id();
    }
    return 0;
  }
  bool HandshakeDue() const override { return !bShaken; }
  ssize_t Recv(void* pBuf, size_t nLen) override {
    if (sHeld.empty()) {
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    static_cast<char*>(pBuf)[0] = sHeld[0];
    sHeld.erase(0, 1);
    return 1;
  }
  ssize_t Send(const void* pBuf, size_t nLen) override {
    if (Flush() < 0) return -1;
    size_t nNow = (nLen + 1) / 2;
    ssize_t n = ::send(fd, pBuf, nNow, MSG_NOSIGNAL);
    if (n <= 0) return n;
    sOutHeld.assign(static_cast<const char*>(pBuf) + n, nLen - static_cast<size_t>(n));
    return static_cast<ssize_t>(nLen);
  }
  int Flush() override {
    while (!sOutHeld.empty()) {
      ssize_t n = ::send(fd, sOutHeld.data(), sOutHeld.size(), MSG_NOSIGNAL);
      if (n < 0) return -1;
      sOutHeld.erase(0, static_cast<size_t>(n));
    }
    return 0;
  }
  int ShutdownSend() override { return ::shutdown(fd, SHUT_WR); }
  int WaitFor(bool bForRead) override { return bShaken && !bForRead ? WF_WRITE : WF_READ; }
  int Pending() override { return static_cast<int>(sHeld.size()); }
  void Close() override {
    ++*pnCloses;
    ::close(fd);
  }
};

TEST_F(IoTest, TransportHandshakeFirstAndItsHeldOutputFlushed) {
  int afd[2];
  SocketPair(afd);
  std::atomic<int> nCloses{0};
  ASock* pas = ASock_SockNew(afd[0]);
  ASSERT_NE(ASock_Transport(pas), nullptr);
  EXPECT_TRUE(ASock_IsAccepted(pas));
  EXPECT_EQ(ASock_HostName(pas), nullptr);
  ASock_ReplaceTransport(pas, std::make_unique<FakeTls>(ASock_Fd(pas), &nCloses));
  Outcome o;
  o.pgd = pgd;
  OnDisp([&] { ASock_AsyncWrite(pas, "hello", 5, &o.nRv, pgd, Outcome::Fn, &o); });
  EXPECT_EQ(Unread(afd[1]), 0) << "data sent before the handshake";
  EXPECT_EQ(o.Calls(), 0);
  SendAll(afd[1], "!");
  ASSERT_TRUE(o.Wait());
  EXPECT_EQ(o.nRvSeen, 0);
  EXPECT_EQ(ReadAll(afd[1], 5), "hello");

  // The orderly close flushes the transport too, and closes through it once.
  OnDisp([&] {
    ASock_Printf(pas, "221 bye\r\n");
    ASock_Delete(pas, 1);
  });
  int nEnd = -1;
  EXPECT_EQ(ReadAll(afd[1], 100, &nEnd), "221 bye\r\n");
  EXPECT_EQ(nEnd, 0);
  ::close(afd[1]);
  for (int i = 0; i < kWaitMsecs && nCloses.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(nCloses.load(), 1) << "closed through the transport, once";
}

// A session is started from its listener's thread: a handshake that could
// run at once (the peer's part is there) still runs on the socket's thread,
// for each operation that starts one.
TEST_F(IoTest, HandshakeStartedFromAnotherThreadRunsOnTheSocketsThread) {
  GDisp* pgdOther = GDisp_New(pgdc);
  std::thread::id idSock, idOther;
  OnDisp([&] { idSock = std::this_thread::get_id(); });
  OnDisp(pgdOther, [&] { idOther = std::this_thread::get_id(); });
  ASSERT_NE(idSock, idOther) << "the context places a second dispatcher on its other thread";
  enum Start { kWrite, kLine, kReadable };
  for (Start start : {kWrite, kLine, kReadable}) {
    SCOPED_TRACE(start);
    int afd[2];
    SocketPair(afd);
    std::atomic<int> nCloses{0};
    ASock* pas = ASock_SockNew(afd[0]);
    auto upt = std::make_unique<FakeTls>(ASock_Fd(pas), &nCloses);
    FakeTls* pt = upt.get();
    ASock_ReplaceTransport(pas, std::move(upt));
    SendAll(afd[1], "!x\r\n");
    Outcome o;
    o.pgd = pgd;
    OnDisp(pgdOther, [&] {
      if (start == kWrite) ASock_AsyncWrite(pas, nullptr, 0, &o.nRv, pgd, Outcome::Fn, &o);
      if (start == kLine) ASock_AsyncGetLine(pas, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o);
      if (start == kReadable) ASock_Readable(pas, pgd, Outcome::Fn, &o);
    });
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.nErr, 0);
    if (start == kLine) {
      EXPECT_EQ(o.sLine, "x");
    }
    OnDisp([&] {
      EXPECT_TRUE(pt->bShaken);
      EXPECT_EQ(pt->idShaken, idSock) << "the handshake ran on the starting thread";
      ASock_Delete(pas, 0);
    });
    ::close(afd[1]);
  }
  OnDisp(pgdOther, [&] { GDisp_Delete(pgdOther); });
}

TEST_F(IoTest, InputHeldInsideTheTransportCountsAsReadable) {
  int afd[2];
  SocketPair(afd);
  std::atomic<int> nCloses{0};
  ASock* pas = ASock_SockNew(afd[0]);
  ASock_ReplaceTransport(pas, std::make_unique<FakeTls>(ASock_Fd(pas), &nCloses));
  SendAll(afd[1], "!abc\r\nxyz");
  Outcome oLine;
  oLine.pgd = pgd;
  OnDisp([&] { ASock_AsyncGetLine(pas, &oLine.pszLine, &oLine.nRv, pgd, Outcome::Fn, &oLine); });
  ASSERT_TRUE(oLine.Wait());
  EXPECT_EQ(oLine.sLine, "abc");

  // The transport has read "xyz" too and holds it; the descriptor is empty.
  ASSERT_EQ(Unread(afd[0]), 0);
  Outcome oReadable;
  oReadable.pgd = pgd;
  OnDisp([&] { ASock_Readable(pas, pgd, Outcome::Fn, &oReadable); });
  ASSERT_TRUE(oReadable.Wait()) << "input held by the transport was not seen";
  Drainer d;
  d.pas = pas;
  d.pgd = pgd;
  d.nWant = 3;
  OnDisp([&] { Drainer::Step(&d); });
  ASSERT_TRUE(d.Wait());
  EXPECT_EQ(d.nEnd, 2);
  EXPECT_EQ(d.sGot, "xyz");
  OnDisp([&] { ASock_Delete(pas, 0); });
  EXPECT_EQ(nCloses.load(), 1);
  ::close(afd[1]);
}

// Plain TCP that counts the reads it is asked for.
struct CountingPlain : ASockTransport {
  explicit CountingPlain(int fd) : pInner(ASockTransport_NewPlain(fd)) {}
  std::unique_ptr<ASockTransport> pInner;
  std::atomic<int> nRecvs{0};
  ssize_t Recv(void* pBuf, size_t nLen) override {
    ++nRecvs;
    return pInner->Recv(pBuf, nLen);
  }
  ssize_t Send(const void* pBuf, size_t nLen) override { return pInner->Send(pBuf, nLen); }
  int Handshake() override { return 0; }
  int WaitFor(bool bForRead) override { return pInner->WaitFor(bForRead); }
  int Pending() override { return 0; }
  int ShutdownSend() override { return pInner->ShutdownSend(); }
  void Close() override { pInner->Close(); }
  void SetMore(bool bMore) override { pInner->SetMore(bMore); }
  bool IsPlain() const override { return true; }
};

// A socket's first read, as a line (the client's answer to the greeting) or
// as the pump reads, waits for input without asking the kernel while nothing
// has been reported; input queued before the read is still found.
TEST_F(IoTest, FirstReadWaitsForInputWithoutAskingFirst) {
  enum Read { kLine, kRaw };
  for (Read read : {kLine, kRaw}) {
    for (bool bQueuedBefore : {false, true}) {
      SCOPED_TRACE(testing::Message() << (read == kLine ? "line" : "raw") << (bQueuedBefore ? ", queued before" : ""));
      int afd[2];
      TcpPair(afd);
      ASock* pas = ASock_SockNew(afd[0]);
      auto upt = std::make_unique<CountingPlain>(ASock_Fd(pas));
      CountingPlain* pt = upt.get();
      ASock_ReplaceTransport(pas, std::move(upt));
      if (bQueuedBefore) {
        SendAll(afd[1], "EHLO a\r\n");
        ASSERT_TRUE(WaitQueued(afd[0], 8));
      }
      Outcome o, oWrite;
      o.pgd = pgd;
      oWrite.pgd = pgd;
      char buf[64];
      OnDisp([&] {
        ASock_Printf(pas, "220 hi\r\n");
        if (read == kLine) {
          ASock_LineModeRoundTrip(pas, nullptr, 0, &o.pszLine, &o.nRv, pgd, Outcome::Fn, &o);
        } else {
          ASock_AsyncWrite(pas, nullptr, 0, &oWrite.nRv, pgd, Outcome::Fn, &oWrite);
        }
      });
      if (read == kRaw) {
        // As the pump reads: the queue has gone, then the first read.
        ASSERT_TRUE(oWrite.Wait());
        OnDisp([&] {
          EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), ASOCK_NOTHING_YET);
          ASock_Readable(pas, pgd, Outcome::Fn, &o);
        });
      }
      EXPECT_EQ(ReadAll(afd[1], 8), "220 hi\r\n");
      if (!bQueuedBefore) {
        EXPECT_EQ(o.Calls(), 0);
        SendAll(afd[1], "EHLO a\r\n");
      }
      ASSERT_TRUE(o.Wait());
      if (read == kLine) {
        EXPECT_EQ(o.sLine, "EHLO a");
      } else {
        OnDisp([&] { EXPECT_EQ(ASock_Recv(pas, buf, sizeof buf), 8); });
      }
      EXPECT_EQ(pt->nRecvs.load(), 1) << "one read, after input was reported";
      OnDisp([&] { ASock_Delete(pas, 0); });
      ::close(afd[1]);
    }
  }
}

TEST(InetNtoa, WritesDottedText) {
  char buf[16];
  struct in_addr a;
  a.s_addr = htonl(0xC0A80102);
  EXPECT_STREQ(Inet_Ntoa(buf, &a), "192.168.1.2");
  a.s_addr = htonl(0xFFFFFFFF);
  EXPECT_STREQ(Inet_Ntoa(buf, &a), "255.255.255.255");
}

}  // namespace
