// A session's lifecycle: its creation from the spawn parameters, the
// connection-time checks up to the greeting, the session timer, the hand-over
// to the byte pump and every way a session ends.
//
// Locking: the service's pmtList guards erList and the service's counters
// (nCurrentSessions, nTotalSessions, ulXFERBytes); it is taken when a session
// registers (Er_Spawn) and around every Er_InternalCleanup, by Er_Cleanup or
// by AService_Exit through Er_OwnerReturn. It also keeps a listed session's
// pgdDrain, while set, alive for AService_Drain's post (deleted when the
// session joins the pump, or in Er_InternalCleanup);
// the service's bDraining flag is atomic. The statistics timer reads the
// counters without the lock, so they are written with atomic stores. The
// configuration record is read under the read side of prlConfig.
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "transport/ASPiper.h"
#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "clients/AuthList.h"
#include "platform/BadGuysList.h"
#include "certs/CertMapper.h"
#include "platform/ConfigLock.h"
#include "platform/ConnCounter.h"
#include "platform/ConnRate.h"
#include "platform/DMap.h"
#include "transport/ErLog.h"
#include "platform/LPool.h"
#include "platform/LogText.h"
#include "platform/Metrics.h"
#include "platform/MsecClock.h"
#include "session/ErOwner.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"
#include "session/ErSteps.h"
#include "platform/Wrap.h"
#include "session/RelayKeywords.h"

namespace {

// How long the session timer's 421 may take to leave.
constexpr unsigned kTimeoutReplyMsecs = 5000;

// The last session id handed out. One counter for the process: sessions of
// every service instance in the host share one id space, as they share the
// host's log lines.
std::atomic<uint64_t> g_ullLastSid{0};

// The address text of an accepted end (IPv6 without brackets), in the
// session arena.
char* Er_DupAddress(MemCx* pmcx, const sockaddr* psa) {
  if (psa == nullptr) return nullptr;
  char szAddr[INET6_ADDRSTRLEN];
  return MemCx_PszDup(pmcx, Inet_NtopAddr(szAddr, reinterpret_cast<const sockaddr_in*>(psa)));
}

int Er_ConfigTimeout(Er* me) {
  ErOwner* ppas = me->ppasOwner;
  std::shared_lock lock(ppas->prlConfig);
  return ppas->cfg.nTimeout;
}

// Caller holds pmtList.
void Er_ListAppend(ErOwner* ppas, Er* me) {
  Er* pHead = &ppas->erList;
  me->__dbllNext = pHead;
  me->__dbllPrev = pHead->__dbllPrev;
  pHead->__dbllPrev->__dbllNext = me;
  pHead->__dbllPrev = me;
}

// Caller holds pmtList.
void Er_ListRemove(Er* me) {
  me->__dbllPrev->__dbllNext = me->__dbllNext;
  me->__dbllNext->__dbllPrev = me->__dbllPrev;
  me->__dbllNext = me;
  me->__dbllPrev = me;
}

// How the session ended, in words, for its end line.
const char* Er_EndHowText(const Er* me) {
  switch (me->nEndHow) {
    case ER_END_REFUSED:
      switch (me->nRefusedBy) {
        case ER_REFUSED_CONN_LIMIT: return "refused by connection limit";
        case ER_REFUSED_CONN_RATE: return "refused by connection rate";
        default: return "refused by access rule";
      }
    case ER_END_TLS_FAILED: return "TLS failure";
    case ER_END_TIMEOUT: return "session timeout";
    case ER_END_QUIT: return "quit";
    case ER_END_RELAY_FAILED: return "relay failure";
    case ER_END_SHUTDOWN: return "proxy stopping";
    case ER_END_RELAYED:
      switch (me->nPumpEnd) {
        case ER_PUMP_RELAY_CLOSED: return "relay closed";
        case ER_PUMP_QUIT: return "quit";
        case ER_PUMP_IDLE: return "idle timeout";
        default: return "client closed";
      }
    default: return "client closed";
  }
}

// ", relay NAME, cipher NAME, ended by HOW" for what the session had; the
// names come from outside (a directory entry, the client's choice) and are
// escaped.
std::string Er_EndDetails(const Er* me) {
  std::string str;
  if (const char* pszBackend = Er_BackendName(me)) str += ", relay " + LogText(pszBackend).str();
  if (me->pszCipher != nullptr) str += ", cipher " + LogText(me->pszCipher).str();
  str += ", ended by ";
  str += Er_EndHowText(me);
  return str;
}

// How the pump ended: a QUIT the client sent ends it whichever side closes
// first; otherwise the side whose end came first (the last is the other's
// answer to it).
int Er_PumpEnd(const Er* me) {
  if (me->nRv == ASPIPER_IDLE) return ER_PUMP_IDLE;
  if (me->guard.bQuit) return ER_PUMP_QUIT;
  if (me->nRv == ASPIPER_Y_FAILED) return ER_PUMP_RELAY_CLOSED;
  if (me->nRv == ASPIPER_X_ENDED && me->guard.bRelayEnded) return ER_PUMP_RELAY_CLOSED;
  return ER_PUMP_CLIENT_CLOSED;
}

// The session timer's 421 has been written.
void Er_TimeoutSent(void* p) {
  auto* me = static_cast<Er*>(p);
  Er_Close(me);
}

// It could not be written in time: the write is cancelled with the rest.
void Er_TimeoutUnsent(void* p) { Er_Return(static_cast<Er*>(p)); }

}  // namespace

