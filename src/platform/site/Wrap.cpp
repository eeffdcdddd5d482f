// The access rules: the parsed rule texts under smtxRules (a check reads under
// the shared side, adding and clearing take the exclusive side), and the
// synchronous check that asks for a missing fact. The reference count is atomic.
#include "platform/Wrap.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/InetAddr.h"
#include "platform/site/WrapRule.h"

using site::WrapFacts;
using site::WrapMatch;
using site::WrapRule;

struct Wrap {
  std::atomic<int> nRefs{1};
  // smtxRules guards vTexts: checks read under the shared side, changes take
  // the exclusive side.
  std::shared_mutex smtxRules;
  std::vector<std::vector<WrapRule>> vTexts;  // one entry per added rule text
  bool bUnreadable = false;                    // a text was refused since the last clear
};

namespace {

// An IPv6 side whose address is known.
bool HasV6(const HostInfo& hi) {
  return hi.sinAddr.sin_family == AF_INET6 && hi.sin6Addr.sin6_family == AF_INET6;
}

void SetV6(const HostInfo& hi, bool* pbHave, site::Ipv6Addr* pab) {
  *pbHave = HasV6(hi);
  if (*pbHave) memcpy(pab->data(), hi.sin6Addr.sin6_addr.s6_addr, 16);
}

// Reads one side's address from the socket when the caller has not set it
// (the client's from saPeerAccepted when bAcceptedPeer allows it). False when
// it had to and the socket could not give it (for the client: the connection
// has no peer any more).
bool FillSide(WrapRequest* pwr, HostInfo* phi, bool bClient, bool bAcceptedPeer) {
  phi->pwr = pwr;
  bool bRead = true;
  // A caller that knows the side is not an IPv4 address sets another family:
  // the socket's address (a balancer's, say) must not stand in for it.
  if (phi->sinAddr.sin_family == AF_UNSPEC && bClient && bAcceptedPeer &&
      pwr->saPeerAccepted.sa.sa_family != AF_UNSPEC) {
    HostInfo_SetAddress(phi, &pwr->saPeerAccepted.sa);
    if (phi->sinAddr.sin_family != AF_UNSPEC) pwr->bfThingsToFree |= WRAP_FILLED_CLIENT_ADDR;
  }
  if (phi->sinAddr.sin_family == AF_UNSPEC) {
    sockaddr_storage ss{};
    socklen_t nLen = sizeof ss;
    auto* psa = reinterpret_cast<sockaddr*>(&ss);
    int nRc = bClient ? getpeername(pwr->s, psa, &nLen) : getsockname(pwr->s, psa, &nLen);
    bRead = nRc == 0;
    if (nRc == 0) HostInfo_SetAddress(phi, psa);
    if (phi->sinAddr.sin_family == AF_INET || phi->sinAddr.sin_family == AF_INET6) {
      pwr->bfThingsToFree |= bClient ? WRAP_FILLED_CLIENT_ADDR : WRAP_FILLED_SERVER_ADDR;
      phi->szAddr[0] = '\0';
      phi->szAddr6[0] = '\0';
    }
  }
  if (phi->sinAddr.sin_family == AF_INET && phi->szAddr[0] == '\0') {
    inet_ntop(AF_INET, &phi->sinAddr.sin_addr, phi->szAddr, sizeof phi->szAddr);
  }
  if (HasV6(*phi) && phi->szAddr6[0] == '\0') {
    inet_ntop(AF_INET6, &phi->sin6Addr.sin6_addr, phi->szAddr6, sizeof phi->szAddr6);
  }
  return bRead;
}

// *pbClientGone: the client's address had to come from the socket, which has
// no peer any more.
// A check (pbClientGone set) must learn whether the client is still there, so
// it asks the socket; the accepted address serves the others.
WrapFacts FactsOf(WrapRequest* pwr, bool* pbClientGone = nullptr) {
  bool bClientRead = FillSide(pwr, &pwr->hiClient, true, pbClientGone == nullptr);
  if (pbClientGone != nullptr) *pbClientGone = !bClientRead;
  FillSide(pwr, &pwr->hiServer, false, false);
  WrapFacts facts;
  facts.pwr = pwr;
  facts.bClientAddr = pwr->hiClient.sinAddr.sin_family == AF_INET;
  facts.uClientAddr = ntohl(pwr->hiClient.sinAddr.sin_addr.s_addr);
  facts.bServerAddr = pwr->hiServer.sinAddr.sin_family == AF_INET;
  facts.uServerAddr = ntohl(pwr->hiServer.sinAddr.sin_addr.s_addr);
  SetV6(pwr->hiClient, &facts.bClientAddr6, &facts.abClient6);
  SetV6(pwr->hiServer, &facts.bServerAddr6, &facts.abServer6);
  return facts;
}

}  // namespace

