// Access control: the connection-time TCP access check and the asynchronous
// driver that gathers what the rules ask for (host names, ident user) before
// the rule library gives its answer.
// The driver is a frame on the session's dispatcher (WrapAsyncCheckRequest.h,
// no lock); the rule set is the shared Wrap, which locks itself.
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/ASIdent.h"
#include "platform/ASRes.h"
#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "transport/ErLog.h"
#include "session/ErRefuse.h"
#include "platform/LogText.h"
#include "session/ErSteps.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"
#include "session/WrapAsyncCheckRequest.h"

namespace {

// Names the rule library reads as "looked up, no usable name".
constexpr char kUnknown[] = "UNKNOWN";
constexpr char kSpoofer[] = "DNSSPOOFER";

void ReleaseQueries(WrapAsyncCheckRequest* me) {
  if (me->par != nullptr) {
    ASRes_Delete(me->par);
    me->par = nullptr;
  }
  if (me->pai != nullptr) {
    ASIdent_Delete(me->pai);
    me->pai = nullptr;
  }
}

bool IsClientStep(int nState) { return nState == WACR_REVERSE_CLIENT || nState == WACR_FORWARD_CLIENT; }

HostInfo& SideOf(WrapAsyncCheckRequest* me) {
  return IsClientStep(me->nState) ? me->pwr->hiClient : me->pwr->hiServer;
}

void Wait(WrapAsyncCheckRequest* me, const WaitingFor* pwf) {
  WaitingFor_AsyncWait(me->pgd, pwf, WrapAsyncCheckRequest_Work, me);
}

bool IsV6(const HostInfo& hi) { return hi.sinAddr.sin_family == AF_INET6; }

// True when one of the answer's addresses is the side's own address.
bool Confirms(const hostent* phe, const HostInfo& hi) {
  const int nFamily = IsV6(hi) ? AF_INET6 : AF_INET;
  const void* pAddr = IsV6(hi) ? static_cast<const void*>(&hi.sin6Addr.sin6_addr) : &hi.sinAddr.sin_addr;
  const int nLen = IsV6(hi) ? 16 : 4;
  if (phe->h_addrtype != nFamily || phe->h_length != nLen || phe->h_addr_list == nullptr) return false;
  for (char** pp = phe->h_addr_list; *pp != nullptr; ++pp) {
    if (memcmp(*pp, pAddr, static_cast<size_t>(nLen)) == 0) return true;
  }
  return false;
}

// The reverse lookup of one side: PTR under in-addr.arpa or ip6.arpa. Null
// for an IPv6 side whose address is not known.
ASRes* ReverseOf(const HostInfo& hi) {
  if (!IsV6(hi)) return ASRes_GetHostByAddr(&hi.sinAddr.sin_addr);
  if (hi.sin6Addr.sin6_family != AF_INET6) return nullptr;
  return ASRes_GetHostByAddr6(&hi.sin6Addr.sin6_addr);
}

// One side's address as the ident query takes it, or null when it is not
// known.
const sockaddr* IdentAddressOf(const HostInfo& hi) {
  if (IsV6(hi)) {
    return hi.sin6Addr.sin6_family == AF_INET6 ? reinterpret_cast<const sockaddr*>(&hi.sin6Addr) : nullptr;
  }
  return hi.sinAddr.sin_family == AF_INET ? reinterpret_cast<const sockaddr*>(&hi.sinAddr) : nullptr;
}

// Delivers the final answer: frees the state and posts the caller's
// continuation.
void Answer(WrapAsyncCheckRequest* me, int nRv) {
  ReleaseQueries(me);
  GDisp* pgd = me->pgd;
  GDisp_SetAsyncError(pgd, nRv);
  GDisp_Leave(pgd);
}

// Step 0. Returns false once the frame is left (the state is gone then).
bool Check(WrapAsyncCheckRequest* me) {
  WrapRequest* pwr = me->pwr;
  int nRv = Wrap_CheckRequest(me->pw, pwr);
  // Without rules the check exists to fill in the client's name (of a
  // client that is still there).
  if (nRv == 0 && me->pw == nullptr && pwr->hiClient.pszName == nullptr) nRv = WRAP_NEED_CLIENT_NAME;
  switch (nRv) {
    case WRAP_NEED_CLIENT_NAME:
    case WRAP_NEED_SERVER_NAME: {
      HostInfo& hi = nRv == WRAP_NEED_CLIENT_NAME ? pwr->hiClient : pwr->hiServer;
      me->par = ReverseOf(hi);
      if (me->par == nullptr) {
        hi.pszName = MemCx_PszDup(me->pmcx, kUnknown);
        return true;
      }
      me->nState = nRv == WRAP_NEED_CLIENT_NAME ? WACR_REVERSE_CLIENT : WACR_REVERSE_SERVER;
      return true;
    }
    case WRAP_NEED_IDENT: {
      // The query asks about this one connection, so its two ends share a
      // family; ends that do not (or an IPv6 end whose address is not known)
      // cannot be asked about.
      const sockaddr* psaClient = IdentAddressOf(pwr->hiClient);
      const sockaddr* psaServer = IdentAddressOf(pwr->hiServer);
      if (psaClient == nullptr || psaServer == nullptr || psaClient->sa_family != psaServer->sa_family) {
        pwr->pszIdent = MemCx_PszDup(me->pmcx, kUnknown);
        return true;
      }
      me->pai = ASIdent_New(psaClient, psaServer);
      me->nState = WACR_IDENT;
      return true;
    }
    default:
      break;
  }
  // An answer this driver does not know is no grant.
  if (nRv > 0) nRv = WRAP_DENY;
  Answer(me, nRv);
  return false;
}

// Steps 1 and 2. Returns false while waiting.
bool Reverse(WrapAsyncCheckRequest* me) {
  hostent* phe = nullptr;
  int nRes = ASRes_GetResult(me->par, &phe);
  if (nRes == ASRES_PENDING) {
    Wait(me, ASRes_WaitingFor(me->par));
    return false;
  }
  HostInfo& hi = SideOf(me);
  if (nRes != 0 || phe == nullptr || phe->h_name == nullptr || phe->h_name[0] == '\0') {
    hi.pszName = MemCx_PszDup(me->pmcx, kUnknown);
    ASRes_Delete(me->par);
    me->par = nullptr;
    me->nState = WACR_CHECK;
    return true;
  }
  char* pszName = MemCx_PszDup(me->pmcx, phe->h_name);
  hi.pszName = pszName;
  ASRes_Delete(me->par);
  // The reverse name is the client's own claim; only the forward lookup of
  // it confirms it.
  me->par = ASRes_GetHostByNameFamily(pszName, IsV6(hi) ? AF_INET6 : AF_INET);
  me->nState = me->nState == WACR_REVERSE_CLIENT ? WACR_FORWARD_CLIENT : WACR_FORWARD_SERVER;
  return true;
}

// Steps 3 and 4. Returns false while waiting.
bool Forward(WrapAsyncCheckRequest* me) {
  hostent* phe = nullptr;
  int nRes = ASRes_GetResult(me->par, &phe);
  if (nRes == ASRES_PENDING) {
    Wait(me, ASRes_WaitingFor(me->par));
    return false;
  }
  HostInfo& hi = SideOf(me);
  if (nRes != 0 || phe == nullptr) {
    // Unconfirmed: whoever controls the reverse zone could name itself
    // anything, so the name must not reach the rules.
    hi.pszName = MemCx_PszDup(me->pmcx, kUnknown);
  } else if (!Confirms(phe, hi)) {
    hi.pszName = MemCx_PszDup(me->pmcx, kSpoofer);
  }
  ASRes_Delete(me->par);
  me->par = nullptr;
  me->nState = WACR_CHECK;
  return true;
}

// Step 5. Returns false while waiting.
bool Ident(WrapAsyncCheckRequest* me) {
  char* pszUser = nullptr;
  int nRes = ASIdent_GetResult(me->pai, &pszUser);
  if (nRes == ASIDENT_PENDING) {
    Wait(me, ASIdent_WaitingFor(me->pai));
    return false;
  }
  // An answer without a user counts as no answer: a null here would make the
  // rules ask for the ident user again and again.
  bool bUser = nRes == ASIDENT_ANSWERED && pszUser != nullptr && pszUser[0] != '\0';
  // The client's ident service knows nothing of a connection the client has
  // reset: that failure is no fact about the client.
  if (!bUser && WrapRequest_ClientGone(me->pwr)) {
    Answer(me, WRAP_CLIENT_GONE);
    return false;
  }
  me->pwr->pszIdent = MemCx_PszDup(me->pmcx, bUser ? pszUser : kUnknown);
  ASIdent_Delete(me->pai);
  me->pai = nullptr;
  me->nState = WACR_CHECK;
  return true;
}

}  // namespace

