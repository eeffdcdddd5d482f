// The service object of one module instance (the host sees it only as an
// opaque struct AService*). Field order is fixed.
//
// Locks, in the order they may be taken:
//   prlConfig (read side) -> pmtList -> the shared objects' own locks.
// prlConfig guards cfg, pcfConfig, the shared-resource pointers (psm, lpool,
// dmap, pvdmer, pcm, pbgl, pcc, pal, pcr) and, as lb's own lock, the relay list's
// ring and down marks: a refresh replaces the ring under the write side.
// pmtList guards erList, nCurrentSessions, nTotalSessions and ulXFERBytes
// (and, per session on the list, that its pgdDrain, while set, is alive); the counters
// are atomic, as the statistics timer reads them without it.
// The "authlist" key has a lock of its own (AuthListKey.h), a leaf: it is
// taken with none of the above held, and only the key store's and a list's
// reference-count locks are taken under it.
#pragma once
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <ctime>

#include "platform/AServiceHost.h"
#include "session/Er.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "service/ProxyConfig.h"
#include "transport/loadbalance.h"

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
struct ASPiper;
struct ProxyMetrics;
struct RelayCheck;
struct AuthCache;
struct authconn;
struct RelayKeywords;

struct AService {
  MemCx* pmcx;
  char* pszInstanceName;
  GDispCx* pgdc;
  LogCx* plcxOwner;
  LogCx* plcx;
  AServiceCallback* acb;
  std::shared_mutex prlConfig;
  CField* pcfConfig;
  ProxyConfig cfg;
  char* pszHostname;
  int bSSLOK;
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
  loadbalance lb;
  ASPiper* pasp;
  Er erList;
  std::mutex pmtList;
  std::atomic<int> nCurrentSessions;
  std::atomic<int> nTotalSessions;
  std::atomic<unsigned long> ulXFERBytes;
  time_t tStart;
  std::atomic<time_t> tNow;
  GDisp* pgdStatTimer;
  // Appended to the fixed record: the counters of the metrics endpoint
  // (ProxyMetrics.h), from the relay list's building to the exit.
  ProxyMetrics* pMetrics;
  // Set once by AService_Drain (the host stops): new commands get 421 4.3.2.
  // Written and read without a lock.
  std::atomic<int> bDraining;
  // The relays' active checks (RelayCheck.h), from the relay list's building
  // to the exit; they follow the list and their settings at each refresh.
  RelayCheck* pRelayCheck;
  // The connection rate table (ConnRate.h), a shared resource like pcc; its
  // counts carry over from one refresh's object to the next.
  ConnRate* pcr;
  // The keyword lines the proxy's own reply to a plain-text EHLO lists where
  // a relay speaks the proxy dialect (RelayKeywords.h: its own leaf lock),
  // from the start to the exit; forgotten at a refresh that changes the
  // relays, their dialect or EhloKeywords.
  RelayKeywords* pRelayKeywords;
};

// The record shared under "sslinit" by every module of the host that uses TLS.
struct ssl_safeinit {
  // Serialises the initialisation and the clean-up; the host's key store
  // constructs it in the record it hands out.
  std::mutex mutex;
  int init_ok;
  int did_init;
};
