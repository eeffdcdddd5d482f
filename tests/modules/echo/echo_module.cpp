// echo-module: a line-reply service on the platform's socket layer, for
// testing the service host. "PING x" is answered "250 PONG x", "QUIT" with
// "221 bye" and an orderly close. Each session is a dispatcher frame on the
// dispatcher the host spawned it on; the service keeps the running sessions
// in a list so that AService_Exit can end them.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "AServiceHost.h"
#include "ASock.h"
#include "GDisp.h"
#include "LogCx.h"
#include "OptFile.h"

#define ECHO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kLineLimit = 1000;

// Shared by every echo instance of a host under the key "echo.shared". The
// key store hands it out zero-filled, which is an unlocked mutex.
struct EchoShared {
  pthread_mutex_t mutex;  // guards nInstances and the publication below
  int nInstances;
};
constexpr const char* kSharedKey = "echo.shared";
// The first instance publishes the shared record under this name as well.
constexpr const char* kPublishedKey = "echo.first";

struct EchoLinks {
  EchoLinks* pNext;
  EchoLinks* pPrev;
};

// The block of the session's frame: zero-filled, freed when the frame is left.
struct EchoSession {
  EchoLinks links;  // first: the service's list holds EchoLinks*
  AService* psvc;
  GDisp* pgd;
  ASock* pas;
  int nStop;  // the session's own exception, raised to end it
  char* pszLine;
  int nRv;
  char szClient[32];
};

}  // namespace

struct AService {
  std::string strInstance;
  GDispCx* pgdc = nullptr;
  LogCx* plcx = nullptr;
  AServiceCallback* acb = nullptr;
  // mtList guards the session list (sentinel lstSessions) and nSessions.
  std::mutex mtList;
  EchoLinks lstSessions{};
  int nSessions = 0;
};

namespace {

EchoSession* EchoSession_FromLinks(EchoLinks* pl) { return reinterpret_cast<EchoSession*>(pl); }

// Under mtList: the session leaves the list and gives its socket up.
void EchoSession_InternalCleanup(EchoSession* pes) {
  AService* me = pes->psvc;
  pes->links.pPrev->pNext = pes->links.pNext;
  pes->links.pNext->pPrev = pes->links.pPrev;
  pes->links.pNext = pes->links.pPrev = &pes->links;
  --me->nSessions;
  if (pes->pas != nullptr) {
    ASock_Delete(pes->pas, 0);
    pes->pas = nullptr;
  }
  LogCx_Printf(me->plcx, LOG_SESSION, "echo(%s): session from %s ended\n", me->strInstance.c_str(), pes->szClient);
}

// The frame's cleanup. The session's own exception stops here and releases
// nothing: whoever raised it cleans up next. Any other reason (0 from
// GDisp_CleanupAndLeave, or an exception from outside) cleans up.
int EchoSession_Cleanup(void* pFrame, int nWhy) {
  auto* pes = static_cast<EchoSession*>(pFrame);
  if (nWhy == pes->nStop) return 1;
  std::lock_guard lock(pes->psvc->mtList);
  EchoSession_InternalCleanup(pes);
  return 0;
}

// The session's normal end: cancels whatever it waits for, cleans up, leaves
// the frame (which posts the host's continuation). pes is gone afterwards.
void EchoSession_Return(EchoSession* pes) {
  GDisp* pgd = pes->pgd;
  GDisp_Exception(pgd, pes->nStop);
  GDisp_CleanupAndLeave(pgd);
}

// The end imposed by AService_Exit; the caller holds mtList.
void EchoSession_OwnerReturn(EchoSession* pes) {
  GDisp* pgd = pes->pgd;
  GDisp_Exception(pgd, pes->nStop);
  EchoSession_InternalCleanup(pes);
  GDisp_Leave(pgd);
}

void EchoSession_GotLine(void* p);

void EchoSession_NextLine(EchoSession* pes) {
  ASock_LineModeRoundTrip(pes->pas, nullptr, 0, &pes->pszLine, &pes->nRv, pes->pgd, EchoSession_GotLine, pes);
}

// Sends what is queued, closes in order and ends the session.
void EchoSession_Close(EchoSession* pes) {
  ASock_Delete(pes->pas, 1);
  pes->pas = nullptr;
  EchoSession_Return(pes);
}

void EchoSession_GotLine(void* p) {
  auto* pes = static_cast<EchoSession*>(p);
  if (pes->nRv == -4) {
    ASock_Printf(pes->pas, "500 line too long\r\n");
    EchoSession_Close(pes);
    return;
  }
  if (pes->nRv <= 0) {  // end of stream or error
    EchoSession_Return(pes);
    return;
  }
  std::string_view line(pes->pszLine, static_cast<size_t>(pes->nRv));
  if (line == "QUIT") {
    ASock_Printf(pes->pas, "221 bye\r\n");
    EchoSession_Close(pes);
    return;
  }
  if (line == "PING") {
    ASock_Printf(pes->pas, "250 PONG\r\n");
  } else if (line.substr(0, 5) == "PING ") {
    std::string_view arg = line.substr(5);
    ASock_Printf(pes->pas, "250 PONG %.*s\r\n", static_cast<int>(arg.size()), arg.data());
  } else {
    ASock_Printf(pes->pas, "500 unknown command\r\n");
  }
  EchoSession_NextLine(pes);
}

// Counts the instances of the host in the shared record and shows that a
// pointer one instance publishes is what the next one finds.
void EchoService_ShareKeys(AService* me) {
  const char* pszName = me->strInstance.c_str();
  auto* pShared = static_cast<EchoShared*>(
      me->acb->AService_AllocKey(const_cast<char*>(kSharedKey), sizeof(EchoShared), 1));
  if (pShared == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "echo(%s): no shared record from the key store\n", pszName);
    return;
  }
  pthread_mutex_lock(&pShared->mutex);
  int nInstance = ++pShared->nInstances;
  void* pFound = nullptr;
  bool bFound = me->acb->AService_GetKey(const_cast<char*>(kPublishedKey), &pFound) == 0;
  if (!bFound) me->acb->AService_PutKey(const_cast<char*>(kPublishedKey), pShared);
  pthread_mutex_unlock(&pShared->mutex);

