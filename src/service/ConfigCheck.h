// What is wrong with the configuration: found while the map file is read and
// the record is filled, reported once the module's log exists. Each finding
// is one whole line naming the file, the line where there is one, the key and
// what is wrong.
#pragma once
#include <string>
#include <vector>

#include "LogCx.h"

struct CField;

struct ConfigCheck {
  std::string strFile;     // the map file as named by the instance
  std::string strSection;  // the section read
  CField* pcfLines = nullptr;  // entry name -> the line that set it, or null
  std::vector<std::string> vFindings;
};

// A finding about the key; the line is looked up in pcfLines.
void ConfigCheck_Add(ConfigCheck* me, const char* pszKey, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// A finding about a key of another file (the virtual-domain file), whose line
// the caller knows.
void ConfigCheck_AddAt(ConfigCheck* me, const char* pszFile, int nLine, const char* pszKey, const char* pszFormat,
                       ...) __attribute__((format(printf, 5, 6)));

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
