// How the SMTP dialogue begins: the greeting and the command loop, the
// backend connect's result on the certificate road, and the fall-back to the
// greeting when a step of certificate login fails.
#include "ASock.h"
#include "ErDirectory.h"
#include "ErLog.h"
#include "Proxy.h"
#include "ProxyAService.h"
#include "smtpproxy.h"

// Tries the next backend server of apszServers; it comes with the backend
// selection of certificate login. Weak until then, so that this file links
// without it; Er_Connected is not reached before it exists.
void Er_TryNextServer(Er* me) __attribute__((weak, visibility("hidden")));

void Er_Banner(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->nAuthType == AUTHSSL && me->pszWireUser != nullptr) {
    // A mapped certificate user goes to the directory lookup ungreeted; a
    // failure there comes back through Er_RestartAuth, reset.
    Er_MakeUserVDomain(me);
    Er_UserSearch(me);
    return;
  }
  Er_GreetClient(me);
}

void Er_Connected(void* p) {
  auto* me = static_cast<Er*>(p);
  int nErr = GDisp_GetAsyncError(me->pgd);
  if (nErr != 0) {
    const char* pszServer = me->ppszCurServer != nullptr ? *me->ppszCurServer : nullptr;
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "unable to connect to %s, error %d\n", ER_SID(me),
                 pszServer != nullptr ? pszServer : "(none)", nErr);
    if (pszServer != nullptr && me->ppszCurServer[1] != nullptr && Er_TryNextServer != nullptr) {
      ++me->ppszCurServer;
      Er_TryNextServer(me);
      return;
    }
    me->bConnectFailed = 1;
    Er_ConnectFailed(me);
    return;
  }
  Er_ProxyProtoSetup(me->pasS);
  ASock_AsyncGetLine(me->pasS, &me->pszLine, &me->nRv, me->pgd, Er_GotServerWelcome, me);
}

void Er_RestartAuth(Er* me, const char* pszFailure) {
  // The failure is not told to the client: it is greeted as an
  // unauthenticated one.
  (void)pszFailure;
  me->pszWireUser = nullptr;
  me->nAuthType = AUTHNONE;
  Er_Banner(me);
}
