// Output: the queue plus the caller's data, sent as far as the socket takes
// it, the rest on writability.
#include <cerrno>

#include "socket/ASockRecord.h"

namespace {

// Sends pData at once when nothing is queued before it and the transport is
// ready; queues what is left. Returns 0, or the error number of a failed send.
// The caller's buffer is not used after this returns.
int Write_Direct(ASock* pas, const char* pData, size_t nLen) {
  int nEvents = 0;
  if (pas->out.Empty() && pas->pt && ASock_Handshake(pas, &nEvents) == 0) {
    while (nLen > 0) {
      ssize_t n = pas->pt->Send(pData, nLen);
      if (n > 0) {
        pData += n;
        nLen -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return n < 0 ? errno : EIO;
    }
  }
  pas->out.Append(pData, nLen);
  return 0;
}

void Write_Start(ASock* pas, const std::shared_ptr<PendingOp>& op, const void* pData, int nLen) {
  if (pData && nLen > 0) {
    if (int nErr = Write_Direct(pas, static_cast<const char*>(pData), static_cast<size_t>(nLen))) {
      pas->out.Clear();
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
    ssize_t n = pas->pt->Send(pas->out.Data(), pas->out.Size());
    if (n > 0) {
      pas->out.Consume(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *pnEvents = pas->pt->WaitFor(false);
      return 1;
    }
    // A send that takes nothing without saying why would never make progress.
    int nErr = n < 0 ? errno : EIO;
    pas->out.Clear();
    errno = nErr;
    return -1;
  }
  // What the transport counted as sent but still holds (the tail of a TLS
  // record) must leave too before the write is done.
  for (;;) {
    if (pas->pt->Flush() == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *pnEvents = pas->pt->WaitFor(false);
      return 1;
    }
    return -1;
  }
}

void ASockWrite_Step(ASock* pas, const std::shared_ptr<PendingOp>& op, bool bStarting) {
  int nEvents = 0;
  int r = ASockWrite_Flush(pas, true, &nEvents);
  if (r == 1) {
    PendingOp_Wait(pas, op, nEvents, bStarting);
    return;
  }
  if (r < 0) {
    int nErr = errno;
    pas->nLastError = nErr;
    PendingOp_Fail(op, bStarting, nErr);
    return;
  }
  if (op->kind == PendingOp::kRoundTrip) {
    op->bReadPhase = true;
    ASockRead_LineStep(pas, op, bStarting);
    return;
  }
  PendingOp_Finish(op, bStarting, 0, [pnRv = op->pnRv] { *pnRv = 0; });
}

void ASock_AsyncWrite(ASock* pas, const void* pData, int nLen, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx) {
  auto op = PendingOp_Start(pas, PendingOp::kWrite, pgd, fn, cx);
  op->pnRv = pnRv;
  Write_Start(pas, op, pData, nLen);
}

void ASock_LineModeRoundTrip(ASock* pas, const void* pData, int nLen, char** ppszLine, int* pnRv, GDisp* pgd,
                             GDispCallbackFn fn, void* cx) {
  auto op = PendingOp_Start(pas, PendingOp::kRoundTrip, pgd, fn, cx);
  op->pnRv = pnRv;
  op->ppszLine = ppszLine;
  Write_Start(pas, op, pData, nLen);
}
