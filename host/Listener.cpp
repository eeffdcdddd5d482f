// Accepting on one listening address and handing each connection to the
// module's AService_Spawn. Every handler runs on the host's executor (see
// Listener.h), so the listener's fields need no lock.
#include "Listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Endpoint.h"
#include "HostLog.h"
#include "HostOptions.h"

namespace {

// Accepts per readiness, so that one busy listener does not hold the host's
// thread for long.
constexpr int kAcceptBatch = 32;
// Pause after an accept failed for want of descriptors or memory: retrying at
// once would only spin until a session ends.
constexpr auto kBackoff = std::chrono::milliseconds(100);

void Listener_Wait(ListenerSocket* pls);
void Listener_Ready(ListenerSocket* pls, const asio::error_code& ec);

// Errors of accept that concern only the connection being accepted.
bool IsConnectionError(int nErr) {
  switch (nErr) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool IsWildcard(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr);
  return reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr == htonl(INADDR_ANY);
}

void Listener_Spawn(ListenerSocket* pls, int fd, const sockaddr_storage& saClient) {
  Listener* pl = pls->pl;
  // Listening on one address, that is the server's address; on all of them
  // the socket tells which.
  sockaddr_storage saServer = pl->saListen;
  socklen_t nLen = sizeof saServer;
  if (IsWildcard(pl->saListen) && getsockname(fd, reinterpret_cast<sockaddr*>(&saServer), &nLen) != 0)
    saServer = pl->saListen;

  HostSession* phs = HostSession_New(pl->pCounters, pl->pgdc, pls->iThread, saClient);
  if (phs == nullptr) {
    HostLog_Printf(LOG_FAILURE, "no dispatcher for a connection on %s; closed\n", pl->szAddr);
    close(fd);
    return;
  }
  if (HostLog_Get()->nLevel >= LOG_DETAIL) {
    char szServer[64];
    HostOptions_FormatAddress(szServer, sizeof szServer, saServer);
    HostLog_Printf(LOG_DETAIL, "session from %s to %s started\n", phs->szClient, szServer);
  }
  // The module's interface names sockaddr_in; its family tells an IPv6
  // address, which the storage behind the pointer holds whole.
  sockaddr_storage saClientCopy = saClient;
  pl->psm->pfnSpawn(pl->psm->pService, fd, reinterpret_cast<sockaddr_in*>(&saClientCopy),
                    reinterpret_cast<sockaddr_in*>(&saServer), phs->pgd, HostSession_Ended, phs);
}

// A socket of the address pauses (nErr, the accept's error) or accepts
// again (0). Runs on the socket's thread.
void Listener_SetPaused(ListenerSocket* pls, int nErr) {
  if (pls->bPaused == (nErr != 0)) return;
  pls->bPaused = nErr != 0;
  Listener* pl = pls->pl;
  std::lock_guard<std::mutex> lock(pl->mtPaused);
  if (nErr != 0 && pl->nPaused++ == 0)
    HostLog_Printf(LOG_FAILURE, "accept on %s: %s; pausing\n", pl->szAddr, strerror(nErr));
  if (nErr == 0 && --pl->nPaused == 0) HostLog_Printf(LOG_FAILURE, "accepting on %s again\n", pl->szAddr);
}

void Listener_Ready(ListenerSocket* pls, const asio::error_code& ec) {
  if (pls->bClosed) return;
  if (ec) {
    HostLog_Printf(LOG_FAILURE, "waiting for connections on %s: %s; no longer accepting there\n", pls->pl->szAddr,
                   ec.message().c_str());
    return;
  }
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage saClient{};
    socklen_t nLen = sizeof saClient;
    int fd = accept4(pls->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&saClient), &nLen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int nErr = errno;
      if (nErr == EAGAIN || nErr == EWOULDBLOCK) {
        // Nothing queued any more: whatever failed before is over.
        if (pls->bPaused) Listener_SetPaused(pls, 0);
        break;
      }
      if (IsConnectionError(nErr)) continue;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) or
      // something unforeseen: the connection stays queued; try again later.
      Listener_SetPaused(pls, nErr);
      pls->timerBackoff.expires_after(kBackoff);
      // Then accept at once rather than wait: the failure may have come with
      // nothing queued (the descriptor is taken before the queue is looked
      // at), and a socket among several may see no new connection for long.
      pls->timerBackoff.async_wait(asio::bind_executor(pls->ex, [pls](const asio::error_code& ecTimer) {
        if (!ecTimer) Listener_Ready(pls, ecTimer);
      }));
      return;
    }
    if (pls->bPaused) Listener_SetPaused(pls, 0);
    Listener_Spawn(pls, fd, saClient);
  }
  Listener_Wait(pls);
}

void Listener_Wait(ListenerSocket* pls) {
  auto onReady = [pls](const asio::error_code& ec) { Listener_Ready(pls, ec); };
  pls->acceptor.async_wait(asio::socket_base::wait_read, asio::bind_executor(pls->ex, onReady));
}

void ListenerSocket_Close(ListenerSocket& ls) {
  if (ls.bClosed) return;
  ls.bClosed = true;
  asio::error_code ec;
  ls.timerBackoff.cancel();
  ls.acceptor.close(ec);
}