void WrapAsyncCheckRequest_Work(void* p) {
  auto* me = static_cast<WrapAsyncCheckRequest*>(p);
  // Each step that writes a fact goes back to the check, which decides what
  // it still needs; one check may so gather several facts.
  for (;;) {
    bool bGoOn = false;
    switch (me->nState) {
      case WACR_CHECK:
        bGoOn = Check(me);
        break;
      case WACR_REVERSE_CLIENT:
      case WACR_REVERSE_SERVER:
        bGoOn = Reverse(me);
        break;
      case WACR_FORWARD_CLIENT:
      case WACR_FORWARD_SERVER:
        bGoOn = Forward(me);
        break;
      case WACR_IDENT:
        bGoOn = Ident(me);
        break;
      default:
        me->nState = WACR_CHECK;
        bGoOn = true;
        break;
    }
    if (!bGoOn) return;
  }
}

int WrapAsyncCheckRequest_Cleanup(void* p, int /*nWhy*/) {
  ReleaseQueries(static_cast<WrapAsyncCheckRequest*>(p));
  return 0;
}

void Wrap_AsyncCheckRequest(Wrap* pw, WrapRequest* pwr, MemCx* pmcx, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  auto* me = static_cast<WrapAsyncCheckRequest*>(
      GDisp_Enter(pgd, sizeof(WrapAsyncCheckRequest), cf, pcx, WrapAsyncCheckRequest_Cleanup));
  if (me == nullptr) {
    // No memory for the frame: the caller still gets its answer, a refusal.
    GDisp_SetAsyncError(pgd, WRAP_DENY);
    GDisp_Resume(pgd, cf, pcx);
    return;
  }
  me->pgd = pgd;
  me->pw = pw;
  me->pwr = pwr;
  me->pmcx = pmcx;
  WrapAsyncCheckRequest_Work(me);
}

