#include "ConnCounter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
  if (sv.empty() || ec != std::errc() || ptr != sv.data() + sv.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

struct ConnCounter {
  std::atomic<int> nRefs{1};
  // Fixed after construction, read without the lock: most specific first.
  std::vector<Limit> vLimits;
  int nDefault = -1;
  int nV6PrefixBits = kConnCounterV6PrefixBits;
  // mtxCounts guards mapCounts, by counting key (KeyOf). Keys at 0 are not
  // kept.
  std::mutex mtxCounts;
  std::unordered_map<std::string, int> mapCounts;

  int LimitOf(const std::optional<site::IpAddr>& oaddr) const {
    if (oaddr) {
      for (const Limit& l : vLimits) {
        if (oaddr->In(l.net)) return l.nLimit;
      }
    }
    return nDefault;
  }

  // What a connection is counted under: an IPv4 address (an IPv4-mapped one
  // too) by itself, an IPv6 address by its prefix ("2001:db8:1:2::/64"), as
  // a client with a prefix of its own has an address for every connection;
  // a text that is no address as it stands.
  std::string KeyOf(const std::string& sIP, const std::optional<site::IpAddr>& oaddr) const {
    if (!oaddr) return sIP;
    if (!oaddr->bV6) {
      char sz[16];
      site::Ipv4_Format(oaddr->uV4, sz);
      return sz;
    }
    site::Ipv6Addr ab = oaddr->ab6;
    for (int i = 0; i < 16; ++i) {
      const int nKeep = std::clamp(nV6PrefixBits - 8 * i, 0, 8);
      ab[i] &= static_cast<uint8_t>(0xff00u >> nKeep);
    }
    char sz[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, ab.data(), sz, sizeof sz) == nullptr) return sIP;
    return std::string(sz) + "/" + std::to_string(nV6PrefixBits);
  }

  // The key and the limit of one address text.
  std::string KeyAndLimit(const char* pszIP, int* pnLimit) const {
    std::string sIP(Trim(pszIP != nullptr ? pszIP : ""));
    std::optional<site::IpAddr> oaddr = site::IpAddr_Parse(sIP);
    if (pnLimit != nullptr) *pnLimit = LimitOf(oaddr);
    return KeyOf(sIP, oaddr);
  }
};

const char* ConnCounter_EntryFault(const char* pszEntry) {
  std::string_view svEntry = Trim(pszEntry != nullptr ? pszEntry : "");
  if (svEntry.empty()) return nullptr;
  size_t nEq = svEntry.find('=');
  if (nEq == std::string_view::npos) return "no \"=LIMIT\" after the address or network";
  if (!ParseCount(Trim(svEntry.substr(nEq + 1)))) return "the limit is not a number from 0";
  std::string sPattern(Trim(svEntry.substr(0, nEq)));
  if (ascii_strcaseeq(sPattern.c_str(), "default")) return nullptr;
  if (!site::IpNet_Parse(sPattern, true)) return "not an IPv4 or IPv6 address or network";
  return nullptr;
}

ConnCounter* ConnCounter_New(const char* const* apszLimits, LogCx* plcx, int nV6PrefixBits) {
  auto* pcc = new ConnCounter;
  if (nV6PrefixBits >= 1 && nV6PrefixBits <= 128) pcc->nV6PrefixBits = nV6PrefixBits;
  for (const char* const* pp = apszLimits; pp != nullptr && *pp != nullptr; ++pp) {
    std::string_view svEntry = Trim(*pp);
    if (svEntry.empty()) continue;
    if (const char* pszWhy = ConnCounter_EntryFault(*pp)) {
      if (plcx != nullptr) LogCx_Printf(plcx, 1, "ConnLimits entry \"%s\" ignored: %s\n", *pp, pszWhy);
      continue;
    }
    size_t nEq = svEntry.find('=');
    const int nLimit = *ParseCount(Trim(svEntry.substr(nEq + 1)));
    std::string sPattern(Trim(svEntry.substr(0, nEq)));
    if (ascii_strcaseeq(sPattern.c_str(), "default")) {
      pcc->nDefault = nLimit;
    } else {
      // Insert in front, so that a later entry for the same pattern comes
      // first; the stable sort keeps that order among equal masks.
      pcc->vLimits.insert(pcc->vLimits.begin(), Limit{*site::IpNet_Parse(sPattern, true), nLimit});
    }
  }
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

int ConnCounter_IPIncr(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return 1;
  int nLimit;
  std::string sKey = pcc->KeyAndLimit(pszIP, &nLimit);
  int nCount;
  {
    std::lock_guard<std::mutex> lock(pcc->mtxCounts);
    nCount = ++pcc->mapCounts[sKey];
  }
  return nLimit < 0 || nCount <= nLimit;
}

int ConnCounter_IPDecr(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return 0;
  std::string sKey = pcc->KeyAndLimit(pszIP, nullptr);
  std::lock_guard<std::mutex> lock(pcc->mtxCounts);
  auto it = pcc->mapCounts.find(sKey);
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
  std::string sKey = pcc->KeyAndLimit(pszIP, nullptr);
  std::lock_guard<std::mutex> lock(pcc->mtxCounts);
  auto it = pcc->mapCounts.find(sKey);
  return it == pcc->mapCounts.end() ? 0 : it->second;
}

int ConnCounter_Limit(ConnCounter* pcc, const char* pszIP) {
  if (pcc == nullptr) return -1;
  int nLimit;
  pcc->KeyAndLimit(pszIP, &nLimit);
  return nLimit;
}
