// The socket record: creation, deletion, the output queue, and the operation
// machinery that the read, write and connect files share.
// Threading as ASockRecord.h says: one dispatcher group per socket.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/socket/ASockLinger.h"
#include "platform/socket/ASockRecord.h"

ASock::~ASock() {
  if (fd >= 0) ASock_CloseFd(this);
}

ASock* ASock_SockNew(int fd) {
  int nFlags = ::fcntl(fd, F_GETFL);
  if (nFlags >= 0 && !(nFlags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
  ASock_NoDelay(fd);
  return ASock_SockNewSpawned(fd);
}

ASock* ASock_SockNewSpawned(int fd) {
  auto sp = std::make_shared<ASock>();
  sp->fd = fd;
  sp->bAccepted = true;
  sp->pt = ASockTransport_NewPlain(fd);
  sp->self = sp;
  return sp.get();
}

void ASock_SetSendMore(ASock* pas, int bMore) {
  if (!pas->pt || !pas->pt->IsPlain()) return;
  if (bMore) {
    pas->bHold = true;
    pas->pt->SetMore(true);
    return;
  }
  if (!pas->bHold) return;
  pas->bHold = false;
  pas->bPushOwed = true;
  // A write that follows at once takes the held bytes along; otherwise the
  // push sends them after this step.
  pas->pt->SetMore(false);
  ASockWrite_QueuePush(pas);
}

void ASock_NoDelay(int fd) {
  // Every write here is a whole reply or a whole relayed buffer: waiting for
  // the peer's delayed ACK before sending a short last piece only adds latency.
  int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
}

void ASock_QuickAck(int fd) {
  // Not sticky: the kernel goes back to delaying ACKs by itself. Setting it
  // sends a pending ACK at once when the input has been read out.
  int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &nOn, sizeof nOn);
}

ASock* ASock_New(void) {
  auto sp = std::make_shared<ASock>();
  sp->self = sp;
  return sp.get();
}

bool ASock_Attach(ASock* pas, bool bOutput) {
  if (pas->watch.Attached()) return true;
  if (!pas->pio || pas->fd < 0) {
    errno = pas->fd < 0 ? ENOTCONN : EBADF;
    return false;
  }
  return pas->watch.Attach(*pas->pio, pas->fd, bOutput);  // on failure errno is epoll_ctl's
}

void ASock_CloseFd(ASock* pas) {
  // Waits end first; the descriptor is closed right after, below.
  pas->watch.Release();
  if (pas->pt) {
    pas->pt->Close();
    pas->pt.reset();
  } else if (pas->fd >= 0) {
    ::close(pas->fd);
  }
  pas->fd = -1;
}

void ASock_Delete(ASock* pas, int nMode) {
  if (!pas) return;
  if (pas->pgdResolve) {
    GDisp_Delete(pas->pgdResolve);
    pas->pgdResolve = nullptr;
  }
  for (auto& op : pas->aOps) {
    // Frees the dispatcher; the continuation never runs.
    if (op.Current()) gdisp::Abandon(op.ref);
    op.ref = {};
  }
  std::shared_ptr<ASock> keep = std::move(pas->self);
  assert(keep && "socket deleted twice");
  if (nMode == 1 && pas->fd >= 0) {
    ASockLinger_Start(std::move(keep));
  } else {
    ASockWrite_SendHeldNow(pas);
    ASock_CloseFd(pas);
  }
  // keep goes here unless the orderly close took it; queued handlers may
  // still hold the record, not the descriptor.
}

int ASock_Printf(ASock* pas, const char* pszFormat, ...) {
  constexpr size_t kFirstTry = 256;
  va_list ap, ap2;
  va_start(ap, pszFormat);
  va_copy(ap2, ap);
  int n = std::vsnprintf(pas->out.Tail(kFirstTry), kFirstTry, pszFormat, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) >= kFirstTry)
    std::vsnprintf(pas->out.Tail(static_cast<size_t>(n) + 1), static_cast<size_t>(n) + 1, pszFormat, ap2);
  va_end(ap2);
  if (n < 0) return -1;
  pas->out.Commit(static_cast<size_t>(n));
  return n;
}

