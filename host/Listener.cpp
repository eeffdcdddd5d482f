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

void Listener_Wait(Listener* pl);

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

void Listener_Spawn(Listener* pl, int fd, const sockaddr_storage& saClient) {
  // Listening on one address, that is the server's address; on all of them
  // the socket tells which.
  sockaddr_storage saServer = pl->saListen;
  socklen_t nLen = sizeof saServer;
  if (IsWildcard(pl->saListen) && getsockname(fd, reinterpret_cast<sockaddr*>(&saServer), &nLen) != 0)
    saServer = pl->saListen;

  HostSession* phs = HostSession_New(pl->pCounters, pl->pgdc, saClient);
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

void Listener_Ready(Listener* pl, const asio::error_code& ec) {
  if (pl->bClosed) return;
  if (ec) {
    HostLog_Printf(LOG_FAILURE, "waiting for connections on %s: %s; no longer accepting there\n", pl->szAddr,
                   ec.message().c_str());
    return;
  }
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage saClient{};
    socklen_t nLen = sizeof saClient;
    int fd = accept4(pl->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&saClient), &nLen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int nErr = errno;
      if (nErr == EAGAIN || nErr == EWOULDBLOCK) break;
      if (IsConnectionError(nErr)) continue;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) or
      // something unforeseen: the connection stays queued; try again later.
      if (!pl->bFailing) {
        HostLog_Printf(LOG_FAILURE, "accept on %s: %s; pausing\n", pl->szAddr, strerror(nErr));
        pl->bFailing = true;
      }
      pl->timerBackoff.expires_after(kBackoff);
      pl->timerBackoff.async_wait(asio::bind_executor(pl->ex, [pl](const asio::error_code& ecTimer) {
        if (!ecTimer && !pl->bClosed) Listener_Wait(pl);
      }));
      return;
    }
    if (pl->bFailing) {
      HostLog_Printf(LOG_FAILURE, "accepting on %s again\n", pl->szAddr);
      pl->bFailing = false;
    }
    Listener_Spawn(pl, fd, saClient);
  }
  Listener_Wait(pl);
}

void Listener_Wait(Listener* pl) {
  pl->acceptor.async_wait(asio::socket_base::wait_read, asio::bind_executor(pl->ex, [pl](const asio::error_code& ec) {
                            Listener_Ready(pl, ec);
                          }));
}

}  // namespace

Listener::Listener(GDispCx* pgdc_, const gdisp::GroupExecutor& ex_, ServiceModule* psm_, SessionCounters* pCounters_,
                   const sockaddr_storage& sa)
    : pgdc(pgdc_),
      ex(ex_),
      psm(psm_),
      pCounters(pCounters_),
      saListen(sa),
      szAddr{},
      acceptor(gdisp::IoContext(pgdc_)),
      timerBackoff(gdisp::IoContext(pgdc_)) {
  HostOptions_FormatAddress(szAddr, sizeof szAddr, sa);
}

bool Listener_Bind(Listener& l) {
  asio::ip::tcp::endpoint ep = Host_Endpoint(l.saListen);
  asio::error_code ec;
  l.acceptor.open(ep.protocol(), ec);
  Host_SetV6Only(l.acceptor, l.saListen, ec);
  // Lets a restarted host bind while connections of the previous one linger
  // in TIME_WAIT; it does not let two listeners share an address.
  if (!ec) l.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l.acceptor.bind(ep, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot listen on %s: %s\n", l.szAddr, ec.message().c_str());
    l.acceptor.close(ec);
    return false;
  }
  return true;
}

bool Listener_Adopt(Listener& l, int fd) {
  asio::error_code ec;
  l.acceptor.assign(Host_Endpoint(l.saListen).protocol(), fd, ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot take the socket systemd passed for %s: %s\n", l.szAddr,
                   ec.message().c_str());
    close(fd);
    return false;
  }
  l.bPassed = true;
  return true;
}

bool Listener_Listen(Listener& l) {
  asio::error_code ec;
  // A passed socket listens already, with the backlog its .socket unit set.
  if (!l.bPassed) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // accept4 is called on the descriptor directly and must never block.
  if (!ec) l.acceptor.non_blocking(true, ec);
  // Accepted sockets take TCP_NODELAY from here, which the modules' spawn
  // counts on (AServiceHost.h): one system call per listener, not per session.
  if (!ec) l.acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot listen on %s: %s\n", l.szAddr, ec.message().c_str());
    return false;
  }
  HostLog_Printf(LOG_SESSION, "instance %s listening on %s%s\n", l.psm->strInstance.c_str(), l.szAddr,
                 l.bPassed ? " (socket from systemd)" : "");
  Listener_Wait(&l);
  return true;
}

void Listener_Close(Listener& l) {
  if (l.bClosed) return;
  l.bClosed = true;
  asio::error_code ec;
  l.timerBackoff.cancel();
  l.acceptor.close(ec);
}
