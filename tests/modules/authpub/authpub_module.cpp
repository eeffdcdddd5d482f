// authpub-module: publishes an authenticated-client list under "authlist",
// as a POP proxy module of the same host would, with one client connection
// registered as authenticated: the instance name is its address and port
// ("127.0.0.1:40000"; without a port any port of the address matches the
// same way). It serves no sessions: a connection is closed at once.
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

}  // namespace

struct AService {
  AServiceCallback* acb = nullptr;
  LogCx* plcx = nullptr;
  AuthList* pal = nullptr;
  std::string strClientPort;
};

AUTHPUB_EXPORT int AService_Init(char* pszInstanceName, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb,
                                 AService** ppas) {
  auto* me = new AService;
  me->acb = acb;
  me->plcx = plcx;
  me->strClientPort = pszInstanceName != nullptr && *pszInstanceName != '\0' ? pszInstanceName : kDefaultClientPort;
  me->pal = AuthList_New(kTtlSeconds);
  std::string strServerPort = "127.0.0.1:110";
  std::string strUid = "popuser";
  AuthList_Authed(me->pal, me->strClientPort.data(), strServerPort.data(), strUid.data());
  if (acb->AService_PutKey(const_cast<char*>("authlist"), me->pal) != 0) {
    LogCx_Printf(plcx, 1, "authpub: cannot publish the list\n");
    AuthList_Closed(me->pal, me->strClientPort.data());
    AuthList_Release(me->pal);
    delete me;
    *ppas = nullptr;
    return -1;
  }
  LogCx_Printf(plcx, 1, "authpub: published authlist with %s\n", me->strClientPort.c_str());
  *ppas = me;
  return 0;
}

AUTHPUB_EXPORT void AService_Refresh(AService* me) {}

AUTHPUB_EXPORT void AService_Spawn(AService* me, SOCKET s, struct sockaddr_in* psaClient,
                                   struct sockaddr_in* psaServer, GDisp* pgd, GDispCallbackFn cf, void* pcx) {
  ASock_Delete(ASock_SockNew(s), 0);
  GDisp_Resume(pgd, cf, pcx);
}

AUTHPUB_EXPORT void AService_Exit(AService* me) {
  // The key never names a released list.
  me->acb->AService_PutKey(const_cast<char*>("authlist"), nullptr);
  AuthList_Closed(me->pal, me->strClientPort.data());
  AuthList_Release(me->pal);
  delete me;
}
