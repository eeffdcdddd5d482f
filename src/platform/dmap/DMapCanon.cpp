// The canonical text of a DN, as far as comparing the names the directory
// writes with the names people write needs it: no blanks around the
// separators, attribute types in lower case.
// Pure: works on the caller's text.
#include <cstring>

#include "platform/DMap.h"

int dmap_canonicalize_dn(const char* pszDN, int nLength, char* pszBuffer) {
  if (!pszBuffer) return -1;
  if (!pszDN) {
    pszBuffer[0] = '\0';
    return 0;
  }
  const size_t n = nLength < 0 ? std::strlen(pszDN) : static_cast<size_t>(nLength);
  // The output never gets ahead of the input (only blanks are dropped), so
  // the buffer may be the DN itself: o + nBlanks <= i throughout.
  size_t o = 0;
  size_t nBlanks = 0;     // blanks read but not yet written
  bool bType = true;      // reading an attribute type (else a value)
  bool bLeading = true;   // nothing of this type or value written yet
  auto put = [&](char c) {
    for (; nBlanks > 0; --nBlanks) pszBuffer[o++] = ' ';
    pszBuffer[o++] = c;
    bLeading = false;
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = pszDN[i];
    if (c == ' ') {
      if (!bLeading) ++nBlanks;
      continue;
    }
    if (bType) {
      if (c == '=') {
        nBlanks = 0;
        pszBuffer[o++] = '=';
        bType = false;
        bLeading = true;
      } else if (c == ',' || c == ';' || c == '+') {
        nBlanks = 0;  // a type without a value: kept as written
        pszBuffer[o++] = c == ';' ? ',' : c;
        bLeading = true;
      } else {
        put((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      }
      continue;
    }
    if (c == '\\') {
      put(c);
      if (i + 1 < n) pszBuffer[o++] = pszDN[++i];
    } else if (c == '"') {
      // A quoted value is copied as it stands, escapes included.
      put(c);
      for (++i; i < n; ++i) {
        pszBuffer[o++] = pszDN[i];
        if (pszDN[i] == '\\' && i + 1 < n) {
          pszBuffer[o++] = pszDN[++i];
        } else if (pszDN[i] == '"') {
          break;
        }
      }
    } else if (c == ',' || c == ';' || c == '+') {
      nBlanks = 0;
      pszBuffer[o++] = c == ';' ? ',' : c;
      bType = true;
      bLeading = true;
    } else {
      put(c);
    }
  }
  pszBuffer[o] = '\0';
  return static_cast<int>(o);
}
