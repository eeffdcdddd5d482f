// authpub-module: publishes an authenticated-client list under "authlist",
// as a POP proxy module of the same host would, with one client connection
// registered as authenticated: the instance name is its address and port
// ("127.0.0.1:40000"; without a port any port of the address matches the
// same way). With "|renew" after it ("127.0.0.1:40000|renew") a refresh
// replaces the list by a new one with the same client, as a POP module that
// rebuilds its shared objects does; otherwise a refresh keeps the list.
// Every refresh says "authpub: refreshed". It serves no sessions: a
// connection is closed at once.
#include <cstring>
#include <string>

#include "AServiceHost.h"
#include "ASock.h"
#include "AuthList.h"
#include "GDisp.h"
#include "LogCx.h"

#define AUTHPUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Long enough for any test; the entry stays current while the module runs.
constexpr int kTtlSeconds = 600;
constexpr const char* kDefaultClientPort = "127.0.0.1:1";
constexpr const char* kRenewSuffix = "|renew";

}  // namespace

struct AService {
  AServiceCallback* acb = nullptr;
  LogCx* plcx = nullptr;
  AuthList* pal = nullptr;
  std::string strClientPort;
  bool bRenew = false;  // a refresh publishes a new list
};

namespace {

// A new list with the module's one client registered.
AuthList* AuthPub_NewList(AService* me) {
  AuthList* pal = AuthList_New(kTtlSeconds);
  std::string strServerPort = "127.0.0.1:110";
  std::string strUid = "popuser";
  AuthList_Authed(pal, me->strClientPort.data(), strServerPort.data(), strUid.data());
  return pal;
}

void AuthPub_DropList(AService* me, AuthList* pal) {
  AuthList_Closed(pal, me->strClientPort.data());
  AuthList_Release(pal);
}

}  // namespace

AUTHPUB_EXPORT int AService_Init(char* pszInstanceName, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb,
                                 AService** ppas) {
  auto* me = new AService;
  me->acb = acb;
  me->plcx = plcx;
  me->strClientPort = pszInstanceName != nullptr && *pszInstanceName != '\0' ? pszInstanceName : kDefaultClientPort;
  size_t nSuffix = me->strClientPort.find(kRenewSuffix);
  if (nSuffix != std::string::npos) {
    me->bRenew = true;
    me->strClientPort.erase(nSuffix);
  }
  me->pal = AuthPub_NewList(me);
  if (acb->AService_PutKey(const_cast<char*>("authlist"), me->pal) != 0) {
    LogCx_Printf(plcx, LOG_FAILURE, "authpub: cannot publish the list\n");
    AuthPub_DropList(me, me->pal);
    delete me;
    *ppas = nullptr;
    return -1;
  }
  LogCx_Printf(plcx, LOG_FAILURE, "authpub: published authlist with %s\n", me->strClientPort.c_str());
  *ppas = me;
  return 0;
}

// Refreshes run on the host's signal thread, one module after another.
AUTHPUB_EXPORT void AService_Refresh(AService* me) {
  if (me->bRenew) {
    // The key moves before the old list goes, so it never names a freed list.
    AuthList* palOld = me->pal;
    me->pal = AuthPub_NewList(me);
    me->acb->AService_PutKey(const_cast<char*>("authlist"), me->pal);
    AuthPub_DropList(me, palOld);
  }
  LogCx_Printf(me->plcx, LOG_FAILURE, "authpub: refreshed, %s list with %s\n", me->bRenew ? "new" : "same",
               me->strClientPort.c_str());
}

AUTHPUB_EXPORT void AService_Spawn(AService* me, SOCKET s, struct sockaddr_in* psaClient,
                                   struct sockaddr_in* psaServer, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  ASock_Delete(ASock_SockNew(s), 0);
  GDisp_Resume(pgd, cf, pcx);
}

AUTHPUB_EXPORT void AService_Exit(AService* me) {
  // The key never names a released list.
  me->acb->AService_PutKey(const_cast<char*>("authlist"), nullptr);
  AuthPub_DropList(me, me->pal);
  delete me;
}
