// What the pump and relay-list tests share: a running dispatcher context,
// awaited continuations, loopback TCP peers and a log that keeps its lines.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ASock.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"

#include "CaptureLog.h"
#include "TestRuntime.h"

namespace pumptest {

// Every wait is for an event; this only bounds a hang.
constexpr int kWaitMsecs = 20000;

// Something that happens once, awaited by the test thread.
class Event {
 public:
  void Set() {
    std::lock_guard lk(m_m);
    m_bSet = true;
    m_cv.notify_all();
  }
  static void Fn(void* p) { static_cast<Event*>(p)->Set(); }
  bool Wait(int nMsecs = kWaitMsecs) {
    std::unique_lock lk(m_m);
    return m_cv.wait_for(lk, std::chrono::milliseconds(nMsecs), [&] { return m_bSet; });
  }
  bool IsSet() {
    std::lock_guard lk(m_m);
    return m_bSet;
  }

 private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_bSet = false;
};

using testsupport::CaptureLog;
using testsupport::Runtime;

inline sockaddr_in Loopback(int nPort, const char* pszAddr = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, pszAddr, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(nPort));
  return a;
}

// A loopback listener on a port of the system's choice.
class Listener {
 public:
  explicit Listener(int nBacklog = 64, const char* pszAddr = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0, pszAddr);
    socklen_t n = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(m_fd, nBacklog) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      close(m_fd);
      m_fd = -1;
      return;
    }
    m_nPort = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int fd : m_vAccepted) close(fd);
    if (m_fd >= 0) close(m_fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Port() const { return m_nPort; }
  bool Ok() const { return m_fd >= 0; }
  // An accepted connection, or -1 when none came within nMsecs. The caller
  // owns it unless bKeep (then it closes with the listener).
  int Accept(int nMsecs = kWaitMsecs, bool bKeep = false) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, nMsecs) != 1) return -1;
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 && bKeep) m_vAccepted.push_back(fd);
    return fd;
  }
  // Accepts and keeps whatever is already waiting: how many there were.
  int AcceptWaiting() {
    int n = 0;
    while (Accept(0, true) >= 0) ++n;
    return n;
  }

 private:
  int m_fd = -1;
  int m_nPort = 0;
  std::vector<int> m_vAccepted;
};

// A blocking connection to 127.0.0.1:nPort, or -1.
inline int ConnectTo(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(nPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port on pszAddr where nothing listens: connects to it are refused.
inline int ClosedPort(const char* pszAddr = "127.0.0.1") {
  Listener l(1, pszAddr);
  return l.Port();
}

// A connected loopback pair: *pfdPeer the test's end (blocking), the
// accepted end (for ASock_SockNew) returned.
inline int TcpPair(int* pfdPeer) {
  Listener l;
  *pfdPeer = ConnectTo(l.Port());
  return l.Accept();
}

// Sends all of s (blocking); false when the peer went away.
inline bool SendAll(int fd, const std::string& s) {
  size_t n = 0;
  while (n < s.size()) {
    ssize_t r = send(fd, s.data() + n, s.size() - n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    n += static_cast<size_t>(r);
  }
  return true;
}

// Reads until nWant bytes have come, the peer closes or the wait runs out.
inline std::string RecvUpTo(int fd, size_t nWant, int* pnErr = nullptr) {
  std::string s;
  std::vector<char> buf(1 << 16);
  while (s.size() < nWant) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMsecs) != 1) break;
    ssize_t r = recv(fd, buf.data(), std::min(buf.size(), nWant - s.size()), 0);
    if (r < 0 && pnErr) *pnErr = errno;
    if (r <= 0) break;
    s.append(buf.data(), static_cast<size_t>(r));
  }
  return s;
}

// Bytes of a pattern that differs per stream and position.
inline std::string Pattern(size_t n, unsigned uSeed) {
  std::string s(n, '\0');
  unsigned u = uSeed;
  for (size_t i = 0; i < n; ++i) {
    u = u * 1103515245u + 12345u;
    s[i] = static_cast<char>(u >> 24);
  }
  return s;
}

}  // namespace pumptest
