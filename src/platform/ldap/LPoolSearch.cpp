// Starting a search: the cache, the choice of a connection, cancellation by
// the caller's dispatcher, and the delivery of the outcome to that dispatcher.
#include <cctype>

#include "LPoolTypes.h"

namespace lpool {

namespace {

std::string NormalFilter(const char* pszFilter) {
  std::string_view f = pszFilter ? pszFilter : "";
  while (!f.empty() && std::isspace(static_cast<unsigned char>(f.front()))) f.remove_prefix(1);
  while (!f.empty() && std::isspace(static_cast<unsigned char>(f.back()))) f.remove_suffix(1);
  if (f.empty()) return "(objectClass=*)";
  if (f.front() == '(') return std::string(f);
  return "(" + std::string(f) + ")";
}

// Everything that changes the answer, with separators no DN or filter text
// can contain.
std::string CacheKey(const Op& op) {
  std::string k = op.sBase;
  k += '\0';
  k += std::to_string(op.nScope);
  k += '\0';
  k += op.sFilter;
  k += '\0';
  if (op.bAllAttrs) k += '*';
  for (const auto& a : op.vAttrs) {
    k += a;
    k += '\x01';
  }
  k += '\0';
  k += std::to_string(op.sc.attrsonly) + "/" + std::to_string(op.sc.sizeLimit) + "/" +
       std::to_string(op.sc.derefAliases);
  return k;
}

// Under mu: the connection for a new search. An idle bound connection first;
// else a new one while fewer than max_conn take searches; else the least
// loaded. Null when a connection cannot be made.
Conn* PickConn(lpool_ctx* pool, GDispCx* pgdc, Clock::time_point now) {
  Conn* best = nullptr;
  size_t nBestLoad = 0;
  int nTaking = 0;
  for (Conn* c : pool->vConns) {
    if (!Conn_Takes(c, now)) continue;
    ++nTaking;
    size_t n = Conn_Load(c);
    if (c->bReady && n == 0) return c;
    if (!best || n < nBestLoad || (n == nBestLoad && c->bReady && !best->bReady)) {
      best = c;
      nBestLoad = n;
    }
  }
  if (!best || nTaking < pool->conf.max_conn) {
    if (Conn* c = Conn_New(pool, pgdc)) return c;
  }
  return best;
}

// The caller's dispatcher cancelled the search (any thread). The connection
// forgets it and abandons its request; its answer, if one still comes, is
// dropped by the library.
void Op_Cancel(const OpPtr& op) {
  lpool_ctx* pool = op->pool;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    Conn* c = op->conn;
    switch (op->state) {
      case OpState::New:
        break;
      case OpState::Queued:
        for (auto it = c->dqQueued.begin(); it != c->dqQueued.end(); ++it) {
          if (it->get() == op.get()) {
            c->dqQueued.erase(it);
            break;
          }
        }
        break;
      case OpState::Sending:
        break;  // the connection abandons it once it has a msgid
      case OpState::InFlight:
        c->mInFlight.erase(op->nMsgid);
        c->vAbandon.push_back(op->nMsgid);
        Conn_Kick(c);
        break;
      case OpState::Done:
      case OpState::Cancelled:
        return;
    }
    op->state = OpState::Cancelled;
    op->conn = nullptr;
  }
  lpool_release(pool);
}

void Log_Outcome(const Op& op, const SearchData& d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - op.tStart).count();
  Pool_Log(op.pool, LOG_SEARCH_OUTCOME,
           "LDAP search base=\"%s\" scope=%d filter=\"%s\": %d (%s), %zu entries, %lld ms\n", op.sBase.c_str(),
           op.nScope, op.sFilter.c_str(), d.nCode, ldap_err2string(d.nCode), d.vEntries.size(),
           static_cast<long long>(ms));
}

}  // namespace

void Op_Deliver(const OpPtr& op, const SearchDataPtr& data) {
  lpool_ctx* pool = op->pool;
  bool bLogOps;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    bLogOps = pool->conf.log_ops;
  }
  if (bLogOps) Log_Outcome(*op, *data);
  lpool_result** ppResult = op->ppResult;
  MemCx* pmcx = op->pmcx;
  // The result is built on the caller's dispatcher, in its arena, and only
  // while the search is still its pending operation.
  gdisp::PostComplete(op->opref, LPool_ProtocolCode(data->nCode), op->fn, op->cx,
                      [ppResult, pmcx, data] { *ppResult = Result_Build(pmcx, *data); });
  lpool_release(pool);
}

void Outcomes_Deliver(std::vector<Outcome>& v) {
  for (auto& o : v) Op_Deliver(o.op, o.data);
  v.clear();
}

}  // namespace lpool

using namespace lpool;

int lpool_search(lpool_ctx* pool, lpool_result** ppResult, int nFlags, const char* pszBaseDN, int nScope,
                 const char* pszFilter, const char* const* apszAttrs, const lpool_searchconf* psc, MemCx* pmcx,
                 GDisp* pgd, GDispCallbackFn fn, void* cx) {
  if (!pool || !ppResult || !pmcx || !pgd) return LPOOL_PARAM_ERROR;
  *ppResult = nullptr;
  const Clock::time_point now = Clock::now();

  auto op = std::make_shared<Op>();
  op->pool = pool;
  op->ppResult = ppResult;
  op->pmcx = pmcx;
  op->fn = fn;
  op->cx = cx;
  op->sBase = pszBaseDN ? pszBaseDN : "";
  op->nScope = nScope;
  op->sFilter = NormalFilter(pszFilter);
  op->bAllAttrs = apszAttrs == nullptr;
  for (const char* const* pp = apszAttrs; pp && *pp; ++pp) op->vAttrs.emplace_back(*pp);
  op->tStart = now;

  lpool_addref(pool);  // the search's own, until its outcome or cancellation
  std::weak_ptr<Op> weak = op;
  op->opref = gdisp::BeginOp(pgd, [weak] {
    if (OpPtr p = weak.lock()) Op_Cancel(p);
  });

  SearchDataPtr immediate;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    op->sc = psc ? *psc : pool->conf.sconf;
    op->tDeadline = now + std::chrono::seconds(pool->conf.op_timeout);
    if (op->sc.use_cache && pool->conf.cache_size > 0) op->sCacheKey = CacheKey(*op);
    if (op->state == OpState::Cancelled) return 0;  // cancelled from another thread meanwhile

    if (nScope < LDAP_SCOPE_BASE || nScope > LDAP_SCOPE_SUBTREE) {
      immediate = SearchData_Code(LDAP_PARAM_ERROR);
    } else if (!op->sCacheKey.empty() && (immediate = pool->cache.Find(op->sCacheKey, now))) {
      ++pool->stats.cache_hits;
    } else if (pool->vHosts.empty()) {
      immediate = SearchData_Code(LDAP_CONNECT_ERROR);
    } else if (Conn* c = PickConn(pool, GDisp_GetCx(pgd), now)) {
      op->state = OpState::Queued;
      op->conn = c;
      c->dqQueued.push_back(op);
      Conn_Kick(c);
    } else {
      immediate = SearchData_Code(LDAP_NO_MEMORY);
    }
    if (immediate) op->state = OpState::Done;
  }
  if (immediate) {
    if (op->sc.log_proto)
      Pool_Log(pool, LOG_FAILURE, "LDAP search base=\"%s\" scope=%d filter=\"%s\" answered here: %d (%s)\n",
               op->sBase.c_str(), nScope, op->sFilter.c_str(), immediate->nCode, ldap_err2string(immediate->nCode));
    Op_Deliver(op, immediate);
  }
  return 0;
}
