// A session record with just what the directory lookup reads: its arena, its
// log, and a service object carrying the delimiter settings.
#pragma once
#include <pthread.h>

#include <string>
#include <vector>

#include "platform/MemCx.h"
#include "service/ProxyAService.h"

#include "CaptureLog.h"

namespace dirlookup_test {

struct Session {
  testsupport::CaptureLog log;
  ProxyAService pas{};
  ErSettings st{};  // the session's settings
  Er er{};

  explicit Session(char cCanon = '@', const char* pszDelims = "@") {
    pas.cfg.pszVDDelim = const_cast<char*>(pszDelims);
    pas.cfg.cCanonVDDelim = cCanon;
    er.pmcx = DbllMemCx_New(nullptr, 0);
    er.pst = &st;
    er.ppasOwner = &pas;
    er.plcx = log.Lcx();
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
};

inline std::vector<std::string> Strings(char* const* apsz) {
  std::vector<std::string> v;
  for (; apsz != nullptr && *apsz != nullptr; ++apsz) v.emplace_back(*apsz);
  return v;
}

}  // namespace dirlookup_test
