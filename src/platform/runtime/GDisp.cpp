// Dispatchers: a group's thread, one pending operation at a time with a
// generation number, and deletion deferred by shared ownership.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "GDispState.h"

namespace gdisp {

DispState::~DispState() {
  // Frames left at deletion go without their cleanups.
  for (Frame& f : vFrames) std::free(f.pBlock);
}

void CancelPending(DispState& st) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(st.mt);
    if (!st.bPending) return;
    st.bPending = false;
    ++st.uGen;
    fn = std::move(st.fnOnCancel);
    st.fnOnCancel = nullptr;
  }
  if (fn) fn();
}

OpRef BeginOp(GDisp* pgd, std::function<void()> onCancel) {
  std::lock_guard<std::mutex> g(pgd->mt);
  assert(!pgd->bDeleted && "operation started on a deleted dispatcher");
  assert(!pgd->bPending && "a dispatcher has at most one pending operation");
  pgd->bPending = true;
  pgd->fnOnCancel = std::move(onCancel);
  return OpRef{pgd->shared_from_this(), ++pgd->uGen, &pgd->group->io};
}

GroupExecutor Executor(const OpRef& op) { return op.pio->get_executor(); }

GroupExecutor Executor(GDisp* pgd) {
  std::lock_guard<std::mutex> g(pgd->mt);
  return pgd->group->ex;
}

asio::io_context& IoContext(GDisp* pgd) {
  std::lock_guard<std::mutex> g(pgd->mt);
  return pgd->group->io;
}

bool IsCurrent(const OpRef& op) {
  std::lock_guard<std::mutex> g(op.st->mt);
  return op.st->bPending && op.st->uGen == op.gen;
}

