// The tokeniser of the virtual-domain file and the canonical server address.
// Pure: works on the caller's line and arena, no state, no lock.
#include "config/VDLine.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// The quoted field that opens at *pOpen: its text is compacted in place
// from pOpen on (the opening quote goes, each backslash before the quote
// character goes). Returns the character after the closing quote, or null
// when the line ends before the quote closes.
char* QuotedField(char* pOpen) {
  const char q = *pOpen;
  char* pw = pOpen;
  for (char* pr = pOpen + 1;;) {
    if (*pr == '\0') return nullptr;
    if (pr[0] == '\\' && pr[1] == q) {
      *pw++ = q;
      pr += 2;
      continue;
    }
    if (*pr == q) {
      // pw <= pr: the terminator never overwrites text still to be read.
      *pw = '\0';
      *pr = '\0';
      return pr + 1;
    }
    *pw++ = *pr++;
  }
}

}  // namespace

int vdstrchop(char* pszLine, VDLine* pvdl, MemCx* pmcx) {
  // A field takes at least one character and one blank after it.
  const size_t nMax = strlen(pszLine) / 2 + 2;
  char** apsz = static_cast<char**>(MemCx_Alloc(pmcx, nMax * sizeof(char*)));
  pvdl->apszFields = apsz;
  pvdl->nNumFields = 0;
  int n = 0;
  bool bInWord = false;
  for (char* p = pszLine; *p != '\0';) {
    if (IsBlank(*p)) {
      *p++ = '\0';
      bInWord = false;
    } else if (IsQuote(*p)) {
      if (bInWord) return 0;
      apsz[n++] = p;
      p = QuotedField(p);
      if (p == nullptr || (*p != '\0' && !IsBlank(*p))) return 0;
    } else {
      if (!bInWord) apsz[n++] = p;
      bInWord = true;
      ++p;
    }
  }
  apsz[n] = nullptr;
  pvdl->nNumFields = n;
  return n;
}

int CanonicalizePortString(const char* pszInput, char* pszOutput) {
  if (pszInput == nullptr) return 0;
  std::string sAddr(pszInput);
  const char* pszAfterAddr = pszInput;
  bool bV6 = false;
  if (sAddr[0] == '[') {
    // "[ipv6]" or "[ipv6]:port": the colons inside the brackets are the
    // address's own.
    const size_t nClose = sAddr.find(']');
    if (nClose == std::string::npos) return 0;
    pszAfterAddr = pszInput + nClose + 1;
    if (*pszAfterAddr != '\0' && *pszAfterAddr != ':') return 0;
    sAddr = sAddr.substr(1, nClose - 1);
    bV6 = true;
  } else {
    const size_t nColon = sAddr.find(':');
    pszAfterAddr = pszInput + (nColon == std::string::npos ? sAddr.size() : nColon);
    sAddr.resize(static_cast<size_t>(pszAfterAddr - pszInput));
  }
  long nPort = 0;
  if (*pszAfterAddr == ':') {
    const char* pszPort = pszAfterAddr + 1;
    char* pszEnd = nullptr;
    errno = 0;
    nPort = strtol(pszPort, &pszEnd, 0);
    if (pszEnd == pszPort || *pszEnd != '\0' || errno == ERANGE || nPort < 0 || nPort > 65535) return 0;
  }
  char szText[INET6_ADDRSTRLEN + 2];
  if (bV6) {
    // inet_ntop's text is the one form of each address: lower case,
    // compressed.
    in6_addr in6{};
    char szV6[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, sAddr.c_str(), &in6) != 1) return 0;
    inet_ntop(AF_INET6, &in6, szV6, sizeof szV6);
    snprintf(szText, sizeof szText, "[%s]", szV6);
  } else {
    in_addr ina{};
    ina.s_addr = inet_addr(sAddr.c_str());
    if (ina.s_addr == INADDR_NONE) return 0;
    inet_ntop(AF_INET, &ina, szText, sizeof szText);
  }
  if (nPort > 0) {
    snprintf(pszOutput, VD_PORT_STRING_MAX, "%s:%ld", szText, nPort);
  } else {
    snprintf(pszOutput, VD_PORT_STRING_MAX, "%s", szText);
  }
  return 1;
}
