// Outgoing connections: to an address, or to a name through the resolver.
// The lookup runs on the socket's own resolver dispatcher, grouped with the
// caller's, so it never runs beside the caller's steps; threading otherwise
// as ASockRecord.h says.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "platform/socket/ASockRecord.h"

namespace {

void Connect_Finish(PendingOp& op, bool bStarting, int nErr) {
  std::function<void()> deliver;
  if (op.kind == PendingOp::kConnectByName)
    deliver = [pn = op.pnStatus, nErr] { *pn = nErr ? ASOCK_CONNECT_FAILED : ASOCK_CONNECTED; };
  PendingOp_Finish(op, bStarting, nErr, std::move(deliver));
}

void Connect_Start(ASock* pas, PendingOp& op, const struct sockaddr* psa, socklen_t nLen,
                   bool bStarting) {
  // A second connect on the same socket starts over with a new descriptor.
  if (pas->fd >= 0) ASock_CloseFd(pas);
  pas->in.Clear();
  pas->bDrained = false;
  int fd = ::socket(psa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Connect_Finish(op, bStarting, errno);
    return;
  }
  pas->fd = fd;
  pas->bAccepted = false;
  ASock_NoDelay(fd);
  pas->pt = ASockTransport_NewPlain(fd);
  // Registered only once connecting (before, the descriptor reports itself
  // ended): the marks say no report can have come.
  ASock_MarkTry(pas);
  if (::connect(fd, psa, nLen) == 0) {
    Connect_Finish(op, bStarting, 0);
    return;
  }
  // An interrupted connect goes on in the background, as one in progress.
  if (errno == EINPROGRESS || errno == EINTR) {
    ASock_Blocked(pas, WF_WRITE);
    PendingOp_Wait(pas, op, WF_WRITE, bStarting);
    return;
  }
  Connect_Finish(op, bStarting, errno);
}

void ConnectByName_Resolved(void* pcx) {
  ASock* pas = static_cast<ASock*>(pcx);
  // Runs on the resolver's dispatcher, grouped with the caller's; the socket
  // is alive, since deleting it deletes that dispatcher first.
  GDisp* pgdResolve = pas->pgdResolve;
  pas->pgdResolve = nullptr;
  int nErr = GDisp_GetAsyncError(pgdResolve);
  GDisp_Delete(pgdResolve);
  PendingOp& op = pas->aOps[1];
  if (op.kind != PendingOp::kConnectByName || !op.Current()) return;
  if (nErr) {
    PendingOp_Finish(op, false, nErr, [pn = op.pnStatus] { *pn = ASOCK_NAME_FAILED; });
    return;
  }
  // sin_port and sin6_port lie at the same place.
  ASock::Resolved& r = *pas->pResolved;
  sockaddr_storage& ss = r.ss;
  reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(r.nPort));
  if (ss.ss_family == AF_INET) r.ina = reinterpret_cast<sockaddr_in&>(ss).sin_addr;
  const socklen_t nLen = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  Connect_Start(pas, op, reinterpret_cast<struct sockaddr*>(&ss), nLen, false);
}

}  // namespace

void ASockConnect_Step(ASock* pas, PendingOp& op, bool bStarting) {
  // Registered once connecting, the descriptor's first report of output is
  // the connect's end. Without a failure in it (EPOLLERR, EPOLLHUP) the
  // connection is up, and SO_ERROR would only say 0.
  const uint64_t uMark = pas->watch.Mark(FdWatch::kWrite);
  if (uMark != FdWatch::kNone && uMark != 0 && !pas->watch.Ended(FdWatch::kWrite)) {
    Connect_Finish(op, bStarting, 0);
    return;
  }
  int nErr = 0;
  socklen_t nLen = sizeof nErr;
  if (::getsockopt(pas->fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) < 0) nErr = errno;
  Connect_Finish(op, bStarting, nErr);
}

void ASock_Connect(ASock* pas, const struct sockaddr* psa, int nLen, GDisp* pgd, GDispCallbackFn fn, void* cx) {
  PendingOp& op = PendingOp_Start(pas, PendingOp::kConnect, pgd, fn, cx);
  pas->bHostName = false;
  pas->sHostName.clear();
  Connect_Start(pas, op, psa, static_cast<socklen_t>(nLen), true);
}

void ASock_ConnectByName(ASock* pas, const char* pszHost, int nFamily, int nPort, int* pnStatus, GDisp* pgd,
                         GDispCallbackFn fn, void* cx) {
  PendingOp& op = PendingOp_Start(pas, PendingOp::kConnectByName, pgd, fn, cx);
  op.pnStatus = pnStatus;
  if (pas->pgdResolve) GDisp_Delete(pas->pgdResolve);
  pas->bHostName = pszHost != nullptr;
  pas->sHostName = pszHost ? pszHost : "";
  if (!pas->pResolved) pas->pResolved = std::make_unique<ASock::Resolved>();
  *pas->pResolved = ASock::Resolved{};
  pas->pResolved->nPort = nPort;
  // The lookup needs a dispatcher; the caller's holds this operation. Grouped
  // with it, the lookup is cancelled with the caller's group.
  pas->pgdResolve = GDisp_New(GDisp_GetCx(pgd));
  GDisp_Group(pgd, pas->pgdResolve);
  GDisp_GetSockAddr(pas->pgdResolve, pszHost ? pszHost : "", &pas->pResolved->ss, ConnectByName_Resolved, pas);
}

char* Inet_Ntoa(char* pszBuf, const struct in_addr* pina) {
  if (!::inet_ntop(AF_INET, pina, pszBuf, INET_ADDRSTRLEN)) pszBuf[0] = '\0';
  return pszBuf;
}

namespace {

// True for an IPv6 address that is not an IPv4-mapped one.
bool IsNativeV6(const struct sockaddr_in* psa) {
  return psa->sin_family == AF_INET6 &&
         !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(psa)->sin6_addr);
}

}  // namespace

char* Inet_NtopAddr(char* pszBuf, const struct sockaddr_in* psa) {
  pszBuf[0] = '\0';
  if (psa->sin_family == AF_INET6) {
    const auto* psin6 = reinterpret_cast<const sockaddr_in6*>(psa);
    const void* pAddr = &psin6->sin6_addr;
    int nFamily = AF_INET6;
    if (IN6_IS_ADDR_V4MAPPED(&psin6->sin6_addr)) {
      pAddr = psin6->sin6_addr.s6_addr + 12;
      nFamily = AF_INET;
    }
    if (!::inet_ntop(nFamily, pAddr, pszBuf, INET6_ADDRSTRLEN)) pszBuf[0] = '\0';
    return pszBuf;
  }
  return Inet_Ntoa(pszBuf, &psa->sin_addr);
}

char* Inet_NtopPort(char* pszBuf, size_t nBuf, const struct sockaddr_in* psa) {
  char szAddr[INET6_ADDRSTRLEN];
  Inet_NtopAddr(szAddr, psa);
  // sin_port and sin6_port lie at the same place.
  snprintf(pszBuf, nBuf, IsNativeV6(psa) ? "[%s]:%d" : "%s:%d", szAddr, ntohs(psa->sin_port));
  return pszBuf;
}
