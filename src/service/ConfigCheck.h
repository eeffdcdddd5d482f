// What is wrong with the configuration: found while the map file is read and
// the record is filled, reported once the module's log exists. Each finding
// is one whole line naming the file, the line where there is one, the key and
// what is wrong.
// A ConfigCheck is used on the one thread that reads the configuration: no
// lock.
#pragma once
#include <string>
#include <vector>

#include "platform/LogCx.h"

struct CField;

struct ConfigCheck {
  ConfigCheck() = default;
  ConfigCheck(const ConfigCheck&) = delete;
  ConfigCheck& operator=(const ConfigCheck&) = delete;
  ~ConfigCheck();  // deletes pcfLines

  std::string strFile;     // the map file as named by the instance
  std::string strSection;  // the section read
  // Entry name -> the line that set it, or null; kept for the checks made
  // after the file is read (TLS once it is set up).
  CField* pcfLines = nullptr;
  std::vector<std::string> vFindings;
  // Findings that make the configuration unusable: a start with one stops,
  // a refresh with one keeps the running configuration.
  int nFatal = 0;
};

// A finding about the key; the line is looked up in pcfLines.
void ConfigCheck_Add(ConfigCheck* me, const char* pszKey, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// As ConfigCheck_Add, for a fault the configuration cannot run with.
void ConfigCheck_AddFatal(ConfigCheck* me, const char* pszKey, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// A finding about a key of another file (the virtual-domain file), whose line
// the caller knows.
void ConfigCheck_AddAt(ConfigCheck* me, const char* pszFile, int nLine, const char* pszKey, const char* pszFormat,
                       ...) __attribute__((format(printf, 5, 6)));

// As ConfigCheck_AddAt, for a fault the configuration cannot run with.
void ConfigCheck_AddFatalAt(ConfigCheck* me, const char* pszFile, int nLine, const char* pszKey,
                            const char* pszFormat, ...) __attribute__((format(printf, 5, 6)));

// Appends the findings of another check (a file read later) to me.
void ConfigCheck_Merge(ConfigCheck* me, const ConfigCheck& other);

// A log context that turns every line written to it into a finding as it
// stands (for the map-file reader, whose lines name the file and line).
struct ConfigCheckLog {
  LogCx lcx;  // first: the LogCx* is the ConfigCheckLog*
  ConfigCheck* pcc;
};
void ConfigCheckLog_Init(ConfigCheckLog* me, ConfigCheck* pcc);

// The known key nearest to pszKey (case-insensitive edit distance), or null
// when none is near enough to be a likely misspelling.
const char* ConfigCheck_NearestKey(const char* pszKey, const std::vector<const char*>& vKnown);
