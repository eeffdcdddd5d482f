// Log contexts: a record that begins with its two actions. The host hands one
// to every module; a module may make its own (a file log) with the same shape.
// A log context may be called from any thread: the host's log and the
// module's file log each write a line whole under a lock of their own.
#pragma once
#include <cstdarg>
#include <cstdio>

struct LogCx;

// The levels a message is written at (the log's LogLevel is the highest it
// writes).
enum {
  LOG_FAILURE = 1,           // failures, refusals, configuration warnings
  LOG_SESSION = 2,           // session start and end, statistics, timeouts, notable events
  LOG_DETAIL = 3,            // details of a session's steps
  LOG_BACKEND_GREETING = 4,  // the backend's greeting line
  LOG_SEARCH_OUTCOME = 5,    // each directory search's outcome and time
  LOG_DIRECTORY = 9,         // directory searches and replay strings
};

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
