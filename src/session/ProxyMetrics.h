// The service's counters and histograms for the host's metrics endpoint, and
// how each session ends: the record a session counts in (ErOwner::pMetrics)
// and the helpers it counts with. The service makes the record, publishes it
// and takes it down again (service/ProxyMetrics.h); its words and the relays'
// counters (lbhostcounters) are published in one metrics group.
//
// Every word is updated with relaxed atomic operations from any session's
// thread; nothing here takes a lock or allocates, so a session counts on its
// own path. Each helper accepts a null record (a service built without one,
// as some tests build it).
#pragma once
#include <cstdint>
#include <string>

#include "platform/Metrics.h"

struct MetricsGroup;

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
  std::string strService;  // the service label (ProxyMetrics_ClaimServiceLabel)
};

inline void ProxyMetrics_SessionStarted(ProxyMetrics* pm) {
  if (pm == nullptr) return;
  Metric_Add(&pm->nStarted);
  Metric_Add(&pm->nCurrent);
}

// nStartUs: Metrics_NowUs() at the session's start. The bytes are counted
// by the pump as they flow (ASPiper), not here.
inline void ProxyMetrics_SessionEnded(ProxyMetrics* pm, int nHow, uint64_t nStartUs) {
  if (pm == nullptr) return;
  if (nHow < 0 || nHow >= ER_END_COUNT) nHow = ER_END_CLIENT_CLOSED;
  Metric_Add(&pm->anEnded[nHow]);
  Metric_Sub(&pm->nCurrent);
  Metric_ObserveSince(&pm->hSession, nStartUs);
}

inline void ProxyMetrics_Refused(ProxyMetrics* pm, ErRefusedBy by) {
  if (pm != nullptr && by >= 0 && by < ER_REFUSED_COUNT) Metric_Add(&pm->anRefused[by]);
}

// nStartUs: Metrics_NowUs() when the handshake began.
inline void ProxyMetrics_ClientTls(ProxyMetrics* pm, ErTlsMode mode, bool bOk, uint64_t nStartUs) {
  if (pm == nullptr) return;
  Metric_Add(bOk ? &pm->anTlsHandshakes[mode] : &pm->anTlsFailures[mode]);
  if (bOk) Metric_ObserveSince(&pm->ahClientTls[mode], nStartUs);
}

inline void ProxyMetrics_Failure(ProxyMetrics* pm, ErFailure kind) {
  if (pm != nullptr && kind >= 0 && kind < ER_FAIL_COUNT) Metric_Add(&pm->anFailures[kind]);
}