void Er_Spawn(ErSpawnInfo* pesi, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  ErOwner* ppas = pesi->ppasOwner;
  auto* me = static_cast<Er*>(GDisp_Enter(pgd, sizeof(Er), cf, pcx, Er_Cleanup));
  MemCx* pmcx = me != nullptr ? DbllMemCx_New(ppas->pmcx, 0) : nullptr;
  if (pmcx == nullptr) {
    // Out of memory before anything is counted: no session, but the host's
    // continuation still runs once.
    LogCx_Printf(ppas->plcx, LOG_FAILURE, "cannot start a session for %s: out of memory\n",
                 pesi->pszClientPort != nullptr ? pesi->pszClientPort : "?");
    if (me != nullptr) GDisp_Leave(pgd);
    else GDisp_Resume(pgd, cf, pcx);
    ASock_Delete(pesi->pas, 0);
    return;
  }
  me->__dbllNext = me;
  me->__dbllPrev = me;
  me->pgd = pgd;
  me->nExceptionProxyAserviceStop = GDisp_GetException(pgd);

  me->ullSid = g_ullLastSid.fetch_add(1, std::memory_order_relaxed) + 1;
  me->ppasOwner = ppas;
  me->pmcx = pmcx;
  me->pasC = pesi->pas;
  me->bSecurePort = pesi->bSecure;
  me->bSSLRequired = pesi->bSSLRequired;
  // The caller holds prlConfig's read side, so this is the generation of the
  // relay list and EhloKeywords the session was given.
  me->uRelayKeywordsGen = RelayKeywords_Generation(ppas->pRelayKeywords);

  me->pszClientPort = MemCx_PszDup(pmcx, pesi->pszClientPort);
  me->pszServerPort = MemCx_PszDup(pmcx, pesi->pszServerPort);
  me->pszClientIP = Er_DupAddress(pmcx, pesi->psaClient);
  me->pszServerIP = Er_DupAddress(pmcx, pesi->psaServer);
  // Counted: a refresh replaces the service's while this session reads them.
  me->pst = pesi->pst;
  assert(me->pst != nullptr);
  ErSettings_AddRef(me->pst);

  me->lpool = pesi->lpool;
  if (me->lpool != nullptr) lpool_addref(me->lpool);
  // Counted: a refresh may replace the map while this session still looks
  // domains up in it.
  me->dmap = pesi->dmap;
  if (me->dmap != nullptr) dmap_addref_domain_map(me->dmap);
  // Counted: a refresh may replace the mapper while this session maps.
  me->pcm = pesi->pcm;
  if (me->pcm != nullptr) CertMapper_AddRef(me->pcm);
  me->pbgl = pesi->pbgl;
  if (me->pbgl != nullptr) BadGuysList_AddRef(me->pbgl);
  me->pcc = pesi->pcc;
  assert(me->pcc != nullptr);
  ConnCounter_AddRef(me->pcc);
  me->pcr = pesi->pcr;
  if (me->pcr != nullptr) ConnRate_AddRef(me->pcr);
  me->pal = pesi->pal;
  if (me->pal != nullptr) AuthList_AddRef(me->pal);

  // The ends as accepted: the server's stands for the socket's own address;
  // the client's serves where only the address is wanted (a check still asks
  // the socket, which also tells whether the client is still there).
  if (pesi->psaServer != nullptr) HostInfo_SetAddress(&me->wr.hiServer, pesi->psaServer);
  if (pesi->psaClient != nullptr && pesi->psaClient->sa_family == AF_INET)
    memcpy(&me->wr.saPeerAccepted.sin, pesi->psaClient, sizeof me->wr.saPeerAccepted.sin);
  else if (pesi->psaClient != nullptr && pesi->psaClient->sa_family == AF_INET6)
    memcpy(&me->wr.saPeerAccepted.sin6, pesi->psaClient, sizeof me->wr.saPeerAccepted.sin6);

  me->plcx = ppas->plcx;
  me->pasp = ppas->pasp;

  // The session timer shares the session's thread, so it never runs beside
  // a step of the session and may end it.
  me->pgdTimeout = GDisp_New(ppas->pgdc);
  GDisp_Group(pgd, me->pgdTimeout);
  me->pgdDrain = GDisp_New(ppas->pgdc);
  GDisp_Group(pgd, me->pgdDrain);

  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "session start, client IP %s, server IP %s\n", ER_SID(me),
               me->pszClientPort, me->pszServerPort);
  if (me->pst->pszVDomain != nullptr)
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "session virtual domain %s\n", ER_SID(me), me->pst->pszVDomain);

  me->tStart = time(nullptr);
  me->ulLastIO = GetNowMsecs();
  me->ullStartUs = Metrics_NowUs();

  {
    std::lock_guard lock(ppas->pmtList);
    Er_ListAppend(ppas, me);
    ppas->nCurrentSessions.fetch_add(1, std::memory_order_relaxed);
    ppas->nTotalSessions.fetch_add(1, std::memory_order_relaxed);
  }
  ProxyMetrics_SessionStarted(ppas->pMetrics);

  if (pesi->bSecure) {
    // The handshake runs as the server side with the first write.
    ASockSSL_Enable(me->pasC, 0);
    ASockSSL_SetBadCertHook(me->pasC, Er_BadClientCertHook, me);
    ASockSSL_ResetHandshake(me->pasC, 1);
  }

  if (pesi->bProxyHeader) {
    Er_ProxyHeader(me);
    return;
  }
  Er_Start(me);
}

