// Frames and exceptions of a dispatcher. The frame stack is touched only from
// the group's thread (or from the main thread once the context has stopped).
#include <atomic>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/runtime/GDispState.h"

using namespace gdisp;

namespace gdisp {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
// Beyond this a frame always has a block of its own (marks are 32 bits).
constexpr size_t kStackMax = size_t{1} << 30;

}  // namespace

FrameStack::~FrameStack() {
  while (pTop) Pop();
  std::free(pBase);
}

void* FrameStack::Push(size_t nSize, GDispCallbackFn returnFn, void* returnCx, GDispCleanupFn cleanup) {
  if (nSize > kStackMax) return nullptr;
  const size_t nNeed = Frame::kHeader + RoundUp(nSize ? nSize : 1);
  if (!pBase) {
    // The first frame sizes the block: a session's record is entered first.
    pBase = static_cast<char*>(std::malloc(nNeed + kNestedRoom));
    if (pBase) nCap = static_cast<uint32_t>(nNeed + kNestedRoom);
  }
  char* p = nullptr;
  uint32_t nMark = Frame::kOwnBlock;
  if (pBase && nCap - nUsed >= nNeed) {
    p = pBase + nUsed;
    nMark = nUsed;
    nUsed += static_cast<uint32_t>(nNeed);
  } else {
    p = static_cast<char*>(std::malloc(nNeed));
    if (!p) return nullptr;
  }
  std::memset(p, 0, nNeed);
  pTop = new (p) Frame{pTop, returnFn, returnCx, cleanup, nMark, ++uSerial};
  return pTop->Block();
}

void FrameStack::Pop() {
  Frame* f = pTop;
  pTop = f->pPrev;
  if (f->nMark == Frame::kOwnBlock)
    std::free(f);
  else
    nUsed = f->nMark;
}

}  // namespace gdisp

void* GDisp_Enter(GDisp* pgd, size_t nSize, GDispCallbackFn returnFn, void* returnCx, GDispCleanupFn cleanup) {
  return pgd->frames.Push(nSize, returnFn, returnCx, cleanup);
}

void* GDisp_GetFrame(GDisp* pgd) { return pgd->frames.Empty() ? nullptr : pgd->frames.Top()->Block(); }

void GDisp_Leave(GDisp* pgd) {
  assert(!pgd->frames.Empty());
  if (pgd->frames.Empty()) return;
  const Frame* f = pgd->frames.Top();
  const GDispCallbackFn returnFn = f->returnFn;
  void* const returnCx = f->returnCx;
  pgd->frames.Pop();
  // Posted like any completion, so a later exception on the group drops it.
  if (returnFn) PostKeepingError(pgd, returnFn, returnCx);
}

void GDisp_CleanupAndLeave(GDisp* pgd) {
  assert(!pgd->frames.Empty());
  if (pgd->frames.Empty()) return;
  Frame* f = pgd->frames.Top();
  if (f->cleanup) f->cleanup(f->Block(), 0);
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

  while (!pgd->frames.Empty()) {
    Frame* f = pgd->frames.Top();
    const unsigned uSerial = f->uSerial;
    if (f->cleanup && f->cleanup(f->Block(), n)) return;  // taken: the frame stays
    if (pgd->bDeleted.load(std::memory_order_acquire)) return;  // what is left goes with the dispatcher
    // The cleanup may have left its frame itself; pop only what is still ours.
    if (pgd->frames.Top() == f && f->uSerial == uSerial) pgd->frames.Pop();
  }
}
