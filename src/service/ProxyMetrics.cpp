// Publishing the service's counters and its relays' counters. The names,
// help texts and labels here are what docs/metrics.md describes.
#include "ProxyMetrics.h"

#include <string>

#include "LogCx.h"
#include "Metrics.h"
#include "ProxyAService.h"

namespace {

const char* const kEndHow[ER_END_COUNT] = {"client_closed", "refused", "tls_failed", "timeout",
                                           "quit",          "relay_failed", "relayed", "shutdown"};
const char* const kRefusedBy[ER_REFUSED_COUNT] = {"conn_limit", "access_rule", "conn_rate"};
const char* const kTlsMode[ER_TLS_COUNT] = {"smtps", "starttls"};

struct Publisher {
  ProxyAService* me;
  MetricsGroup* pmg;
  bool bFailed = false;

  void Add(const char* pszName, const char* pszHelp, MetricType type, const char* const* apszLabels,
           const uint64_t* pValue) {
    if (MetricsGroup_Add(pmg, pszName, pszHelp, type, apszLabels, pValue) != 0) bFailed = true;
  }
};

void PublishService(Publisher& p, ProxyMetrics* pm, const char* pszService) {
  const char* apsz[] = {"service", pszService, nullptr, nullptr, nullptr};
  p.Add("smtpproxy_sessions_started_total", "Client connections the module took on.", METRIC_COUNTER, apsz,
        &pm->nStarted);
  p.Add("smtpproxy_sessions_current", "Sessions running now.", METRIC_GAUGE, apsz, &pm->nCurrent);
  apsz[2] = "how";
  for (int i = 0; i < ER_END_COUNT; ++i) {
    apsz[3] = kEndHow[i];
    p.Add("smtpproxy_sessions_ended_total", "Sessions that ended, by how they ended.", METRIC_COUNTER, apsz,
          &pm->anEnded[i]);
  }
  apsz[2] = "by";
  for (int i = 0; i < ER_REFUSED_COUNT; ++i) {
    apsz[3] = kRefusedBy[i];
    p.Add("smtpproxy_sessions_refused_total",
          "Clients refused, by the connection limit, an access rule or the connection rate.", METRIC_COUNTER, apsz,
          &pm->anRefused[i]);
  }
  apsz[2] = "direction";
  apsz[3] = "client_to_relay";
  p.Add("smtpproxy_relayed_bytes_total", "Bytes relayed, counted when a session ends.", METRIC_COUNTER, apsz,
        &pm->nBytesC2S);
  apsz[3] = "relay_to_client";
  p.Add("smtpproxy_relayed_bytes_total", "Bytes relayed, counted when a session ends.", METRIC_COUNTER, apsz,
        &pm->nBytesS2C);
  apsz[2] = "mode";
  for (int i = 0; i < ER_TLS_COUNT; ++i) {
    apsz[3] = kTlsMode[i];
    p.Add("smtpproxy_client_tls_handshakes_total", "Client TLS handshakes that succeeded.", METRIC_COUNTER, apsz,
          &pm->anTlsHandshakes[i]);
    p.Add("smtpproxy_client_tls_handshake_failures_total", "Client TLS handshakes that failed.", METRIC_COUNTER,
          apsz, &pm->anTlsFailures[i]);
  }
}

void PublishRelay(Publisher& p, lbhost* h, const char* pszService) {
  const std::string strRelay = lbhost_name(h);
  const char* apsz[] = {"service", pszService, "relay", strRelay.c_str(), nullptr};
  lbhostcounters* pc = &h->counters;
  p.Add("smtpproxy_relay_connects_total", "Connects to the relay that succeeded.", METRIC_COUNTER, apsz,
        &pc->connects);
  p.Add("smtpproxy_relay_connect_failures_total",
        "Connects to the relay that failed (name lookup, refused, timed out, TLS handshake).", METRIC_COUNTER, apsz,
        &pc->connectfails);
  p.Add("smtpproxy_relay_connect_local_failures_total",
        "Connects to the relay that failed for a lack of the proxy's own (descriptors, memory, local ports).",
        METRIC_COUNTER, apsz, &pc->localfails);
  p.Add("smtpproxy_relay_down_marks_total", "Times the relay was marked down.", METRIC_COUNTER, apsz,
        &pc->downmarks);
  p.Add("smtpproxy_relay_sessions_total", "Sessions relayed through the relay.", METRIC_COUNTER, apsz,
        &pc->sessions);
  if (h->dossl) {
    p.Add("smtpproxy_relay_tls_handshakes_total", "TLS handshakes with the relay that succeeded.", METRIC_COUNTER,
          apsz, &pc->tlshandshakes);
    p.Add("smtpproxy_relay_tls_handshake_failures_total", "TLS handshakes with the relay that failed.",
          METRIC_COUNTER, apsz, &pc->tlsfails);
  }
}

}  // namespace

