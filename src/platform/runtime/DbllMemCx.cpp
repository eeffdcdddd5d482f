// Arenas over the C heap. Large blocks carry a header on a doubly linked list
// so that a block can be resized or freed alone and Delete frees the rest;
// small ones come from chunks on that list (see Alloc).
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "platform/MemCx.h"

namespace {

// Small blocks (the texts a session copies) are cut from chunks instead of
// each being an allocation of its own with a header on the list: a session
// makes a few dozen of them, and one or two chunks hold them all. A freed
// small block goes on a free list of its size class for reuse (a client that
// repeats a command gets the same block back), so freeing still bounds what
// an arena holds; chunks go with the arena.
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kSmallMax = 120;  // largest small block
// A small block's room is 8 bytes short of a multiple of kAlign: with its
// 8-byte tag before it, slots are whole multiples and every block stays
// aligned. Classes: room 8, 24, ..., 120.
constexpr size_t kClasses = (kSmallMax + sizeof(uint64_t)) / kAlign;
// Bytes of small blocks per chunk: the first sized for a session's own texts
// (a few dozen short ones), later ones larger.
constexpr size_t kFirstChunk = 512;
constexpr size_t kChunk = 1024;

// Right before every block handed out. nCap 0: a block of its own, on the
// list; otherwise the room of a small block in a chunk.
struct Tag {
  uint32_t nSize;
  uint32_t nCap;
};

struct alignas(std::max_align_t) BlockHdr {
  BlockHdr* prev;
  BlockHdr* next;
  size_t nSize;   // the block's size
  Tag tag;        // last: right before the block
};

size_t RoomOf(size_t size) { return (size + sizeof(Tag) + kAlign - 1) / kAlign * kAlign - sizeof(Tag); }
size_t ClassOf(size_t nCap) { return (nCap + sizeof(Tag)) / kAlign - 1; }

struct Arena {
  MemCx mcx;  // first: the MemCx* callers hold is this record
  // Guards the block list, the chunk and the free lists when several threads
  // allocate (bThreadSafe).
  std::optional<std::mutex> mtBlocks;
  BlockHdr* pFirst = nullptr;
  char* pBump = nullptr;  // the unused rest of the newest chunk
  char* pBumpEnd = nullptr;
  void* apFree[kClasses] = {};  // freed small blocks by size class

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
static_assert(sizeof(Tag) == 8 && sizeof(BlockHdr) % kAlign == 0 && offsetof(BlockHdr, tag) + sizeof(Tag) == sizeof(BlockHdr));

void* Arena_Realloc(MemCx* pmcx, void* ptr, size_t size);
void Arena_Delete(MemCx* pmcx);

Arena* AsArena(MemCx* pmcx) { return reinterpret_cast<Arena*>(pmcx); }
Tag* TagOf(void* p) { return static_cast<Tag*>(p) - 1; }
BlockHdr* HdrOf(void* p) { return reinterpret_cast<BlockHdr*>(static_cast<char*>(p) - sizeof(BlockHdr)); }
void* DataOf(BlockHdr* ph) { return reinterpret_cast<char*>(ph) + sizeof(BlockHdr); }

// Caller holds the block lock (when there is one), for all of the below.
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

void* OwnBlock(Arena* pa, size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHdr)) return nullptr;
  auto* ph = static_cast<BlockHdr*>(std::calloc(1, sizeof(BlockHdr) + size));
  if (!ph) return nullptr;
  ph->tag.nSize = 0;  // a large block's size is in nSize above
  ph->tag.nCap = 0;
  ph->nSize = size;
  Link(pa, ph);
  return DataOf(ph);
}

void* Alloc(Arena* pa, size_t size) {
  if (size > kSmallMax) return OwnBlock(pa, size);
  const size_t nCap = RoomOf(size);
  void*& pFree = pa->apFree[ClassOf(nCap)];
  if (pFree) {
    void* p = pFree;
    std::memcpy(&pFree, p, sizeof pFree);
    std::memset(p, 0, nCap);
    TagOf(p)->nSize = static_cast<uint32_t>(size);
    return p;
  }
  if (static_cast<size_t>(pa->pBumpEnd - pa->pBump) < sizeof(Tag) + nCap) {
    // The rest of the old chunk stays unused: at most a small block's room.
    // Slots begin 8 bytes into an aligned place, so blocks are aligned.
    const size_t nChunk = pa->pBumpEnd ? kChunk : kFirstChunk;
    auto* pChunk = static_cast<char*>(OwnBlock(pa, nChunk));
    if (!pChunk) return nullptr;
    pa->pBump = pChunk + kAlign - sizeof(Tag);
    pa->pBumpEnd = pChunk + nChunk;
  }
  auto* ptag = reinterpret_cast<Tag*>(pa->pBump);
  pa->pBump += sizeof(Tag) + nCap;
  ptag->nSize = static_cast<uint32_t>(size);
  ptag->nCap = static_cast<uint32_t>(nCap);
  return ptag + 1;  // zero: a chunk is zero-filled and its room used once
}

void Free(Arena* pa, void* p) {
  Tag* ptag = TagOf(p);
  if (ptag->nCap == 0) {
    BlockHdr* ph = HdrOf(p);
    Unlink(pa, ph);
    std::free(ph);
    return;
  }
  void*& pFree = pa->apFree[ClassOf(ptag->nCap)];
  std::memcpy(p, &pFree, sizeof pFree);  // room 8 at least: a pointer fits
  pFree = p;
}

void* Arena_Realloc(MemCx* pmcx, void* ptr, size_t size) {
  Arena* pa = AsArena(pmcx);
  std::unique_lock<std::mutex> lock;
  if (pa->mtBlocks) lock = std::unique_lock<std::mutex>(*pa->mtBlocks);

  if (!ptr) return size == 0 ? nullptr : Alloc(pa, size);
  if (size == 0) {
    Free(pa, ptr);
    return nullptr;
  }
  Tag* ptag = TagOf(ptr);
  if (ptag->nCap != 0) {
    const size_t nOld = ptag->nSize;
    if (size <= ptag->nCap) {
      // In place. Bytes past the size are kept zero, so growing again
      // within the room finds them zero-filled.
      if (size < nOld) std::memset(static_cast<char*>(ptr) + size, 0, nOld - size);
      ptag->nSize = static_cast<uint32_t>(size);
      return ptr;
    }
    // A block that grows is a growing buffer: a block of its own, so that
    // its steps do not eat the chunk.
    void* pNew = OwnBlock(pa, size);
    if (!pNew) return nullptr;  // the old block stays intact
    std::memcpy(pNew, ptr, nOld);
    Free(pa, ptr);
    return pNew;
  }
  if (size > SIZE_MAX - sizeof(BlockHdr)) return nullptr;
  BlockHdr* ph = HdrOf(ptr);
  const size_t nOld = ph->nSize;
  Unlink(pa, ph);
  auto* phNew = static_cast<BlockHdr*>(std::realloc(ph, sizeof(BlockHdr) + size));
  if (!phNew) {
    Link(pa, ph);  // realloc failure leaves the old block intact
    return nullptr;
  }
  if (size > nOld) std::memset(static_cast<char*>(DataOf(phNew)) + nOld, 0, size - nOld);
  phNew->nSize = size;
  Link(pa, phNew);
  return DataOf(phNew);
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