// Opens and binds one socket at the address; SO_REUSEPORT lets the sockets of
// the other threads bind beside it.
void ListenerSocket_Bind(ListenerSocket& ls, bool bReusePort, asio::error_code& ec) {
  const sockaddr_storage& sa = ls.pl->saListen;
  asio::ip::tcp::endpoint ep = Host_Endpoint(sa);
  ls.acceptor.open(ep.protocol(), ec);
  Host_SetV6Only(ls.acceptor, sa, ec);
  // Lets a restarted host bind while connections of the previous one linger
  // in TIME_WAIT; it does not let two listeners share an address.
  if (!ec) ls.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && bReusePort) {
    int nOn = 1;
    if (setsockopt(ls.acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &nOn, sizeof nOn) != 0)
      ec.assign(errno, asio::error::get_system_category());
  }
  if (!ec) ls.acceptor.bind(ep, ec);
  if (ec) {
    asio::error_code ecClose;
    ls.acceptor.close(ecClose);
  }
}

// One socket per thread, each bound with SO_REUSEPORT; false, with nothing
// left open, where the system refuses any of them.
bool Listener_BindPerThread(Listener& l) {
  const int nThreads = GDispCx_ThreadCount(l.pgdc);
  for (int i = 0; i < nThreads; ++i) {
    auto pls = std::make_unique<ListenerSocket>(&l, i);
    asio::error_code ec;
    ListenerSocket_Bind(*pls, true, ec);
    if (ec) {
      for (auto& p : l.vpSockets) ListenerSocket_Close(*p);
      l.vpSockets.clear();
      return false;
    }
    l.vpSockets.push_back(std::move(pls));
  }
  return true;
}

}  // namespace

ListenerSocket::ListenerSocket(Listener* pl_, int iThread_)
    : pl(pl_),
      iThread(iThread_),
      ex(iThread_ < 0 ? pl_->ex : gdisp::IoContext(pl_->pgdc, iThread_).get_executor()),
      acceptor(ex.context()),
      timerBackoff(ex.context()) {}

Listener::Listener(GDispCx* pgdc_, const gdisp::GroupExecutor& ex_, ServiceModule* psm_, SessionCounters* pCounters_,
                   const sockaddr_storage& sa)
    : pgdc(pgdc_), ex(ex_), psm(psm_), pCounters(pCounters_), saListen(sa), szAddr{} {
  HostOptions_FormatAddress(szAddr, sizeof szAddr, sa);
}

bool Listener_Bind(Listener& l) {
  // First bound as a single listener would be: an address that some other
  // socket listens on stays refused (a socket with SO_REUSEPORT of the same
  // user would otherwise take a share of the connections). The trial socket
  // goes again before the sockets that serve are bound.
  auto pls = std::make_unique<ListenerSocket>(&l, -1);
  asio::error_code ec;
  ListenerSocket_Bind(*pls, false, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot listen on %s: %s\n", l.szAddr, ec.message().c_str());
    return false;
  }
  if (GDispCx_ThreadCount(l.pgdc) > 1) {
    asio::error_code ecClose;
    pls->acceptor.close(ecClose);
    if (Listener_BindPerThread(l)) return true;
    // SO_REUSEPORT refused, or the address taken meanwhile: one socket, as
    // the trial was.
    ListenerSocket_Bind(*pls, false, ec);
    if (ec) {
      HostLog_Printf(HOSTLOG_ALWAYS, "cannot listen on %s: %s\n", l.szAddr, ec.message().c_str());
      return false;
    }
  }
  l.vpSockets.push_back(std::move(pls));
  return true;
}

bool Listener_Adopt(Listener& l, int fd) {
  auto pls = std::make_unique<ListenerSocket>(&l, -1);
  asio::error_code ec;
  pls->acceptor.assign(Host_Endpoint(l.saListen).protocol(), fd, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot take the socket systemd passed for %s: %s\n", l.szAddr,
                   ec.message().c_str());
    close(fd);
    return false;
  }
  l.vpSockets.push_back(std::move(pls));
  l.bPassed = true;
  return true;
}

bool Listener_Listen(Listener& l) {
  for (auto& pls : l.vpSockets) {
    asio::error_code ec;
    // A passed socket listens already, with the backlog its .socket unit set.
    if (!l.bPassed) pls->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // accept4 is called on the descriptor directly and must never block.
    if (!ec) pls->acceptor.non_blocking(true, ec);
    // Accepted sockets take TCP_NODELAY from here, which the modules' spawn
    // counts on (AServiceHost.h): one system call per listener, not per session.
    if (!ec) pls->acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
      HostLog_Printf(HOSTLOG_ALWAYS, "cannot listen on %s: %s\n", l.szAddr, ec.message().c_str());
      return false;
    }
  }
  HostLog_Printf(LOG_SESSION, "instance %s listening on %s%s\n", l.psm->strInstance.c_str(), l.szAddr,
                 l.bPassed ? " (socket from systemd)" : "");
  for (auto& pls : l.vpSockets) Listener_Wait(pls.get());
  return true;
}

void Listener_Stop(Listener& l) {
  for (auto& pls : l.vpSockets) {
    if (pls->ex.running_in_this_thread()) {
      ListenerSocket_Close(*pls);
    } else {
      ListenerSocket* p = pls.get();
      asio::post(pls->ex, [p] { ListenerSocket_Close(*p); });
    }
  }
}

void Listener_Close(Listener& l) {
  for (auto& pls : l.vpSockets) ListenerSocket_Close(*pls);
}
