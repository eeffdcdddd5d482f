// The module's own log: one file per day, LogDir/<base>_YYYYMMDD.log, each line
// "YYYYMMDD HHMMSS <name> <message>". It has the shape of a LogCx (its actions
// come first), so every part of the module logs through LogCx_Printf.
#pragma once
#include <pthread.h>

#include <cstdio>
#include <ctime>

#include "LogCx.h"

struct FileLogCx {
  LogCxActions lcxa;        // this file's VPrintf and Delete
  FILE* pfFile;             // open log file, or stderr while none can be opened
  int nLevel;               // highest level written; fixed at creation
  int nDay;                 // day of the month of the open file
  char* pszFileName;        // "<dir>/<base>_"; the date and ".log" go behind it while opening
  char* pszUser;            // owner to give the file, or null
  unsigned int uNameLen;    // length of the name as placed in pszHeader
  unsigned int uHeaderLen;  // size of pszHeader
  char* pszHeader;          // 16 bytes of time stamp, the name, a space, the current format
  pthread_mutex_t pmt;      // guards pfFile, nDay, pszFileName and pszHeader
};

// Creates the log and opens today's file. A null directory means no file:
// every line goes to standard error. A null base is the empty text, a null
// user leaves the file's owner as created. Lines go to standard error while
// the file cannot be opened.
LogCx* FileLogCx_New(const char* pszName, const char* pszUser, const char* pszDir,
                     const char* pszFileBase, int nLevel);

// Whether the log's lines go to standard error now (no directory, or the
// file cannot be opened).
bool FileLogCx_ToStderr(LogCx* plcx);

// Test hook: the clock the log reads. Null restores time().
void FileLogCx_SetClock(time_t (*pfnNow)());
