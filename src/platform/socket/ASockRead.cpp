// Input: CR LF lines with a length limit, raw non-blocking reads, and the
// wait for input.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/socket/ASockRecord.h"

namespace {

constexpr size_t kReadChunk = 8192;
// ASock_Recv with a small buffer reads this much ahead into the input, so a
// pump copying in small pieces asks the kernel once per this many bytes.
constexpr size_t kReadAhead = 65536;

// Plain TCP: a read that got less than it asked for emptied the kernel's
// queue. When it got only a few bytes the peer is talking, not streaming, and
// has most likely sent nothing more: the next read waits for input instead
// of asking again (and getting EAGAIN). A streaming peer's short reads are
// large, and more has come by the time the pump reads again.
constexpr size_t kTalkingBelow = 4096;

void Read_NoteCount(ASock* pas, ssize_t n, size_t nAsked) {
  if (!pas->pt->IsPlain() || n < 0 || static_cast<size_t>(n) >= nAsked) return;
  // Emptied the queue, unless the peer has shut down behind what was read,
  // which the poller has reported or will.
  ASock_Blocked(pas, WF_READ);
  if (static_cast<size_t>(n) < kTalkingBelow) pas->bDrained = true;
}

// Plain TCP: no input has been reported since the descriptor was
// registered, and registering reports what is queued already, so there is
// nothing to read yet. That is a socket's first read nearly always (the
// client's answer to the greeting, the relay's greeting after the connect):
// it waits at once instead of asking the kernel for nothing.
bool Read_NothingReported(ASock* pas) {
  if (!pas->watch.Attached() && !ASock_Attach(pas)) return false;  // the read finds out
  return pas->watch.Mark(FdWatch::kRead) == 0;
}

bool Read_KnownEmpty(ASock* pas) { return pas->pt->IsPlain() && (pas->bDrained || Read_NothingReported(pas)); }

// A socket about to wait holds no block of input; errno survives for the
// caller, which still has to look at it.
void Read_ReleaseIfEmpty(ASock* pas) {
  if (!pas->in.Empty()) return;
  const int nErrno = errno;
  pas->in.Clear();
  errno = nErrno;
}

enum class LineScan { kNeedMore, kLine, kTooLong };

// Looks for the first CR LF among the buffered input. The limit counts the
// bytes before the CR LF, so a line is known to be too long once limit + 2
// bytes hold no CR LF, or limit + 1 bytes end in something other than CR.
LineScan Line_Scan(const ASock* pas, size_t* pnLen) {
  const char* p = pas->in.Data();
  const size_t n = pas->in.Size();
  const size_t nLimit = pas->nLineLimit;
  const size_t nScan = std::min(n, nLimit + 2);
  for (size_t i = 0; i + 1 < nScan;) {
    const void* pcr = std::memchr(p + i, '\r', nScan - 1 - i);
    if (!pcr) break;
    i = static_cast<size_t>(static_cast<const char*>(pcr) - p);
    if (p[i + 1] == '\n') {
      *pnLen = i;
      return LineScan::kLine;
    }
    ++i;
  }
  if (n >= nLimit + 2) return LineScan::kTooLong;
  if (n == nLimit + 1 && p[nLimit] != '\r') return LineScan::kTooLong;
  return LineScan::kNeedMore;
}

// Moves the first line out of the input into the socket's line buffer.
char* Line_Take(ASock* pas, size_t nLen) {
  assert(pas->in.Size() >= nLen + 2);
  if (pas->nLineCap < nLen + 1) {
    pas->nLineCap = std::max(nLen + 1, size_t(256));
    pas->pLine.reset(new char[pas->nLineCap]);
  }
  std::memcpy(pas->pLine.get(), pas->in.Data(), nLen);
  pas->pLine[nLen] = '\0';
  pas->in.Consume(nLen + 2);
  return pas->pLine.get();
}

void Line_Result(PendingOp& op, bool bStarting, int nRv) {
  PendingOp_Finish(op, bStarting, 0, [pnRv = op.pnRv, ppsz = op.ppszLine, nRv] {
    *pnRv = nRv;
    if (ppsz) *ppsz = nullptr;
  });
}

}  // namespace

