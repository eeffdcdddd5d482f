// A session record with just what the directory lookup reads: its arena, its
// log, and a service object carrying the delimiter settings.
#pragma once
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "service/ProxyAService.h"

namespace dirlookup_test {

struct Session {
  LogCx lcx{{&Session::VPrintf, &Session::Delete}};  // first: the log's address is the object's
  std::vector<std::pair<int, std::string>> vLog;
  ProxyAService pas{};
  ErSettings st{};  // the session's settings
  Er er{};

  explicit Session(char cCanon = '@', const char* pszDelims = "@") {
    pas.cfg.pszVDDelim = const_cast<char*>(pszDelims);
    pas.cfg.cCanonVDDelim = cCanon;
    er.pmcx = DbllMemCx_New(nullptr, 0);
    er.pst = &st;
    er.ppasOwner = &pas;
    er.plcx = &lcx;
  }
  ~Session() {
    er.pmcx->Delete(er.pmcx);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A text in the session arena (the record's texts are not const).
  char* Text(const char* psz) { return MemCx_PszDup(er.pmcx, psz); }
  char** List(const std::vector<const char*>& v) {
    char** apsz = nullptr;
    for (const char* psz : v) apsz = MemCx_PszArrayAppendStr(er.pmcx, apsz, psz);
    return apsz;
  }
  bool Logged(int nLevel, const std::string& sLine) const {
    for (const auto& [n, s] : vLog)
      if (n == nLevel && s == sLine) return true;
    return false;
  }
  // The same for a session line: sLine after its "(sid 0x...) " prefix.
  bool LoggedAfterSid(int nLevel, const std::string& sLine) const {
    for (const auto& [n, s] : vLog) {
      const size_t nAt = s.find(") ");
      if (n == nLevel && s.rfind("(sid 0x", 0) == 0 && nAt != std::string::npos && s.substr(nAt + 2) == sLine)
        return true;
    }
    return false;
  }

  static void VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
    char acBuf[2048];
    vsnprintf(acBuf, sizeof acBuf, pszFormat, args);
    reinterpret_cast<Session*>(plcx)->vLog.emplace_back(nLevel, acBuf);
  }
  static void Delete(LogCx*) {}
};

inline std::vector<std::string> Strings(char* const* apsz) {
  std::vector<std::string> v;
  for (; apsz != nullptr && *apsz != nullptr; ++apsz) v.emplace_back(*apsz);
  return v;
}

}  // namespace dirlookup_test
