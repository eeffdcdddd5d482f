// The module's five entry points: the only symbols it exports.
// The threads each one is called on, and the locks they take, are
// ProxyServiceSteps.h's rules.
#include <new>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/ASock.h"
#include "platform/AddrList.h"
#include "config/CField.h"
#include "service/ConfigCheck.h"
#include "transport/FileLogCx.h"
#include "platform/InetAddr.h"
#include "session/ErSteps.h"
#include "service/ProxyServiceSteps.h"
#include "service/ProxySpawn.h"
#include "transport/ASPiper.h"
#include "service/ProxyMetrics.h"
#include "session/ProxyStrings.h"
#include "smtp/RelayCheck.h"
#include "session/RelayKeywords.h"

#define ASERVICE_EXPORT extern "C" __attribute__((visibility("default")))

static void ProxyAService_Free(ProxyAService* me) {
  // Its probes point into the relay list and the log.
  RelayCheck_Delete(me->pRelayCheck);
  me->pRelayCheck = nullptr;
  // Before the words it reads (the relay list's among them) go.
  ProxyMetrics_Delete(me);
  RelayKeywords_Delete(me->pRelayKeywords);
  me->pRelayKeywords = nullptr;
  if (me->pasp != nullptr) ASPiper_Release(me->pasp);
  ProxyAService_ReleaseSharedResources(me);
  if (me->pgdStatTimer != nullptr) GDisp_Delete(me->pgdStatTimer);
  if (me->pcfConfig != nullptr) CField_Delete(me->pcfConfig);
  if (me->plcx != nullptr) me->plcx->lcxa.Delete(me->plcx);
  MemCx* pmcx = me->pmcx;
  me->~ProxyAService();
  pmcx->Delete(pmcx);
}

// A configuration with fatal findings (already reported) does not start. The
// host tells the refusal on its standard error; the module log gets it here,
// and the host does not count this line as one more finding of a check.
static int AService_Refuse(ProxyAService* me, ProxyAService** ppas, int nFatal) {
  if (me->plcx != nullptr && !FileLogCx_ToStderr(me->plcx))
    LogCx_Printf(me->plcx, LOG_FAILURE, "SmtpProxy(%s): not started: %d fatal configuration %s\n",
                 me->pszInstanceName, nFatal, nFatal == 1 ? "problem" : "problems");
  ProxyAService_Free(me);
  *ppas = nullptr;
  return ASERVICE_INIT_BAD_CONFIG;
}

