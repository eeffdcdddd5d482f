// The service object of one module instance (the host sees it only as an
// opaque struct AService*). It begins with what its sessions read
// (session/ErOwner.h: settings, relay list, session list, metrics, and the
// locks over them); the fields here are the service's alone. Field order is
// fixed.
//
// Locks, in the order they may be taken:
//   prlConfig (read side) -> pmtList -> the shared objects' own locks.
// prlConfig (ErOwner.h, which says what else it guards) guards pcfConfig, pst
// and the shared-resource pointers (psm, lpool, dmap, pvdmer, pcm, pbgl, pcc,
// pal, pcr): a refresh swaps them under the write side.
// The "authlist" key has a lock of its own (AuthListKey.h), a leaf: it is
// taken with none of the above held, and only the key store's and a list's
// reference-count locks are taken under it.
#pragma once
#include <mutex>

#include <ctime>

#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "service/ProxyConfig.h"
#include "session/ErOwner.h"

struct CField;
struct SpoofMessage;
struct lpool_ctx;
struct dmap_domain_map;
struct VDMapper;
struct CertMapper;
struct BadGuysList;
struct ConnCounter;
struct ConnRate;
struct AuthList;
struct RelayCheck;
struct AuthCache;
struct authconn;
struct ErSettings;

typedef struct AService ProxyAService;

struct AService : ErOwner {
  char* pszInstanceName;
  LogCx* plcxOwner;
  CField* pcfConfig;
  char* pszHostname;
  SpoofMessage* psm;
  lpool_ctx* lpool;
  dmap_domain_map* dmap;
  VDMapper* pvdmer;
  CertMapper* pcm;
  AuthCache* pac;
  BadGuysList* pbgl;
  ConnCounter* pcc;
  AuthList* pal;
  authconn* aconnlist;
  std::mutex authmutex;
  time_t tStart;
  GDisp* pgdStatTimer;
  // The relays' active checks (RelayCheck.h), from the relay list's building
  // to the exit; they follow the list and their settings at each refresh.
  RelayCheck* pRelayCheck;
  // The connection rate table (ConnRate.h), a shared resource like pcc; its
  // counts carry over from one refresh's object to the next.
  ConnRate* pcr;
  // The settings the configuration's sessions start with (ErSettings.h),
  // made from cfg at the start and at each refresh that applies; every
  // session holds its own reference.
  ErSettings* pst;
};

// The record shared under "sslinit" by every module of the host that uses TLS.
struct ssl_safeinit {
  // Serialises the initialisation and the clean-up; the host's key store
  // constructs it in the record it hands out.
  std::mutex mutex;
  int init_ok;
  int did_init;
};
