// A byte queue for socket input and output: append at the back, consume from
// the front, and push back in front (input given back by a reader).
#pragma once
#include <cstddef>
#include <memory>

class ByteQueue {
 public:
  const char* Data() const { return m_p.get() + m_nOff; }
  char* Data() { return m_p.get() + m_nOff; }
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

  std::unique_ptr<char[]> m_p;
  size_t m_nCap = 0;
  size_t m_nOff = 0;  // the data is [m_nOff, m_nOff + m_nLen)
  size_t m_nLen = 0;
};