void Er_AccessCheck(Er* me, char** apszFilters, const char* pszFrom, GDispCallbackFn cfChecked) {
  // Each check uses only its own rule texts.
  if (me->pw == nullptr) {
    me->pw = Wrap_New();
  } else {
    Wrap_ClearFilters(me->pw);
  }
  MemCx_Free(me->pmcx, me->pszAccessFrom);
  const size_t nFrom = strlen(pszFrom);
  me->pszAccessFrom = static_cast<char*>(MemCx_Alloc(me->pmcx, nFrom + 1));
  if (me->pszAccessFrom != nullptr) memcpy(me->pszAccessFrom, pszFrom, nFrom + 1);
  // A text that cannot be read leaves the rule set without an answer
  // (WRAP_UNREADABLE): the session is put off, never let in on the others.
  for (char** ppsz = apszFilters; ppsz != nullptr && *ppsz != nullptr; ++ppsz) {
    if (Wrap_AddFilter(me->pw, -1, *ppsz) != 0) {
      LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "TCP Access filter syntax error on \"%s\" in %s\n", ER_SID(me),
                   LogText(*ppsz).c_str(), LogText(pszFrom).c_str());
    }
  }
  me->wr.s = ASock_GetSocket(me->pasC);
  // Every check runs before the client could send STARTTLS: TLS here means a
  // client on a TLS port.
  int nSSL = 0;
  ASockSSL_SecurityStatus(me->pasC, &nSSL, nullptr, nullptr, nullptr, nullptr);
  me->wr.pszDaemon = nSSL != 0 ? gpszSSLDaemonName : gpszDaemonName;
  Wrap_AsyncCheckRequest(me->pw, &me->wr, me->pmcx, me->pgd, cfChecked, me);
}

void Er_DoAccessCheck(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->pst->pszTCPAccess == nullptr || me->pst->pszTCPAccess[0] == '\0') {
    Er_Started(me);
    return;
  }
  // The whole TCPAccess value is one rule text.
  char* apszFilters[] = {me->pst->pszTCPAccess, nullptr};
  Er_AccessCheck(me, apszFilters,
                 me->pst->pszTCPAccessFrom != nullptr ? me->pst->pszTCPAccessFrom : "configuration key TCPAccess",
                 Er_AccessChecked);
}

void Er_AccessChecked(void* p) {
  auto* me = static_cast<Er*>(p);
  int nRv = GDisp_GetAsyncError(me->pgd);
  if (nRv == WRAP_CLIENT_GONE) {
    // Nobody was refused, and nobody is left to read a reply.
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "client %s went away during the TCP access check\n", ER_SID(me),
                 me->pszClientIP != nullptr ? me->pszClientIP : "?");
    Er_Close(me);
    return;
  }
  if (nRv == WRAP_UNREADABLE) {
    // The rules are at fault, not the client: it comes back later, by when
    // they may be mended (the line above named the text).
    Er_RefuseAccess(me, gpszTempFailure);
    return;
  }
  if (nRv != 0) {
    Er_DenyAccess(me, gpszBYEAccessDenied);
    return;
  }
  Er_Started(me);
}
