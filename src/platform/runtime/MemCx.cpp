// Helpers over any memory context: allocation, text copies and null-terminated
// text arrays.
// They lock nothing themselves: an arena is as safe as its kind (MemCx.h).
#include "platform/MemCx.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void* MemCx_Alloc(MemCx* pmcx, size_t size) {
  // A zero-byte request still gets its own block, so callers can tell it from
  // a failure.
  return pmcx->Realloc(pmcx, nullptr, size ? size : 1);
}

void MemCx_Free(MemCx* pmcx, void* ptr) {
  if (ptr) pmcx->Realloc(pmcx, ptr, 0);
}

char* MemCx_PszNDup(MemCx* pmcx, const char* psz, size_t n) {
  if (!psz) return nullptr;
  size_t nLen = strnlen(psz, n);
  auto* p = static_cast<char*>(MemCx_Alloc(pmcx, nLen + 1));
  if (p) std::memcpy(p, psz, nLen);  // the terminator is already zero
  return p;
}

char* MemCx_PszDup(MemCx* pmcx, const char* psz) {
  if (!psz) return nullptr;
  return MemCx_PszNDup(pmcx, psz, std::strlen(psz));
}

char* MemCx_Printf(MemCx* pmcx, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, pszFormat, ap);
  va_end(ap);
  char* p = nullptr;
  if (n >= 0) {
    p = static_cast<char*>(MemCx_Alloc(pmcx, static_cast<size_t>(n) + 1));
    if (p) std::vsnprintf(p, static_cast<size_t>(n) + 1, pszFormat, ap2);
  }
  va_end(ap2);
  return p;
}

int MemCx_PszArrayCount(char* const* apsz) {
  int n = 0;
  if (apsz)
    while (apsz[n]) ++n;
  return n;
}

char** MemCx_PszArrayAppend(MemCx* pmcx, char** apsz, char* const* apszOther) {
  if (!apszOther) return apsz;  // also both null: null
  int nHave = MemCx_PszArrayCount(apsz);
  int nMore = MemCx_PszArrayCount(apszOther);
  size_t nBytes = (static_cast<size_t>(nHave) + nMore + 1) * sizeof(char*);
  auto** apszNew = static_cast<char**>(apsz ? pmcx->Realloc(pmcx, apsz, nBytes) : MemCx_Alloc(pmcx, nBytes));
  if (!apszNew) return apsz;
  // Growth is zero-filled, so the array stays terminated even if a copy fails.
  for (int i = 0; i < nMore; ++i) apszNew[nHave + i] = MemCx_PszDup(pmcx, apszOther[i]);
  return apszNew;
}

char** MemCx_PszArrayAppendStr(MemCx* pmcx, char** apsz, const char* psz) {
  if (!psz) return apsz;  // a null entry would end the array early
  char* apszOne[2] = {const_cast<char*>(psz), nullptr};
  return MemCx_PszArrayAppend(pmcx, apsz, apszOne);
}

void MemCx_PszArrayFree(MemCx* pmcx, char** apsz) {
  if (!apsz) return;
  for (char** pp = apsz; *pp; ++pp) MemCx_Free(pmcx, *pp);
  MemCx_Free(pmcx, apsz);
}

char* MemCx_PszCat(MemCx* pmcx, const char* psz, ...) {
  size_t nLen = 0;
  va_list ap;
  va_start(ap, psz);
  for (const char* p = psz; p; p = va_arg(ap, const char*)) nLen += std::strlen(p);
  va_end(ap);

  auto* pszOut = static_cast<char*>(MemCx_Alloc(pmcx, nLen + 1));
  if (!pszOut) return nullptr;
  char* pOut = pszOut;
  va_start(ap, psz);
  for (const char* p = psz; p; p = va_arg(ap, const char*)) {
    size_t n = std::strlen(p);
    std::memcpy(pOut, p, n);
    pOut += n;
  }
  va_end(ap);
  return pszOut;
}
