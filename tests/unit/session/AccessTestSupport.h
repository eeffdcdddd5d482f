// What the access-check tests share: connected loopback pairs from chosen
// 127.0.0.N client addresses (or ::1), a tiny ident service, a log that keeps its
// lines, and running code on a dispatcher.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "ResolverTestSupport.h"

#include "CaptureLog.h"

namespace access_test {

using resolver_test::Context;
using resolver_test::Addr;
using resolver_test::DnsServer;
using resolver_test::HasIpv6Loopback;
using resolver_test::LenOf;
using resolver_test::kGuard;
using resolver_test::Signal;

inline bool IsV6Text(const char* pszIp) { return strchr(pszIp, ':') != nullptr; }

inline int Port(int fd, bool bPeer = false) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (bPeer) {
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n);
  } else {
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
  }
  // sin_port and sin6_port lie at the same place.
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// A TCP socket bound to pszIp with a port the system chose; listening or not.
struct Listener {
  int fd = -1;
  int nPort = 0;
  Listener(const char* pszIp, bool bListen) {
    sockaddr_storage ss = Addr(pszIp, 0);
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&ss), LenOf(ss));
    if (bListen) listen(fd, 4);
    nPort = Port(fd);
  }
  ~Listener() { close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits (bounded) until a connection is queued.
  bool WaitPending() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) == 1;
  }
};

// A connection from pszClientIp to the loopback address of its family
// (127.0.0.1 or ::1): fdServer is the accepted end (the one the access check
// looks at), fdClient the client's.
struct Connection {
  int fdServer = -1;
  int fdClient = -1;
  explicit Connection(const char* pszClientIp) {
    const char* pszServerIp = IsV6Text(pszClientIp) ? "::1" : "127.0.0.1";
    Listener l(pszServerIp, true);
    sockaddr_storage local = Addr(pszClientIp, 0);
    fdClient = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(fdClient, reinterpret_cast<sockaddr*>(&local), LenOf(local));
    sockaddr_storage peer = Addr(pszServerIp, l.nPort);
    if (connect(fdClient, reinterpret_cast<sockaddr*>(&peer), LenOf(peer)) == 0)
      fdServer = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Connection() {
    if (fdServer >= 0) close(fdServer);
    if (fdClient >= 0) close(fdClient);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// The client resets the connection (SO_LINGER 0 and close; *pfdClient
// becomes -1). True once fdServer, the accepted end, has seen the reset.
inline bool ResetByClient(int* pfdClient, int fdServer) {
  linger lg{1, 0};
  setsockopt(*pfdClient, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(*pfdClient);
  *pfdClient = -1;
  pollfd p{fdServer, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) == 1 &&
         (p.revents & (POLLHUP | POLLERR)) != 0;
}

// An ident service on pszIp: answers each query with the asked ports
// followed by sAnswer (e.g. " : USERID : UNIX : alice"), ends its side and
// waits for the client to close. After kMaxAnswers queries it closes new ones
// at once (a failed query), so that a client asking again and again still
// comes to an end; queries() tells how many came. onQuery, when given, runs
// on the service's thread as each query arrives, before it is answered.
class IdentService {
 public:
  static constexpr int kMaxAnswers = 3;

  IdentService(const char* pszIp, std::string sAnswer, std::function<void()> onQuery = {})
      : l_(pszIp, true), answer_(std::move(sAnswer)), onQuery_(std::move(onQuery)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~IdentService() {
    shutdown(l_.fd, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
  }
  IdentService(const IdentService&) = delete;
  IdentService& operator=(const IdentService&) = delete;
  int port() const { return l_.nPort; }
  int queries() const { return nQueries_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(l_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (onQuery_) onQuery_();
      if (nQueries_.fetch_add(1) < kMaxAnswers) Answer(c);
      close(c);
    }
  }
  void Answer(int c) {
    std::string sRequest;
    char buf[256];
    while (sRequest.find("\r\n") == std::string::npos) {
      ssize_t k = recv(c, buf, sizeof buf, 0);
      if (k <= 0) break;
      sRequest.append(buf, static_cast<size_t>(k));
    }
    std::string sReply = sRequest.substr(0, sRequest.find("\r\n")) + answer_ + "\r\n";
    send(c, sReply.data(), sReply.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_WR);
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  Listener l_;
  std::string answer_;
  std::function<void()> onQuery_;
  std::atomic<int> nQueries_{0};
  std::thread thread_;
};

using testsupport::CaptureLog;

// Runs fn as a continuation of pgd (which must have nothing pending) and
// waits for it.
inline bool OnDispatcher(GDisp* pgd, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    Signal done;
  } job{std::move(fn), {}};
  GDisp_Resume(
      pgd,
      [](void* p) {
        auto* pj = static_cast<Job*>(p);
        pj->fn();
        pj->done.Set();
      },
      &job);
  return job.done.Wait();
}

}  // namespace access_test
