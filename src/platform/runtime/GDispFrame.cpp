// Frames and exceptions of a dispatcher. The frame stack is touched only from
// the group's thread (or from the main thread once the context has stopped).
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>

#include "platform/runtime/GDispState.h"

using namespace gdisp;

void* GDisp_Enter(GDisp* pgd, size_t nSize, GDispCallbackFn returnFn, void* returnCx, GDispCleanupFn cleanup) {
  void* pBlock = std::calloc(1, nSize ? nSize : 1);
  if (!pBlock) return nullptr;
  // Room for a session's usual depth at the first frame, not one growth each.
  if (pgd->vFrames.capacity() == 0) pgd->vFrames.reserve(4);
  pgd->vFrames.push_back(Frame{pBlock, returnFn, returnCx, cleanup});
  return pBlock;
}

void* GDisp_GetFrame(GDisp* pgd) { return pgd->vFrames.empty() ? nullptr : pgd->vFrames.back().pBlock; }

void GDisp_Leave(GDisp* pgd) {
  assert(!pgd->vFrames.empty());
  if (pgd->vFrames.empty()) return;
  Frame f = pgd->vFrames.back();
  pgd->vFrames.pop_back();
  std::free(f.pBlock);
  // Posted like any completion, so a later exception on the group drops it.
  if (f.returnFn) PostKeepingError(pgd, f.returnFn, f.returnCx);
}

void GDisp_CleanupAndLeave(GDisp* pgd) {
  assert(!pgd->vFrames.empty());
  if (pgd->vFrames.empty()) return;
  Frame& f = pgd->vFrames.back();
  if (f.cleanup) f.cleanup(f.pBlock, 0);
  GDisp_Leave(pgd);
}

int GDisp_GetException(GDisp* pgd) {
  // Process-wide, so numbers never collide within a group either.
  static std::atomic<unsigned> uNext{0};
  unsigned u = uNext.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(u % static_cast<unsigned>(INT_MAX)) + 1;  // 1..INT_MAX
}

void GDisp_Exception(GDisp* pgd, int n) {
  // A cleanup may delete this dispatcher or one of its group.
  std::shared_ptr<DispState> keep = pgd->shared_from_this();

  std::shared_ptr<Group> grp;
  {
    std::lock_guard<SpinLock> g(pgd->mt);
    grp = pgd->group;
  }
  std::vector<std::shared_ptr<DispState>> vMembers;
  if (grp) {  // none yet: pgd has had no operation and no member
    std::lock_guard<SpinLock> g(grp->mt);
    vMembers.reserve(grp->vpMembers.size());
    for (DispState* pst : grp->vpMembers) vMembers.push_back(pst->shared_from_this());
  }
  // pgd itself may have been deleted already (it is then off the list).
  CancelPending(*pgd);
  for (auto& st : vMembers) CancelPending(*st);
  vMembers.clear();

  while (!pgd->vFrames.empty()) {
    Frame f = pgd->vFrames.back();
    if (f.cleanup && f.cleanup(f.pBlock, n)) return;  // taken: the frame stays
    if (pgd->bDeleted.load(std::memory_order_acquire)) return;  // what is left goes with the dispatcher
    // The cleanup may have left its frame itself; pop only what is still ours.
    if (!pgd->vFrames.empty() && pgd->vFrames.back().pBlock == f.pBlock) {
      pgd->vFrames.pop_back();
      std::free(f.pBlock);
    }
  }
}
