// One loaded service module and the service object of its instance.
#pragma once
#include <string>

#include "AServiceHost.h"

struct ServiceModule {
  std::string strPath;
  std::string strInstance;
  void* pHandle = nullptr;  // from dlopen
  AService_InitFn pfnInit = nullptr;
  AService_ExitFn pfnExit = nullptr;
  AService_RefreshFn pfnRefresh = nullptr;
  AService_SpawnFn pfnSpawn = nullptr;
  AService* pService = nullptr;
  bool bRunning = false;  // Init succeeded and Exit has not been called
};

// dlopen and the four entry points. On failure logs one line, leaves nothing
// open and returns false.
bool ServiceModule_Load(ServiceModule& sm);
// AService_Init; on failure logs one line and returns false.
bool ServiceModule_Init(ServiceModule& sm, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb);
// AService_Exit when the instance runs.
void ServiceModule_Exit(ServiceModule& sm);
// dlclose when loaded.
void ServiceModule_Unload(ServiceModule& sm);