void HostInfo_SetAddress(HostInfo* phi, const struct sockaddr* psa) {
  if (psa->sa_family == AF_INET) {
    memcpy(&phi->sinAddr, psa, sizeof phi->sinAddr);
  } else if (psa->sa_family == AF_INET6) {
    const auto* psin6 = reinterpret_cast<const sockaddr_in6*>(psa);
    if (!Inet_UnmapSockAddr(psin6, &phi->sinAddr)) {
      phi->sinAddr = sockaddr_in{};
      phi->sinAddr.sin_family = AF_INET6;
      phi->sin6Addr = *psin6;
    }
  } else {
    return;
  }
  phi->szAddr[0] = '\0';
  phi->szAddr6[0] = '\0';
}

Wrap* Wrap_New(void) { return new Wrap; }

void Wrap_AddRef(Wrap* pw) {
  if (pw != nullptr) pw->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void Wrap_Release(Wrap* pw) {
  if (pw != nullptr && pw->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pw;
}

void Wrap_ClearFilters(Wrap* pw) {
  if (pw == nullptr) return;
  std::unique_lock lock(pw->smtxRules);
  pw->vTexts.clear();
  pw->bUnreadable = false;
}

int Wrap_AddFilter(Wrap* pw, int nIndex, const char* pszText) {
  if (pw == nullptr) return 1;
  std::vector<WrapRule> vRules;
  if (pszText == nullptr || !site::WrapRules_Parse(pszText, &vRules)) {
    std::unique_lock lock(pw->smtxRules);
    pw->bUnreadable = true;
    return 1;
  }
  std::unique_lock lock(pw->smtxRules);
  auto it = (nIndex < 0 || static_cast<size_t>(nIndex) >= pw->vTexts.size()) ? pw->vTexts.end()
                                                                             : pw->vTexts.begin() + nIndex;
  pw->vTexts.insert(it, std::move(vRules));
  return 0;
}

int Wrap_CheckText(const char* pszText, char* pszBad, int nBad) {
  if (pszBad != nullptr && nBad > 0) pszBad[0] = '\0';
  if (pszText == nullptr) return 1;
  std::vector<WrapRule> vRules;
  std::string_view svBad;
  if (site::WrapRules_Parse(pszText, &vRules, &svBad)) return 0;
  if (pszBad != nullptr && nBad > 0) {
    size_t n = std::min(svBad.size(), static_cast<size_t>(nBad) - 1);
    memcpy(pszBad, svBad.data(), n);
    pszBad[n] = '\0';
  }
  return 1;
}

int Wrap_CheckRequest(Wrap* pw, WrapRequest* pwr) {
  if (pwr == nullptr) return WRAP_DENY;
  if (pw != nullptr) {
    std::shared_lock lock(pw->smtxRules);
    if (pw->bUnreadable) return WRAP_UNREADABLE;
  }
  bool bClientGone = false;
  WrapFacts facts = FactsOf(pwr, &bClientGone);
  // Without the client's address every address rule would fail to match and
  // the default would decide for a client nobody can tell.
  if (bClientGone) return WRAP_CLIENT_GONE;
  if (pw == nullptr) return 0;

  std::shared_lock lock(pw->smtxRules);
  bool bAnyAllow = false;
  for (const auto& vRules : pw->vTexts) {
    for (const WrapRule& rule : vRules) bAnyAllow |= rule.bAllow;
  }
  // The first rule that matches decides. Rules before it that cannot be
  // evaluated yet matter only when their sign differs from that answer: then
  // the first of them names the fact to fetch.
  struct Pending {
    bool bAllow;
    int nNeed;
  };
  std::vector<Pending> vPending;
  bool bAllow = !bAnyAllow;  // no rule matches: the default
  bool bDecided = false;
  pwr->szDecidedBy[0] = '\0';
  for (const auto& vRules : pw->vTexts) {
    for (const WrapRule& rule : vRules) {
      WrapMatch m = rule.Match(facts);
      if (m.eKind == WrapMatch::Need) {
        vPending.push_back({rule.bAllow, m.nNeed});
      } else if (m.eKind == WrapMatch::Yes) {
        bAllow = rule.bAllow;
        bDecided = true;
        const size_t n = std::min(rule.sText.size(), sizeof pwr->szDecidedBy - 1);
        memcpy(pwr->szDecidedBy, rule.sText.data(), n);
        pwr->szDecidedBy[n] = '\0';
        break;
      }
    }
    if (bDecided) break;
  }
  for (const Pending& p : vPending) {
    if (p.bAllow != bAllow) return p.nNeed;
  }
  return bAllow ? 0 : WRAP_DENY;
}

int WrapRequest_ClientGone(const WrapRequest* pwr) {
  if (pwr == nullptr) return 1;
  sockaddr_storage ss{};
  socklen_t nLen = sizeof ss;
  return getpeername(pwr->s, reinterpret_cast<sockaddr*>(&ss), &nLen) != 0 ? 1 : 0;
}

namespace {

// "a.b.c.d:port" or "[ipv6]:port" of one end whose address is known.
void EndText(const HostInfo& hi, char* psz, size_t nSize) {
  char szAddr[INET6_ADDRSTRLEN];
  if (hi.sinAddr.sin_family == AF_INET6) {
    inet_ntop(AF_INET6, &hi.sin6Addr.sin6_addr, szAddr, sizeof szAddr);
    snprintf(psz, nSize, "[%s]:%u", szAddr, ntohs(hi.sin6Addr.sin6_port));
  } else {
    inet_ntop(AF_INET, &hi.sinAddr.sin_addr, szAddr, sizeof szAddr);
    snprintf(psz, nSize, "%s:%u", szAddr, ntohs(hi.sinAddr.sin_port));
  }
}

}  // namespace

int WrapRequest_ToTransportInfo(WrapRequest* pwr, char* pszBuf, int nBuf) {
  if (pszBuf == nullptr || nBuf <= 0) return 0;
  pszBuf[0] = '\0';
  if (pwr == nullptr) return 0;
  WrapFacts facts = FactsOf(pwr);
  if (!(facts.bClientAddr || facts.bClientAddr6) || !(facts.bServerAddr || facts.bServerAddr6)) return 0;
  // Formatted from the socket addresses (not from szAddr, which a caller may
  // have set), so the text holds only hex digits, dots, colons, brackets and
  // separators.
  char szClient[INET6_ADDRSTRLEN + 8];
  char szServer[INET6_ADDRSTRLEN + 8];
  EndText(pwr->hiClient, szClient, sizeof szClient);
  EndText(pwr->hiServer, szServer, sizeof szServer);
  char szText[160];
  int nLen = snprintf(szText, sizeof szText, "tcp:%s-%s", szClient, szServer);
  if (nLen <= 0 || nLen >= nBuf || static_cast<size_t>(nLen) >= sizeof szText) return 0;
  memcpy(pszBuf, szText, static_cast<size_t>(nLen) + 1);
  return nLen;
}