namespace {

// Clears op when it is still current; the caller then owns the completion.
bool Claim(const OpRef& op) {
  std::function<void()> fnDrop;
  {
    std::lock_guard<std::mutex> g(op.st->mt);
    if (!op.st->bPending || op.st->uGen != op.gen) return false;
    op.st->bPending = false;
    fnDrop = std::move(op.st->fnOnCancel);
    op.st->fnOnCancel = nullptr;
  }
  return true;  // fnDrop (and what it holds) goes here, outside the lock
}

// Resume and the return of a frame hand the asynchronous error on as it is:
// that is how a procedure's result (GDisp_SetAsyncError) reaches its caller.
void CompleteKeepingError(const OpRef& op, GDispCallbackFn fn, void* cx) {
  assert(Executor(op).running_in_this_thread());
  if (Claim(op) && fn) fn(cx);
}

// Completions queued by continuations of this thread's context run in a loop
// right after the continuation that queued them, instead of each going
// through the context's queue: every round of that queue also polls the
// descriptors (a system call), which a byte pump that completes a write per
// piece would pay per piece. A completion still never runs inside the function
// that started its operation. The loop yields to the context's queue after
// kRunBudget completions, so descriptors, timers and other work go on.
constexpr int kRunBudget = 64;

struct ReadyCompletion {
  OpRef op;
  bool bKeepError;
  int nErr;
  GDispCallbackFn fn;
  void* cx;
  std::function<void()> deliver;
};

void RunCompletion(ReadyCompletion& r) {
  if (r.bKeepError)
    CompleteKeepingError(r.op, r.fn, r.cx);
  else
    Complete(r.op, r.nErr, r.fn, r.cx, r.deliver);
}

// The loop running on this thread, if any, and the context it runs for.
thread_local std::vector<ReadyCompletion>* tl_pvReady = nullptr;
thread_local asio::io_context* tl_pio = nullptr;

void DeferToQueue(ReadyCompletion r);

// Runs r and then the completions queued meanwhile on this thread.
void RunLoop(asio::io_context& io, ReadyCompletion r) {
  // Kept across loops (the thread's own), so queueing allocates nothing.
  thread_local std::vector<ReadyCompletion> vReady;
  assert(!tl_pvReady && "completion loops do not nest");
  tl_pvReady = &vReady;
  tl_pio = &io;
  RunCompletion(r);
  size_t i = 0;
  for (int nRun = 0; i < vReady.size() && nRun < kRunBudget && !io.stopped(); ++i, ++nRun) {
    ReadyCompletion next = std::move(vReady[i]);
    RunCompletion(next);
  }
  tl_pvReady = nullptr;
  tl_pio = nullptr;
  for (; i < vReady.size(); ++i) DeferToQueue(std::move(vReady[i]));
  vReady.clear();
}

void DeferToQueue(ReadyCompletion r) {
  asio::io_context* pio = r.op.pio;
  GroupExecutor ex = pio->get_executor();
  // Deferred, not posted: a continuation queued from a context thread stays on
  // that thread (no other thread is woken for it).
  asio::defer(ex, [pio, r = std::move(r)]() mutable { RunLoop(*pio, std::move(r)); });
}

void Queue(ReadyCompletion r) {
  if (tl_pvReady && r.op.pio == tl_pio) {
    tl_pvReady->push_back(std::move(r));
    return;
  }
  DeferToQueue(std::move(r));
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
  if (deliver) deliver();
  if (fn) fn(cx);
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
  auto sp = std::make_shared<GDisp>();
  sp->pgdc = pgdc;
  sp->group = std::make_shared<Group>(PlaceGroup(pgdc));
  sp->group->vpMembers.push_back(sp.get());
  sp->self = sp;
  return sp.get();
}

GDispCx* GDisp_GetCx(GDisp* pgd) { return pgd->pgdc; }

namespace {

void Group_Remove(Group& grp, DispState* pst) {
  std::lock_guard<std::mutex> g(grp.mt);
  auto& v = grp.vpMembers;
  v.erase(std::remove(v.begin(), v.end(), pst), v.end());
}

}  // namespace

void GDisp_Delete(GDisp* pgd) {
  if (!pgd) return;
  std::shared_ptr<DispState> self;
  std::shared_ptr<Group> grp;
  {
    std::lock_guard<std::mutex> g(pgd->mt);
    assert(!pgd->bDeleted);
    pgd->bDeleted = true;
    self = std::move(pgd->self);
    grp = pgd->group;
  }
  CancelPending(*pgd);
  Group_Remove(*grp, pgd);
  // self goes here; queued handlers or a running continuation may hold more.
}

void GDisp_Group(GDisp* pgd, GDisp* child) {
  assert(pgd != child);
  std::shared_ptr<Group> grp;
  {
    std::lock_guard<std::mutex> g(pgd->mt);
    grp = pgd->group;
  }
  std::shared_ptr<Group> old;
  {
    std::lock_guard<std::mutex> g(child->mt);
    // Handlers already queued are bound to the old group's executor.
    assert(!child->bPending && "grouping a dispatcher with a pending operation");
    if (child->group == grp) return;
    old = child->group;
    child->group = grp;
  }
  Group_Remove(*old, child);
  std::lock_guard<std::mutex> g(grp->mt);
  grp->vpMembers.push_back(child);
}

void GDisp_Resume(GDisp* pgd, GDispCallbackFn fn, void* cx) { PostKeepingError(pgd, fn, cx); }

void GDisp_Timer(GDisp* pgd, unsigned nMsecs, GDispCallbackFn fn, void* cx) {
  auto timer = std::make_shared<asio::steady_timer>(IoContext(pgd), std::chrono::milliseconds(nMsecs));
  OpRef op = BeginOp(pgd, [timer] { timer->cancel(); });
  GroupExecutor ex = Executor(op);
  // The handler keeps the timer alive until it has run; a cancelled wait runs
  // it with operation_aborted and Complete drops it.
  timer->async_wait(asio::bind_executor(ex, [op = std::move(op), timer, fn, cx](const asio::error_code&) {
    Complete(op, 0, fn, cx);
  }));
}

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