ASERVICE_EXPORT int AService_Init(char* pszInstanceName, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb,
                                  ProxyAService** ppas) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 1);
  // Constructed in the arena block: its locks and atomic counters need it.
  auto* me = new (MemCx_Alloc(pmcx, sizeof(ProxyAService))) ProxyAService{};
  *ppas = me;
  me->pmcx = pmcx;
  me->pszInstanceName = MemCx_PszDup(pmcx, pszInstanceName != nullptr ? pszInstanceName : gpszDefConfigFile);
  me->pgdc = pgdc;
  me->plcxOwner = plcx;
  me->acb = acb;

  me->pcfConfig = CField_New(1);
  me->pasp = ASPiper_New(1024, 65536);

  me->erList.__dbllNext = &me->erList;
  me->erList.__dbllPrev = &me->erList;

  me->tStart = time(nullptr);
  me->tNow.store(me->tStart, std::memory_order_relaxed);
  me->pgdStatTimer = GDisp_New(pgdc);

  ConfigCheck check;
  ProxyAService_GetConfig(me, &check);
  // Made once: every part of the module keeps this pointer, so LogTarget,
  // LogDir, LogLevel and LogKeepDays change at a restart.
  if (me->cfg.nLogTarget == kFileLogFile)
    me->plcx = FileLogCx_New(me->pszInstanceName, nullptr, me->cfg.pszLogDir, const_cast<char*>(gpszLogFileName),
                             me->cfg.nLogLevel, me->cfg.nLogKeepDays);
  else
    me->plcx = FileLogCx_NewSystem(me->cfg.nLogTarget, me->pszInstanceName, me->cfg.nLogLevel);
  // TLS is not set up for a configuration that does not start.
  const bool bTlsTried = me->cfg.bSecure && check.nFatal == 0;
  if (bTlsTried) ProxyAService_InitSSL(me, &check);
  // Whether TLS serves is known only once it was tried, or when it is off.
  if (bTlsTried || !me->cfg.bSecure) ProxyAService_CheckSSLRequired(&me->cfg, me->bSSLOK, &check);
  ProxyAService_ReportConfig(me, &check);

  me->aconnlist = nullptr;

  if (check.nFatal > 0) return AService_Refuse(me, ppas, check.nFatal);
  ConfigCheck checkFiles;
  const int nBuilt = ProxyAService_BuildSharedResources(me, &checkFiles);
  ProxyAService_ReportConfig(me, &checkFiles);
  if (nBuilt == 0 && checkFiles.nFatal > 0) {
    ProxyAService_CleanupSSL(me);
    return AService_Refuse(me, ppas, checkFiles.nFatal);
  }
  if (nBuilt != 0) {
    // An orderly failure: the host reports it and does not call the other
    // entry points for this instance.
    LogCx_Printf(me->plcxOwner, LOG_FAILURE, "SmtpProxy(%s): start-up failed\n", me->pszInstanceName);
    ProxyAService_Free(me);
    *ppas = nullptr;
    return -1;
  }

  // Built once for the life of the instance; an empty list shows per session.
  loadbalance_init(&me->lb, me->cfg.smtprelays, "smtp", "smtps", gusDefProtocolPort, gusDefSSLProtocolPort,
                   &me->prlConfig, me->plcx, me->pmcx);
  loadbalance_set_accept_bad_certs(&me->lb, me->cfg.bAcceptBadRelayCerts);
  ProxyAService_SetRelayDialect(me);
  ProxyMetrics_New(me);
  // Without memory for it the relays are only marked down by sessions.
  me->pRelayCheck = RelayCheck_New(pgdc, &me->lb, me->plcx);
  ProxyAService_FollowRelayChecks(me);
  // Without memory for it every plain-text EHLO asks a relay.
  me->pRelayKeywords = RelayKeywords_New();

  ProxyAService_WarnNoRelayPassword(me);
  ProxyAService_WarnTlsRelays(me);
  LogCx_Printf(me->plcx, LOG_FAILURE, "%s started\n", ProxyConfig_DefaultBanner());
  GDisp_Timer(me->pgdStatTimer, 1000, ProxyAService_StatUpdate, me);
  return 0;
}

ASERVICE_EXPORT void AService_Refresh(ProxyAService* me) {
  LogCx_Printf(me->plcxOwner, LOG_FAILURE, gpszRefreshing, me->pszInstanceName);
  ProxyAService_Refresh(me);
  LogCx_Printf(me->plcxOwner, LOG_DETAIL, gpszDoneRefreshing, me->pszInstanceName);
}

// An IPv4-mapped end (a host listening on IPv6 for both families) as the
// IPv4 address it is, in *psinBuf; any other end as it came.
static struct sockaddr_in* AService_Unmapped(struct sockaddr_in* psa, struct sockaddr_in* psinBuf) {
  if (psa->sin_family != AF_INET6) return psa;
  return Inet_UnmapSockAddr(reinterpret_cast<const sockaddr_in6*>(psa), psinBuf) ? psinBuf : psa;
}

