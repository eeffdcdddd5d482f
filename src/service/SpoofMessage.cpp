// Loading the message file into memory and its reference count, under mtRef.
// The bytes are not changed once loaded and are read without the lock.
#include "service/SpoofMessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

SpoofMessage* SpoofMessage_New(const char* pszFile) {
  FILE* pf = fopen(pszFile, "rb");
  if (pf == nullptr) return nullptr;
  char* pData = nullptr;
  long lLen = 0;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pf)) > 0) {
    // The extra byte is for the final zero: a file of 10000 bytes asks for 8193, then 10001.
    char* p = static_cast<char*>(realloc(pData, lLen + n + 1));
    if (p == nullptr) {
      free(pData);
      fclose(pf);
      return nullptr;
    }
    pData = p;
    std::copy(buf, buf + n, pData + lLen);
    lLen += static_cast<long>(n);
  }
  bool bFailed = ferror(pf) != 0;
  fclose(pf);
  if (bFailed) {
    free(pData);
    return nullptr;
  }
  if (pData == nullptr) pData = static_cast<char*>(calloc(1, 1));
  else pData[lLen] = '\0';
  auto* me = new SpoofMessage{};
  me->nRefs = 1;
  me->pData = pData;
  me->lLen = lLen;
  return me;
}

void SpoofMessage_AddRef(SpoofMessage* me) {
  std::lock_guard<std::mutex> lock(me->mtRef);
  ++me->nRefs;
}

void SpoofMessage_Release(SpoofMessage* me) {
  bool bLast;
  {
    std::lock_guard<std::mutex> lock(me->mtRef);
    bLast = --me->nRefs == 0;
  }
  // Done after the guard's scope has ended, since delete destroys the mutex too.
  if (bLast) {
    free(me->pData);
    delete me;
  }
}