// The client's connection rate, checked at the door with its true address
// (after a PROXY header) and after its connection count: a connection the
// count refuses takes nothing of the client's rate. The refusal is logged
// once a minute per client, however fast the client knocks.
static bool Er_RateRefuses(Er* me) {
  int bLog = 0;
  if (ConnRate_Admit(me->pcr, me->pszClientIP, ConnRate_Now(), &bLog) != 0) return false;
  if (bLog)
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Connection rate limit reached for client IP %s\n", ER_SID(me),
                 me->pszClientIP);
  Er_Refused(me, ER_REFUSED_CONN_RATE);
  SmtpText_Queue(me->pasC, gpszBYEConnRate);
  ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_Close, me);
  return true;
}

void Er_Start(void* p) {
  auto* me = static_cast<Er*>(p);
  // The session timer runs from here, not only from the greeting on: a
  // client on a TLS port that never starts its handshake, or one whose
  // lookups hang, would otherwise hold its session for ever.
  GDisp_Resume(me->pgdTimeout, Er_Timeout, me);
  // The count goes up either way and comes down at the session's end.
  if (ConnCounter_IPIncr(me->pcc, me->pszClientIP) == 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Connection limit reached for client IP %s\n", ER_SID(me),
                 me->pszClientIP);
    Er_Refused(me, ER_REFUSED_CONN_LIMIT);
    SmtpText_Queue(me->pasC, gpszBYEConnLimit);
    ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_Close, me);
    return;
  }
  if (Er_RateRefuses(me)) return;
  // An empty write: on a TLS port it runs the handshake.
  me->ullTlsStartUs = Metrics_NowUs();
  ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_ServerDNS, me);
}

