// Output: the queue plus the caller's data, sent as far as the socket takes
// it, the rest on writability; the held writes of a byte pump; and the
// shutdown of the sending side behind the last of them.
// Threading as ASockRecord.h says; the push of held writes is queued on the
// socket's own thread.
#include <cerrno>

#include "platform/socket/ASockRecord.h"

namespace {

// A byte pump copying a stream in small pieces writes them one by one; held
// back here, they leave in few large sends instead of one send each.
bool Write_Hold(ASock* pas, const char* pData, size_t nLen) {
  // A large write is worth a send of its own, and copying it would cost more.
  if (nLen >= kHoldBelow || !pas->bHold || !pas->pt || !pas->pt->IsPlain()) return false;
  if (pas->out.Size() != pas->nHeld || pas->nHeld + nLen > kHoldMax) return false;
  pas->out.Append(pData, nLen);
  pas->nHeld += nLen;
  return true;
}

void Write_Consumed(ASock* pas, size_t n) {
  pas->out.Consume(n);
  pas->nHeld = pas->nHeld > n ? pas->nHeld - n : 0;
}

// A send made without the hint pushes out whatever the kernel held back too.
void Write_Sent(ASock* pas) {
  if (!pas->bHold) pas->bPushOwed = false;
}

void Write_Push(const std::shared_ptr<ASock>& sp);

// The held bytes cannot be pushed: the next write fails with the reason.
void Write_PushFailed(ASock* pas, int nErr) {
  pas->nLastError = nErr;
  pas->nHeldError = nErr;
}

void Write_PushWait(const std::shared_ptr<ASock>& sp) {
  ASock* pas = sp.get();
  if (!ASock_Attach(pas, true)) {
    Write_PushFailed(pas, errno != 0 ? errno : EBADF);
    return;
  }
  pas->bPushQueued = true;
  pas->watch.Wait(FdWatch::kWrite, pas->pio->get_executor(), [sp](const asio::error_code& ec) {
    sp->bPushQueued = false;
    if (!ec) {
      Write_Push(sp);
    } else if (ec != asio::error::operation_aborted) {
      // Output could not be watched (the first wait for it registers it).
      Write_PushFailed(sp.get(), ec.value());
    }
  }, pas->uBlocked[1]);
}

// Runs on the socket's thread after the pump's step that cleared the hint.
void Write_Push(const std::shared_ptr<ASock>& sp) {
  ASock* pas = sp.get();
  pas->bPushQueued = false;
  // Deleted meanwhile: an orderly close sends everything, one at once tried to.
  if (!pas->self || pas->fd < 0 || !pas->pt) return;
  if (pas->bHold) return;  // holding again; the next clearing pushes
  if (pas->aOps[1].Current()) return;  // that write sends the queue
  if (pas->nHeld == 0) {
    // Bytes queued without a write wait for one.
    if (pas->bPushOwed) {
      pas->bPushOwed = false;
      ASock_NoDelay(pas->fd);
    }
    return;
  }
  int nEvents = 0;
  int r = ASockWrite_Flush(pas, false, &nEvents);
  if (r == 1) {
    Write_PushWait(sp);
    return;
  }
  if (r < 0) Write_PushFailed(pas, errno);
}

// Sends pData at once when nothing is queued before it and the transport is
// ready; queues what is left. Returns 0, or the error number of a failed send.
// The caller's buffer is not used after this returns.
int Write_Direct(ASock* pas, const char* pData, size_t nLen) {
  int nEvents = 0;
  if (pas->out.Empty() && pas->pt && !ASock_HandshakeElsewhere(pas, &nEvents) && ASock_Handshake(pas, &nEvents) == 0) {
    while (nLen > 0) {
      ASock_MarkTry(pas);
      ssize_t n = pas->pt->Send(pData, nLen);
      if (n > 0) {
        pData += n;
        nLen -= static_cast<size_t>(n);
        Write_Sent(pas);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ASock_WouldBlock(pas, false);
        break;
      }
      return n < 0 ? errno : EIO;
    }
  }
  pas->out.Append(pData, nLen);
  return 0;
}

void Write_Start(ASock* pas, PendingOp& op, const void* pData, int nLen) {
  if (int nErr = pas->nHeldError) {
    // Bytes an earlier write was told had gone did not.
    pas->nHeldError = 0;
    pas->out.Clear();
    pas->nHeld = 0;
    pas->nLastError = nErr;
    PendingOp_Fail(op, true, nErr);
    return;
  }
  if (op.kind == PendingOp::kWrite && pData && nLen > 0 &&
      Write_Hold(pas, static_cast<const char*>(pData), static_cast<size_t>(nLen))) {
    PendingOp_Finish(op, true, 0, [pnRv = op.pnRv] { *pnRv = 0; });
    return;
  }
  if (pData && nLen > 0) {
    if (int nErr = Write_Direct(pas, static_cast<const char*>(pData), static_cast<size_t>(nLen))) {
      pas->out.Clear();
      pas->nHeld = 0;
      pas->nLastError = nErr;
      PendingOp_Fail(op, true, nErr);
      return;
    }
  }
  ASockWrite_Step(pas, op, true);
}

}  // namespace

