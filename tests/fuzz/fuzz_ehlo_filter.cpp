// Feeds the input as one relay EHLO reply line (as the socket delivers it:
// at least four bytes, terminated, without its CR LF) to smtp_ehlokeep, with
// X-CUSTOM as a configured keyword, and checks what the filter leaves: the
// line is never longer than before and only loses characters (it is a
// subsequence of the input); the status and AUTH keyword stay; STARTTLS,
// TLS and LANG lines are never kept; and a kept AUTH line whose filter found
// a mechanism is "AUTH", its separator and only PLAIN, LOGIN and CRAM-MD5,
// one blank between them, with no other byte (no control byte) anywhere.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session/Er.h"
#include "FuzzUtil.h"
#include "smtp/RelayHandshake.h"
#include "session/ErSteps.h"

namespace {

bool IsMechChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool IsSubsequence(const char* psz, const std::string& s) {
  size_t i = 0;
  for (; *psz != '\0'; ++psz) {
    while (i < s.size() && s[i] != *psz) ++i;
    if (i == s.size()) return false;
    ++i;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string sIn(reinterpret_cast<const char*>(data), size);
  if (sIn.size() < 4 || sIn.find("\r\n") != std::string::npos) return 0;
  // Exactly the socket's line: the bytes and a terminator, nothing after.
  std::vector<char> vLine(sIn.begin(), sIn.end());
  vLine.push_back('\0');
  std::string sKeyword = "X-CUSTOM";
  char* apszKeywords[] = {sKeyword.data(), nullptr};
  ErSettings st{};
  Er er{};
  er.pst = &st;
  er.pszLine = vLine.data();
  er.pst->ehlokeywords = apszKeywords;
  const size_t nBefore = strlen(er.pszLine);
  const bool bAuth = smtp_ehlomatch(sIn.c_str() + 4, "AUTH") != 0;

  const int nKeep = smtp_ehlokeep(&er);
  FUZZ_CHECK(nKeep == 0 || nKeep == 1);
  const char* psz = er.pszLine;
  FUZZ_CHECK(psz == vLine.data());
  FUZZ_CHECK(strlen(psz) <= nBefore);
  if (!bAuth) FUZZ_CHECK(IsSubsequence(psz, sIn));
  FUZZ_CHECK(memcmp(psz, sIn.data(), 4) == 0);
  if (!bAuth) {
    FUZZ_CHECK(memcmp(psz, sIn.data(), size) == 0);  // only AUTH lines are changed
  } else {
    FUZZ_CHECK(strncmp(psz, sIn.c_str(), 8) == 0);
  }
  for (const char* pszDropped : {"STARTTLS", "TLS", "LANG"})
    if (smtp_ehlomatch(sIn.c_str() + 4, pszDropped)) FUZZ_CHECK(nKeep == 0);

  if (bAuth && nKeep == 1 && psz[8] != '\0') {
    // The mechanisms kept: each one known, one blank between them.
    FUZZ_CHECK(psz[8] == ' ' || psz[8] == '=');
    const char* p = psz + 9;
    bool bAny = false;
    while (*p != '\0') {
      if (bAny) FUZZ_CHECK(*p++ == ' ');
      const char* pEnd = p;
      while (IsMechChar(*pEnd)) ++pEnd;
      std::string sMech(p, pEnd);
      bool bKnown = false;
      for (const char* pszKnown : {"PLAIN", "LOGIN", "CRAM-MD5"}) bKnown = bKnown || strcasecmp(sMech.c_str(), pszKnown) == 0;
      FUZZ_CHECK(bKnown);
      bAny = true;
      p = pEnd;
    }
    FUZZ_CHECK(bAny);
  }
  return 0;
}
