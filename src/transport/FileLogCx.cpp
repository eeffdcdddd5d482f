#include "FileLogCx.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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

std::atomic<time_t (*)()> g_pfnNow{nullptr};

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
}

void LogCx_VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
  auto* me = reinterpret_cast<FileLogCx*>(plcx);
  // nLevel never changes after creation, so it is read without the lock.
  if (nLevel > me->nLevel) {
    return;
  }

  pthread_mutex_lock(&me->pmt);
  if (me->pfFile == nullptr) {
    pthread_mutex_unlock(&me->pmt);
    return;
  }
  // The clock is read under the lock: a thread that read it before midnight
  // but locks after another thread has moved to the new day would otherwise
  // reopen the old day's file.
  time_t tNow = FileLogCx_Now();
  tm tmNow{};
  localtime_r(&tNow, &tmNow);
  if (tmNow.tm_mday != me->nDay) {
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
      pthread_mutex_unlock(&me->pmt);
      return;
    }
    me->pszHeader = pszNew;
    me->uHeaderLen = static_cast<unsigned int>(uNewLen);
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
  pthread_mutex_unlock(&me->pmt);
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
  pthread_mutex_destroy(&me->pmt);
  FileLogCx_Free(me);
}

}  // namespace

bool FileLogCx_ToStderr(LogCx* plcx) {
  auto* me = reinterpret_cast<FileLogCx*>(plcx);
  pthread_mutex_lock(&me->pmt);
  const bool bStderr = me->pfFile == stderr;
  pthread_mutex_unlock(&me->pmt);
  return bStderr;
}

void FileLogCx_SetClock(time_t (*pfnNow)()) { g_pfnNow.store(pfnNow, std::memory_order_release); }

LogCx* FileLogCx_New(const char* pszName, const char* pszUser, const char* pszDir,
                     const char* pszFileBase, int nLevel) {
  auto* me = static_cast<FileLogCx*>(calloc(1, sizeof(FileLogCx)));
  if (me == nullptr) {
    return nullptr;
  }
  me->lcxa.VPrintf = LogCx_VPrintf;
  me->lcxa.Delete = LogCx_Delete;
  me->nLevel = nLevel;

  std::string_view svBase = pszFileBase != nullptr ? pszFileBase : "";
  std::string_view svName = pszName != nullptr ? pszName : "";

  if (pszUser != nullptr && (me->pszUser = strdup(pszUser)) == nullptr) {
    FileLogCx_Free(me);
    return nullptr;
  }

  if (pszDir != nullptr) {
    std::string_view svDir = pszDir;
    size_t uFileNameLen = svDir.size() + svBase.size() + kFileNameRoom;
    me->pszFileName = static_cast<char*>(malloc(uFileNameLen));
    if (me->pszFileName == nullptr) {
      FileLogCx_Free(me);
      return nullptr;
    }
    snprintf(me->pszFileName, uFileNameLen, "%.*s/%.*s_", static_cast<int>(svDir.size()), svDir.data(),
             static_cast<int>(svBase.size()), svBase.data());
  }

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

  pthread_mutex_init(&me->pmt, nullptr);

  time_t tNow = FileLogCx_Now();
  tm tmNow{};
  localtime_r(&tNow, &tmNow);
  FileLogCx_Open(me, tmNow);
  return reinterpret_cast<LogCx*>(me);
}
