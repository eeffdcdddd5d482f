// Loading a module with dlopen and calling its entry points. Load, Init, Exit
// and Unload run on the main thread while no dispatcher thread runs a
// continuation; Drain runs on the host's executor, from the SIGTERM handler.
#include "ServiceModule.h"

#include <dlfcn.h>

#include "HostLog.h"

namespace {

template <typename Fn>
bool Resolve(ServiceModule& sm, const char* pszName, Fn& fn) {
  dlerror();
  void* p = dlsym(sm.pHandle, pszName);
  const char* pszErr = dlerror();
  if (p == nullptr) {
    HostLog_Printf(HOSTLOG_ALWAYS, "module %s lacks %s: %s\n", sm.strPath.c_str(), pszName,
                   pszErr != nullptr ? pszErr : "null symbol");
    return false;
  }
  fn = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

bool ServiceModule_Load(ServiceModule& sm) {
  sm.pHandle = dlopen(sm.strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (sm.pHandle == nullptr) {
    const char* pszErr = dlerror();
    HostLog_Printf(HOSTLOG_ALWAYS, "cannot load module %s: %s\n", sm.strPath.c_str(),
                   pszErr != nullptr ? pszErr : "unknown error");
    return false;
  }
  if (!Resolve(sm, ASERVICE_INIT_NAME, sm.pfnInit) || !Resolve(sm, ASERVICE_EXIT_NAME, sm.pfnExit) ||
      !Resolve(sm, ASERVICE_REFRESH_NAME, sm.pfnRefresh) || !Resolve(sm, ASERVICE_SPAWN_NAME, sm.pfnSpawn)) {
    ServiceModule_Unload(sm);
    return false;
  }
  // Optional: a module without it is stopped by AService_Exit alone.
  sm.pfnDrain = reinterpret_cast<AService_DrainFn>(dlsym(sm.pHandle, ASERVICE_DRAIN_NAME));
  HostLog_Printf(LOG_SESSION, "loaded module %s\n", sm.strPath.c_str());
  return true;
}

bool ServiceModule_Init(ServiceModule& sm, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb) {
  AService* pService = nullptr;
  // The module keeps no hold on the name beyond Init (it copies it), but the
  // interface takes a writable text.
  int nRv = sm.pfnInit(sm.strInstance.data(), pgdc, plcx, acb, &pService);
  if (nRv == ASERVICE_INIT_BAD_CONFIG) {
    HostLog_Printf(HOSTLOG_ALWAYS,
                   "instance %s (module %s) not started: its configuration has fatal problems (above)\n",
                   sm.strInstance.c_str(), sm.strPath.c_str());
    return false;
  }
  if (nRv != 0) {
    HostLog_Printf(HOSTLOG_ALWAYS, "AService_Init of instance %s (module %s) failed with %d\n", sm.strInstance.c_str(),
                   sm.strPath.c_str(), nRv);
    return false;
  }
  sm.pService = pService;
  sm.bRunning = true;
  HostLog_Printf(LOG_SESSION, "started instance %s of module %s\n", sm.strInstance.c_str(), sm.strPath.c_str());
  return true;
}

void ServiceModule_Drain(ServiceModule& sm) {
  if (sm.bRunning && sm.pfnDrain != nullptr) sm.pfnDrain(sm.pService);
}

void ServiceModule_Exit(ServiceModule& sm) {
  if (!sm.bRunning) return;
  sm.pfnExit(sm.pService);
  sm.pService = nullptr;
  sm.bRunning = false;
}

void ServiceModule_Unload(ServiceModule& sm) {
  if (sm.pHandle == nullptr) return;
  dlclose(sm.pHandle);
  sm.pHandle = nullptr;
  sm.pfnInit = nullptr;
  sm.pfnExit = nullptr;
  sm.pfnRefresh = nullptr;
  sm.pfnSpawn = nullptr;
  sm.pfnDrain = nullptr;
}