void ProxyMetrics_New(ProxyAService* me) {
  auto* pm = new ProxyMetrics{};
  pm->pmg = Metrics_NewGroup();
  Publisher p{me, pm->pmg};
  PublishService(p, pm, me->pszInstanceName);
  for (lbhost* h = me->lb.head.__dbllNext; h != nullptr && h != &me->lb.head; h = h->__dbllNext)
    PublishRelay(p, h, me->pszInstanceName);
  // Two instances of one name, or one relay listed twice: the series would
  // be ambiguous and are left out.
  if (p.bFailed)
    LogCx_Printf(me->plcx, 1, "metrics: some series of %s are not published (listed twice?)\n",
                 me->pszInstanceName);
  me->pMetrics = pm;
}

void ProxyMetrics_AddRelays(ProxyAService* me, const std::vector<lbhost*>& vAdded) {
  ProxyMetrics* pm = me->pMetrics;
  if (pm == nullptr || vAdded.empty()) return;
  Publisher p{me, pm->pmg};
  for (lbhost* h : vAdded) PublishRelay(p, h, me->pszInstanceName);
  if (p.bFailed)
    LogCx_Printf(me->plcx, 1, "metrics: some series of %s are not published (listed twice?)\n",
                 me->pszInstanceName);
}

void ProxyMetrics_Delete(ProxyAService* me) {
  ProxyMetrics* pm = me->pMetrics;
  if (pm == nullptr) return;
  Metrics_DeleteGroup(pm->pmg);
  me->pMetrics = nullptr;
  delete pm;
}

void ProxyMetrics_SessionStarted(ProxyMetrics* pm) {
  if (pm == nullptr) return;
  Metric_Add(&pm->nStarted);
  Metric_Add(&pm->nCurrent);
}

void ProxyMetrics_SessionEnded(ProxyMetrics* pm, int nHow, unsigned long ulRecvd, unsigned long ulSent) {
  if (pm == nullptr) return;
  if (nHow < 0 || nHow >= ER_END_COUNT) nHow = ER_END_CLIENT_CLOSED;
  Metric_Add(&pm->anEnded[nHow]);
  Metric_Sub(&pm->nCurrent);
  if (ulRecvd != 0) Metric_Add(&pm->nBytesC2S, ulRecvd);
  if (ulSent != 0) Metric_Add(&pm->nBytesS2C, ulSent);
}

void ProxyMetrics_Refused(ProxyMetrics* pm, ErRefusedBy by) {
  if (pm != nullptr && by >= 0 && by < ER_REFUSED_COUNT) Metric_Add(&pm->anRefused[by]);
}

void ProxyMetrics_ClientTls(ProxyMetrics* pm, ErTlsMode mode, bool bOk) {
  if (pm != nullptr) Metric_Add(bOk ? &pm->anTlsHandshakes[mode] : &pm->anTlsFailures[mode]);
}