void ASockRead_LineStep(ASock* pas, PendingOp& op, bool bStarting) {
  for (;;) {
    size_t nLen = 0;
    switch (Line_Scan(pas, &nLen)) {
      case LineScan::kLine:
        // The line leaves the input only when it is delivered: a dropped read
        // loses nothing.
        PendingOp_Finish(op, bStarting, 0, [pas, pnRv = op.pnRv, ppsz = op.ppszLine, nLen] {
          char* psz = Line_Take(pas, nLen);
          if (ppsz) *ppsz = psz;
          *pnRv = static_cast<int>(nLen);
        });
        return;
      case LineScan::kTooLong:
        Line_Result(op, bStarting, ASOCK_LINE_TOO_LONG);
        return;
      case LineScan::kNeedMore:
        break;
    }
    int nEvents = 0;
    int r = bStarting && ASock_HandshakeElsewhere(pas, &nEvents) ? 1 : ASock_Handshake(pas, &nEvents);
    if (PendingOp_WaitOrFail(pas, op, r, nEvents, bStarting)) return;
    if (Read_KnownEmpty(pas)) {
      PendingOp_Wait(pas, op, WF_READ, bStarting);
      return;
    }
    ASock_MarkTry(pas);
    ssize_t n = pas->pt->Recv(pas->in.Tail(kReadChunk), kReadChunk);
    Read_NoteCount(pas, n, kReadChunk);
    if (n > 0) {
      pas->in.Commit(static_cast<size_t>(n));
      continue;
    }
    Read_ReleaseIfEmpty(pas);
    if (n == 0) {
      Line_Result(op, bStarting, 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (pas->pt->IsPlain()) pas->bDrained = true;
      PendingOp_Wait(pas, op, ASock_WouldBlock(pas, true), bStarting);
      return;
    }
    pas->nLastError = errno;
    PendingOp_Fail(op, bStarting, errno);
    return;
  }
}

void ASock_AsyncGetLine(ASock* pas, char** ppszLine, int* pnRv, GDisp* pgd, GDispCallbackFn fn, void* cx) {
  PendingOp& op = PendingOp_Start(pas, PendingOp::kGetLine, pgd, fn, cx);
  op.ppszLine = ppszLine;
  op.pnRv = pnRv;
  ASockRead_LineStep(pas, op, true);
}

int ASock_Recv(ASock* pas, void* pBuf, int nLen) {
  if (nLen <= 0 || !pBuf) {
    pas->nLastError = EINVAL;
    return ASOCK_ERROR;
  }
  if (!pas->in.Empty()) {
    size_t n = std::min(pas->in.Size(), static_cast<size_t>(nLen));
    std::memcpy(pBuf, pas->in.Data(), n);
    pas->in.Consume(n);
    return static_cast<int>(n);
  }
  int nEvents = 0;
  int r = ASock_Handshake(pas, &nEvents);
  if (r == 1) return ASOCK_NOTHING_YET;
  if (r < 0) {
    pas->nLastError = errno;
    return ASOCK_ERROR;
  }
  if (Read_KnownEmpty(pas)) return ASOCK_NOTHING_YET;
  // A small buffer reads ahead into the input; a large one straight into
  // itself (no second copy).
  const bool bAhead = pas->pt->IsPlain() && static_cast<size_t>(nLen) < kReadAhead;
  const size_t nAsk = bAhead ? kReadAhead : static_cast<size_t>(nLen);
  for (;;) {
    char* pInto = bAhead ? pas->in.Tail(kReadAhead) : static_cast<char*>(pBuf);
    ASock_MarkTry(pas);
    ssize_t n = pas->pt->Recv(pInto, nAsk);
    Read_NoteCount(pas, n, nAsk);
    if (n > 0 && bAhead) {
      pas->in.Commit(static_cast<size_t>(n));
      size_t nOut = std::min(static_cast<size_t>(n), static_cast<size_t>(nLen));
      std::memcpy(pBuf, pas->in.Data(), nOut);
      pas->in.Consume(nOut);
      return static_cast<int>(nOut);
    }
    if (bAhead) Read_ReleaseIfEmpty(pas);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (pas->pt->IsPlain()) pas->bDrained = true;
      ASock_WouldBlock(pas, true);
      return ASOCK_NOTHING_YET;
    }
    pas->nLastError = errno;
    return ASOCK_ERROR;
  }
}

void ASockRead_ReadableStep(ASock* pas, PendingOp& op, bool bStarting) {
  // Woken up after waiting for input: the descriptor is readable, or at its
  // end, or failed; ASock_Recv tells which. (Under TLS a readable descriptor
  // may still hold only part of a record; the caller then waits again.)
  if (op.bIoWait || !pas->in.Empty() || (pas->pt && pas->pt->Pending() > 0)) {
    PendingOp_Finish(op, bStarting, 0, {});
    return;
  }
  int nEvents = 0;
  int r = bStarting && ASock_HandshakeElsewhere(pas, &nEvents) ? 1 : ASock_Handshake(pas, &nEvents);
  if (r < 0) {
    // ASock_Recv reports the failure.
    PendingOp_Finish(op, bStarting, 0, {});
    return;
  }
  if (PendingOp_WaitOrFail(pas, op, r, nEvents, bStarting)) return;
  if (pas->pt->Pending() > 0) {
    // The handshake took in input behind its own end.
    PendingOp_Finish(op, bStarting, 0, {});
    return;
  }
  op.bIoWait = true;
  PendingOp_Wait(pas, op, pas->pt->WaitFor(true), bStarting);
}

void ASock_Readable(ASock* pas, GDisp* pgd, GDispCallbackFn fn, void* cx) {
  // A read ends the last line's life; a pump waiting here between its pieces
  // has no more use for the line buffer.
  pas->pLine.reset();
  pas->nLineCap = 0;
  PendingOp& op = PendingOp_Start(pas, PendingOp::kReadable, pgd, fn, cx);
  ASockRead_ReadableStep(pas, op, true);
}
