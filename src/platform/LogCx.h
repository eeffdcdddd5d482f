// Log contexts: a record that begins with its two actions. The host hands one
// to every module; a module may make its own (a file log) with the same shape.
#pragma once
#include <cstdarg>
#include <cstdio>

struct LogCx;

struct LogCxActions {
  void (*VPrintf)(LogCx* plcx, int nLevel, const char* pszFormat, va_list args);
  void (*Delete)(LogCx* plcx);
};

struct LogCx {
  LogCxActions lcxa;
};

// With a null context the message goes to standard error, unfiltered.
// Static so that each source file has its own private copy.
static inline void LogCx_Printf(LogCx* plcx, int nLevel, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4), unused));
static inline void LogCx_Printf(LogCx* plcx, int nLevel, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  if (plcx == nullptr) {
    vfprintf(stderr, pszFormat, args);
  } else {
    plcx->lcxa.VPrintf(plcx, nLevel, pszFormat, args);
  }
  va_end(args);
}