// Checks the empty write of Er_Start (on an SMTPS port, the TLS handshake), then
// finds the client's name when ClientLookup asks for it.
void Er_ServerDNS(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->bSecurePort)
    ProxyMetrics_ClientTls(me->ppasOwner->pMetrics, ER_TLS_SMTPS, me->nRv == 0, me->ullTlsStartUs);
  if (me->nRv != 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "SSL negotiation failed for IP %s%s\n", ER_SID(me),
                 me->pszClientIP, ASockSSL_FailureReason(me->pasC).c_str());
    if (me->bSecurePort) me->nEndHow = ER_END_TLS_FAILED;
    Er_Close(me);
    return;
  }
  if (me->bSecurePort) Er_NoteCipher(me);
  if (me->pst->clientlookup) {
    // No rule set: this only fills the client's host name into wr.
    me->wr.s = ASock_GetSocket(me->pasC);
    Wrap_AsyncCheckRequest(nullptr, &me->wr, me->pmcx, me->pgd, Er_DoAccessCheck, me);
    return;
  }
  Er_DoAccessCheck(me);
}

// Access granted: a client certificate to log in with is mapped first, anyone
// else goes to the greeting.
void Er_Started(void* p) {
  auto* me = static_cast<Er*>(p);
  ASockSSL_SecurityStatus(me->pasC, &me->nSecure, nullptr, nullptr, nullptr, &me->pccClientCert);
  if (me->nSecure != 0 && !me->bBadClientCert && me->pccClientCert != nullptr && me->pcm != nullptr) {
    if (me->pst->pszStoreAdmin == nullptr || me->pst->pszStoreAdminPass == nullptr) {
      LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "No Admin credentials configured, no SSL auth\n", ER_SID(me));
      Er_Banner(me);
      return;
    }
    Er_MapClientCert(me);
    return;
  }
  Er_Banner(me);
}

void Er_MapClientCert(Er* me) {
  // Er_Banner runs whatever the mapping finds: with the user in pszWireUser
  // it takes the certificate road, without it it greets the client.
  me->nAuthType = AUTHSSL;
  CertMapper_CertToUid(me->pcm, me->pccClientCert, me->lpool, me->pst->bHostedDomains ? me->pst->pszBaseDN : nullptr,
                       me->pst->ugbasedn != nullptr ? me->pst->ugbasedn : me->pst->pszBaseDN, &me->pszWireUser,
                       me->pmcx, me->pgd, Er_Banner, me);
}

void Er_Timeout(void* p) {
  auto* me = static_cast<Er*>(p);
  const uint32_t uDeadline = static_cast<uint32_t>(me->ulLastIO) + static_cast<uint32_t>(Er_ConfigTimeout(me)) * 1000u;
  const uint32_t uNow = GetNowMsecs();
  if (MsecDeadline_Passed(uNow, uDeadline)) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "session timeout\n", ER_SID(me));
    me->nEndHow = ER_END_TIMEOUT;
    if (!me->bCommandPhase) {
      Er_Return(me);
      return;
    }
    // The client waits for a reply: it is told why before the close. What
    // the session had pending (a read, a relay step) is cancelled first; the
    // session's frame takes the exception and stays.
    GDisp_Exception(me->pgd, me->nExceptionProxyAserviceStop);
    me->bCommandPhase = 0;
    SmtpText_Queue(me->pasC, gpszBYESessionTimeout);
    ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_TimeoutSent, me);
    // A client that reads nothing does not hold the session.
    GDisp_Timer(me->pgdTimeout, kTimeoutReplyMsecs, Er_TimeoutUnsent, me);
    return;
  }
  GDisp_Timer(me->pgdTimeout, MsecDeadline_Wait(uNow, uDeadline), Er_Timeout, me);
}

void Er_ShuttingDown(Er* me) {
  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "service shutting down, closing\n", ER_SID(me));
  me->nEndHow = ER_END_SHUTDOWN;
  me->bCommandPhase = 0;
  me->bAwaitingCommand = 0;
  SmtpText_Queue(me->pasC, gpszBYEShuttingDown);
  ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_TimeoutSent, me);
  // As for the session timer's 421: a client that reads nothing does not
  // hold the stop. The timer's own wait goes first (one operation each).
  if (me->pgdTimeout != nullptr) {
    GDisp_Cancel(me->pgdTimeout);
    GDisp_Timer(me->pgdTimeout, kTimeoutReplyMsecs, Er_TimeoutUnsent, me);
  }
}

void Er_Drain(void* p) {
  auto* me = static_cast<Er*>(p);
  // Busy sessions are left alone: one in the command phase meets the drain
  // at its next command (Er_AwaitCommand, Er_GetAuth), one in the pump runs
  // on until it ends or the host's drain time is over.
  if (!me->bAwaitingCommand) return;
  // The pending read goes first; the session's frame takes the exception
  // and stays.
  GDisp_Exception(me->pgd, me->nExceptionProxyAserviceStop);
  Er_ShuttingDown(me);
}

