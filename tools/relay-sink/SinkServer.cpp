// The event loops: each worker thread has its own epoll set, in which the one
// listening socket is registered with EPOLLEXCLUSIVE; a connection accepted
// by a worker is read, answered and closed by that worker alone, so its
// record needs no lock. Only a worker's eventfd is written from another
// thread (SinkServer_Stop); the statistics are atomic (SinkStats.h).
#include "SinkServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Large reads keep the system calls per message few on big bodies.
constexpr size_t kReadSize = 256 * 1024;
constexpr int kMaxEvents = 128;

struct SinkConn {
  int fd = -1;
  SinkSession session;
  std::string strOut;   // replies not yet taken by the kernel
  size_t nOutSent = 0;  // bytes of strOut already sent
  bool bClosing = false;  // close once strOut is sent
  bool bWaitWrite = false;  // watching EPOLLOUT instead of EPOLLIN
};

// Everything in a worker is touched by its own thread only, except the
// eventfd that SinkServer_Stop writes to.
struct SinkWorker {
  int epfd = -1;
  int wakefd = -1;
  std::thread thread;
  std::unordered_map<int, std::unique_ptr<SinkConn>> conns;
  std::vector<char> vRead;
};

// Distinguishes the two non-connection entries of a worker's epoll set.
char g_cListenTag;
char g_cWakeTag;

}  // namespace

struct SinkServer {
  const SinkConfig* pConfig = nullptr;
  SinkStats* pStats = nullptr;
  SinkReplies replies;
  int listenfd = -1;
  sockaddr_storage ssBound{};
  std::vector<std::unique_ptr<SinkWorker>> vpWorkers;
};

namespace {

void Conn_Close(SinkWorker& w, SinkConn& c) {
  epoll_ctl(w.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  w.conns.erase(c.fd);  // frees c
}

// Sends what is queued. False when the connection was closed.
bool Conn_Flush(SinkWorker& w, SinkConn& c) {
  while (c.nOutSent < c.strOut.size()) {
    ssize_t n = send(c.fd, c.strOut.data() + c.nOutSent, c.strOut.size() - c.nOutSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.nOutSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Stop reading until the client takes its replies: a client that
      // pipelines without reading cannot make the queue grow without bound.
      if (!c.bWaitWrite) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &c;
        epoll_ctl(w.epfd, EPOLL_CTL_MOD, c.fd, &ev);
        c.bWaitWrite = true;
      }
      return true;
    }
    Conn_Close(w, c);
    return false;
  }
  c.strOut.clear();
  c.nOutSent = 0;
  if (c.bClosing) {
    Conn_Close(w, c);
    return false;
  }
  if (c.bWaitWrite) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(w.epfd, EPOLL_CTL_MOD, c.fd, &ev);
    c.bWaitWrite = false;
  }
  return true;
}

