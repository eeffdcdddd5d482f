/*
 * Gives socket tests a running dispatcher context, raw peers and recorders for continuations. A
 * test posts work through OnDisp; continuations then run on the context's threads and store what
 * they saw in an Outcome or Drainer under its mutex, while the test thread blocks in Wait on the
 * condition variable. Peers are plain descriptors that the test thread drives with blocking calls.
 * Waits for continuations and for socket state share the limit kWaitMsecs, so a lost event fails a
 * check after 20 seconds.
 */
#include "SockTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime/GDispOps.h"

namespace socktest {

struct SockTest::Runner {
  std::thread th;
};

void SockTest::SetUp() {
  pgdc = GDispCx_New(2);
  pgd = GDisp_New(pgdc);
  m_pRunner = new Runner;
  m_pRunner->th = std::thread([this] { GDispCx_Run(pgdc); });
}

// Deletes the dispatcher on its own executor while a thread can still run the posted call, then
// stops and joins before the context goes. A null pgdc ends a second call, so a test may shut down
// early and TearDown then does nothing.
void SockTest::ShutDown() {
  if (!pgdc) return;
  if (pgd) OnDisp([this] { GDisp_Delete(pgd); });
  pgd = nullptr;
  GDispCx_Stop(pgdc);
  m_pRunner->th.join();
  delete m_pRunner;
  m_pRunner = nullptr;
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
  pgdc = nullptr;
}

void SockTest::TearDown() { ShutDown(); }

// Must not be called from pgdOn itself: the wait would block the serial executor that has to run
// f, until the time limit.
void SockTest::OnDisp(GDisp* pgdOn, const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(gdisp::Executor(pgdOn), [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kWaitMsecs)), std::future_status::ready);
}

void Outcome::Fn(void* p) {
  auto* po = static_cast<Outcome*>(p);
  std::lock_guard<std::mutex> g(po->mt);
  po->nErr = GDisp_GetAsyncError(po->pgd);
  po->nRvSeen = po->nRv;
  po->bLineNull = po->pszLine == nullptr;
  // kUnset is 0x5a5a, or 23130, and would pass the test for a positive count; excluding it avoids
  // a copy of 23130 bytes when the socket has not written nRv.
  po->sLine = po->pszLine && po->nRv > 0 && po->nRv != kUnset ? std::string(po->pszLine, static_cast<size_t>(po->nRv)) : std::string();
  po->nStatusSeen = po->nStatus;
  ++po->nCalls;
  po->cv.notify_all();
}

bool Outcome::Wait(int n) {
  std::unique_lock<std::mutex> g(mt);
  return cv.wait_for(g, std::chrono::milliseconds(kWaitMsecs), [&] { return nCalls >= n; });
}

int Outcome::Calls() {
  std::lock_guard<std::mutex> g(mt);
  return nCalls;
}

void SocketPair(int afd[2]) { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afd), 0); }

int Listener(int* pnPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t n = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n);
  *pnPort = ntohs(sin.sin_port);
  return fd;
}

void TcpPair(int afd[2]) {
  int nPort = 0;
  int fdL = Listener(&nPort);
  int fdC = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(nPort));
  // The kernel completes the connection from the listen backlog, so connect returns before accept4
  // is called and one thread can make both ends.
  ASSERT_EQ(::connect(fdC, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  afd[0] = ::accept4(fdL, nullptr, nullptr, SOCK_CLOEXEC);
  afd[1] = fdC;
  ::close(fdL);
  ASSERT_GE(afd[0], 0);
}

int ClosedPort() {
  int nPort = 0;
  int fd = Listener(&nPort);
  ::close(fd);
  return nPort;
}

namespace {
bool WaitFor(const std::function<bool()>& cond) {
  auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMsecs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

int Unread(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

bool WaitDrained(int fd) {
  return WaitFor([fd] { return Unread(fd) == 0; });
}

bool WaitQueued(int fd, int nBytes) {
  return WaitFor([fd, nBytes] { return Unread(fd) >= nBytes; });
}

void SendAll(int fd, const std::string& s) {
  size_t nOff = 0;
  while (nOff < s.size()) {
    // send may take part of the data, hence the offset; MSG_NOSIGNAL turns a closed peer into an
    // error instead of a fatal SIGPIPE.
    ssize_t n = ::send(fd, s.data() + nOff, s.size() - nOff, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << errno;
    nOff += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd, size_t nMax, int* pnEnd) {
  // A read that waits too long fails the test instead of hanging it.
  timeval tv{kWaitMsecs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string s;
  char buf[65536];
  int nEnd = -1;
  while (s.size() < nMax) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, nMax - s.size()), 0);
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    nEnd = n == 0 ? 0 : errno;
    break;
  }
  if (pnEnd) *pnEnd = nEnd;
  return s;
}

bool WaitHangUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, kWaitMsecs) != 1) return false;
  return (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

std::string Pattern(size_t n, unsigned uSeed) {
  std::string s(n, '\0');
  unsigned u = uSeed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. Bits 16 to
    // 23 are used because the low bits of such a generator repeat quickly. Seed 7 first gives u =
    // 3429651764, hence the byte 0x6c.
    u = u * 1103515245u + 12345u;
    s[i] = static_cast<char>(u >> 16);
  }
  return s;
}

void Drainer::Step(void* p) {
  auto* pd = static_cast<Drainer*>(p);
  char buf[4096];
  for (;;) {
    size_t nRoom;
    {
      std::lock_guard<std::mutex> g(pd->mt);
      if (pd->sGot.size() >= pd->nWant) {
        pd->nEnd = 2;
        pd->cv.notify_all();
        return;
      }
      // Limits the read to what is still wanted: with nWant 5000 and 4096 bytes stored, nRoom is
      // 904.
      nRoom = std::min(sizeof buf, pd->nWant - pd->sGot.size());
    }
    int n = ASock_Recv(pd->pas, buf, static_cast<int>(nRoom));
    if (n == ASOCK_NOTHING_YET) {
      // Step passes itself as the continuation and returns, so the loop resumes in a later call;
      // its progress lives in the Drainer, not on the stack.
      ASock_Readable(pd->pas, pd->pgd, Step, pd);
      return;
    }
    std::lock_guard<std::mutex> g(pd->mt);
    if (n > 0) {
      pd->sGot.append(buf, static_cast<size_t>(n));
      continue;
    }
    pd->nEnd = n;
    pd->nLastError = ASock_GetLastError(pd->pas);
    pd->cv.notify_all();
    return;
  }
}

bool Drainer::Wait() {
  std::unique_lock<std::mutex> g(mt);
  return cv.wait_for(g, std::chrono::milliseconds(kWaitMsecs), [&] { return nEnd != 1; });
}

}  // namespace socktest
