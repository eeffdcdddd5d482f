// Pools of equal-sized buffers. Buffers given back are kept on a free list
// for reuse, up to a bound, so that a burst does not pin its peak for good.
// The free list is under the pool's mutex mt, from any thread; a buffer in
// use is its taker's alone.
#include "platform/BufPool.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace {
constexpr int kDefaultSize = 8192;
// Buffers kept idle per pool. A buffer is held only while a piece is in
// flight (an idle relayed session holds none), so a few dozen cover the
// turnover of a busy host; more would only pin what a burst needed.
constexpr size_t kMaxIdle = 32;
}  // namespace

struct BufPool {
  int nSize = kDefaultSize;
  std::mutex mt;             // guards vpFree
  std::vector<BPBuf*> vpFree;
};

BufPool* BufPool_New(int nReserved, int nSize) {
  auto* pbp = new (std::nothrow) BufPool;
  if (!pbp) return nullptr;
  pbp->nSize = nSize < 1 ? kDefaultSize : nSize;
  pbp->vpFree.reserve(kMaxIdle);
  return pbp;
}

BPBuf* BufPool_GetBuf(BufPool* pbp) {
  BPBuf* pbpb = nullptr;
  {
    std::lock_guard<std::mutex> g(pbp->mt);
    if (!pbp->vpFree.empty()) {
      pbpb = pbp->vpFree.back();
      pbp->vpFree.pop_back();
    }
  }
  if (!pbpb) {
    pbpb = static_cast<BPBuf*>(std::malloc(offsetof(BPBuf, data) + static_cast<size_t>(pbp->nSize)));
    if (!pbpb) return nullptr;
  }
  pbpb->nSize = pbp->nSize;  // whatever the last user left there
  return pbpb;
}

void BufPool_ReleaseBuf(BufPool* pbp, BPBuf* pbpb) {
  if (!pbpb) return;
  {
    std::lock_guard<std::mutex> g(pbp->mt);
    if (pbp->vpFree.size() < kMaxIdle) {
      pbp->vpFree.push_back(pbpb);
      return;
    }
  }
  std::free(pbpb);
}

void BufPool_Delete(BufPool* pbp) {
  if (!pbp) return;
  for (BPBuf* pbpb : pbp->vpFree) std::free(pbpb);
  delete pbp;
}
