// The dispatcher's state, shared by the dispatcher files of this folder.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "GDispOps.h"

namespace gdisp {

// Dispatchers that share one thread's context and one cancellation.
struct Group {
  explicit Group(const GroupPlace& place)
      : io(*place.pio), ex(place.pio->get_executor()), pnLiveGroups(place.pnLiveGroups) {}
  ~Group() { pnLiveGroups->fetch_sub(1, std::memory_order_relaxed); }
  asio::io_context& io;
  const GroupExecutor ex;
  // The live-group count of the context; shared, so a group that outlives the
  // context (a handler dropped at its end) still has it.
  const std::shared_ptr<std::atomic<int>> pnLiveGroups;
  // Members join and leave from the group's thread, and from the main thread
  // during shutdown (after GDispCx_Run has returned); mt guards vpMembers.
  // A member is on the list from GDisp_New until GDisp_Delete, and its owner
  // reference lives exactly as long, so the raw pointers stay valid while
  // listed.
  std::mutex mt;
  std::vector<DispState*> vpMembers;
};

struct Frame {
  void* pBlock;
  GDispCallbackFn returnFn;
  void* returnCx;
  GDispCleanupFn cleanup;
};

struct DispState : std::enable_shared_from_this<DispState> {
  ~DispState();

  GDispCx* pgdc = nullptr;

  // mt guards the pending operation (bPending, uGen, fnOnCancel), the group
  // pointer and bDeleted: completions are checked on the group's thread, but a
  // socket layer may ask IsCurrent from any thread, and cancellation also
  // comes from the main thread at shutdown. Never held while calling out.
  std::mutex mt;
  bool bPending = false;
  uint64_t uGen = 0;  // the pending operation's number; bumped on every start and cancel
  std::function<void()> fnOnCancel;
  bool bDeleted = false;
  std::shared_ptr<Group> group;

  // Touched only from the group's thread (or from the main thread after the
  // context's threads have stopped).
  int nAsyncError = 0;
  std::vector<Frame> vFrames;

  // The owner's reference, dropped by GDisp_Delete. Handlers and OpRefs hold
  // the others, so the state outlives whatever of it is running or queued.
  std::shared_ptr<DispState> self;
};

// Drops the pending operation of st, if any, and runs its onCancel.
void CancelPending(DispState& st);

// Posts fn(cx) as the pending operation of pgd, leaving its asynchronous
// error as it is.
void PostKeepingError(GDisp* pgd, GDispCallbackFn fn, void* cx);

}  // namespace gdisp

// The handle modules hold is the state itself.
struct GDisp : gdisp::DispState {};

inline GDisp* AsGDisp(gdisp::DispState* pst) { return static_cast<GDisp*>(pst); }
