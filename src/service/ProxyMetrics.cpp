// Publishing the service's counters, histograms and its relays' series. The
// names, help texts and labels here are what docs/metrics.md describes.
//
// The read functions take no lock: the relays' down marks and the list's
// counters are atomic words (loadbalance.h), the entries and the service
// outlive the group that reads them.
#include "service/ProxyMetrics.h"

#include <chrono>
#include <ctime>
#include <string>

#include "transport/ASPiper.h"
#include "platform/LogCx.h"
#include "platform/Metrics.h"
#include "service/ProxyAService.h"

namespace {

const char* const kEndHow[ER_END_COUNT] = {"client_closed", "refused", "tls_failed", "timeout",
                                           "quit",          "relay_failed", "relayed", "shutdown"};
const char* const kRefusedBy[ER_REFUSED_COUNT] = {"conn_limit", "access_rule", "conn_rate"};
const char* const kTlsMode[ER_TLS_COUNT] = {"smtps", "starttls"};

// A session lasts from a fraction of a second (one mail from a nearby
// client) to the idle Timeout and beyond (a client that keeps its connection
// for many mails): 100 ms to an hour.
constexpr int kSessionBounds = 14;
const uint64_t kSessionBoundsUs[kSessionBounds] = {100000,   250000,   500000,    1000000,   2500000,
                                                   5000000,  10000000, 30000000,  60000000,  120000000,
                                                   300000000, 600000000, 1800000000, 3600000000};

double ReadRelayUp(const void* pcx) {
  return lbhost_up(static_cast<const lbhost*>(pcx), time(nullptr)) ? 1 : 0;
}

uint64_t Load(const uint64_t* p) { return Metric_Load(p); }

// Connects or TLS handshakes that FailoverTimeout ended, and relays silent
// past it.
double ReadRelayTimeouts(const void* pcx) {
  const auto* me = static_cast<const ProxyAService*>(pcx);
  return static_cast<double>(Load(&me->lb.counters.timeouts) +
                             Load(&me->pMetrics->anFailures[ER_FAIL_RELAY_TIMEOUT]));
}

// Client handshakes of both modes that failed, and relays' handshakes.
double ReadTlsErrors(const void* pcx) {
  const auto* me = static_cast<const ProxyAService*>(pcx);
  uint64_t n = Load(&me->lb.counters.tlsfails);
  for (int i = 0; i < ER_TLS_COUNT; ++i) n += Load(&me->pMetrics->anTlsFailures[i]);
  return static_cast<double>(n);
}

// Clients refused by a limit: the connection count and the connection rate.
double ReadLimits(const void* pcx) {
  const auto* me = static_cast<const ProxyAService*>(pcx);
  return static_cast<double>(Load(&me->pMetrics->anRefused[ER_REFUSED_CONN_LIMIT]) +
                             Load(&me->pMetrics->anRefused[ER_REFUSED_CONN_RATE]));
}

struct Publisher {
  ProxyAService* me;
  MetricsGroup* pmg;
  bool bFailed = false;