int ASockWrite_Flush(ASock* pas, bool bHandshake, int* pnEvents) {
  if (bHandshake || !pas->out.Empty()) {
    if (int r = ASock_Handshake(pas, pnEvents)) return r;
  }
  if (!pas->pt) return 0;
  while (!pas->out.Empty()) {
    ASock_MarkTry(pas);
    ssize_t n = pas->pt->Send(pas->out.Data(), pas->out.Size());
    if (n > 0) {
      Write_Consumed(pas, static_cast<size_t>(n));
      Write_Sent(pas);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *pnEvents = ASock_WouldBlock(pas, false);
      return 1;
    }
    // A send that takes nothing without saying why would never make progress.
    int nErr = n < 0 ? errno : EIO;
    pas->out.Clear();
    pas->nHeld = 0;
    errno = nErr;
    return -1;
  }
  // What the transport counted as sent but still holds (the tail of a TLS
  // record) must leave too before the write is done.
  return ASock_TryTransport(pas, &ASockTransport::Flush, pnEvents);
}

void ASockWrite_Step(ASock* pas, PendingOp& op, bool bStarting) {
  int nEvents = 0;
  int r = bStarting && ASock_HandshakeElsewhere(pas, &nEvents) ? 1 : ASockWrite_Flush(pas, true, &nEvents);
  if (PendingOp_WaitOrFail(pas, op, r, nEvents, bStarting)) return;
  // Woken up from the shutdown's wait, the step flushes (nothing) and tries
  // it again.
  if (op.kind == PendingOp::kShutdownSend &&
      PendingOp_WaitOrFail(pas, op, ASockWrite_ShutdownSend(pas, &nEvents), nEvents, bStarting))
    return;
  if (op.kind == PendingOp::kRoundTrip) {
    op.bReadPhase = true;
    ASockRead_LineStep(pas, op, bStarting);
    return;
  }
  PendingOp_Finish(op, bStarting, 0, [pnRv = op.pnRv] { *pnRv = 0; });
}

void ASock_AsyncWrite(ASock* pas, const void* pData, int nLen, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx) {
  PendingOp& op = PendingOp_Start(pas, PendingOp::kWrite, pgd, fn, cx);
  op.pnRv = pnRv;
  Write_Start(pas, op, pData, nLen);
}

void ASock_AsyncShutdownSend(ASock* pas, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx) {
  PendingOp& op = PendingOp_Start(pas, PendingOp::kShutdownSend, pgd, fn, cx);
  op.pnRv = pnRv;
  // Nothing is held back any more: the flush sends the held bytes, and the
  // FIN pushes out a MSG_MORE tail with it.
  if (pas->bHold && pas->pt) pas->pt->SetMore(false);
  pas->bHold = false;
  pas->bPushOwed = false;
  if (pas->bSendShut) {
    PendingOp_Finish(op, true, 0, [pnRv] { *pnRv = 0; });
    return;
  }
  Write_Start(pas, op, nullptr, 0);
}

int ASockWrite_ShutdownSend(ASock* pas, int* pnEvents) {
  if (pas->bSendShut) return 0;
  if (!pas->pt) {
    errno = ENOTCONN;
    return -1;
  }
  int r = ASock_TryTransport(pas, &ASockTransport::ShutdownSend, pnEvents);
  if (r == 0) pas->bSendShut = true;
  return r;
}

void ASock_LineModeRoundTrip(ASock* pas, const void* pData, int nLen, char** ppszLine, int* pnRv, GDisp* pgd,
                             GDispCallbackFn fn, void* cx) {
  PendingOp& op = PendingOp_Start(pas, PendingOp::kRoundTrip, pgd, fn, cx);
  op.pnRv = pnRv;
  op.ppszLine = ppszLine;
  Write_Start(pas, op, pData, nLen);
}

void ASockWrite_QueuePush(ASock* pas) {
  if (pas->bPushQueued || !pas->pio) return;
  pas->bPushQueued = true;
  // The socket's context is its group's one thread: the push runs after the
  // step that queued it, serial with every handler of the socket.
  asio::defer(pas->pio->get_executor(), [sp = pas->shared_from_this()] { Write_Push(sp); });
}

void ASockWrite_SendHeldNow(ASock* pas) {
  if (pas->nHeld == 0 || !pas->pt || pas->fd < 0) return;
  (void)pas->pt->Send(pas->out.Data(), pas->nHeld);
}