bool Er_Draining(const Er* me) { return me->ppasOwner->bDraining.load(std::memory_order_acquire) != 0; }

void Er_PassFirstCommand(Er* me, const char* pszLine, int nLen) {
  ASock_Buffer(me->pasS, pszLine, nLen);
  SmtpText_Queue(me->pasS, gpszCRLF);
  {
    std::shared_lock lock(me->ppasOwner->prlConfig);
    me->bGuarded = me->ppasOwner->cfg.bClientCommandGuard;
  }
  ASPiperGuard_Init(&me->guard, me->bRelayChunking != 0);
  ASPiperGuard_FirstCommand(&me->guard, pszLine, static_cast<size_t>(nLen));
  Er_Join(me);
}

void Er_Join(Er* me) {
  Er_FreeStartupStuff(me);
  {
    // A relaying session runs on through a drain (Er_Drain leaves it
    // alone), so its drain dispatcher goes now, under pmtList as
    // AService_Drain's post to it.
    std::lock_guard lock(me->ppasOwner->pmtList);
    GDisp_Delete(me->pgdDrain);
    me->pgdDrain = nullptr;
  }
  if (lbhost* h = loadbalance_find(&me->ppasOwner->lb, me->curhost)) Metric_Add(&h->counters.sessions);
  ASPiper_Join(me->pasp, me->pasC, me->pasS, &me->ppasOwner->tNow, &me->ss, Er_ConfigTimeout(me),
               me->bGuarded ? &me->guard : nullptr, &me->nRv, me->pgd, Er_PiperJoinDone, me);
}

void Er_PiperJoinDone(void* p) {
  auto* me = static_cast<Er*>(p);
  me->nEndHow = ER_END_RELAYED;
  me->nPumpEnd = Er_PumpEnd(me);
  if (me->guard.ullRefused > 0)
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Refused %llu XCLIENT/XFORWARD/XPEHLO/STARTTLS from client %s while relaying\n",
                 ER_SID(me), static_cast<unsigned long long>(me->guard.ullRefused), me->pszClientPort);
  // The side that ended last (or the client, after the idle limit) is closed
  // at once; the other one in orderly mode, so that what was already queued
  // for it still arrives.
  int nModeC = 0;
  int nModeS = 0;
  if (me->nRv == ASPIPER_X_ENDED || me->nRv == ASPIPER_IDLE)
    nModeS = 1;
  else if (me->nRv == ASPIPER_Y_ENDED)
    nModeC = 1;
  ASock_Delete(me->pasC, nModeC);
  ASock_Delete(me->pasS, nModeS);
  me->pasC = nullptr;
  me->pasS = nullptr;
  Er_Return(me);
}

void Er_Return(Er* me) {
  GDisp* pgd = me->pgd;
  // Cancels what is pending in the session's group and unwinds the frames
  // nested inside the session's own, which takes its exception.
  GDisp_Exception(pgd, me->nExceptionProxyAserviceStop);
  GDisp_CleanupAndLeave(pgd);
}

void Er_Close(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->pasC != nullptr) ASock_Delete(me->pasC, 1);
  me->pasC = nullptr;
  Er_Return(me);
}

void Er_OwnerReturn(Er* me) {
  GDisp* pgd = me->pgd;
  me->nEndHow = ER_END_SHUTDOWN;
  GDisp_Exception(pgd, me->nExceptionProxyAserviceStop);
  Er_InternalCleanup(me);
  GDisp_Leave(pgd);
}

int Er_Cleanup(void* p, int nWhy) {
  auto* me = static_cast<Er*>(p);
  // The session's own exception stops at its frame; Er_Return then leaves it.
  if (nWhy == me->nExceptionProxyAserviceStop) return 1;
  ErOwner* ppas = me->ppasOwner;
  std::lock_guard lock(ppas->pmtList);
  Er_InternalCleanup(me);
  return 0;
}

