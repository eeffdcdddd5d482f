// The replay user id: the id the user's mail host is told, made from the
// replay format with the user id's parts and attributes of the user's entry
// (the first entry of the search result). Replaced text is never scanned
// again, so a value cannot bring escapes of its own.
// Runs on the session's dispatcher; the text is made in the session arena.
#include <string>
#include <string_view>

#include "session/ErDirectory.h"
#include "platform/LPool.h"
#include "transport/ErLog.h"
#include "platform/LogCx.h"
#include "platform/LogText.h"

namespace {

// The first value of the entry's attribute, or "" when it has none.
std::string_view FirstValue(lpool_entry* entry, std::string_view svName) {
  if (entry == nullptr) return {};
  std::string sName(svName);
  char** apszValues = nullptr;
  lpool_find_attr(entry, sName.c_str(), &apszValues, nullptr);
  return apszValues != nullptr && apszValues[0] != nullptr ? std::string_view(apszValues[0]) : std::string_view();
}

}  // namespace

const char* Er_ReplayFormat(const Er* me) {
  if (me->bHDFound && me->pszHDReplayFormat != nullptr) return me->pszHDReplayFormat;
  return me->pst->pszReplayFormat;
}

void Er_MakeReplayUserid(Er* me) {
  const char* pszFormat = Er_ReplayFormat(me);
  if (pszFormat == nullptr) return;
  const ErUserParts parts = Er_SplitUser(me, me->pszUser);
  const std::string_view svDomain = parts.pszDomain != nullptr ? parts.pszDomain : "";
  lpool_entry* entry = nullptr;
  if (me->lp_result != nullptr) lpool_result_info(me->lp_result, 0, &entry, nullptr, nullptr, nullptr);

  std::string sReplay;
  const std::string_view svFormat(pszFormat);
  for (size_t n = 0; n < svFormat.size(); ++n) {
    const char c = svFormat[n];
    const char cNext = n + 1 < svFormat.size() ? svFormat[n + 1] : '\0';
    if (c != '%' || cNext == '\0') {
      sReplay.push_back(c);
      continue;
    }
    if (cNext != 'U' && cNext != 'V' && cNext != 'A') {
      sReplay += svFormat.substr(n, 2);  // "%%" and unknown escapes stay, as a pair
      ++n;
      continue;
    }
    if (cNext == 'U') {
      sReplay += parts.svUser;
    } else if (cNext == 'V') {
      sReplay += svDomain;
    } else {
      const size_t nClose = svFormat.find(']', n + 3);
      if (n + 2 >= svFormat.size() || svFormat[n + 2] != '[' || nClose == std::string_view::npos) {
        sReplay += "%A";
      } else {
        sReplay += FirstValue(entry, svFormat.substr(n + 3, nClose - n - 3));
        n = nClose - 1;  // the loop's step leaves the ']' behind
      }
    }
    ++n;
  }
  // The previous id stays in the arena: pszDomain points into it.
  me->pszUser = MemCx_PszNDup(me->pmcx, sReplay.data(), sReplay.size());
  LogCx_Printf(me->plcx, LOG_DIRECTORY, ER_SID_FMT "Replay string '%s'\n", ER_SID(me), LogText(me->pszUser).c_str());
}
