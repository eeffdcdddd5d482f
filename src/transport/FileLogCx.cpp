// The module's log: opening the day's file, removing old ones, writing lines
// to the file, standard error or syslog. pmt guards the open file and its
// names and is held while a line is written; the level and the target are
// fixed at creation and read without it; the test hooks are atomics.
#include "transport/FileLogCx.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Time stamp "YYYYMMDD HHMMSS " at the head of every line.
constexpr size_t kStampLen = 16;
// Room behind "<dir>/<base>_" for the date and ".log".
constexpr size_t kFileNameRoom = 50;
// Line buffer beyond the name at creation: the stamp, the space and a
// 255-character format with its terminator.
constexpr size_t kHeaderRoom = 272;
// Slack added when the buffer has to grow, so that slightly longer formats
// do not grow it again.
constexpr size_t kHeaderSlack = 18;

// Room before the name for the priority prefix "<N>" of a stderr line.
constexpr size_t kPriorityLen = 3;
// A system log line that fits here is made without an allocation.
constexpr size_t kLineRoom = 1024;

std::atomic<time_t (*)()> g_pfnNow{nullptr};
std::atomic<void (*)(const char*, int, int)> g_pfnOpenLog{nullptr};
std::atomic<void (*)(int, const char*, ...)> g_pfnSyslog{nullptr};

time_t FileLogCx_Now() {
  time_t (*pfnNow)() = g_pfnNow.load(std::memory_order_acquire);
  return pfnNow != nullptr ? pfnNow() : time(nullptr);
}