int ASock_Buffer(ASock* pas, const void* pData, int nLen) {
  if (nLen <= 0 || !pData) return 0;
  pas->out.Append(pData, static_cast<size_t>(nLen));
  return nLen;
}

int ASock_UnRecv(ASock* pas, const void* pData, int nLen) {
  if (nLen <= 0 || !pData) return 0;
  pas->in.Prepend(pData, static_cast<size_t>(nLen));
  return nLen;
}

void ASock_SetLineMode(ASock* pas, int nMode, int nReserved, int nLimit) {
  pas->nLineLimit = nLimit > 0 ? static_cast<size_t>(nLimit) : 2048;
}

int ASock_GetSocket(ASock* pas) { return pas->fd; }
int ASock_GetLastError(ASock* pas) { return pas->nLastError; }

int ASock_Fd(ASock* pas) { return pas->fd; }
bool ASock_IsAccepted(ASock* pas) { return pas->bAccepted; }
const char* ASock_HostName(ASock* pas) { return pas->bHostName ? pas->sHostName.c_str() : nullptr; }

void ASock_SetHostName(ASock* pas, const char* pszHost) {
  pas->bHostName = pszHost != nullptr;
  pas->sHostName = pszHost ? pszHost : "";
}
ASockTransport* ASock_Transport(ASock* pas) { return pas->pt.get(); }
void ASock_ReplaceTransport(ASock* pas, std::unique_ptr<ASockTransport> pt) { pas->pt = std::move(pt); }

int ASock_Handshake(ASock* pas, int* pnEvents) {
  if (!pas->pt) {
    errno = ENOTCONN;
    return -1;
  }
  return ASock_TryTransport(pas, &ASockTransport::Handshake, pnEvents);
}

