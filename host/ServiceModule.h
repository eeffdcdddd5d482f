// One loaded service module and the service object of its instance.
// Used on the main thread, and for the drain on the host's executor
// (ServiceModule.cpp).
#pragma once
#include <string>

#include "platform/AServiceHost.h"

struct ServiceModule {
  std::string strPath;
  std::string strInstance;
  void* pHandle = nullptr;  // from dlopen
  AService_InitFn pfnInit = nullptr;
  AService_ExitFn pfnExit = nullptr;
  AService_RefreshFn pfnRefresh = nullptr;
  AService_SpawnFn pfnSpawn = nullptr;
  AService_DrainFn pfnDrain = nullptr;  // null: the module has no AService_Drain
  AService* pService = nullptr;
  bool bRunning = false;  // Init succeeded and Exit has not been called
};

// dlopen, the four entry points and AService_Drain when there is one. On failure logs one line, leaves nothing
// open and returns false.
bool ServiceModule_Load(ServiceModule& sm);
// AService_Init; on failure logs one line and returns false.
bool ServiceModule_Init(ServiceModule& sm, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb);
// AService_Drain when the instance runs and the module has it.
void ServiceModule_Drain(ServiceModule& sm);
// AService_Exit when the instance runs.
void ServiceModule_Exit(ServiceModule& sm);
// dlclose when loaded.
void ServiceModule_Unload(ServiceModule& sm);