void Worker_Accept(SinkServer& server, SinkWorker& w) {
  // One per wake-up: the other threads woken for the same queue take the rest.
  int fd = accept4(server.listenfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // another thread was faster, or the client left already
  int nOne = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
  auto pc = std::make_unique<SinkConn>();
  SinkConn& c = *pc;
  c.fd = fd;
  SinkSession_Init(c.session, *server.pConfig, server.replies, *server.pStats);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  if (epoll_ctl(w.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return;
  }
  w.conns.emplace(fd, std::move(pc));
  c.strOut = server.replies.strGreeting;
  Conn_Flush(w, c);
}

void Worker_Read(SinkWorker& w, SinkConn& c) {
  ssize_t n = recv(c.fd, w.vRead.data(), w.vRead.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // Gone, perhaps in the middle of a message: that message is not counted.
    Conn_Close(w, c);
    return;
  }
  if (!SinkSession_Feed(c.session, w.vRead.data(), static_cast<size_t>(n), c.strOut)) c.bClosing = true;
  if (!c.strOut.empty() || c.bClosing) Conn_Flush(w, c);
}

void Worker_Run(SinkServer& server, SinkWorker& w) {
  epoll_event aev[kMaxEvents];
  while (true) {
    int n = epoll_wait(w.epfd, aev, kMaxEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* p = aev[i].data.ptr;
      if (p == &g_cWakeTag) return;
      if (p == &g_cListenTag) {
        Worker_Accept(server, w);
        continue;
      }
      auto& c = *static_cast<SinkConn*>(p);
      // A connection closed earlier in this batch cannot appear again in it:
      // every event of the batch names a different descriptor.
      if (c.bWaitWrite) {
        if (aev[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Conn_Flush(w, c);
      } else {
        Worker_Read(w, c);
      }
    }
  }
}

void Server_Free(SinkServer* ps) {
  if (ps == nullptr) return;
  SinkServer_Stop(*ps);
  for (auto& pw : ps->vpWorkers) {
    if (pw->epfd >= 0) close(pw->epfd);
    if (pw->wakefd >= 0) close(pw->wakefd);
  }
  if (ps->listenfd >= 0) close(ps->listenfd);
  delete ps;
}

}  // namespace

std::unique_ptr<SinkServer, void (*)(SinkServer*)> SinkServer_Listen(const SinkConfig& config, SinkStats& stats,
                                                                     std::string& strError) {
  std::unique_ptr<SinkServer, void (*)(SinkServer*)> ps(new SinkServer, Server_Free);
  ps->pConfig = &config;
  ps->pStats = &stats;
  ps->replies = SinkReplies_Build(config);
  const auto* psa = reinterpret_cast<const sockaddr*>(&config.ssListen);
  auto fail = [&](const char* pszWhat) {
    strError = std::string(pszWhat) + " " + SinkConfig_FormatAddress(psa) + ": " + strerror(errno);
    return std::unique_ptr<SinkServer, void (*)(SinkServer*)>(nullptr, Server_Free);
  };
  ps->listenfd = socket(psa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ps->listenfd < 0) return fail("socket for");
  int nOne = 1;
  setsockopt(ps->listenfd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
  if (bind(ps->listenfd, psa, config.nListenLength) != 0) return fail("cannot bind");
  if (listen(ps->listenfd, 4096) != 0) return fail("cannot listen on");
  socklen_t nLen = sizeof ps->ssBound;
  getsockname(ps->listenfd, reinterpret_cast<sockaddr*>(&ps->ssBound), &nLen);
  return ps;
}

std::string SinkServer_Address(const SinkServer& server) {
  return SinkConfig_FormatAddress(reinterpret_cast<const sockaddr*>(&server.ssBound));
}

bool SinkServer_Start(SinkServer& server, std::string& strError) {
  for (int i = 0; i < server.pConfig->nThreads; ++i) {
    auto pw = std::make_unique<SinkWorker>();
    pw->epfd = epoll_create1(EPOLL_CLOEXEC);
    pw->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    SinkWorker& w = *pw;
    server.vpWorkers.push_back(std::move(pw));
    if (w.epfd < 0 || w.wakefd < 0) {
      strError = std::string("cannot create an event loop: ") + strerror(errno);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &g_cListenTag;
    epoll_event evWake{};
    evWake.events = EPOLLIN;
    evWake.data.ptr = &g_cWakeTag;
    if (epoll_ctl(w.epfd, EPOLL_CTL_ADD, server.listenfd, &ev) != 0 ||
        epoll_ctl(w.epfd, EPOLL_CTL_ADD, w.wakefd, &evWake) != 0) {
      strError = std::string("cannot watch the sockets: ") + strerror(errno);
      return false;
    }
    w.vRead.resize(kReadSize);
    w.thread = std::thread(Worker_Run, std::ref(server), std::ref(w));
  }
  return true;
}

void SinkServer_Stop(SinkServer& server) {
  for (auto& pw : server.vpWorkers) {
    if (!pw->thread.joinable()) continue;
    uint64_t nOne = 1;
    ssize_t n = write(pw->wakefd, &nOne, sizeof nOne);
    (void)n;  // an eventfd write of 1 cannot fail short of overflow
  }
  for (auto& pw : server.vpWorkers) {
    if (pw->thread.joinable()) pw->thread.join();
    for (auto& [fd, pc] : pw->conns) close(fd);
    pw->conns.clear();
  }
}
