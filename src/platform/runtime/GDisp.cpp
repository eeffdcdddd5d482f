// Dispatchers: a group's thread, one pending operation at a time with a
// generation number, and deletion deferred by shared ownership.
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "platform/runtime/GDispState.h"

namespace gdisp {

// Frames left at deletion go with the stack, without their cleanups.
DispState::~DispState() = default;

namespace {

constexpr uint64_t kHasCancel = 1;

// Clears the pending operation whose word is cur, when it still is; the
// caller then owns the operation (and its hook, moved to *pfn).
bool ClearIf(DispState& st, uint64_t cur, CancelFn* pfn) {
  if (!(cur & kHasCancel)) return st.uCurrent.compare_exchange_strong(cur, 0, std::memory_order_acq_rel);
  std::lock_guard<SpinLock> g(st.mt);
  if (!st.uCurrent.compare_exchange_strong(cur, 0, std::memory_order_acq_rel)) return false;
  *pfn = std::move(st.fnOnCancel);
  return true;
}

}  // namespace

void CancelPending(DispState& st) {
  CancelFn fn;
  for (uint64_t cur = st.uCurrent.load(std::memory_order_acquire); cur != 0;
       cur = st.uCurrent.load(std::memory_order_acquire)) {
    if (ClearIf(st, cur, &fn)) break;
  }
  if (fn) fn();
}

std::shared_ptr<Group> GroupRef(DispState& st) {
  std::lock_guard<SpinLock> g(st.mt);
  if (!st.group) {
    // Not yet on any list, so nothing else sees the new group yet.
    auto grp = std::make_shared<Group>(PlaceGroup(st.pgdc));
    grp->vpMembers.push_back(&st);
    st.SetGroup(std::move(grp));
  }
  return st.group;
}

namespace {

asio::io_context* IoOf(DispState& st) {
  asio::io_context* pio = st.pio.load(std::memory_order_acquire);
  if (pio) return pio;
  GroupRef(st);
  return st.pio.load(std::memory_order_acquire);
}

}  // namespace

OpRef BeginOp(GDisp* pgd, CancelFn onCancel) {
  assert(!pgd->bDeleted.load(std::memory_order_relaxed) && "operation started on a deleted dispatcher");
  assert(pgd->uCurrent.load(std::memory_order_relaxed) == 0 && "a dispatcher has at most one pending operation");
  const uint64_t gen = ++pgd->uGen;
  asio::io_context* pio = IoOf(*pgd);
  OpRef op{pgd->shared_from_this(), gen, pio, pgd->pReady.load(std::memory_order_acquire)};
  if (!onCancel) {
    pgd->uCurrent.store(gen << 1, std::memory_order_release);
  } else {
    std::lock_guard<SpinLock> g(pgd->mt);
    pgd->fnOnCancel = std::move(onCancel);
    pgd->uCurrent.store(gen << 1 | kHasCancel, std::memory_order_release);
  }
  return op;
}

GroupExecutor Executor(const OpRef& op) { return op.pio->get_executor(); }

GroupExecutor Executor(GDisp* pgd) { return IoOf(*pgd)->get_executor(); }

asio::io_context& IoContext(GDisp* pgd) { return *IoOf(*pgd); }

bool IsCurrent(const OpRef& op) { return op.st->uCurrent.load(std::memory_order_acquire) >> 1 == op.gen; }

namespace {

// Clears op when it is still current; the caller then owns the completion.
bool Claim(const OpRef& op) {
  CancelFn fnDrop;  // goes here, outside the lock
  uint64_t cur = op.st->uCurrent.load(std::memory_order_acquire);
  return cur >> 1 == op.gen && ClearIf(*op.st, cur, &fnDrop);
}

// A continuation that throws (std::bad_alloc from a container, a
// std::system_error of a library call) ends its own session, not the host:
// the dispatcher's frames unwind with a fresh exception number, so their
// cleanups close what the session holds, and the context goes on.
void RunContinuation(const OpRef& op, const std::function<void()>* pDeliver, GDispCallbackFn fn, void* cx) {
  try {
    if (pDeliver && *pDeliver) (*pDeliver)();
    if (fn) fn(cx);
  } catch (const std::exception& e) {
    GDisp* pgd = AsGDisp(op.st.get());
    ReportFault(pgd->pgdc, "a continuation failed", e.what());
    if (!pgd->bDeleted.load(std::memory_order_acquire)) GDisp_Exception(pgd, GDisp_GetException(pgd));
  }
}

// Resume and the return of a frame hand the asynchronous error on as it is:
// that is how a procedure's result (GDisp_SetAsyncError) reaches its caller.
void CompleteKeepingError(const OpRef& op, GDispCallbackFn fn, void* cx) {
  assert(Executor(op).running_in_this_thread());
  if (Claim(op)) RunContinuation(op, nullptr, fn, cx);
}

// Completions queued by continuations of a context's own thread go to that
// context's ReadyQueue, and one handler runs them in a loop, instead of each
// going through the context's queue: every round of that queue also polls the
// descriptors (a system call), which a byte pump that completes a write per
// piece would pay per piece, and each handler there costs an allocation of
// its own. A completion still never runs inside the function that started its
// operation. The loop yields to the context's queue after kRunBudget
// completions, so descriptors, timers and other work go on.
constexpr int kRunBudget = 64;

void RunCompletion(ReadyCompletion& r) {
  if (r.bKeepError)
    CompleteKeepingError(r.op, r.fn, r.cx);
  else
    Complete(r.op, r.nErr, r.fn, r.cx, r.deliver);
}

void ScheduleDrain(ReadyQueue* pq);

void Drain(ReadyQueue* pq) {
  for (int nRun = 0; pq->iNext < pq->v.size() && nRun < kRunBudget && !pq->pio->stopped(); ++nRun) {
    // Moved out first: running it may queue more, which moves the vector.
    ReadyCompletion r = std::move(pq->v[pq->iNext++]);
    RunCompletion(r);
  }
  if (pq->iNext == pq->v.size()) {
    pq->v.clear();  // keeps its capacity: queueing allocates nothing
    pq->iNext = 0;
    pq->bScheduled = false;
    return;
  }
  pq->v.erase(pq->v.begin(), pq->v.begin() + static_cast<std::ptrdiff_t>(pq->iNext));
  pq->iNext = 0;
  ScheduleDrain(pq);
}

void ScheduleDrain(ReadyQueue* pq) {
  // Deferred, not posted: it stays on this thread (no other thread is woken
  // for it). Its handler holds one pointer, which Asio's recycled handler
  // memory takes without allocating.
  asio::defer(pq->pio->get_executor(), [pq] { Drain(pq); });
}

void Queue(ReadyCompletion r) {
  ReadyQueue* pq = r.op.pReady;
  if (pq && r.op.pio->get_executor().running_in_this_thread()) {
    pq->v.push_back(std::move(r));
    if (!pq->bScheduled) {
      pq->bScheduled = true;
      ScheduleDrain(pq);
    }
    return;
  }
  // From another thread (a resolver or directory thread, the listener's for
  // a group elsewhere): the completion travels in the handler; what it queues
  // in turn goes to that context's ReadyQueue.
  asio::defer(r.op.pio->get_executor(), [r = std::move(r)]() mutable { RunCompletion(r); });
}

}  // namespace

void PostKeepingError(GDisp* pgd, GDispCallbackFn fn, void* cx) {
  OpRef op = BeginOp(pgd);
  Queue(ReadyCompletion{std::move(op), true, 0, fn, cx, {}});
}

bool Complete(const OpRef& op, int nErr, GDispCallbackFn fn, void* cx, const std::function<void()>& deliver) {
  assert(Executor(op).running_in_this_thread());
  if (!Claim(op)) return false;
  op.st->nAsyncError = nErr;
  RunContinuation(op, &deliver, fn, cx);
  return true;
}

void Abandon(const OpRef& op) {
  // The operation's socket is gone: free the dispatcher without running anything.
  Claim(op);
}

void PostComplete(OpRef op, int nErr, GDispCallbackFn fn, void* cx, std::function<void()> deliver) {
  Queue(ReadyCompletion{std::move(op), false, nErr, fn, cx, std::move(deliver)});
}

}  // namespace gdisp