// Hands the file to the named user and that user's group; an unknown user
// leaves the ownership the open gave it.
void FileLogCx_Chown(int fd, const char* pszUser) {
  long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(nSize > 0 ? static_cast<size_t>(nSize) : 16384);
  passwd pw{};
  passwd* ppw = nullptr;
  while (getpwnam_r(pszUser, &pw, buf.data(), buf.size(), &ppw) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (ppw != nullptr) {
    (void)fchown(fd, ppw->pw_uid, ppw->pw_gid);
  }
}

// The day number of a date written YYYYMMDD, or -1 when the text is not
// one (20240231 is not).
long FileLogCx_DayNumber(const char* pszDate) {
  int nDate = 0;
  for (int i = 0; i < 8; ++i) {
    if (pszDate[i] < '0' || pszDate[i] > '9') return -1;
    nDate = nDate * 10 + (pszDate[i] - '0');
  }
  tm t{};
  t.tm_year = nDate / 10000 - 1900;
  t.tm_mon = nDate / 100 % 100 - 1;
  t.tm_mday = nDate % 100;
  const time_t tDay = timegm(&t);
  // timegm() moves a day out of its month into the next; such a name is no
  // file of this log.
  if (t.tm_year != nDate / 10000 - 1900 || t.tm_mon != nDate / 100 % 100 - 1 || t.tm_mday != nDate % 100) return -1;
  return static_cast<long>(tDay / 86400);
}

// Deletes the log's files dated more than nKeepDays days before tmNow. Only
// names "<base>_YYYYMMDD.log" with a real date: the directory may hold
// anything else the operator keeps there.
// Called with pszFileName holding "<dir>/<base>_", under pmt or by the creator.
void FileLogCx_DeleteOld(FileLogCx* me, const tm& tmNow) {
  char achToday[48];
  snprintf(achToday, sizeof achToday, "%04d%02d%02d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
  const long nToday = FileLogCx_DayNumber(achToday);
  const char* pszPrefix = me->pszFileName + me->uDirLen + 1;
  const size_t uPrefixLen = strlen(pszPrefix);

  me->pszFileName[me->uDirLen] = '\0';
  DIR* pdir = opendir(me->uDirLen > 0 ? me->pszFileName : "/");
  me->pszFileName[me->uDirLen] = '/';
  if (pdir == nullptr) return;
  while (dirent* pde = readdir(pdir)) {
    const char* pszEntry = pde->d_name;
    if (strlen(pszEntry) != uPrefixLen + 12 || strncmp(pszEntry, pszPrefix, uPrefixLen) != 0 ||
        strcmp(pszEntry + uPrefixLen + 8, ".log") != 0) {
      continue;
    }
    const long nDay = FileLogCx_DayNumber(pszEntry + uPrefixLen);
    if (nDay >= 0 && nToday - nDay > me->nKeepDays) {
      (void)unlinkat(dirfd(pdir), pszEntry, 0);
    }
  }
  closedir(pdir);
}

// Opens the file of the day in tmNow, closing the one open before. On failure
// lines go to standard error until the next change of day.
// Called by the creator before the context is shared, otherwise under pmt.
void FileLogCx_Open(FileLogCx* me, const tm& tmNow) {
  me->nDay = tmNow.tm_mday;
  if (me->pfFile != nullptr && me->pfFile != stderr) {
    fclose(me->pfFile);
  }
  me->pfFile = nullptr;
  // No directory: nothing is written into whatever directory the process
  // happens to run in.
  if (me->pszFileName == nullptr) {
    me->pfFile = stderr;
    return;
  }

  size_t uBaseLen = strlen(me->pszFileName);
  snprintf(me->pszFileName + uBaseLen, kFileNameRoom, "%04d%02d%02d.log", tmNow.tm_year + 1900,
           tmNow.tm_mon + 1, tmNow.tm_mday);
  // Created 0640 straight away so the file is never readable by others.
  int fd = open(me->pszFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) {
    if (me->pszUser != nullptr) {
      FileLogCx_Chown(fd, me->pszUser);
    }
    // An existing file keeps its old mode through open(); set it here.
    (void)fchmod(fd, 0640);
    me->pfFile = fdopen(fd, "a");
    if (me->pfFile == nullptr) {
      close(fd);
    }
  }
  if (me->pfFile == nullptr) {
    me->pfFile = stderr;
  }
  me->pszFileName[uBaseLen] = '\0';
  if (me->nKeepDays > 0) {
    FileLogCx_DeleteOld(me, tmNow);
  }
}

// Writes one event to standard error or syslog: the name and the message,
// behind "<N>" on standard error. A line without its end gets one, so that
// the next event does not run on into it. Called under pmt, with the format
// in pszHeader behind the stamp and the name.
void FileLogCx_WriteSystem(FileLogCx* me, int nLevel, va_list args) {
  const int nPriority = FileLogCx_Priority(nLevel);
  char* pszFormat = me->pszHeader + kStampLen;
  if (me->nTarget == kFileLogStderr) {
    pszFormat -= kPriorityLen;
    pszFormat[0] = '<';
    pszFormat[1] = static_cast<char>('0' + nPriority);
    pszFormat[2] = '>';
  }
  char achLine[kLineRoom];
  std::vector<char> vLong;
  char* pszLine = achLine;
  va_list argsCopy;
  va_copy(argsCopy, args);
  int nLen = vsnprintf(achLine, sizeof achLine, pszFormat, argsCopy);
  va_end(argsCopy);
  if (nLen < 0) return;
  // Room for the text, a line end put in and the terminator.
  if (static_cast<size_t>(nLen) + 2 > sizeof achLine) {
    vLong.resize(static_cast<size_t>(nLen) + 2);
    pszLine = vLong.data();
    vsnprintf(pszLine, vLong.size(), pszFormat, args);
  }
  size_t uLen = static_cast<size_t>(nLen);
  while (uLen > 0 && pszLine[uLen - 1] == '\n') --uLen;

  if (me->nTarget == kFileLogSyslog) {
    pszLine[uLen] = '\0';
    void (*pfnSyslog)(int, const char*, ...) = g_pfnSyslog.load(std::memory_order_acquire);
    (pfnSyslog != nullptr ? pfnSyslog : syslog)(LOG_MAIL | nPriority, "%s", pszLine);
    return;
  }
  pszLine[uLen++] = '\n';
  // One write per line: the host writes to the same descriptor.
  const char* pch = pszLine;
  size_t uLeft = uLen;
  while (uLeft > 0) {
    ssize_t n = write(STDERR_FILENO, pch, uLeft);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pch += n;
    uLeft -= static_cast<size_t>(n);
  }
}

void LogCx_VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
  auto* me = reinterpret_cast<FileLogCx*>(plcx);
  // nLevel never changes after creation, so it is read without the lock.
  if (nLevel > me->nLevel) {
    return;
  }

  std::lock_guard lock(me->pmt);
  if (me->nTarget == kFileLogFile && me->pfFile == nullptr) {
    return;
  }
  // The clock is read under the lock: a thread that read it before midnight
  // but locks after another thread has moved to the new day would otherwise
  // reopen the old day's file.
  time_t tNow = FileLogCx_Now();
  tm tmNow{};
  localtime_r(&tNow, &tmNow);
  if (me->nTarget == kFileLogFile && tmNow.tm_mday != me->nDay) {
    FileLogCx_Open(me, tmNow);
  }

  // Stamp, name, space, format and its terminator.
  size_t uFormatLen = strlen(pszFormat);
  size_t uNeeded = kStampLen + me->uNameLen + 1 + uFormatLen + 1;
  if (me->uHeaderLen < uNeeded) {
    size_t uNewLen = uNeeded + kHeaderSlack;
    auto* pszNew = static_cast<char*>(realloc(me->pszHeader, uNewLen));
    if (pszNew == nullptr) {
      // Dropping the line is better than holding the session up.
      return;
    }
    me->pszHeader = pszNew;
    me->uHeaderLen = static_cast<unsigned int>(uNewLen);
  }

  if (me->nTarget != kFileLogFile) {
    memcpy(me->pszHeader + kStampLen + me->uNameLen + 1, pszFormat, uFormatLen + 1);
    FileLogCx_WriteSystem(me, nLevel, args);
    return;
  }

  char achStamp[64];
  snprintf(achStamp, sizeof achStamp, "%04d%02d%02d %02d%02d%02d ", tmNow.tm_year + 1900,
           tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
  memcpy(me->pszHeader, achStamp, kStampLen);
  memcpy(me->pszHeader + kStampLen + me->uNameLen + 1, pszFormat, uFormatLen + 1);

  // The format is the program's own text; the name in it had its '%' doubled.
  vfprintf(me->pfFile, me->pszHeader, args);
  // Flushed under the lock: another thread may close this file at a change of day.
  fflush(me->pfFile);
}

void FileLogCx_Free(FileLogCx* me) {
  if (me->pfFile != nullptr && me->pfFile != stderr) {
    fclose(me->pfFile);
  }
  free(me->pszUser);
  free(me->pszFileName);
  free(me->pszHeader);
  free(me);
}

void LogCx_Delete(LogCx* plcx) {
  auto* me = reinterpret_cast<FileLogCx*>(plcx);
  me->pmt.~mutex();
  FileLogCx_Free(me);
}

}  // namespace

int FileLogCx_Priority(int nLevel) {
  if (nLevel <= LOG_FAILURE) return LOG_ERR;
  // Session starts and ends are the routine of a mail proxy, not conditions
  // an operator must look at: info, not notice.
  if (nLevel == LOG_SESSION) return LOG_INFO;
  return LOG_DEBUG;
}

void FileLogCx_SetSyslog(void (*pfnOpenLog)(const char*, int, int), void (*pfnSyslog)(int, const char*, ...)) {
  g_pfnOpenLog.store(pfnOpenLog, std::memory_order_release);
  g_pfnSyslog.store(pfnSyslog, std::memory_order_release);
}

bool FileLogCx_ToStderr(LogCx* plcx) {
  auto* me = reinterpret_cast<FileLogCx*>(plcx);
  std::lock_guard lock(me->pmt);
  return me->nTarget == kFileLogStderr || me->pfFile == stderr;
}

void FileLogCx_SetClock(time_t (*pfnNow)()) { g_pfnNow.store(pfnNow, std::memory_order_release); }

namespace {

// The context without its file: the actions, the level and the line buffer
// with the name in it. Null when memory runs out.
FileLogCx* FileLogCx_Make(const char* pszName, int nLevel) {
  auto* me = static_cast<FileLogCx*>(calloc(1, sizeof(FileLogCx)));
  if (me == nullptr) {
    return nullptr;
  }
  me->lcxa.VPrintf = LogCx_VPrintf;
  me->lcxa.Delete = LogCx_Delete;
  me->nLevel = nLevel;
  std::string_view svName = pszName != nullptr ? pszName : "";

  // The name becomes part of the format of every line: a '%' in it (the
  // instance name comes from the host's command line) is doubled so that it
  // prints as itself instead of consuming arguments.
  size_t uNameLen = svName.size();
  for (char c : svName) {
    if (c == '%') {
      ++uNameLen;
    }
  }
  me->uNameLen = static_cast<unsigned int>(uNameLen);
  me->uHeaderLen = static_cast<unsigned int>(uNameLen + kHeaderRoom);
  me->pszHeader = static_cast<char*>(calloc(1, me->uHeaderLen));
  if (me->pszHeader == nullptr) {
    FileLogCx_Free(me);
    return nullptr;
  }
  char* pch = me->pszHeader + kStampLen;
  for (char c : svName) {
    *pch++ = c;
    if (c == '%') {
      *pch++ = '%';
    }
  }
  *pch = ' ';

  new (&me->pmt) std::mutex;
  return me;
}

}  // namespace

LogCx* FileLogCx_NewSystem(int nTarget, const char* pszName, int nLevel) {
  FileLogCx* me = FileLogCx_Make(pszName, nLevel);
  if (me == nullptr) {
    return nullptr;
  }
  if (nTarget == kFileLogSyslog) {
    me->nTarget = kFileLogSyslog;
    void (*pfnOpenLog)(const char*, int, int) = g_pfnOpenLog.load(std::memory_order_acquire);
    // Connected now, before the host gives up its rights; never closed, as
    // the connection is the process's, shared by every instance.
    (pfnOpenLog != nullptr ? pfnOpenLog : openlog)(kFileLogSyslogIdent, LOG_PID | LOG_NDELAY, LOG_MAIL);
  } else {
    me->nTarget = kFileLogStderr;
    me->pfFile = stderr;
  }
  return reinterpret_cast<LogCx*>(me);
}

LogCx* FileLogCx_New(const char* pszName, const char* pszUser, const char* pszDir,
                     const char* pszFileBase, int nLevel, int nKeepDays) {
  FileLogCx* me = FileLogCx_Make(pszName, nLevel);
  if (me == nullptr) {
    return nullptr;
  }
  me->nTarget = kFileLogFile;
  me->nKeepDays = nKeepDays > 0 ? nKeepDays : 0;

  std::string_view svBase = pszFileBase != nullptr ? pszFileBase : "";

  if (pszUser != nullptr && (me->pszUser = strdup(pszUser)) == nullptr) {
    LogCx_Delete(reinterpret_cast<LogCx*>(me));
    return nullptr;
  }

  if (pszDir != nullptr) {
    std::string_view svDir = pszDir;
    size_t uFileNameLen = svDir.size() + svBase.size() + kFileNameRoom;
    me->pszFileName = static_cast<char*>(malloc(uFileNameLen));
    if (me->pszFileName == nullptr) {
      LogCx_Delete(reinterpret_cast<LogCx*>(me));
      return nullptr;
    }
    me->uDirLen = static_cast<unsigned int>(svDir.size());
    snprintf(me->pszFileName, uFileNameLen, "%.*s/%.*s_", static_cast<int>(svDir.size()), svDir.data(),
             static_cast<int>(svBase.size()), svBase.data());
  }

  time_t tNow = FileLogCx_Now();
  tm tmNow{};
  localtime_r(&tNow, &tmNow);
  FileLogCx_Open(me, tmNow);
  return reinterpret_cast<LogCx*>(me);
}
