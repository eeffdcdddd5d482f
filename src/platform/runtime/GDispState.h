// The dispatcher's state, shared by the dispatcher files of this folder.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/runtime/GDispOps.h"

namespace gdisp {

// A list of plain values with room for the first N inside, for lists that
// are short in the common case; it spills to the heap past them. Not movable
// (its data may point into itself).
template <class T, size_t N>
class ShortList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ShortList() = default;
  ShortList(const ShortList&) = delete;
  ShortList& operator=(const ShortList&) = delete;
  ~ShortList() {
    if (p != aInline) std::free(p);
  }
  T* begin() { return p; }
  T* end() { return p + n; }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T& back() { return p[n - 1]; }
  void push_back(T v) {
    if (n == nCap) Grow();
    p[n++] = v;
  }
  void pop_back() { --n; }
  // Removes every element equal to v, keeping the order of the others.
  void remove(T v) {
    size_t j = 0;
    for (size_t i = 0; i < n; ++i)
      if (!(p[i] == v)) p[j++] = p[i];
    n = j;
  }

 private:
  void Grow() {
    size_t nNew = nCap * 2;
    auto* pNew = static_cast<T*>(std::malloc(nNew * sizeof(T)));
    if (!pNew) throw std::bad_alloc();
    std::memcpy(static_cast<void*>(pNew), p, n * sizeof(T));
    if (p != aInline) std::free(p);
    p = pNew;
    nCap = nNew;
  }
  T aInline[N];
  T* p = aInline;
  size_t n = 0;
  size_t nCap = N;
};

