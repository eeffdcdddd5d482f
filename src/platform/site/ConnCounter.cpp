// Per-address connection counts. mtxCounts guards the counts; the limits are
// fixed after construction and read without it; the reference count is
// atomic. Safe from any thread.
#include "platform/ConnCounter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/site/ConnLimitList.h"
#include "platform/site/IpNet.h"

struct ConnCounter {
  std::atomic<int> nRefs{1};
  // Fixed after construction, read without the lock.
  site::ConnLimitList limits;
  int nV6PrefixBits = kConnCounterV6PrefixBits;
  // mtxCounts guards mapCounts, by counting key (KeyOf). Keys at 0 are not
  // kept.
  std::mutex mtxCounts;
  std::unordered_map<std::string, int> mapCounts;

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
    const site::Ipv6Addr ab = site::Ipv6_Prefix(oaddr->ab6, nV6PrefixBits);
    char sz[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, ab.data(), sz, sizeof sz) == nullptr) return sIP;
    return std::string(sz) + "/" + std::to_string(nV6PrefixBits);
  }

  // The key and the limit of one address text.
  std::string KeyAndLimit(const char* pszIP, int* pnLimit) const {
    std::string sIP(site::ConnLimit_Trim(pszIP != nullptr ? pszIP : ""));
    std::optional<site::IpAddr> oaddr = site::IpAddr_Parse(sIP);
    if (pnLimit != nullptr) *pnLimit = limits.LimitOf(oaddr);
    return KeyOf(sIP, oaddr);
  }
};

const char* ConnCounter_EntryFault(const char* pszEntry) { return site::ConnLimitList_EntryFault(pszEntry); }

ConnCounter* ConnCounter_New(const char* const* apszLimits, LogCx* plcx, int nV6PrefixBits) {
  auto* pcc = new ConnCounter;
  if (nV6PrefixBits >= 1 && nV6PrefixBits <= 128) pcc->nV6PrefixBits = nV6PrefixBits;
  pcc->limits = site::ConnLimitList_Read(apszLimits, plcx, "ConnLimits");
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
