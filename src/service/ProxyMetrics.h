// The service's counters for the host's metrics endpoint, and how each
// session ends. The record is the service's own (ProxyAService::pMetrics);
// its words and the relays' counters (lbhostcounters) are published in one
// metrics group, labelled with the instance name, from start to exit. A
// relay a refresh adds is published then; one a refresh removes stays
// published (its counters live on with its entry until exit), so that no
// counter appears to go back and a relay listed again goes on counting.
//
// Every word is updated with relaxed atomic operations from any session's
// thread; nothing here takes a lock. Each helper accepts a null record (a
// service built without one, as some tests build it).
#pragma once
#include <cstdint>
#include <vector>

#include "Types.h"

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

struct ProxyMetrics {
  uint64_t nStarted;
  uint64_t anEnded[ER_END_COUNT];
  uint64_t anRefused[ER_REFUSED_COUNT];
  uint64_t nCurrent;  // a gauge: up at spawn, down at the end
  uint64_t nBytesC2S;  // added when a session ends
  uint64_t nBytesS2C;
  uint64_t anTlsHandshakes[ER_TLS_COUNT];
  uint64_t anTlsFailures[ER_TLS_COUNT];
  MetricsGroup* pmg;
};

// After the relay list is built: the record, its series and those of every
// relay. A series that cannot be published is logged once; the counters
// still count.
void ProxyMetrics_New(ProxyAService* me);
// The series of relays a refresh added (ProxyAService_ReloadRelays).
void ProxyMetrics_AddRelays(ProxyAService* me, const std::vector<lbhost*>& vAdded);
// Takes the series out of the registry before the record and the relay list go.
void ProxyMetrics_Delete(ProxyAService* me);

void ProxyMetrics_SessionStarted(ProxyMetrics* pm);
void ProxyMetrics_SessionEnded(ProxyMetrics* pm, int nHow, unsigned long ulRecvd, unsigned long ulSent);
void ProxyMetrics_Refused(ProxyMetrics* pm, ErRefusedBy by);
void ProxyMetrics_ClientTls(ProxyMetrics* pm, ErTlsMode mode, bool bOk);