  LogCx_Printf(me->plcx, LOG_SESSION, "echo(%s): shared record %p, instance %d of this host\n", pszName,
               static_cast<void*>(pShared), nInstance);
  if (bFound) {
    LogCx_Printf(me->plcx, LOG_SESSION, "echo(%s): %s is %p\n", pszName, kPublishedKey, pFound);
  } else {
    LogCx_Printf(me->plcx, LOG_SESSION, "echo(%s): published %s\n", pszName, kPublishedKey);
  }
}

}  // namespace

ECHO_EXPORT int AService_Init(char* pszInstanceName, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb,
                              AService** ppas) {
  const char* pszName = pszInstanceName != nullptr ? pszInstanceName : "echo";
  // Lets the tests see how the host handles an instance that cannot start.
  if (strstr(pszName, "fail") != nullptr) {
    LogCx_Printf(plcx, LOG_SESSION, "echo(%s): refusing to start\n", pszName);
    return -1;
  }
  auto* me = new AService;
  me->strInstance = pszName;
  me->pgdc = pgdc;
  me->plcx = plcx;
  me->acb = acb;
  me->lstSessions.pNext = me->lstSessions.pPrev = &me->lstSessions;
  EchoService_ShareKeys(me);
  LogCx_Printf(plcx, LOG_SESSION, "echo(%s): started, configuration root %s\n", pszName, getpath_configroot(0, 1));
  *ppas = me;
  return 0;
}

ECHO_EXPORT void AService_Exit(AService* me) {
  std::unique_lock lock(me->mtList);
  LogCx_Printf(me->plcx, LOG_SESSION, "echo(%s): exiting, ending %d sessions\n", me->strInstance.c_str(),
               me->nSessions);
  while (me->lstSessions.pNext != &me->lstSessions) EchoSession_OwnerReturn(EchoSession_FromLinks(me->lstSessions.pNext));
  lock.unlock();
  delete me;
}

ECHO_EXPORT void AService_Refresh(AService* me) {
  LogCx_Printf(me->plcx, LOG_FAILURE, "echo(%s): refreshed\n", me->strInstance.c_str());
}

ECHO_EXPORT void AService_Spawn(AService* me, SOCKET s, struct sockaddr_in* psaClient, struct sockaddr_in* psaServer,
                                GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  auto* pes = static_cast<EchoSession*>(GDisp_Enter(pgd, sizeof(EchoSession), cf, pcx, EchoSession_Cleanup));
  pes->links.pNext = pes->links.pPrev = &pes->links;
  pes->psvc = me;
  pes->pgd = pgd;
  pes->nStop = GDisp_GetException(pgd);
  char szIp[16];
  snprintf(pes->szClient, sizeof pes->szClient, "%s:%d", Inet_Ntoa(szIp, &psaClient->sin_addr),
           ntohs(psaClient->sin_port));
  {
    std::lock_guard lock(me->mtList);
    EchoLinks* pTail = me->lstSessions.pPrev;
    pes->links.pPrev = pTail;
    pes->links.pNext = &me->lstSessions;
    pTail->pNext = &pes->links;
    me->lstSessions.pPrev = &pes->links;
    ++me->nSessions;
  }
  pes->pas = ASock_SockNew(s);
  if (pes->pas == nullptr) {
    close(s);
    EchoSession_Return(pes);
    return;
  }
  ASock_SetLineMode(pes->pas, 0, 0, kLineLimit);
  char szServerIp[16];
  LogCx_Printf(me->plcx, LOG_SESSION, "echo(%s): session from %s to %s:%d\n", me->strInstance.c_str(), pes->szClient,
               Inet_Ntoa(szServerIp, &psaServer->sin_addr), ntohs(psaServer->sin_port));
  ASock_Printf(pes->pas, "220 echo ready\r\n");
  EchoSession_NextLine(pes);
}

static_assert(std::is_same_v<decltype(&AService_Init), AService_InitFn>);
static_assert(std::is_same_v<decltype(&AService_Exit), AService_ExitFn>);
static_assert(std::is_same_v<decltype(&AService_Refresh), AService_RefreshFn>);
static_assert(std::is_same_v<decltype(&AService_Spawn), AService_SpawnFn>);
