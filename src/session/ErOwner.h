// What a session reads of the service object that owns it (Er::ppasOwner):
// the settings, the TLS state, the relay list, the session list with its
// counters, the clock, the metrics and the learnt relay keywords, with the
// locks that guard them. The service object (struct AService,
// service/ProxyAService.h) begins with this record and adds what only the
// service itself touches (the configuration table, the shared resources, the
// statistics timer); it makes, fills and frees all of it. Field order is
// fixed.
//
// Locks, in the order they may be taken:
//   prlConfig (read side) -> pmtList -> the shared objects' own locks.
// prlConfig guards cfg and, as lb's own lock, the relay list's ring and down
// marks: a refresh replaces both under the write side. Text and list fields
// of cfg are read under the read side, integer and flag fields without it
// (config/ProxyConfig.h). It guards the service object's configuration table
// and shared-resource pointers too.
// pmtList guards erList, nCurrentSessions, nTotalSessions and ulXFERBytes
// (and, per session on the list, that its pgdDrain, while set, is alive); the counters
// are atomic, as the statistics timer reads them without it.
// No lock: pmcx, pgdc, plcx, acb, bSSLOK, pasp, pMetrics and pRelayKeywords
// are set at start, before any session, and stay until the exit; tNow and
// bDraining are atomic words; the metrics' words and the keywords' own leaf
// lock are their records' (session/ProxyMetrics.h, session/RelayKeywords.h).
#pragma once
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <ctime>

#include "config/ProxyConfig.h"
#include "platform/AServiceHost.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "session/Er.h"
#include "transport/loadbalance.h"

struct ASPiper;
struct ProxyMetrics;
struct RelayKeywords;

struct ErOwner {
  // The service arena; a session's arena is its child.
  MemCx* pmcx;
  GDispCx* pgdc;
  LogCx* plcx;  // the module's file log
  AServiceCallback* acb;
  std::shared_mutex prlConfig;
  ProxyConfig cfg;
  int bSSLOK;
  loadbalance lb;
  ASPiper* pasp;
  Er erList;
  std::mutex pmtList;
  std::atomic<int> nCurrentSessions;
  std::atomic<int> nTotalSessions;
  std::atomic<unsigned long> ulXFERBytes;
  std::atomic<time_t> tNow;
  // The counters of the metrics endpoint, from the relay list's building to
  // the exit.
  ProxyMetrics* pMetrics;
  // Set once by AService_Drain (the host stops): new commands get 421 4.3.2.
  std::atomic<int> bDraining;
  // The keyword lines the proxy's own reply to a plain-text EHLO lists where
  // a relay speaks the proxy dialect, from the start to the exit; forgotten
  // at a refresh that changes the relays, their dialect or EhloKeywords.
  RelayKeywords* pRelayKeywords;
};
