// Pools of equal-sized buffers. Buffers given back are kept idle on the
// giving thread's own lists, one per size, up to a bound, so that taking and
// giving back take no lock and a burst does not pin its peak for good.
#include "platform/BufPool.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr int kDefaultSize = 8192;
// Buffers kept idle per thread and size. A buffer is held only while a piece
// is in flight (an idle relayed session holds none) and a session's pieces
// come and go on its own thread, so a few dozen cover a thread's turnover
// (with 200 sessions at once on two threads, 16 leave about 4 of a session's
// 70 allocations to the pools, 8 about 7); more would only pin what a burst
// needed.
constexpr int kMaxIdle = 16;
// Sizes a thread keeps buffers of: the pump's two and the sockets' input
// blocks. Buffers of further sizes go back to the allocator.
constexpr int kSizes = 4;

// One thread's idle buffers, by size. Touched by its own thread only.
struct ThreadCache {
  struct List {
    int nSize = 0;  // 0: unused
    int n = 0;
    BPBuf* ap[kMaxIdle];
  };
  List aLists[kSizes];

  ~ThreadCache();
  List* Find(int nSize, bool bMake) {
    for (List& l : aLists) {
      if (l.nSize == nSize) return &l;
    }
    if (!bMake) return nullptr;
    for (List& l : aLists) {
      if (l.nSize == 0) {
        l.nSize = nSize;
        return &l;
      }
    }
    return nullptr;
  }
};

// Whether this thread's cache has gone with the thread's end (a buffer given
// back later, from a destructor, goes straight to the allocator). Trivially
// destructible, so it stays readable until the thread is gone.
thread_local bool tls_bCacheGone = false;
thread_local ThreadCache tls_cache;

ThreadCache::~ThreadCache() {
  tls_bCacheGone = true;
  for (List& l : aLists) {
    for (int i = 0; i < l.n; ++i) std::free(l.ap[i]);
    l.n = 0;
  }
}

}  // namespace

struct BufPool {
  int nSize = kDefaultSize;
};

BufPool* BufPool_New(int nReserved, int nSize) {
  auto* pbp = new (std::nothrow) BufPool;
  if (!pbp) return nullptr;
  pbp->nSize = nSize < 1 ? kDefaultSize : nSize;
  return pbp;
}

BPBuf* BufPool_GetBuf(BufPool* pbp) {
  BPBuf* pbpb = nullptr;
  if (!tls_bCacheGone) {
    ThreadCache::List* pl = tls_cache.Find(pbp->nSize, false);
    if (pl && pl->n > 0) pbpb = pl->ap[--pl->n];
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
  if (!tls_bCacheGone) {
    ThreadCache::List* pl = tls_cache.Find(pbp->nSize, true);
    if (pl && pl->n < kMaxIdle) {
      pl->ap[pl->n++] = pbpb;
      return;
    }
  }
  std::free(pbpb);
}

void BufPool_Delete(BufPool* pbp) { delete pbp; }
