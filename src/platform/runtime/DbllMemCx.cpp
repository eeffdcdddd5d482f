// Arenas over the C heap. Every block carries a header on a doubly linked
// list so that a block can be resized or freed alone and Delete frees the rest.
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "MemCx.h"

namespace {

struct alignas(std::max_align_t) BlockHdr {
  BlockHdr* prev;
  BlockHdr* next;
  size_t size;
};

struct Arena {
  MemCx mcx;  // first: the MemCx* callers hold is this record
  // Guards the block list when several threads allocate (bThreadSafe).
  std::optional<std::mutex> mtBlocks;
  BlockHdr* pFirst = nullptr;

  // Children register and unregister from whatever thread makes or deletes
  // them (sessions over the service's arena), so the child list always has a
  // lock of its own, whatever bThreadSafe says. mtChildren guards pFirstChild
  // and the sibling links of every child on that list.
  std::mutex mtChildren;
  Arena* pFirstChild = nullptr;
  // Set at creation; cleared only by the parent's Delete, under the parent's
  // mtChildren. Deleting a child while another thread deletes its parent is
  // not supported: the parent goes after everything made over it is done.
  Arena* pParent = nullptr;
  Arena* pPrevSibling = nullptr;
  Arena* pNextSibling = nullptr;
};

static_assert(std::is_standard_layout_v<Arena>, "a MemCx* must point at its Arena");

void* Arena_Realloc(MemCx* pmcx, void* ptr, size_t size);
void Arena_Delete(MemCx* pmcx);

Arena* AsArena(MemCx* pmcx) { return reinterpret_cast<Arena*>(pmcx); }
BlockHdr* HdrOf(void* p) { return static_cast<BlockHdr*>(p) - 1; }

// Caller holds the block lock (when there is one).
void Link(Arena* pa, BlockHdr* ph) {
  ph->prev = nullptr;
  ph->next = pa->pFirst;
  if (pa->pFirst) pa->pFirst->prev = ph;
  pa->pFirst = ph;
}

void Unlink(Arena* pa, BlockHdr* ph) {
  if (ph->prev)
    ph->prev->next = ph->next;
  else
    pa->pFirst = ph->next;
  if (ph->next) ph->next->prev = ph->prev;
}

void* Arena_Realloc(MemCx* pmcx, void* ptr, size_t size) {
  Arena* pa = AsArena(pmcx);
  std::unique_lock<std::mutex> lock;
  if (pa->mtBlocks) lock = std::unique_lock<std::mutex>(*pa->mtBlocks);

  if (!ptr) {
    if (size == 0) return nullptr;
    if (size > SIZE_MAX - sizeof(BlockHdr)) return nullptr;
    auto* ph = static_cast<BlockHdr*>(std::calloc(1, sizeof(BlockHdr) + size));
    if (!ph) return nullptr;
    ph->size = size;
    Link(pa, ph);
    return ph + 1;
  }

  BlockHdr* ph = HdrOf(ptr);
  if (size == 0) {
    Unlink(pa, ph);
    std::free(ph);
    return nullptr;
  }
  if (size > SIZE_MAX - sizeof(BlockHdr)) return nullptr;
  size_t nOld = ph->size;
  Unlink(pa, ph);
  auto* phNew = static_cast<BlockHdr*>(std::realloc(ph, sizeof(BlockHdr) + size));
  if (!phNew) {
    Link(pa, ph);  // realloc failure leaves the old block intact
    return nullptr;
  }
  if (size > nOld) std::memset(reinterpret_cast<char*>(phNew + 1) + nOld, 0, size - nOld);
  phNew->size = size;
  Link(pa, phNew);
  return phNew + 1;
}

void Arena_Delete(MemCx* pmcx) {
  Arena* pa = AsArena(pmcx);

  // Unhook from the parent first so that its Delete cannot reach us any more.
  if (Arena* pParent = pa->pParent) {
    std::lock_guard<std::mutex> g(pParent->mtChildren);
    if (pa->pPrevSibling)
      pa->pPrevSibling->pNextSibling = pa->pNextSibling;
    else
      pParent->pFirstChild = pa->pNextSibling;
    if (pa->pNextSibling) pa->pNextSibling->pPrevSibling = pa->pPrevSibling;
    pa->pParent = nullptr;
  }

  // Children still alive go with us.
  for (;;) {
    Arena* pChild;
    {
      std::lock_guard<std::mutex> g(pa->mtChildren);
      pChild = pa->pFirstChild;
      if (!pChild) break;
      pa->pFirstChild = pChild->pNextSibling;
      if (pa->pFirstChild) pa->pFirstChild->pPrevSibling = nullptr;
      pChild->pParent = nullptr;
      pChild->pNextSibling = nullptr;
    }
    Arena_Delete(&pChild->mcx);
  }

  for (BlockHdr* ph = pa->pFirst; ph;) {
    BlockHdr* phNext = ph->next;
    std::free(ph);
    ph = phNext;
  }
  pa->pFirst = nullptr;
  delete pa;
}

MemCx* Arena_New(MemCx* pmcxParent, bool bThreadSafe) {
  auto* pa = new (std::nothrow) Arena;
  if (!pa) return nullptr;
  pa->mcx.Realloc = Arena_Realloc;
  pa->mcx.Delete = Arena_Delete;
  if (bThreadSafe) pa->mtBlocks.emplace();

  // Only arenas of this file can adopt children; a foreign parent cannot be
  // told about us, so such an arena lives until its own Delete.
  if (pmcxParent && pmcxParent->Delete == Arena_Delete) {
    Arena* pParent = AsArena(pmcxParent);
    std::lock_guard<std::mutex> g(pParent->mtChildren);
    pa->pParent = pParent;
    pa->pNextSibling = pParent->pFirstChild;
    if (pParent->pFirstChild) pParent->pFirstChild->pPrevSibling = pa;
    pParent->pFirstChild = pa;
  }
  return &pa->mcx;
}

}  // namespace

MemCx* DbllMemCx_New(MemCx* pmcxParent, int bThreadSafe) { return Arena_New(pmcxParent, bThreadSafe != 0); }

// A one-thread arena needs nothing the list arena does not give; the size hint
// is not needed by a heap-backed arena.
MemCx* StMemCx_New(MemCx* pmcxParent, int nBlockSize, int nReserved1, int nReserved2) {
  return Arena_New(pmcxParent, false);
}
