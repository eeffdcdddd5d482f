// The host's log: each call formats its whole line first and writes it
// under mtWrite, so lines from the dispatcher threads and the main thread
// never interleave. The level is set once at start, before any thread runs.
#include "HostLog.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

void HostLog_VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args);
// The host owns its log; a module that calls Delete on it changes nothing.
void HostLog_Delete(LogCx*) {}

HostLog g_log{{{HostLog_VPrintf, HostLog_Delete}}, 1, {}};

void WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Formats "YYYY-MM-DD HH:MM:SS.mmm [L] message\n" and writes it at once.
void HostLog_VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
  auto* me = reinterpret_cast<HostLog*>(plcx);
  if (nLevel > me->nLevel) return;

  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm tmLocal{};
  localtime_r(&tv.tv_sec, &tmLocal);
  char szStamp[64];
  size_t nStamp = strftime(szStamp, sizeof szStamp, "%Y-%m-%d %H:%M:%S", &tmLocal);
  snprintf(szStamp + nStamp, sizeof szStamp - nStamp, ".%03ld [%d] ", static_cast<long>(tv.tv_usec / 1000),
           nLevel);

  std::string line(szStamp);
  char szBuf[1024];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(szBuf, sizeof szBuf, pszFormat, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof szBuf) {
    line.append(szBuf, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), pszFormat, args);
    big.resize(static_cast<size_t>(n));
    line += big;
  }
  // Callers end their messages with a line end, or not; every line gets one.
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(me->mtWrite);
  WriteAll(line.data(), line.size());
}

}  // namespace

HostLog* HostLog_Get(void) { return &g_log; }

void HostLog_SetLevel(int nLevel) { g_log.nLevel = nLevel; }

void HostLog_Printf(int nLevel, const char* pszFormat, ...) {
  std::string fmt = "aservice-host: ";
  fmt += pszFormat;
  va_list args;
  va_start(args, pszFormat);
  g_log.lcx.lcxa.VPrintf(&g_log.lcx, nLevel, fmt.c_str(), args);
  va_end(args);
}