void Er_InternalCleanup(Er* me) {
  ErOwner* ppas = me->ppasOwner;
  // SessStat's layout is shared with other modules: its words stay plain and
  // are read through atomic references.
  unsigned long ulRecvd = std::atomic_ref(me->ss.ulRecvd).load(std::memory_order_relaxed);
  unsigned long ulSent = std::atomic_ref(me->ss.ulSent).load(std::memory_order_relaxed);
  ppas->nCurrentSessions.fetch_sub(1, std::memory_order_relaxed);
  ppas->ulXFERBytes.fetch_add(ulRecvd + ulSent, std::memory_order_relaxed);

  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "%ld C->S bytes, %ld S->C bytes in %ld seconds\n", ER_SID(me),
               static_cast<long>(ulRecvd), static_cast<long>(ulSent), static_cast<long>(time(nullptr) - me->tStart));
  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "session end%s\n", ER_SID(me), Er_EndDetails(me).c_str());
  ProxyMetrics_SessionEnded(ppas->pMetrics, me->nEndHow, me->ullStartUs);

  Er_ListRemove(me);
  Er_FreeStartupStuff(me);
  // Under pmtList, as AService_Drain's post to it; a drain still queued is
  // cancelled with it.
  GDisp_Delete(me->pgdDrain);
  me->pgdDrain = nullptr;

  if (me->pasC != nullptr) ASock_Delete(me->pasC, 0);
  me->pasC = nullptr;
  if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
  me->pasS = nullptr;

  ConnCounter_IPDecr(me->pcc, me->pszClientIP);
  ConnCounter_Release(me->pcc);
  me->pcc = nullptr;
  if (me->pal != nullptr) AuthList_Release(me->pal);
  me->pal = nullptr;
  if (me->pst != nullptr) ErSettings_Release(me->pst);
  me->pst = nullptr;

  MemCx* pmcx = me->pmcx;
  me->pmcx = nullptr;
  pmcx->Delete(pmcx);
}

// Called before the pump starts and again at the end: each field is released
// once and cleared.
void Er_FreeStartupStuff(Er* me) {
  if (me->pw != nullptr) Wrap_Release(me->pw);
  me->pw = nullptr;
  if (me->pbgl != nullptr) BadGuysList_Release(me->pbgl);
  me->pbgl = nullptr;
  if (me->pcr != nullptr) ConnRate_Release(me->pcr);
  me->pcr = nullptr;
  if (me->pcm != nullptr) CertMapper_Release(me->pcm);
  me->pcm = nullptr;
  if (me->lp_result != nullptr) lpool_result_release(nullptr, me->lp_result);
  me->lp_result = nullptr;
  if (me->dentry != nullptr) dmap_release_domain(me->dentry, me->plcx);
  me->dentry = nullptr;
  if (me->dmap != nullptr) dmap_dispose_domain_map(me->dmap, me->plcx);
  me->dmap = nullptr;
  if (me->lpool != nullptr) lpool_release(me->lpool);
  me->lpool = nullptr;
  if (me->pmcxResults != nullptr) me->pmcxResults->Delete(me->pmcxResults);
  me->pmcxResults = nullptr;
  if (me->pgdTimeout != nullptr) GDisp_Delete(me->pgdTimeout);
  me->pgdTimeout = nullptr;
  if (me->pgdRelayTimer != nullptr) GDisp_Delete(me->pgdRelayTimer);
  me->pgdRelayTimer = nullptr;
  // The relay's reply lines kept for the client have been queued for it (or
  // dropped) by now: a relaying session has no more use for the block.
  if (me->pszEhloReply != nullptr) MemCx_Free(me->pmcx, me->pszEhloReply);
  me->pszEhloReply = nullptr;
  me->nEhloReplyLen = 0;
  me->nEhloReplyRoom = 0;
}

void Er_Refused(Er* me, int nBy) {
  me->nEndHow = ER_END_REFUSED;
  me->nRefusedBy = nBy;
  ProxyMetrics_Refused(me->ppasOwner->pMetrics, static_cast<ErRefusedBy>(nBy));
}

void Er_NoteCipher(Er* me) {
  int nOn = 0;
  char* pszCipher = nullptr;
  ASockSSL_SecurityStatus(me->pasC, &nOn, &pszCipher, nullptr, nullptr, nullptr);
  if (nOn != 0 && pszCipher != nullptr) {
    if (me->pszCipher != nullptr) MemCx_Free(me->pmcx, me->pszCipher);
    me->pszCipher = MemCx_PszDup(me->pmcx, pszCipher);
  }
}

int Er_BadClientCertHook(void* p) {
  auto* me = static_cast<Er*>(p);
  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "Bad client certificate, accepting anyway\n", ER_SID(me));
  me->bBadClientCert = 1;
  return 0;
}
