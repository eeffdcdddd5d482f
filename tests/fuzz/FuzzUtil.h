// Shared by the fuzz targets: a property check that ends the run as a
// finding, a log that drops its lines, and a scratch file for the readers
// that take a path.
#pragma once
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/LogCx.h"

// A failed property is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);        \
      abort();                                                                             \
    }                                                                                      \
  } while (0)

namespace fuzz {

// Parsers fed garbage log a lot; the lines would only slow the run down.
struct QuietLog {
  LogCx lcx{{&QuietLog::VPrintf, &QuietLog::Delete}};
  int nLines = 0;
  static void VPrintf(LogCx* plcx, int, const char* pszFormat, va_list args) {
    // Formatting still runs, so a bad argument to a log line is found.
    char ac[512];
    vsnprintf(ac, sizeof ac, pszFormat, args);
    ++reinterpret_cast<QuietLog*>(plcx)->nLines;
  }
  static void Delete(LogCx*) {}
};

// One file per process under $TMPDIR, rewritten for each input and removed
// at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const char* pszSuffix) {
    const char* pszDir = getenv("TMPDIR");
    m_sPath = std::string(pszDir != nullptr && *pszDir != '\0' ? pszDir : "/tmp") + "/smtpproxy-fuzz-" +
              std::to_string(getpid()) + pszSuffix;
  }
  ~ScratchFile() { unlink(m_sPath.c_str()); }
  const char* Write(const void* pData, size_t nLen) {
    FILE* pf = fopen(m_sPath.c_str(), "wb");
    FUZZ_CHECK(pf != nullptr);
    FUZZ_CHECK(nLen == 0 || fwrite(pData, 1, nLen, pf) == nLen);
    fclose(pf);
    return m_sPath.c_str();
  }
  const char* Path() const { return m_sPath.c_str(); }

 private:
  std::string m_sPath;
};

}  // namespace fuzz
