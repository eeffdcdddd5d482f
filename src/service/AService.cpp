// The module's four entry points: the only symbols it exports.
#include <pthread.h>

#include <cstring>
#include <ctime>

#include "ASock.h"
#include "CField.h"
#include "FileLogCx.h"
#include "ProxyServiceSteps.h"
#include "ProxyStrings.h"

#define ASERVICE_EXPORT extern "C" __attribute__((visibility("default")))

static void ProxyAService_Free(ProxyAService* me) {
  ProxyAService_ReleaseSharedResources(me);
  if (me->pgdStatTimer != nullptr) GDisp_Delete(me->pgdStatTimer);
  if (me->pcfConfig != nullptr) CField_Delete(me->pcfConfig);
  pthread_rwlock_destroy(&me->prlConfig);
  pthread_mutex_destroy(&me->pmtList);
  pthread_mutex_destroy(&me->authmutex);
  if (me->plcx != nullptr) me->plcx->lcxa.Delete(me->plcx);
  MemCx* pmcx = me->pmcx;
  pmcx->Delete(pmcx);
}

ASERVICE_EXPORT int AService_Init(char* pszInstanceName, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb,
                                  ProxyAService** ppas) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 1);
  auto* me = static_cast<ProxyAService*>(MemCx_Alloc(pmcx, sizeof(ProxyAService)));
  *ppas = me;
  me->pmcx = pmcx;
  me->pszInstanceName = MemCx_PszDup(pmcx, pszInstanceName != nullptr ? pszInstanceName : gpszDefConfigFile);
  me->pgdc = pgdc;
  me->plcxOwner = plcx;
  me->acb = acb;

  pthread_rwlock_init(&me->prlConfig, nullptr);
  me->pcfConfig = CField_New(1);

  me->erList.__dbllNext = &me->erList;
  me->erList.__dbllPrev = &me->erList;
  pthread_mutex_init(&me->pmtList, nullptr);

  me->tStart = me->tNow = time(nullptr);
  me->pgdStatTimer = GDisp_New(pgdc);

  ProxyAService_GetConfig(me);
  me->plcx = FileLogCx_New(me->pszInstanceName, nullptr, me->cfg.pszLogDir, const_cast<char*>(gpszLogFileName),
                           me->cfg.nLogLevel);

  if (me->cfg.bSecure) ProxyAService_InitSSL(me);

  pthread_mutex_init(&me->authmutex, nullptr);
  me->aconnlist = nullptr;

  if (ProxyAService_BuildSharedResources(me) != 0) {
    // An orderly failure: the host reports it and does not call the other
    // entry points for this instance.
    LogCx_Printf(me->plcxOwner, 1, "SmtpProxy(%s): start-up failed\n", me->pszInstanceName);
    ProxyAService_Free(me);
    *ppas = nullptr;
    return -1;
  }

  LogCx_Printf(me->plcx, 1, "%s started\n", ProxyConfig_DefaultBanner());
  GDisp_Timer(me->pgdStatTimer, 1000, ProxyAService_StatUpdate, me);
  return 0;
}

ASERVICE_EXPORT void AService_Refresh(ProxyAService* me) {
  LogCx_Printf(me->plcxOwner, 1, gpszRefreshing, me->pszInstanceName);
  ProxyAService_Refresh(me);
  LogCx_Printf(me->plcxOwner, 3, gpszDoneRefreshing, me->pszInstanceName);
}

ASERVICE_EXPORT void AService_Spawn(ProxyAService* me, SOCKET s, struct sockaddr_in* psaClient,
                                    struct sockaddr_in* psaServer, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  // Sessions are not served yet: refuse the connection.
  char szAddr[16];
  LogCx_Printf(me->plcx, 1, "SmtpProxy(%s): refusing connection from %s:%d, sessions are not available\n",
               me->pszInstanceName, Inet_Ntoa(szAddr, &psaClient->sin_addr), ntohs(psaClient->sin_port));
  ASock_Delete(ASock_SockNew(s), 0);
  GDisp_Resume(pgd, cf, pcx);
}

ASERVICE_EXPORT void AService_Exit(ProxyAService* me) {
  LogCx_Printf(me->plcxOwner, 1, gpszExiting, me->pszInstanceName);
  // The statistics timer refers to the service object: stop it first.
  GDisp_Delete(me->pgdStatTimer);
  me->pgdStatTimer = nullptr;

  ProxyAService_CleanupSSL(me);
  ProxyAService_Free(me);
}
