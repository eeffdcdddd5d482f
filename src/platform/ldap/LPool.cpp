// The pool's life: creation, references, settings, counters and closing.
// Settings, counters and the connection list are under the pool's mu, a
// log line under muLog (LPoolTypes.h).
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/ldap/LPoolTypes.h"

namespace lpool {

namespace {

std::once_flag gLibraryOnce;

lpool_conf DefaultConf() {
  lpool_conf c{};
  c.def_port = LDAP_PORT;
  c.def_sslport = LDAPS_PORT;
  c.max_conn = 4;
  c.ldap_version = LDAP_VERSION3;
  c.op_timeout = 15;
  c.conn_ttl = 2100;
  c.connfail_timeout = 60;
  c.prefer_tls = 0;
  c.require_ssl = 0;
  c.log_ops = 0;
  c.log_failover = 1;
  c.cache_size = 0;
  c.cache_ttl = 0;
  c.sconf.sconf_version = LPOOL_CONF_VERSION;
  c.sconf.derefAliases = LDAP_DEREF_NEVER;
  return c;
}

// Out-of-range settings keep the value they had.
void Merge(lpool_conf& cur, const lpool_conf& in) {
  auto keep = [](int& dst, int v, int lo, int hi) {
    if (v >= lo && v <= hi) dst = v;
  };
  keep(cur.def_port, in.def_port, 1, 65535);
  keep(cur.def_sslport, in.def_sslport, 1, 65535);
  keep(cur.max_conn, in.max_conn, 1, 1024);
  keep(cur.ldap_version, in.ldap_version, LDAP_VERSION2, LDAP_VERSION3);
  keep(cur.op_timeout, in.op_timeout, 1, 86400);
  keep(cur.conn_ttl, in.conn_ttl, 0, 1 << 30);
  keep(cur.connfail_timeout, in.connfail_timeout, 0, 1 << 30);
  keep(cur.cache_size, in.cache_size, 0, 1 << 30);
  keep(cur.cache_ttl, in.cache_ttl, 0, 1 << 30);
  cur.prefer_tls = in.prefer_tls != 0;
  cur.require_ssl = in.require_ssl != 0;
  cur.log_ops = in.log_ops != 0;
  cur.log_failover = in.log_failover != 0;
  lpool_searchconf& s = cur.sconf;
  s.sconf_version = LPOOL_CONF_VERSION;
  keep(s.sizeLimit, in.sconf.sizeLimit, 0, 1 << 30);
  keep(s.timeLimit, in.sconf.timeLimit, 0, 1 << 30);
  keep(s.derefAliases, in.sconf.derefAliases, LDAP_DEREF_NEVER, LDAP_DEREF_ALWAYS);
  s.refer_hop_limit = in.sconf.refer_hop_limit;
  s.log_proto = in.sconf.log_proto != 0;
  s.use_cache = in.sconf.use_cache != 0;
  s.attrsonly = in.sconf.attrsonly != 0;
}

}  // namespace

void Pool_Log(lpool_ctx* pool, int nLevel, const char* pszFormat, ...) {
  std::lock_guard<std::mutex> lock(pool->muLog);
  if (pool->bLogOff) return;
  va_list ap;
  va_start(ap, pszFormat);
  if (pool->plcx)
    pool->plcx->lcxa.VPrintf(pool->plcx, nLevel, pszFormat, ap);
  else
    vfprintf(stderr, pszFormat, ap);
  va_end(ap);
}

void Pool_Free(lpool_ctx* pool) { delete pool; }

void Pool_Close(lpool_ctx* pool) {
  // Connections waiting on their dispatcher are closed by cancelling that
  // wait (their drop hook tears them down, on this thread or on the one that
  // was about to wake them); one running now sees bClosing when it ends.
  {
    // A line being written now ends first; none begins after.
    std::lock_guard<std::mutex> lock(pool->muLog);
    pool->bLogOff = true;
  }
  std::vector<GDisp*> vDisp;
  bool bFree;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->bClosing = true;
    for (Conn* c : pool->vConns) {
      if (c->bWaiting && !c->bDisposing) {
        c->bDisposing = true;
        vDisp.push_back(c->pgd);
      }
    }
    bFree = pool->vConns.empty();
  }
  // The pool may be gone once the first of these returns.
  for (GDisp* pgd : vDisp) GDisp_Delete(pgd);
  if (bFree) Pool_Free(pool);
}

}  // namespace lpool

using namespace lpool;

int lpool_new(lpool_ctx** ppPool, const char* pszHost, const char* pszBindDN, const char* pszBindPassword,
              LogCx* plcx, MemCx* pmcx) {
  if (!ppPool) return LDAP_PARAM_ERROR;
  *ppPool = nullptr;
  std::vector<Host> vHosts;
  if (!Hosts_Parse(pszHost, &vHosts)) return LDAP_PARAM_ERROR;
  // The library sets up its global options once; do it before any thread
  // makes a handle.
  std::call_once(gLibraryOnce, [] {
    int nVersion = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &nVersion);
  });
  auto* pool = new lpool_ctx;
  pool->plcx = plcx;
  pool->sBindDN = pszBindDN ? pszBindDN : "";
  pool->sBindPass = pszBindPassword ? pszBindPassword : "";
  pool->conf = DefaultConf();
  pool->vHosts = std::move(vHosts);
  pool->cache.SetLimits(0, {});
  *ppPool = pool;
  return LDAP_SUCCESS;
}

void lpool_addref(lpool_ctx* pool) {
  if (pool) pool->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void lpool_release(lpool_ctx* pool) {
  if (pool && pool->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) Pool_Close(pool);
}

int lpool_getconfig(lpool_ctx* pool, lpool_conf* pconf, int nVersion) {
  if (!pool || !pconf || nVersion != LPOOL_CONF_VERSION) return LDAP_PARAM_ERROR;
  std::lock_guard<std::mutex> lock(pool->mu);
  *pconf = pool->conf;
  return LDAP_SUCCESS;
}

int lpool_setconfig(lpool_ctx* pool, const lpool_conf* pconf, int nVersion) {
  if (!pool || !pconf || nVersion != LPOOL_CONF_VERSION) return LDAP_PARAM_ERROR;
  std::lock_guard<std::mutex> lock(pool->mu);
  Merge(pool->conf, *pconf);
  pool->cache.SetLimits(static_cast<size_t>(pool->conf.cache_size), std::chrono::seconds(pool->conf.cache_ttl));
  // Connections made under the old settings take no more searches; each
  // wakes to close once it is idle.
  ++pool->uConfGen;
  for (Conn* c : pool->vConns) Conn_Kick(c);
  return LDAP_SUCCESS;
}

int lpool_setsocket(lpool_ctx* pool, void* pGlue) {
  if (!pool) return LDAP_PARAM_ERROR;
  std::lock_guard<std::mutex> lock(pool->mu);
  pool->pGlue = pGlue;
  return LDAP_SUCCESS;
}

int lpool_getstats(lpool_ctx* pool, lpool_stats* pstats) {
  if (!pool || !pstats) return LDAP_PARAM_ERROR;
  std::lock_guard<std::mutex> lock(pool->mu);
  *pstats = pool->stats;
  pstats->open_conns = static_cast<int>(pool->vConns.size());
  pstats->hosts_down = Hosts_CountDown(pool->vHosts, Clock::now());
  return LDAP_SUCCESS;
}

const char* lpool_errstr(lpool_ctx* pool, int nCode) {
  return ldap_err2string(nCode >= 81 && nCode <= 97 ? 80 - nCode : nCode);
}
