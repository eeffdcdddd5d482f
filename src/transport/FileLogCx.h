// The module's own log: one file per day, LogDir/<base>_YYYYMMDD.log, each line
// "YYYYMMDD HHMMSS <name> <message>"; or, for a log the system keeps, one
// line per event on standard error ("<N><name> <message>", N the syslog
// priority, which journald reads) or to syslog(3) with the mail facility.
// It has the shape of a LogCx (its actions come first), so every part of the
// module logs through LogCx_Printf.
// Any thread may log: pmt guards the open file and is held while a line is
// written; the fields marked fixed are read without it.
#pragma once
#include <mutex>

#include <cstdio>
#include <ctime>

#include "platform/LogCx.h"

// Where the lines go: LogTarget file, stderr or syslog.
enum FileLogTarget {
  kFileLogFile = 0,
  kFileLogStderr = 1,
  kFileLogSyslog = 2,
};

// The ident the module's syslog lines carry: openlog(3) keeps one ident for
// the whole process, so every instance shares it and names itself in the
// message.
inline constexpr const char* kFileLogSyslogIdent = "aservice-smtpproxy";

struct FileLogCx {
  LogCxActions lcxa;        // this file's VPrintf and Delete
  FILE* pfFile;             // open log file, or stderr while none can be opened; null for syslog
  int nTarget;              // a FileLogTarget; fixed at creation
  int nLevel;               // highest level written; fixed at creation
  int nKeepDays;            // files older than this many days go when a day's file opens, 0 keeps all; fixed
  int nDay;                 // day of the month of the open file
  char* pszFileName;        // "<dir>/<base>_"; the date and ".log" go behind it while opening
  unsigned int uDirLen;     // length of "<dir>" at the head of pszFileName; fixed
  char* pszUser;            // owner to give the file, or null
  unsigned int uNameLen;    // length of the name as placed in pszHeader
  unsigned int uHeaderLen;  // size of pszHeader
  char* pszHeader;          // 16 bytes of time stamp (or "<N>" in its last 3), the name, a space, the format
  // Guards pfFile, nDay, pszFileName and pszHeader; held while a line is
  // written, so lines never interleave, and while old files are deleted.
  std::mutex pmt;
};

// Creates the log and opens today's file. A null directory means no file:
// every line goes to standard error. A null base is the empty text, a null
// user leaves the file's owner as created. Lines go to standard error while
// the file cannot be opened.
// With nKeepDays above 0, each time a day's file is opened (at creation and
// at each change of day) the files <base>_YYYYMMDD.log in the directory whose
// date is more than nKeepDays days before today are deleted; no other name is
// touched.
LogCx* FileLogCx_New(const char* pszName, const char* pszUser, const char* pszDir,
                     const char* pszFileBase, int nLevel, int nKeepDays = 0);

// Creates a log the system keeps: kFileLogStderr or kFileLogSyslog (any other
// value gives kFileLogStderr). Lines carry the name but no time stamp; the
// journal or syslog adds one.
LogCx* FileLogCx_NewSystem(int nTarget, const char* pszName, int nLevel);

// The syslog priority of a line of the module's level: 1 and below (failures)
// LOG_ERR, 2 (sessions, statistics) LOG_INFO, 3 and above LOG_DEBUG.
int FileLogCx_Priority(int nLevel);

// Whether the log's lines go to standard error now (LogTarget stderr, no
// directory, or the file cannot be opened).
bool FileLogCx_ToStderr(LogCx* plcx);

// Test hook: the clock the log reads. Null restores time().
void FileLogCx_SetClock(time_t (*pfnNow)());

// Test hook: the openlog(3) and syslog(3) the log calls. Null restores them.
void FileLogCx_SetSyslog(void (*pfnOpenLog)(const char*, int, int), void (*pfnSyslog)(int, const char*, ...));