ASERVICE_EXPORT void AService_Spawn(ProxyAService* me, SOCKET s, struct sockaddr_in* psaClient,
                                    struct sockaddr_in* psaServer, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  // From here on the session, its rules, limits and relays see one form of
  // each address.
  sockaddr_in sinClient, sinServer;
  psaClient = AService_Unmapped(psaClient, &sinClient);
  psaServer = AService_Unmapped(psaServer, &sinServer);
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ErSpawnInfo info;
  memset(&info, 0, sizeof info);

  // Held until Er_Spawn has returned: the session starts with one consistent
  // configuration and takes its references before a refresh can swap them.
  std::shared_lock lock(me->prlConfig);
  ProxyAService_FillErSpawnInfo(me, psaServer, pmcx, &info);

  // IPv4 "a.b.c.d:port", IPv6 "[addr]:port".
  char szAddr[INET6_ADDRSTRLEN];
  char szClientPort[64];
  char szServerPort[64];
  Inet_NtopPort(szClientPort, sizeof szClientPort, psaClient);
  Inet_NtopPort(szServerPort, sizeof szServerPort, psaServer);

  info.ppasOwner = me;
  info.pszClientPort = szClientPort;
  info.pszServerPort = szServerPort;
  info.pas = ASock_SockNewSpawned(s);
  info.psaClient = reinterpret_cast<const sockaddr*>(psaClient);
  info.psaServer = reinterpret_cast<const sockaddr*>(psaServer);
  info.bSecure = 0;
  info.bProxyHeader = me->cfg.pszProxyProtocolFrom != nullptr &&
                      AddrList_Contains(ProxyAService_CommaList(pmcx, me->cfg.pszProxyProtocolFrom),
                                        Inet_NtopAddr(szAddr, psaClient));

  switch (AService_DoSSL(me, szServerPort)) {
    case ASERVICE_PORT_TLS:
      info.bSecure = 1;
      Er_Spawn(&info, pgd, cf, pcx);
      break;
    case ASERVICE_PORT_PLAIN:
      Er_Spawn(&info, pgd, cf, pcx);
      break;
    default:
      LogCx_Printf(me->plcx, LOG_FAILURE, "SSL enable on accepted socket %s failed\n", szServerPort);
      ASock_Delete(info.pas, 0);
      // No session, but the host's continuation runs once for every spawn.
      GDisp_Resume(pgd, cf, pcx);
      break;
  }

  lock.unlock();
  pmcx->Delete(pmcx);
}

ASERVICE_EXPORT void AService_Drain(ProxyAService* me) {
  // Once: each session's drain dispatcher takes one post.
  if (me->bDraining.exchange(1, std::memory_order_acq_rel) != 0) return;
  // No new session will need a relay.
  if (me->pRelayCheck != nullptr) RelayCheck_Stop(me->pRelayCheck);
  // The flag is set before the walk: a session not reached (or not yet on
  // the list) meets it at its next command read.
  int nSessions = 0;
  {
    std::lock_guard lock(me->pmtList);
    for (Er* p = me->erList.__dbllNext; p != &me->erList; p = p->__dbllNext, ++nSessions)
      if (p->pgdDrain != nullptr) GDisp_Resume(p->pgdDrain, Er_Drain, p);  // none once relaying
  }
  LogCx_Printf(me->plcxOwner, LOG_FAILURE, "SmtpProxy(%s): draining %d sessions\n", me->pszInstanceName, nSessions);
}

ASERVICE_EXPORT void AService_Exit(ProxyAService* me) {
  LogCx_Printf(me->plcxOwner, LOG_FAILURE, gpszExiting, me->pszInstanceName);
  // Every session ends before anything it uses is released; each one leaves
  // the list and posts its host continuation.
  {
    std::lock_guard lock(me->pmtList);
    while (me->erList.__dbllNext != &me->erList) Er_OwnerReturn(me->erList.__dbllNext);
  }

  // The statistics timer refers to the service object: stop it first.
  GDisp_Delete(me->pgdStatTimer);
  me->pgdStatTimer = nullptr;

  ProxyAService_CleanupSSL(me);
  ProxyAService_Free(me);
}