// A one-byte lock for the dispatcher's short sections (a few stores, a
// reference copied): a session has about seven dispatchers, and a std::mutex
// would be 40 bytes of each. Held for a few instructions only, so a waiter
// spins, yielding its thread after a while.
class SpinLock {
 public:
  void lock() {
    for (int n = 0; b.exchange(true, std::memory_order_acquire); ++n) {
      while (b.load(std::memory_order_relaxed)) {
        if (++n > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() { b.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> b{false};
};

struct DispState;
class TimerQueue;

// Dispatchers that share one thread's context and one cancellation.
struct Group {
  explicit Group(const GroupPlace& place)
      : io(*place.pio), ex(place.pio->get_executor()), pReady(place.pReady), pnLiveGroups(place.pnLiveGroups) {}
  ~Group() { pnLiveGroups->fetch_sub(1, std::memory_order_relaxed); }
  asio::io_context& io;
  const GroupExecutor ex;
  ReadyQueue* const pReady;
  // The live-group count of the context; shared, so a group that outlives the
  // context (a handler dropped at its end) still has it.
  const std::shared_ptr<std::atomic<int>> pnLiveGroups;
  // Members join and leave from the group's thread, and from the main thread
  // during shutdown (after GDispCx_Run has returned); mt guards vpMembers.
  // A member is on the list from GDisp_New until GDisp_Delete, and its owner
  // reference lives exactly as long, so the raw pointers stay valid while
  // listed. A session's group has about seven members: they fit inside.
  SpinLock mt;
  ShortList<DispState*, 8> vpMembers;
};

// One frame: this header, then its block (zero-filled when entered).
struct Frame {
  Frame* pPrev;  // the frame below, or null
  GDispCallbackFn returnFn;
  void* returnCx;
  GDispCleanupFn cleanup;
  uint32_t nMark;    // the stack's use below this frame; kOwnBlock: an allocation of its own
  uint32_t uSerial;  // tells a frame from a later one at the same address
  static constexpr uint32_t kOwnBlock = ~uint32_t{0};
  static constexpr size_t kHeader = (sizeof(void*) * 4 + 8 + alignof(std::max_align_t) - 1) &
                                    ~(alignof(std::max_align_t) - 1);
  void* Block() { return reinterpret_cast<char*>(this) + kHeader; }
};
static_assert(sizeof(Frame) <= Frame::kHeader);

// A dispatcher's frames, innermost on top. They are cut from one block, made
// at the first frame with room for it and for the frames usually entered on
// top of it (a session's record, then a connect's or the pump's), so that a
// session's frames are one allocation. A frame that does not fit has one of
// its own. Frames leave in the reverse order of entering.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack();

  // The new frame's zero-filled block of nSize bytes; null when out of memory.
  void* Push(size_t nSize, GDispCallbackFn returnFn, void* returnCx, GDispCleanupFn cleanup);
  // Frees the innermost frame's block.
  void Pop();
  Frame* Top() const { return pTop; }
  bool Empty() const { return pTop == nullptr; }

  // Room left in the block for frames entered on top of the first one: the
  // pump's or a connect's, one at a time.
  static constexpr size_t kNestedRoom = 256;

 private:
  char* pBase = nullptr;  // the block, from the first frame on
  uint32_t nCap = 0;
  uint32_t nUsed = 0;
  Frame* pTop = nullptr;
  unsigned uSerial = 0;
};

struct DispState : std::enable_shared_from_this<DispState> {
  ~DispState();

  GDispCx* pgdc = nullptr;

  // The pending operation: uCurrent is its number shifted left by one, with
  // the low bit set when it has a cancel hook; 0 when none is pending. Numbers
  // start at 1 and are never reused, so a stale OpRef never matches. Read
  // without a lock (IsCurrent, from any thread); cleared by whoever claims or
  // cancels the operation, with a compare-exchange, so exactly one does.
  std::atomic<uint64_t> uCurrent{0};
  uint64_t uGen = 0;  // the last number handed out; by BeginOp only (the group's thread)

  // mt guards fnOnCancel, self and the group pointer (null until its first
  // need; it changes only while no operation is pending). An operation with a cancel
  // hook is begun, claimed and cancelled under mt, so the hook is moved out
  // by the one that clears uCurrent and never meets the next operation's.
  // Operations without one take no lock. Never held while calling out.
  SpinLock mt;
  CancelFn fnOnCancel;
  std::shared_ptr<Group> group;
  // The group's context and queue, for BeginOp and Executor without the lock;
  // written under mt together with group.
  std::atomic<asio::io_context*> pio{nullptr};
  std::atomic<ReadyQueue*> pReady{nullptr};
  std::atomic<bool> bDeleted{false};

  // A pending GDisp_Timer's entry: the queue of its context (set while the
  // entry is listed; read without the lock as a hint) and its place there,
  // guarded by that queue's lock (GDispTimer.cpp).
  std::atomic<TimerQueue*> ptqTimer{nullptr};
  uint32_t iTimer = UINT32_MAX;

  // Touched only from the group's thread (or from the main thread after the
  // context's threads have stopped).
  int nAsyncError = 0;
  FrameStack frames;

  // The owner's reference, dropped by GDisp_Delete. Handlers and OpRefs hold
  // the others, so the state outlives whatever of it is running or queued.
  std::shared_ptr<DispState> self;

  void SetGroup(std::shared_ptr<Group> g) {  // caller holds mt
    pio.store(&g->io, std::memory_order_release);
    pReady.store(g->pReady, std::memory_order_release);
    group = std::move(g);
  }
};

// A completion waiting for its turn on its context's thread.
struct ReadyCompletion {
  OpRef op;
  bool bKeepError;
  int nErr;
  GDispCallbackFn fn;
  void* cx;
  std::function<void()> deliver;
};

// Completions queued by continuations on a context's own thread. Only the
// thread running that context touches it (checked with running_in_this_thread),
// so it has no lock. One drain handler at a time is queued for it.
struct ReadyQueue {
  asio::io_context* pio = nullptr;
  std::vector<ReadyCompletion> v;
  size_t iNext = 0;  // the first not yet run
  bool bScheduled = false;
};

// The group of st, made (and st placed on a context) at its first need.
std::shared_ptr<Group> GroupRef(DispState& st);

// Drops the pending operation of st, if any, and runs its onCancel.
void CancelPending(DispState& st);

// Posts fn(cx) as the pending operation of pgd, leaving its asynchronous
// error as it is.
void PostKeepingError(GDisp* pgd, GDispCallbackFn fn, void* cx);

}  // namespace gdisp

// The handle modules hold is the state itself.
struct GDisp : gdisp::DispState {};

inline GDisp* AsGDisp(gdisp::DispState* pst) { return static_cast<GDisp*>(pst); }
