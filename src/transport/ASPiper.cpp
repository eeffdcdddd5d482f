// The byte pump. Each direction alternates one receive into a pool buffer
// and one asynchronous write of what it got; when its socket has nothing to
// read it gives the buffer back and waits for input, so an idle session holds
// no buffer. At end of stream a direction gives its buffer back and shuts the
// other socket's sending side (after what is queued for it), then stops: the
// other direction goes on, as a client that half-closes behind its last
// command still wants the replies. The second end of stream, the first
// failure or the idle limit ends both.
//
// With an SMTP guard (ASPiperGuard.h) the client's direction writes only what
// the guard lets through and keeps the rest at the front of its buffer (an
// unfinished first word: it reads on; what follows a DATA: it parks until the
// relay's direction has seen the reply and resumes it). Such a buffer stays
// held while the socket is idle: at most a few bytes of a word, or the
// moments of a DATA reply.
#include "transport/ASPiper.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/MsecClock.h"

namespace {

void ASPiperJoin_XYProc(void* p);
void ASPiperJoin_YXProc(void* p);

// One step of either direction touches the join's clock and the session's
// last-I/O second. Relaxed atomics: single words that the idle timer, the
// statistics and other modules read without a lock.
// n bytes read by one direction: the session's figures and the service's.
// ulRecvd is written by X-to-Y only, ulSent by Y-to-X only.
void ASPiperJoin_Count(ASPiperJoin* me, bool bXY, int n) {
  const auto ul = static_cast<unsigned long>(n);
  if (me->pss) std::atomic_ref(bXY ? me->pss->ulRecvd : me->pss->ulSent).fetch_add(ul, std::memory_order_relaxed);
  std::atomic_ref(bXY ? me->paspOwner->ulBytesXY : me->paspOwner->ulBytesYX).fetch_add(ul, std::memory_order_relaxed);
}

void ASPiperJoin_Touch(ASPiperJoin* me) {
  std::atomic_ref(me->ulLastIO).store(static_cast<unsigned long>(GetNowMsecs()), std::memory_order_relaxed);
  if (me->pss && me->ptNow)
    std::atomic_ref(me->pss->tLastIO).store(me->ptNow->load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Delivers the one result of the join and leaves its frame.
void ASPiperJoin_Return(ASPiperJoin* me, int nCode) {
  *me->pnRv = nCode;
  GDisp* pgd = me->pgd;
  // Cancels the other direction's read or write and the idle timer; the
  // join's own cleanup takes its exception, so nothing outside unwinds.
  GDisp_Exception(pgd, me->nExceptionJoinStop);
  GDisp_CleanupAndLeave(pgd);  // me is gone after this
}

// Y-to-X has seen the relay's reply to a DATA (or the relay's end): a
// parked X-to-Y goes on with what it holds.
void ASPiperJoin_WakeXY(ASPiperJoin* me) {
  if (!me->bParkedXY) return;
  me->bParkedXY = false;
  GDisp_Resume(me->pgd, ASPiperJoin_XYProc, me);
}

void ASPiperJoin_GuardedXY(ASPiperJoin* me);

// The end of stream has reached the other side: this direction is done, and
// the join with it when the other one is too.
void ASPiperJoin_DirDone(ASPiperJoin* me, bool bXY) {
  (bXY ? me->nDirXY : me->nDirYX) = ASPIPER_DONE;
  if ((bXY ? me->nDirYX : me->nDirXY) == ASPIPER_DONE) ASPiperJoin_Return(me, me->nLastEnded);
}

// The direction's buffer, taken from the pool when it holds none; null (the
// join ended) when the pool has none to give.
BPBuf* ASPiperJoin_Buffer(ASPiperJoin* me, bool bXY) {
  BPBuf*& pbpb = bXY ? me->pbpbXY : me->pbpbYX;
  if (!pbpb) pbpb = BufPool_GetBuf(bXY ? me->paspOwner->pbpXY : me->paspOwner->pbpYX);
  if (!pbpb) {
    GDisp_SetAsyncError(me->pgd, ENOMEM);
    ASPiperJoin_Return(me, ASPIPER_FAILED);
  }
  return pbpb;
}

// The sending side's end of stream, read: passed on behind what is queued.
// Nothing waits on the buffer any more: no write of it is pending.
void ASPiperJoin_PassEnd(ASPiperJoin* me, bool bXY) {
  BPBuf*& pbpb = bXY ? me->pbpbXY : me->pbpbYX;
  BufPool_ReleaseBuf(bXY ? me->paspOwner->pbpXY : me->paspOwner->pbpYX, pbpb);
  pbpb = nullptr;
  me->nLastEnded = bXY ? ASPIPER_X_ENDED : ASPIPER_Y_ENDED;
  (bXY ? me->nDirXY : me->nDirYX) = ASPIPER_SHUTTING;
  ASock_AsyncShutdownSend(bXY ? me->pasY : me->pasX, bXY ? &me->nRvXY : &me->nRvYX, bXY ? me->pgd : me->pgdYX,
                          bXY ? ASPiperJoin_XYProc : ASPiperJoin_YXProc, me);
}

void ASPiperJoin_Step(ASPiperJoin* me, bool bXY) {
  if (bXY && me->pgu) {
    ASPiperJoin_GuardedXY(me);
    return;
  }
  ASock* pasFrom = bXY ? me->pasX : me->pasY;
  ASock* pasTo = bXY ? me->pasY : me->pasX;
  GDisp* pgdDir = bXY ? me->pgd : me->pgdYX;
  int& nRvWrite = bXY ? me->nRvXY : me->nRvYX;
  BPBuf*& pbpb = bXY ? me->pbpbXY : me->pbpbYX;
  BufPool* pbp = bXY ? me->paspOwner->pbpXY : me->paspOwner->pbpYX;
  const GDispCallbackFn fnNext = bXY ? ASPiperJoin_XYProc : ASPiperJoin_YXProc;
  int& nDir = bXY ? me->nDirXY : me->nDirYX;

  if (nRvWrite != 0) {
    // The caller reads the error from the session's dispatcher; a failed
    // write to X left it on the reverse direction's.
    if (!bXY) GDisp_SetAsyncError(me->pgd, GDisp_GetAsyncError(me->pgdYX));
    ASPiperJoin_Return(me, bXY ? ASPIPER_Y_FAILED : ASPIPER_FAILED);
    return;
  }
  ASPiperJoin_Touch(me);
  if (nDir == ASPIPER_SHUTTING) {
    ASPiperJoin_DirDone(me, bXY);
    return;
  }
  if (!ASPiperJoin_Buffer(me, bXY)) return;
  const int n = ASock_Recv(pasFrom, pbpb->data, pbpb->nSize);
  if (n == ASOCK_ERROR) {
    GDisp_SetAsyncError(me->pgd, ASock_GetLastError(pasFrom));
    ASPiperJoin_Return(me, ASPIPER_FAILED);
    return;
  }
  if (n == ASOCK_NOTHING_YET) {
    // Nothing more for now: whatever the last full buffer left held back goes.
    ASock_SetSendMore(pasTo, 0);
    nRvWrite = 0;
    BufPool_ReleaseBuf(pbp, pbpb);
    pbpb = nullptr;
    ASock_Readable(pasFrom, pgdDir, fnNext, me);
    return;
  }
  if (n == 0) {
    if (!bXY && me->pgu) {
      ASPiperGuard_RelayEnded(me->pgu);
      ASPiperJoin_WakeXY(me);
    }
    ASPiperJoin_PassEnd(me, bXY);
    return;
  }
  ASPiperJoin_Count(me, bXY, n);
  if (!bXY && me->pgu && ASPiperGuard_Relay(me->pgu, pbpb->data, static_cast<size_t>(n))) ASPiperJoin_WakeXY(me);
  // A full buffer means the sender is streaming: let the kernel fill segments
  // (the sockets send small writes at once otherwise).
  ASock_SetSendMore(pasTo, n == pbpb->nSize);
  ASock_AsyncWrite(pasTo, pbpb->data, n, &nRvWrite, pgdDir, fnNext, me);
}

// X-to-Y with a guard: as ASPiperJoin_Step, but what is written is what the
// guard lets through, and the rest of the buffer waits at its front.
void ASPiperJoin_GuardedXY(ASPiperJoin* me) {
  if (me->nRvXY != 0) {
    ASPiperJoin_Return(me, ASPIPER_Y_FAILED);
    return;
  }
  ASPiperJoin_Touch(me);
  if (me->nDirXY == ASPIPER_SHUTTING) {
    ASPiperJoin_DirDone(me, true);
    return;
  }
  BufPool* pbp = me->paspOwner->pbpXY;
  if (me->nPassedXY > 0) {
    if (me->nHeldXY > 0) memmove(me->pbpbXY->data, me->pbpbXY->data + me->nPassedXY, me->nHeldXY);
    me->nPassedXY = 0;
  }
  if (me->bEndXY && me->nHeldXY == 0) {
    ASPiperJoin_PassEnd(me, true);
    return;
  }
  if (ASPiperGuard_Awaiting(me->pgu)) {
    me->bParkedXY = true;
    return;
  }
  BPBuf* pb = ASPiperJoin_Buffer(me, true);
  if (!pb) return;
  const size_t nSize = static_cast<size_t>(pb->nSize);
  size_t nHave = me->nHeldXY;
  ASPiperGuardCut cut{};
  for (;;) {
    if (nHave == 0 || me->bNeedMoreXY) {
      // A held word is at most a few bytes, so there is room behind it.
      const int n = ASock_Recv(me->pasX, pb->data + nHave, static_cast<int>(nSize - nHave));
      if (n == ASOCK_ERROR) {
        GDisp_SetAsyncError(me->pgd, ASock_GetLastError(me->pasX));
        ASPiperJoin_Return(me, ASPIPER_FAILED);
        return;
      }
      if (n == ASOCK_NOTHING_YET) {
        ASock_SetSendMore(me->pasY, 0);
        me->nHeldXY = nHave;
        if (nHave == 0) {
          BufPool_ReleaseBuf(pbp, pb);
          me->pbpbXY = nullptr;
        }
        ASock_Readable(me->pasX, me->pgd, ASPiperJoin_XYProc, me);
        return;
      }
      if (n == 0) {
        me->bEndXY = true;
        if (nHave == 0) {
          me->nHeldXY = 0;
          ASPiperJoin_PassEnd(me, true);
          return;
        }
      } else {
        ASPiperJoin_Count(me, true, n);
        nHave += static_cast<size_t>(n);
      }
    }
    cut = ASPiperGuard_Client(me->pgu, pb->data, nHave, me->bEndXY);
    me->bNeedMoreXY = cut.nWhy == ASPIPERGUARD_PARTIAL;
    if (cut.nPass > 0 || !me->bNeedMoreXY) break;
  }
  me->nPassedXY = cut.nPass;
  me->nHeldXY = nHave - cut.nPass;
  // Held back behind this write, the last bytes of a DATA command would
  // wait for a write that comes only after the relay has answered them.
  ASock_SetSendMore(me->pasY, nHave == nSize && cut.nWhy == ASPIPERGUARD_ALL);
  ASock_AsyncWrite(me->pasY, pb->data, static_cast<int>(cut.nPass), &me->nRvXY, me->pgd, ASPiperJoin_XYProc, me);
}

void ASPiperJoin_XYProc(void* p) { ASPiperJoin_Step(static_cast<ASPiperJoin*>(p), true); }
void ASPiperJoin_YXProc(void* p) { ASPiperJoin_Step(static_cast<ASPiperJoin*>(p), false); }

uint32_t ASPiperJoin_TimeoutMsecs(const ASPiperJoin* me) { return static_cast<uint32_t>(me->nTimeout) * 1000u; }

// The idle limit counts silence in both directions at once: any step
// postpones it (a direction that has ended takes none).
void ASPiperJoin_Timeout(void* p) {
  auto* me = static_cast<ASPiperJoin*>(p);
  const uint32_t ulLastIO = static_cast<uint32_t>(std::atomic_ref(me->ulLastIO).load(std::memory_order_relaxed));
  const uint32_t uDeadline = ulLastIO + ASPiperJoin_TimeoutMsecs(me);
  const uint32_t uNow = GetNowMsecs();
  if (MsecDeadline_Passed(uNow, uDeadline)) {
    ASPiperJoin_Return(me, ASPIPER_IDLE);
    return;
  }
  GDisp_Timer(me->pgdTimeout, MsecDeadline_Wait(uNow, uDeadline), ASPiperJoin_Timeout, me);
}

int ASPiperJoin_Cleanup(void* p, int nWhy) {
  auto* me = static_cast<ASPiperJoin*>(p);
  if (nWhy == me->nExceptionJoinStop) return 1;
  // Leaving, or an outside exception (the session is ending).
  GDisp_Delete(me->pgdYX);
  me->pgdYX = nullptr;
  GDisp_Delete(me->pgdTimeout);
  me->pgdTimeout = nullptr;
  BufPool_ReleaseBuf(me->paspOwner->pbpXY, me->pbpbXY);
  me->pbpbXY = nullptr;
  BufPool_ReleaseBuf(me->paspOwner->pbpYX, me->pbpbYX);
  me->pbpbYX = nullptr;
  return 0;
}

}  // namespace

ASPiper* ASPiper_New(int nBufSizeXY, int nBufSizeYX) {
  auto* me = static_cast<ASPiper*>(std::calloc(1, sizeof(ASPiper)));
  if (!me) return nullptr;
  new (&me->__pmtRefCount) std::mutex;
  me->__nRefCount = 1;
  me->pbpXY = BufPool_New(0, nBufSizeXY);
  me->pbpYX = BufPool_New(0, nBufSizeYX);
  if (!me->pbpXY || !me->pbpYX) {
    BufPool_Delete(me->pbpXY);
    BufPool_Delete(me->pbpYX);
    me->__pmtRefCount.~mutex();
    std::free(me);
    return nullptr;
  }
  return me;
}

void ASPiper_AddRef(ASPiper* me) {
  std::lock_guard lock(me->__pmtRefCount);
  ++me->__nRefCount;
}

void ASPiper_Release(ASPiper* me) {
  int n = 0;
  {
    std::lock_guard lock(me->__pmtRefCount);
    n = --me->__nRefCount;
  }
  if (n != 0) return;
  BufPool_Delete(me->pbpXY);
  BufPool_Delete(me->pbpYX);
  me->__pmtRefCount.~mutex();
  std::free(me);
}

void ASPiper_Join(ASPiper* pasp, ASock* pasX, ASock* pasY, const std::atomic<time_t>* ptNow, SessStat* pss, int nTimeout,
                  ASPiperGuard* pgu, int* pnRv, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  auto* me = static_cast<ASPiperJoin*>(GDisp_Enter(pgd, sizeof(ASPiperJoin), cf, pcx, ASPiperJoin_Cleanup));
  me->pgd = pgd;
  me->paspOwner = pasp;
  me->pasX = pasX;
  me->pasY = pasY;
  me->pnRv = pnRv;
  me->pss = pss;
  me->ptNow = ptNow;
  me->nTimeout = nTimeout;
  me->pgu = pgu;
  me->nExceptionJoinStop = GDisp_GetException(pgd);
  me->pgdYX = GDisp_New(GDisp_GetCx(pgd));
  GDisp_Group(pgd, me->pgdYX);
  me->pgdTimeout = GDisp_New(GDisp_GetCx(pgd));
  GDisp_Group(pgd, me->pgdTimeout);
  *pnRv = 0;
  std::atomic_ref(me->ulLastIO).store(static_cast<unsigned long>(GetNowMsecs()), std::memory_order_relaxed);
  GDisp_Timer(me->pgdTimeout, ASPiperJoin_TimeoutMsecs(me), ASPiperJoin_Timeout, me);
  // Empty writes first: what the front end queued on either socket (the
  // command that made the session join) goes out before any copied byte.
  ASock_AsyncWrite(pasY, nullptr, 0, &me->nRvXY, pgd, ASPiperJoin_XYProc, me);
  ASock_AsyncWrite(pasX, nullptr, 0, &me->nRvYX, me->pgdYX, ASPiperJoin_YXProc, me);
}
