// Inside the platform: how the socket, TLS and resolver layers start and
// complete operations on a dispatcher. Not for modules.
#pragma once
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/GDisp.h"
#include "platform/GDispAsio.h"  // GroupExecutor, IoContext(GDispCx*)
#include "platform/runtime/InlineFn.h"

namespace gdisp {

// Where a new group lives: the context with the fewest live groups. The
// group holds the count and gives its place back when it is destroyed.
struct ReadyQueue;  // a context's completions queued by its own thread (GDispState.h)
struct GroupPlace {
  asio::io_context* pio;
  ReadyQueue* pReady;
  std::shared_ptr<std::atomic<int>> pnLiveGroups;
};
GroupPlace PlaceGroup(GDispCx* pgdc);
// The context the dispatcher's group lives on: descriptors and timers of its
// operations belong there, so their completions stay on the group's thread.
asio::io_context& IoContext(GDisp* pgd);

// What the socket layer makes for every context when the context is made
// (its poller): 0, or the error number that fails GDispCx_New. Set while
// the library's statics are initialised, before any context exists, and only
// read after; null when the socket layer is not linked in.
using ContextStartFn = int (*)(asio::io_context& io);
extern ContextStartFn pfnContextStart;

// One line (level 1) on the context's log (GDispCx_SetLog) for an exception
// caught on a dispatcher thread: what failed and why.
void ReportFault(GDispCx* pgdc, const char* pszWhat, const char* pszWhy);

struct DispState;  // the dispatcher's shared state (kept alive by OpRef)

// One operation registered as pending on a dispatcher. Holding an OpRef keeps
// the dispatcher's state alive, even past GDisp_Delete, but grants nothing
// else: the operation may have been cancelled meanwhile.
struct OpRef {
  std::shared_ptr<DispState> st;
  uint64_t gen = 0;
  // The context of the dispatcher's group when the operation began; a
  // dispatcher with a pending operation cannot change groups.
  asio::io_context* pio = nullptr;
  ReadyQueue* pReady = nullptr;  // that context's queue of ready completions
  explicit operator bool() const { return st != nullptr; }
};

// What cancels an operation's wait. Its capture lives inside (two pointers'
// worth: a weak or shared reference, or a pointer and a number), so starting
// an operation allocates nothing for it; a bigger capture does not compile.
using CancelFn = InlineFn<void(), 2 * sizeof(void*), false>;

// Registers a new pending operation on pgd; asserts that none is pending.
// onCancel, when set, runs when the operation is cancelled (GDisp_Cancel,
// GDisp_Exception on its group, GDisp_Delete), on the cancelling thread,
// before that call returns; it should only stop the underlying wait (cancel
// a timer, stop waiting on a descriptor) and must not call back into pgd.
OpRef BeginOp(GDisp* pgd, CancelFn onCancel = {});

// The serial executor of the operation's dispatcher group. Handlers bound to it
// (asio::bind_executor) run serialised with every continuation of the group.
GroupExecutor Executor(const OpRef& op);
GroupExecutor Executor(GDisp* pgd);

// True while op is still the pending operation of its dispatcher.
bool IsCurrent(const OpRef& op);

// Must run on the op's executor. When op is still current: clears it, sets the
// dispatcher's asynchronous error to nErr, runs deliver (write result slots;
// it only runs when the caller's frame is known to be alive), then calls
// fn(cx). Returns whether it did. Never call this from the function that
// started the operation (no inline completion): use PostComplete there.
bool Complete(const OpRef& op, int nErr, GDispCallbackFn fn, void* cx, const std::function<void()>& deliver = {});

// On the op's executor: when op is still current, clears it without running
// anything (the socket it waited on is gone); the dispatcher is free for a new
// operation at once.
void Abandon(const OpRef& op);

// From any thread: posts Complete to the op's executor.
void PostComplete(OpRef op, int nErr, GDispCallbackFn fn, void* cx, std::function<void()> deliver = {});

}  // namespace gdisp
