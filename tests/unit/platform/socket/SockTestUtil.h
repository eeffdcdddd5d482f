// Helpers for the socket tests: a dispatcher context running on its own
// threads, a way to run code on a dispatcher, continuation recorders, and raw
// peers that the test thread drives.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ASock.h"
#include "platform/GDisp.h"

namespace socktest {

constexpr int kWaitMsecs = 20000;  // a lost continuation fails, it does not hang

// A context of two threads plus one dispatcher.
class SockTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs f on pgd's serial executor and waits until it has run.
  void OnDisp(GDisp* pgd, const std::function<void()>& f);
  void OnDisp(const std::function<void()>& f) { OnDisp(pgd, f); }
  // Stops the context and destroys it with whatever is still pending.
  void ShutDown();

  GDispCx* pgdc = nullptr;
  GDisp* pgd = nullptr;

 private:
  struct Runner;
  Runner* m_pRunner = nullptr;
};

// Records each continuation of one operation: the asynchronous error and the
// result slots as they were when it ran.
struct Outcome {
  GDisp* pgd = nullptr;
  // Result slots handed to the socket; kUnset until the socket writes them.
  static constexpr int kUnset = 0x5a5a;
  int nRv = kUnset;
  char* pszLine = nullptr;
  int nStatus = kUnset;

  std::mutex mt;  // guards what follows
  std::condition_variable cv;
  int nCalls = 0;
  int nErr = 0;
  int nRvSeen = 0;
  bool bLineNull = false;
  std::string sLine;
  int nStatusSeen = 0;

  static void Fn(void* p);
  // Until the continuation has run nCalls times; false on the time limit.
  bool Wait(int nCalls = 1);
  int Calls();
};

// A connected AF_UNIX stream pair: [0] for the ASock, [1] the peer.
void SocketPair(int afd[2]);
// A connected loopback TCP pair: [0] accepted (for the ASock), [1] the client.
void TcpPair(int afd[2]);
// A loopback port that nothing listens on.
int ClosedPort();
// A listening loopback socket; its port in *pnPort.
int Listener(int* pnPort);

// Bytes of unread input on the descriptor.
int Unread(int fd);
// Waits until the descriptor has no unread input (the socket has taken it).
bool WaitDrained(int fd);
// Waits until fd has nBytes of unread input.
bool WaitQueued(int fd, int nBytes);
// Blocking helpers for peers.
void SendAll(int fd, const std::string& s);
// Reads until end of stream or nMax bytes; *pnEnd: 0 end of stream, else the
// errno of a failed read (EAGAIN: nothing came within the time limit), or -1
// when nMax was reached first.
std::string ReadAll(int fd, size_t nMax, int* pnEnd = nullptr);
// Waits for the peer of fd to close (POLLHUP).
bool WaitHangUp(int fd);

std::string Pattern(size_t n, unsigned uSeed = 7);

// Reads a socket on its dispatcher with ASock_Recv and ASock_Readable, as a
// byte pump does, until nWant bytes, end of stream or an error.
struct Drainer {
  ASock* pas = nullptr;
  GDisp* pgd = nullptr;
  size_t nWant = 0;

  std::mutex mt;  // guards what follows
  std::condition_variable cv;
  std::string sGot;
  int nEnd = 1;  // 1 running, 0 end of stream, -2 error, 2 got nWant
  int nLastError = 0;

  static void Step(void* p);
  bool Wait();
};

}  // namespace socktest