using namespace gdisp;

GDisp* GDisp_New(GDispCx* pgdc) {
  // Its group comes with its first need (GroupRef): most dispatchers join
  // another's group right away.
  auto sp = std::make_shared<GDisp>();
  sp->pgdc = pgdc;
  sp->self = sp;
  return sp.get();
}

GDispCx* GDisp_GetCx(GDisp* pgd) { return pgd->pgdc; }

namespace {

void Group_Remove(Group& grp, DispState* pst) {
  std::lock_guard<SpinLock> g(grp.mt);
  grp.vpMembers.remove(pst);
}

}  // namespace

void GDisp_Delete(GDisp* pgd) {
  if (!pgd) return;
  std::shared_ptr<DispState> self;
  std::shared_ptr<Group> grp;
  {
    std::lock_guard<SpinLock> g(pgd->mt);
    assert(!pgd->bDeleted.load(std::memory_order_relaxed));
    pgd->bDeleted.store(true, std::memory_order_release);
    self = std::move(pgd->self);
    grp = pgd->group;
  }
  CancelPending(*pgd);
  if (grp) Group_Remove(*grp, pgd);
  // self goes here; queued handlers or a running continuation may hold more.
}

void GDisp_Group(GDisp* pgd, GDisp* child) {
  assert(pgd != child);
  std::shared_ptr<Group> grp = GroupRef(*pgd);
  std::shared_ptr<Group> old;
  {
    std::lock_guard<SpinLock> g(child->mt);
    // Handlers already queued are bound to the old group's executor.
    assert(child->uCurrent.load(std::memory_order_relaxed) == 0 && "grouping a dispatcher with a pending operation");
    if (child->group == grp) return;
    old = child->group;
    child->SetGroup(grp);
  }
  if (old) Group_Remove(*old, child);
  std::lock_guard<SpinLock> g(grp->mt);
  grp->vpMembers.push_back(child);
}

void GDisp_Resume(GDisp* pgd, GDispCallbackFn fn, void* cx) { PostKeepingError(pgd, fn, cx); }

void GDisp_Cancel(GDisp* pgd) { CancelPending(*pgd); }

int GDisp_GetAsyncError(GDisp* pgd) { return pgd->nAsyncError; }

void GDisp_SetAsyncError(GDisp* pgd, int n) { pgd->nAsyncError = n; }

uint32_t GetNowMsecs(void) {
  // The coarse clock (a few milliseconds of resolution) is enough for the
  // idle limits measured with it, and a pump reads it at every step.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
