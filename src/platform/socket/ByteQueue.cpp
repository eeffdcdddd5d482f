// Byte queues and the process-wide pool of free blocks. A queue belongs to one
// socket and is used on the socket's thread only; the pool is shared by every
// thread, under its own mutex.
#include "platform/socket/ByteQueue.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Up to this much a queue has memory of its own; above it, a shared block.
constexpr size_t kSmall = 4096;
// Free blocks kept for reuse; beyond that they go back to the allocator. A
// block is held only while input waits in it (an idle session holds none), so
// a few dozen cover a busy host's turnover; more would pin, page by page
// touched, what a burst of sessions needed.
constexpr size_t kPoolMax = 32;

// The free blocks. Taking and giving back happen once per block's worth of
// bytes at most, so one lock serves all threads.
struct BlockPool {
  std::mutex mt;  // guards vFree
  std::vector<char*> vFree;

  char* Take() {
    {
      std::lock_guard<std::mutex> g(mt);
      if (!vFree.empty()) {
        char* p = vFree.back();
        vFree.pop_back();
        return p;
      }
    }
    return new char[ByteQueue::kBlock];
  }

  void Give(char* p) {
    {
      std::lock_guard<std::mutex> g(mt);
      if (vFree.size() < kPoolMax) {
        vFree.push_back(p);
        return;
      }
    }
    delete[] p;
  }

  ~BlockPool() {
    for (char* p : vFree) delete[] p;
  }
};

BlockPool& Pool() {
  static BlockPool* pPool = new BlockPool;  // outlives sockets closed at exit
  return *pPool;
}

}  // namespace

void ByteQueue::Release() {
  if (!m_p) return;
  if (m_nCap == kBlock)
    Pool().Give(m_p);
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
  char* p = nCap == kBlock ? Pool().Take() : new char[nCap];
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
