// The interface between the service host and its modules: the host's callback
// table with its key store, the four entry points every module exports
// (extern "C", by these names) and the optional fifth, AService_Drain.
//
// Rules a module can rely on from the host:
// - AService_Init runs once per instance on the host's main thread, before
//   any dispatcher thread runs; AService_Exit once, on the main thread, after
//   every continuation has stopped running. What Exit posts runs after it
//   returns, on the main thread (GDispCx_RunReady).
// - AService_Refresh (SIGHUP), AService_Drain (SIGTERM) and AService_Spawn
//   (each accepted connection) run on the host's own executor, one of the
//   dispatcher threads, one at a time and beside the module's sessions;
//   never inside a signal handler.
// - Each spawn comes with a dispatcher of its own for the session.
// - The callbacks may be called from any thread: each call runs under the
//   key store's lock, and a record from AService_AllocKey stays until the
//   host exits. The log context given to Init writes each line whole, from
//   any thread, and outlives the module.
#pragma once
#include <netinet/in.h>

#include <cstddef>

#include "platform/GDisp.h"
#include "platform/LogCx.h"

typedef int SOCKET;

struct AService;  // a module's service object; opaque to the host

struct AServiceCallback {
  int version;
  // Stores value under name, visible to every module of the host; replaces an
  // earlier value of the name. 0 on success.
  int (*AService_PutKey)(char* pszName, void* pValue);
  // Writes the value stored under name to *ppValue; 0 when found.
  int (*AService_GetKey)(char* pszName, void** ppValue);
  // Replaces the value of an existing name only; 0 when it existed.
  int (*AService_SetKey)(char* pszName, void* pValue);
  // The host-wide record of name, created zero-filled with nSize bytes on the
  // first request (later requests get the same record); null when it cannot.
  // nFlags is reserved (modules pass 1).
  void* (*AService_AllocKey)(char* pszName, size_t nSize, int nFlags);
};

enum { ASERVICE_CALLBACK_VERSION = 1 };

// What AService_Init returns for a configuration it will not start with, its
// findings already on the log it was given; any other failure is another
// nonzero value.
enum { ASERVICE_INIT_BAD_CONFIG = -2 };

typedef int (*AService_InitFn)(char* pszInstanceName, GDispCx* pgdc, LogCx* plcx, AServiceCallback* acb,
                               AService** ppas);
typedef void (*AService_ExitFn)(AService* me);
typedef void (*AService_RefreshFn)(AService* me);
// Spawn owns the socket s from the call on. s is non-blocking and sends small
// writes at once (TCP_NODELAY, which accepted sockets take from the listening
// one), so the module changes neither. The host's continuation cf(pcx) must
// run exactly once for every spawn, also for a connection refused without a
// session (post it with GDisp_Resume(pgd, cf, pcx)): the host frees pgd there.
// The addresses are IPv4 when their sin_family is AF_INET; with AF_INET6 the
// pointer is to a struct sockaddr_in6 (the host passes sockaddr_storage).
typedef void (*AService_SpawnFn)(AService* me, SOCKET s, struct sockaddr_in* psaClient,
                                 struct sockaddr_in* psaServer, GDisp* pgd, GDispCallbackFn cf, void* pcx);

// Optional: the host stops gracefully (SIGTERM) and accepts no more
// connections. Called once, on a dispatcher thread; the module ends its
// sessions as they reach a point where they can stop and calls no host
// continuation from inside the call. AService_Exit still follows.
typedef void (*AService_DrainFn)(AService* me);

// The exported names.
#define ASERVICE_INIT_NAME "AService_Init"
#define ASERVICE_EXIT_NAME "AService_Exit"
#define ASERVICE_REFRESH_NAME "AService_Refresh"
#define ASERVICE_SPAWN_NAME "AService_Spawn"
#define ASERVICE_DRAIN_NAME "AService_Drain"  // optional