int ASock_TryTransport(ASock* pas, int (ASockTransport::*pfn)(), int* pnEvents) {
  for (;;) {
    ASock_MarkTry(pas);
    if ((pas->pt.get()->*pfn)() == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    *pnEvents = ASock_WouldBlock(pas, false);
    return 1;
  }
}

bool PendingOp_WaitOrFail(ASock* pas, PendingOp& op, int r, int nEvents, bool bStarting) {
  if (r == 1) {
    PendingOp_Wait(pas, op, nEvents, bStarting);
    return true;
  }
  if (r < 0) {
    int nErr = errno;
    pas->nLastError = nErr;
    PendingOp_Fail(op, bStarting, nErr);
    return true;
  }
  return false;
}

bool ASock_HandshakeElsewhere(ASock* pas, int* pnEvents) {
  // A session is started from its listener's thread. A TLS handshake costs
  // a millisecond or more of CPU; run there, every session's handshake would
  // queue on that one thread. Its wait's handler runs it on the socket's.
  if (!pas->pt || !pas->pio || !pas->pt->HandshakeDue() || pas->pio->get_executor().running_in_this_thread())
    return false;
  *pnEvents = pas->pt->WaitFor(false);
  return true;
}

// ---- operations ----

PendingOp& PendingOp_Start(ASock* pas, PendingOp::Kind kind, GDisp* pgd, GDispCallbackFn fn,
                                           void* cx) {
  if (!pas->pio) pas->pio = &gdisp::IoContext(pgd);
  bool bOutput = kind == PendingOp::kWrite || kind == PendingOp::kConnect || kind == PendingOp::kConnectByName ||
                 kind == PendingOp::kShutdownSend;
  PendingOp& op = pas->aOps[bOutput ? 1 : 0];
  assert(!op.Current() && "one read and one write at a time per socket");
  // Past every number the last operation gave its waits: one of them left
  // registered (the operation cancelled, or its sibling woke up first) never
  // steps this one.
  const unsigned uWaitSeq = op.uWaitSeq + 1;
  op = PendingOp{};
  op.uWaitSeq = uWaitSeq;
  op.kind = kind;
  op.fn = fn;
  op.cx = cx;
  op.ref = gdisp::BeginOp(pgd);
  return op;
}

void PendingOp_Finish(PendingOp& op, bool bStarting, int nErr, std::function<void()> deliver) {
  if (bStarting) {
    gdisp::PostComplete(op.ref, nErr, op.fn, op.cx, std::move(deliver));
    return;
  }
  // The continuation may start the next operation in this very slot: the
  // completion works on its own copy of the reference.
  const gdisp::OpRef ref = op.ref;
  gdisp::Complete(ref, nErr, op.fn, op.cx, deliver);
}

void PendingOp_Fail(PendingOp& op, bool bStarting, int nErr) {
  std::function<void()> deliver;
  switch (op.kind) {
    case PendingOp::kWrite:
    case PendingOp::kShutdownSend:
      deliver = [pnRv = op.pnRv] { *pnRv = ASOCK_ERROR; };
      break;
    case PendingOp::kGetLine:
    case PendingOp::kRoundTrip:
      deliver = [pnRv = op.pnRv, ppsz = op.ppszLine] {
        *pnRv = ASOCK_ERROR;
        if (ppsz) *ppsz = nullptr;
      };
      break;
    case PendingOp::kConnectByName:
      deliver = [pn = op.pnStatus] { *pn = ASOCK_CONNECT_FAILED; };
      break;
    case PendingOp::kReadable:
    case PendingOp::kConnect:
      break;
  }
  PendingOp_Finish(op, bStarting, nErr, std::move(deliver));
}

void PendingOp_Step(ASock* pas, PendingOp& op, bool bStarting) {
  switch (op.kind) {
    case PendingOp::kWrite:
    case PendingOp::kShutdownSend:
      ASockWrite_Step(pas, op, bStarting);
      break;
    case PendingOp::kRoundTrip:
      if (op.bReadPhase)
        ASockRead_LineStep(pas, op, bStarting);
      else
        ASockWrite_Step(pas, op, bStarting);
      break;
    case PendingOp::kGetLine:
      ASockRead_LineStep(pas, op, bStarting);
      break;
    case PendingOp::kReadable:
      ASockRead_ReadableStep(pas, op, bStarting);
      break;
    case PendingOp::kConnect:
    case PendingOp::kConnectByName:
      ASockConnect_Step(pas, op, bStarting);
      break;
  }
}

void PendingOp_Wait(ASock* pas, PendingOp& op, int nEvents, bool bStarting) {
  if (!ASock_Attach(pas, (nEvents & WF_WRITE) != 0)) {
    // epoll_ctl's own error: ENOMEM or ENOSPC (the watch limit) is the
    // host's lack, which a connect's caller must not blame on the peer.
    PendingOp_Fail(op, bStarting, errno != 0 ? errno : EBADF);
    return;
  }
  if (!(nEvents & (WF_READ | WF_WRITE))) nEvents = WF_READ;
  unsigned uSeq = ++op.uWaitSeq;
  // The socket's reference keeps the slot alive too.
  auto handler = [sp = pas->shared_from_this(), pop = &op, uSeq](bool bRead, const asio::error_code& ec) {
    // A stale wait (its operation dropped or done, or its sibling woke up
    // first) touches nothing: the socket may belong to its close now.
    if (pop->uWaitSeq != uSeq || !pop->Current()) return;
    ++pop->uWaitSeq;
    if (bRead) sp->bDrained = false;
    if (ec) {
      PendingOp_Fail(*pop, false, ec == asio::error::operation_aborted ? ECANCELED : ec.value());
      return;
    }
    PendingOp_Step(sp.get(), *pop, false);
  };
  gdisp::GroupExecutor ex = gdisp::Executor(op.ref);
  auto fnRead = [handler](const asio::error_code& ec) { handler(true, ec); };
  auto fnWrite = [handler](const asio::error_code& ec) { handler(false, ec); };
  static_assert(sizeof(fnRead) <= WaitFn::kInline, "a socket wait must not allocate");
  if (nEvents & WF_READ) pas->watch.Wait(FdWatch::kRead, ex, std::move(fnRead), pas->uBlocked[0]);
  if (nEvents & WF_WRITE) pas->watch.Wait(FdWatch::kWrite, ex, std::move(fnWrite), pas->uBlocked[1]);
}
