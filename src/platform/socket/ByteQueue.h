// A byte queue for socket input and output: append at the back, consume from
// the front, and push back in front (input given back by a reader).
//
// Queues of a few KiB have memory of their own; larger ones use blocks of
// kBlock bytes from a buffer pool, reused by the next socket that reads on
// the thread that gave them back (BufPool.h). A queue gives its memory
// back as soon as it is empty, so a socket that read ahead, held writes for a
// pump or queued a reply holds nothing while idle, and a busy one does not
// allocate per read.
#pragma once
#include <cstddef>

class ByteQueue {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Release(); }

  const char* Data() const { return m_p + m_nOff; }
  char* Data() { return m_p + m_nOff; }
  size_t Size() const { return m_nLen; }
  bool Empty() const { return m_nLen == 0; }

  void Append(const void* pData, size_t n);
  void Prepend(const void* pData, size_t n);
  void Consume(size_t n);
  void Clear();
  // Room for at least n more bytes after the data; Commit(k) adds the first k.
  char* Tail(size_t n);
  void Commit(size_t n) { m_nLen += n; }

 private:
  void Reserve(size_t nHead, size_t nTail);
  void Release();

  char* m_p = nullptr;
  size_t m_nCap = 0;
  size_t m_nOff = 0;  // the data is [m_nOff, m_nOff + m_nLen)
  size_t m_nLen = 0;
};