  void Add(const char* pszName, const char* pszHelp, MetricType type, const char* const* apszLabels,
           const uint64_t* pValue) {
    if (MetricsGroup_Add(pmg, pszName, pszHelp, type, apszLabels, pValue) != 0) bFailed = true;
  }
  void AddRead(const char* pszName, const char* pszHelp, MetricType type, const char* const* apszLabels,
               MetricsReadFn fn, const void* pcx) {
    if (MetricsGroup_AddRead(pmg, pszName, pszHelp, type, apszLabels, fn, pcx) != 0) bFailed = true;
  }
  void AddHistogram(const char* pszName, const char* pszHelp, const char* const* apszLabels,
                    const MetricsHistogram* ph) {
    if (MetricsGroup_AddHistogram(pmg, pszName, pszHelp, apszLabels, ph) != 0) bFailed = true;
  }
};

constexpr const char* kFailuresHelp = "Failures, by kind.";

void PublishFailures(Publisher& p, ProxyMetrics* pm, const char* pszService) {
  const char* apsz[] = {"service", pszService, "kind", nullptr, nullptr};
  apsz[3] = "relay_timeout";
  p.AddRead("smtpproxy_failures_total", kFailuresHelp, METRIC_COUNTER, apsz, ReadRelayTimeouts, p.me);
  apsz[3] = "introduction_refused";
  p.Add("smtpproxy_failures_total", kFailuresHelp, METRIC_COUNTER, apsz,
        &pm->anFailures[ER_FAIL_INTRODUCTION_REFUSED]);
  apsz[3] = "tls_error";
  p.AddRead("smtpproxy_failures_total", kFailuresHelp, METRIC_COUNTER, apsz, ReadTlsErrors, p.me);
  apsz[3] = "access_denied";
  p.Add("smtpproxy_failures_total", kFailuresHelp, METRIC_COUNTER, apsz, &pm->anRefused[ER_REFUSED_ACCESS]);
  apsz[3] = "limit";
  p.AddRead("smtpproxy_failures_total", kFailuresHelp, METRIC_COUNTER, apsz, ReadLimits, p.me);
  apsz[3] = "config_fatal";
  p.Add("smtpproxy_failures_total", kFailuresHelp, METRIC_COUNTER, apsz, &pm->anFailures[ER_FAIL_CONFIG_FATAL]);
}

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
  // The pump's own words: it counts as it reads (a service without a pump
  // relays nothing).
  if (p.me->pasp != nullptr) {
    apsz[2] = "direction";
    apsz[3] = "client_to_relay";
    p.Add("smtpproxy_relayed_bytes_total", "Bytes relayed, counted as they are read.", METRIC_COUNTER, apsz,
          &p.me->pasp->ulBytesXY);
    apsz[3] = "relay_to_client";
    p.Add("smtpproxy_relayed_bytes_total", "Bytes relayed, counted as they are read.", METRIC_COUNTER, apsz,
          &p.me->pasp->ulBytesYX);
  }
  apsz[2] = "mode";
  for (int i = 0; i < ER_TLS_COUNT; ++i) {
    apsz[3] = kTlsMode[i];
    p.Add("smtpproxy_client_tls_handshakes_total", "Client TLS handshakes that succeeded.", METRIC_COUNTER, apsz,
          &pm->anTlsHandshakes[i]);
    p.Add("smtpproxy_client_tls_handshake_failures_total", "Client TLS handshakes that failed.", METRIC_COUNTER,
          apsz, &pm->anTlsFailures[i]);
    p.AddHistogram("smtpproxy_client_tls_handshake_seconds", "Client TLS handshakes that succeeded, by their time.",
                   apsz, &pm->ahClientTls[i]);
  }
  apsz[2] = nullptr;
  p.AddHistogram("smtpproxy_session_duration_seconds", "Sessions that ended, by their time from start to end.", apsz,
                 &pm->hSession);
  p.Add("smtpproxy_config_last_reload_timestamp_seconds",
        "When the last refresh ended (seconds since the epoch), or the start before any.", METRIC_GAUGE, apsz,
        &pm->nRefreshTime);
  p.Add("smtpproxy_config_last_reload_successful", "Whether the last refresh was applied (1) or not (0).",
        METRIC_GAUGE, apsz, &pm->nRefreshOk);
  PublishFailures(p, pm, pszService);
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
  p.AddRead("smtpproxy_relay_up", "Whether the relay is up (1) or marked down (0), as the relay list has it now.",
            METRIC_GAUGE, apsz, ReadRelayUp, h);
  p.AddHistogram("smtpproxy_relay_connect_seconds", "Connects to the relay that succeeded, by their time.", apsz,
                 &pc->connecttime);
  if (h->dossl) {
    p.AddHistogram("smtpproxy_relay_tls_handshake_seconds",
                   "TLS handshakes with the relay that succeeded, by their time.", apsz, &pc->tlstime);
    p.Add("smtpproxy_relay_tls_handshakes_total", "TLS handshakes with the relay that succeeded.", METRIC_COUNTER,
          apsz, &pc->tlshandshakes);
    p.Add("smtpproxy_relay_tls_handshake_failures_total", "TLS handshakes with the relay that failed.",
          METRIC_COUNTER, apsz, &pc->tlsfails);
  }
}

}  // namespace

std::string ProxyMetrics_ClaimServiceLabel(const char* pszInstance) {
  // The claim is the registry's: two instances are two modules, each with
  // its own copy of this file's statics, and one registry.
  const std::string_view sv = pszInstance != nullptr ? pszInstance : "";
  const size_t nBar = sv.find('|');
  return Metrics_ClaimLabel(nBar == std::string_view::npos ? "default" : sv.substr(nBar + 1));
}

void ProxyMetrics_New(ProxyAService* me) {
  auto* pm = new ProxyMetrics{};
  pm->pmg = Metrics_NewGroup();
  pm->strService = ProxyMetrics_ClaimServiceLabel(me->pszInstanceName);
  MetricsHistogram_Init(&pm->hSession, kSessionBoundsUs, kSessionBounds);
  for (MetricsHistogram& h : pm->ahClientTls) MetricsHistogram_Init(&h, kHandshakeBoundsUs, kHandshakeBounds);
  pm->nRefreshTime = static_cast<uint64_t>(me->tStart);
  pm->nRefreshOk = 1;
  // The read functions reach the record through the service.
  me->pMetrics = pm;
  Publisher p{me, pm->pmg};
  const char* pszService = pm->strService.c_str();
  PublishService(p, pm, pszService);
  for (lbhost* h = me->lb.head.__dbllNext; h != nullptr && h != &me->lb.head; h = h->__dbllNext)
    PublishRelay(p, h, pszService);
  // One relay listed twice: its series would be ambiguous and are left out.
  if (p.bFailed)
    LogCx_Printf(me->plcx, LOG_FAILURE, "metrics: some series of %s are not published (listed twice?)\n",
                 me->pszInstanceName);
}

void ProxyMetrics_AddRelays(ProxyAService* me, const std::vector<lbhost*>& vAdded) {
  ProxyMetrics* pm = me->pMetrics;
  if (pm == nullptr || vAdded.empty()) return;
  Publisher p{me, pm->pmg};
  for (lbhost* h : vAdded) PublishRelay(p, h, pm->strService.c_str());
  if (p.bFailed)
    LogCx_Printf(me->plcx, LOG_FAILURE, "metrics: some series of %s are not published (listed twice?)\n",
                 me->pszInstanceName);
}

void ProxyMetrics_Delete(ProxyAService* me) {
  ProxyMetrics* pm = me->pMetrics;
  if (pm == nullptr) return;
  Metrics_DeleteGroup(pm->pmg);
  Metrics_ReleaseLabel(pm->strService);
  me->pMetrics = nullptr;
  delete pm;
}

void ProxyMetrics_Refreshed(ProxyMetrics* pm, bool bApplied) {
  if (pm == nullptr) return;
  // Not time(): glibc reads a coarse clock there, a few milliseconds behind,
  // so a refresh just after a second's turn would be stamped the second before.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Metric_Set(&pm->nRefreshTime, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  Metric_Set(&pm->nRefreshOk, bApplied ? 1 : 0);
}
