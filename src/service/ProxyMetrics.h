// The service's counters and histograms for the host's metrics endpoint, and
// how each session ends. The record is the service's own (ProxyAService::pMetrics);
// its words and the relays' counters (lbhostcounters) are published in one
// metrics group, labelled with the service label (the instance's section,
// ProxyMetrics_ClaimServiceLabel), from start to exit. A
// relay a refresh adds is published then; one a refresh removes stays
// published (its counters live on with its entry until exit), so that no
// counter appears to go back and a relay listed again goes on counting.
//
// Every word is updated with relaxed atomic operations from any session's
// thread; nothing here takes a lock (the service label's claim, at start
// and exit, takes the registry's claim lock, a leaf). Each helper accepts a null record (a
// service built without one, as some tests build it).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Metrics.h"

struct AService;
typedef struct AService ProxyAService;

struct MetricsGroup;
struct lbhost;

// How a session ended: the reason label of smtpproxy_sessions_ended_total.
enum ErEndHow {
  ER_END_CLIENT_CLOSED = 0,  // the client went away or its connection failed before relaying
  ER_END_REFUSED,            // connection limit, connection rate or access rule
  ER_END_TLS_FAILED,         // the client's TLS handshake (SMTPS or STARTTLS) failed
  ER_END_TIMEOUT,            // Timeout ran out before relaying
  ER_END_QUIT,               // QUIT before relaying
  ER_END_RELAY_FAILED,       // no relay could be used: the client got 421 replies
  ER_END_RELAYED,            // the pump ran and ended
  ER_END_SHUTDOWN,           // the service stopped
  ER_END_COUNT
};

enum ErRefusedBy { ER_REFUSED_CONN_LIMIT = 0, ER_REFUSED_ACCESS, ER_REFUSED_CONN_RATE, ER_REFUSED_COUNT };
// Where a client's TLS handshake ran.
enum ErTlsMode { ER_TLS_SMTPS = 0, ER_TLS_STARTTLS, ER_TLS_COUNT };

// What went wrong, for smtpproxy_failures_total{kind}. Access and limit
// refusals and TLS failures are read from the counters that already count
// them; these are the kinds counted here only.
enum ErFailure {
  ER_FAIL_RELAY_TIMEOUT = 0,     // a relay silent past FailoverTimeout at its greeting or introduction
  ER_FAIL_INTRODUCTION_REFUSED,  // a relay answered its greeting or the introduction with a failure
  ER_FAIL_CONFIG_FATAL,          // a refresh not applied for fatal configuration problems
  ER_FAIL_COUNT
};

struct ProxyMetrics {
  uint64_t nStarted;
  uint64_t anEnded[ER_END_COUNT];
  uint64_t anRefused[ER_REFUSED_COUNT];
  uint64_t nCurrent;  // a gauge: up at spawn, down at the end
  uint64_t anTlsHandshakes[ER_TLS_COUNT];
  uint64_t anTlsFailures[ER_TLS_COUNT];
  uint64_t anFailures[ER_FAIL_COUNT];
  MetricsHistogram hSession;                // session durations, spawn to end
  MetricsHistogram ahClientTls[ER_TLS_COUNT];  // client TLS handshakes that succeeded
  // The last refresh (SIGHUP): its time (seconds since the epoch; the start
  // until the first one) and whether it was applied (1) or not (0).
  uint64_t nRefreshTime;
  uint64_t nRefreshOk;
  MetricsGroup* pmg;
  std::string strService;  // the service label (ProxyMetrics_ServiceLabel)
};

// The service label of an instance named pszInstance ("file|section", or a
// file alone for the section "default"): the section, bounded and free of
// paths. Of instances that share a section, the first started has it and the
// others "section#2", "section#3"... in start order (Metrics_ClaimLabel); a
// label is free again when its instance exits (ProxyMetrics_Delete).
std::string ProxyMetrics_ClaimServiceLabel(const char* pszInstance);

// After the relay list is built: the record, its series and those of every
// relay. A series that cannot be published is logged once; the counters
// still count.
void ProxyMetrics_New(ProxyAService* me);
// The series of relays a refresh added (ProxyAService_ReloadRelays).
void ProxyMetrics_AddRelays(ProxyAService* me, const std::vector<lbhost*>& vAdded);
// Takes the series out of the registry before the record and the relay list go.
void ProxyMetrics_Delete(ProxyAService* me);

void ProxyMetrics_SessionStarted(ProxyMetrics* pm);
// nStartUs: Metrics_NowUs() at the session's start. The bytes are counted
// by the pump as they flow (ASPiper), not here.
void ProxyMetrics_SessionEnded(ProxyMetrics* pm, int nHow, uint64_t nStartUs);
void ProxyMetrics_Refused(ProxyMetrics* pm, ErRefusedBy by);
// nStartUs: Metrics_NowUs() when the handshake began.
void ProxyMetrics_ClientTls(ProxyMetrics* pm, ErTlsMode mode, bool bOk, uint64_t nStartUs);
// Inline: the handshake steps count with no more of this file than its record.
inline void ProxyMetrics_Failure(ProxyMetrics* pm, ErFailure kind) {
  if (pm != nullptr && kind >= 0 && kind < ER_FAIL_COUNT) Metric_Add(&pm->anFailures[kind]);
}
// A refresh has ended: applied, or not (fatal findings, or a set that could
// not be built).
void ProxyMetrics_Refreshed(ProxyMetrics* pm, bool bApplied);
