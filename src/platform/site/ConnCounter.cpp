/*
 * Counts open connections per IP text and tells whether a new one is within the limit configured
 * for that address. The constructor turns "pattern=count" entries into a list sorted from the most
 * to the least specific network, which is then read without a lock; only the counts need the
 * mutex. A caller pairs each IPIncr with one IPDecr, and an address whose count returns to 0
 * leaves the map, so the map holds just the addresses in use.
 */
#include "ConnCounter.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "IpNet.h"
#include "LogCx.h"
#include "SiteUtil.h"

namespace {

struct Limit {
  site::IpNet net;
  int nLimit;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view sv) {
  while (!sv.empty() && IsBlank(sv.front())) sv.remove_prefix(1);
  while (!sv.empty() && IsBlank(sv.back())) sv.remove_suffix(1);
  return sv;
}

std::optional<int> ParseCount(std::string_view sv) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
  // The whole text has to be a number: from_chars stops at the first other character, so "5x"
  // fails the ptr test, and a value too big for int sets ec. Negative counts are refused, so no
  // entry can ask for "no limit".
  if (sv.empty() || ec != std::errc() || ptr != sv.data() + sv.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

struct ConnCounter {
  std::atomic<int> nRefs{1};
  // Fixed after construction, read without the lock: most specific first.
  std::vector<Limit> vLimits;
  int nDefault = -1;
  // mtxCounts guards mapCounts. Addresses at 0 are not kept.
  std::mutex mtxCounts;
  std::unordered_map<std::string, int> mapCounts;

  int LimitOf(std::string_view svIP) const {
    std::optional<site::IpAddr> oaddr = site::IpAddr_Parse(svIP);
    if (oaddr) {
      for (const Limit& l : vLimits) {
        if (oaddr->In(l.net)) return l.nLimit;
      }
    }
    return nDefault;
  }
};

ConnCounter* ConnCounter_New(const char* const* apszLimits, LogCx* plcx) {
  auto* pcc = new ConnCounter;
  for (const char* const* pp = apszLimits; pp != nullptr && *pp != nullptr; ++pp) {
    std::string_view svEntry = Trim(*pp);
    if (svEntry.empty()) continue;
    size_t nEq = svEntry.find('=');
    std::optional<int> onLimit;
    if (nEq != std::string_view::npos) onLimit = ParseCount(Trim(svEntry.substr(nEq + 1)));
    std::string_view svPattern = nEq == std::string_view::npos ? svEntry : Trim(svEntry.substr(0, nEq));
    std::optional<site::IpNet> onet;
    bool bDefault = false;
    if (onLimit) {
      // Copied because a string_view into the entry does not end where the pattern ends, and the
      // comparison takes C text.
      std::string sPattern(svPattern);
      bDefault = ascii_strcaseeq(sPattern.c_str(), "default");
      if (!bDefault) onet = site::IpNet_Parse(svPattern, true);
    }
    if (!onLimit || (!bDefault && !onet)) {
      if (plcx != nullptr) LogCx_Printf(plcx, 1, "ConnLimits entry \"%s\" ignored\n", *pp);
      continue;
    }
    if (bDefault) {
      pcc->nDefault = *onLimit;
    } else {
      // Insert in front, so that a later entry for the same pattern comes
      // first; the stable sort keeps that order among equal masks.
      pcc->vLimits.insert(pcc->vLimits.begin(), Limit{*onet, *onLimit});
    }
  }
  // IPv4 and IPv6 masks share one order, which does no harm since a network never matches the
  // other family.
  std::stable_sort(pcc->vLimits.begin(), pcc->vLimits.end(),
                   [](const Limit& a, const Limit& b) { return a.net.Bits() > b.net.Bits(); });
  return pcc;
}

void ConnCounter_AddRef(ConnCounter* pcc) {
  if (pcc != nullptr) pcc->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void ConnCounter_Release(ConnCounter* pcc) {
  if (pcc != nullptr && pcc->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pcc;
}

// The count rises even when the answer is 0, so a refused connection needs its IPDecr too. With a
// limit of 2, the third call stores 3 and returns 0. A negative limit admits any number, and a
// null counter admits everyone.
int ConnCounter_IPIncr(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return 1;
  std::string sIP(Trim(pszIP != nullptr ? pszIP : ""));
  int nLimit = pcc->LimitOf(sIP);
  int nCount;
  {
    std::lock_guard<std::mutex> lock(pcc->mtxCounts);
    nCount = ++pcc->mapCounts[sIP];
  }
  return nLimit < 0 || nCount <= nLimit;
}

int ConnCounter_IPDecr(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return 0;
  std::string sIP(Trim(pszIP != nullptr ? pszIP : ""));
  std::lock_guard<std::mutex> lock(pcc->mtxCounts);
  auto it = pcc->mapCounts.find(sIP);
  // An unknown address stays at 0, so surplus calls cannot drive a count negative.
  if (it == pcc->mapCounts.end()) return 0;
  int nLeft = --it->second;
  if (nLeft <= 0) {
    pcc->mapCounts.erase(it);
    return 0;
  }
  return nLeft;
}

int ConnCounter_Count(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return 0;
  std::string sIP(Trim(pszIP != nullptr ? pszIP : ""));
  std::lock_guard<std::mutex> lock(pcc->mtxCounts);
  auto it = pcc->mapCounts.find(sIP);
  return it == pcc->mapCounts.end() ? 0 : it->second;
}

int ConnCounter_Limit(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return -1;
  return pcc->LimitOf(Trim(pszIP != nullptr ? pszIP : ""));
}
