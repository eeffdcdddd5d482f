#include "socket/ByteQueue.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {
// A queue that grew past this for one large write gives its memory back once
// it is empty, so an idle socket holds little.
constexpr size_t kKeepCapacity = 64 * 1024;
}  // namespace

void ByteQueue::Reserve(size_t nHead, size_t nTail) {
  if (m_nOff >= nHead && m_nCap - m_nOff - m_nLen >= nTail) return;
  size_t nNeed = nHead + m_nLen + nTail;
  if (nNeed <= m_nCap && nHead == 0) {
    // Enough room overall: move the data to the front.
    std::memmove(m_p.get(), Data(), m_nLen);
    m_nOff = 0;
    return;
  }
  size_t nCap = std::max({nNeed, m_nCap * 2, size_t(256)});
  std::unique_ptr<char[]> p(new char[nCap]);
  if (m_nLen) std::memcpy(p.get() + nHead, Data(), m_nLen);
  m_p = std::move(p);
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
  if (m_nCap > kKeepCapacity) {
    m_p.reset();
    m_nCap = 0;
  }
}

char* ByteQueue::Tail(size_t n) {
  Reserve(0, n);
  return m_p.get() + m_nOff + m_nLen;
}
