// Byte queues and the process-wide pool of free blocks. A queue belongs to one
// socket and is used on the socket's thread only; the pool is shared by every
// thread, under its own mutex.
#include "platform/socket/ByteQueue.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/BufPool.h"

namespace {

// Up to this much a queue has memory of its own; above it, a shared block.
constexpr size_t kSmall = 4096;

// The blocks come from a buffer pool: a block given back waits on the
// giving thread, a socket's thread, for the next read there (BufPool.h keeps
// a few per thread; the rest go back to the allocator).
BufPool* Pool() {
  static BufPool* pPool = BufPool_New(0, static_cast<int>(ByteQueue::kBlock));  // outlives sockets closed at exit
  return pPool;
}

char* TakeBlock() {
  BPBuf* pb = BufPool_GetBuf(Pool());
  if (!pb) throw std::bad_alloc();
  return pb->data;
}

void GiveBlock(char* p) {
  BufPool_ReleaseBuf(Pool(), reinterpret_cast<BPBuf*>(p - offsetof(BPBuf, data)));
}

}  // namespace

void ByteQueue::Release() {
  if (!m_p) return;
  if (m_nCap == kBlock)
    GiveBlock(m_p);
  else
    delete[] m_p;
  m_p = nullptr;
  m_nCap = 0;
}

void ByteQueue::Reserve(size_t nHead, size_t nTail) {
  if (m_p && m_nOff >= nHead && m_nCap - m_nOff - m_nLen >= nTail) return;
  size_t nNeed = nHead + m_nLen + nTail;
  if (m_p && nNeed <= m_nCap && nHead == 0) {
    // Enough room overall: move the data to the front.
    std::memmove(m_p, Data(), m_nLen);
    m_nOff = 0;
    return;
  }
  size_t nCap = std::max({nNeed, m_nCap * 2, size_t(256)});
  if (nCap > kSmall && nCap <= kBlock) nCap = kBlock;
  char* p = nCap == kBlock ? TakeBlock() : new char[nCap];
  if (m_nLen) std::memcpy(p + nHead, Data(), m_nLen);
  Release();
  m_p = p;
  m_nCap = nCap;
  m_nOff = nHead;
}

void ByteQueue::Append(const void* pData, size_t n) {
  if (!n) return;
  std::memcpy(Tail(n), pData, n);
  m_nLen += n;
}

void ByteQueue::Prepend(const void* pData, size_t n) {
  if (!n) return;
  if (m_nOff < n) Reserve(n, 0);
  m_nOff -= n;
  m_nLen += n;
  std::memcpy(Data(), pData, n);
}

void ByteQueue::Consume(size_t n) {
  assert(n <= m_nLen);
  m_nOff += n;
  m_nLen -= n;
  if (!m_nLen) Clear();
}

void ByteQueue::Clear() {
  m_nOff = 0;
  m_nLen = 0;
  // An empty queue holds nothing: a relayed session that sits idle keeps no
  // reply or line memory of its dialogue.
  Release();
}

char* ByteQueue::Tail(size_t n) {
  Reserve(0, n);
  return m_p + m_nOff + m_nLen;
}
