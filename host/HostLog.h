// The host's log context: time-stamped lines on standard error.
//
// Levels of the host's own lines: 0 a failure that stops the host at start
// (always written); 1 signals, accept failures, the start ("running N
// services") and the end ("stopped: N sessions started, M ended"); 2 modules
// loaded, instances started, addresses listening; 3 every session's start
// and end ("session from ADDR:PORT ended (N started, M ended)").
//
// Any thread may write: each line is formatted first and written whole under
// mtWrite; the level is set on the main thread before the threads start.
#pragma once
#include <mutex>
#include <type_traits>

#include "platform/LogCx.h"

// Below LOG_FAILURE: lines that must always appear (start failures).
enum { HOSTLOG_ALWAYS = 0 };

// A line is written when its level is at most nLevel. Level 0 is for lines
// that must always appear (start failures); the host rejects negative levels.
struct HostLog {
  LogCx lcx;  // first, so that the LogCx* modules get is the HostLog*
  int nLevel;
  // Serialises the write of one line so that lines of different threads never
  // interleave, whatever their length.
  std::mutex mtWrite;
};
static_assert(std::is_standard_layout_v<HostLog>);

// The host's one log; level 1 until the command line says otherwise.
HostLog* HostLog_Get(void);
void HostLog_SetLevel(int nLevel);

// The host's own lines, prefixed "aservice-host: ".
void HostLog_Printf(int nLevel, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
