// The relay list: parsing SmtpRelays into a ring, and one connect attempt per
// session that walks the ring from a shared round-robin cursor, gives each
// relay FailoverTimeout seconds and marks a failed relay down for 60 times
// that.
//
// Locks: the ring and every entry's host, port and dossl are fixed after
// loadbalance_init. downuntil is read under the read side of lb->lock and
// written under its write side. next is moved with atomic operations while
// only the read side is held, so that concurrent attempts each advance it
// once. Everything in lbconnectinfo belongs to one attempt and is touched only
// on its session's dispatcher group. The dialects and the accept-bad-
// certificates setting sit beside the lists in maps of their own, each under
// its own mutex.
#include "loadbalance.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "ASockSSL.h"
#include "ConfigLock.h"
#include "ErLog.h"
#include "Metrics.h"
#include "RelayEntry.h"

namespace {

// ---- the accept-bad-certificates setting, beside the lists ----

std::mutex g_mtAcceptBad;                               // guards g_setAcceptBad
std::unordered_set<const loadbalance*> g_setAcceptBad;  // lists that accept bad relay certificates

bool AcceptsBadCerts(const loadbalance* lb) {
  std::lock_guard<std::mutex> g(g_mtAcceptBad);
  return g_setAcceptBad.count(lb) != 0;
}

// ---- the dialects, beside the lists ----

std::mutex g_mtDialect;                                          // guards both maps
std::unordered_map<const loadbalance*, int> g_mapListDialect;    // a list's own dialect
std::unordered_map<const lbhost*, int> g_mapRelayDialect;        // a relay's scheme's dialect

std::string ErrText(int err) { return std::generic_category().message(err); }

void Ring_Append(loadbalance* lb, lbhost* h) {
  h->__dbllNext = &lb->head;
  h->__dbllPrev = lb->head.__dbllPrev;
  lb->head.__dbllPrev->__dbllNext = h;
  lb->head.__dbllPrev = h;
}

lbhost* Ring_Step(loadbalance* lb, lbhost* h) {
  h = h->__dbllNext;
  return h == &lb->head ? h->__dbllNext : h;
}

// Takes the cursor's entry and moves the cursor one on, in one atomic step.
lbhost* Cursor_Take(loadbalance* lb) {
  lbhost* cur = __atomic_load_n(&lb->next, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&lb->next, &cur, Ring_Step(lb, cur), false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
  return cur;
}

// ---- one attempt ----

void trynexthost(lbconnectinfo* a);
void connectresult(void* p);

// The entry being tried, found again (lock held): the ring never changes
// after start-up, so once chosen it is found by pointer.
void validhost(lbconnectinfo* a) {
  loadbalance* lb = a->lb;
  for (lbhost* h = lb->head.__dbllNext; h != &lb->head; h = h->__dbllNext)
    if (h == a->curhost) return;
  if (a->host) {
    for (lbhost* h = lb->head.__dbllNext; h != &lb->head; h = h->__dbllNext) {
      if (strcasecmp(lbhost_name(h).c_str(), a->host) == 0) {
        a->curhost = h;
        return;
      }
    }
  }
  a->curhost = nullptr;
}

void lbconncleanup(lbconnectinfo* a, bool bSuccess) {
  if (!bSuccess && *a->sock) {
    ASock_Delete(*a->sock, 0);
    *a->sock = nullptr;
  }
  if (a->phost && bSuccess) {
    *a->phost = a->host;  // stays in the caller's arena, naming the relay
  } else {
    if (a->host) a->pmcx->Realloc(a->pmcx, a->host, 0);
    if (a->phost) *a->phost = nullptr;
  }
  a->host = nullptr;
  GDisp_Delete(a->timergd);
  a->timergd = nullptr;
}

void lbfinish(lbconnectinfo* a, bool bSuccess) {
  GDisp* pgd = a->pgd;
  lbconncleanup(a, bSuccess);
  GDisp_Leave(pgd);  // runs the caller's continuation; a is gone
}

// Only an exception from outside reaches this frame (the session is ending):
// the attempt's own timeout does not raise one.
int lbexception(void* p, int n) {
  lbconncleanup(static_cast<lbconnectinfo*>(p), false);
  return 0;
}

// The failover timer (on timergd). Cancels the pending connect of pgd alone
// and goes on in connectresult, where connstat still says ASOCK_INTERRUPTED.
// Raising an exception on pgd instead would cancel the pending operations of
// every dispatcher grouped with it, the session's own timer among them.
void timedout(void* p) {
  auto* a = static_cast<lbconnectinfo*>(p);
  GDisp_Cancel(a->pgd);
  GDisp_Resume(a->pgd, connectresult, a);
}

int badcerthook(void* cx) {
  auto* a = static_cast<lbconnectinfo*>(cx);
  if (AcceptsBadCerts(a->lb)) {
    LogCx_Printf(a->plcx, LOG_DETAIL, ER_SID_FMT "Bad server certificate on host %s, continuing anyway.\n",
                 ER_SID(a), a->host);
    return 0;
  }
  LogCx_Printf(a->plcx, LOG_FAILURE, ER_SID_FMT "Bad server certificate on host %s, refusing\n", ER_SID(a),
               a->host);
  return 1;
}

// Caller holds the write side of the list's lock.
void MarkDown(lbhost* h, unsigned long failoversecs) {
  h->downuntil = time(nullptr) + 60 * static_cast<time_t>(failoversecs);
  Metric_Add(&h->counters.downmarks);
}

// A try has ended: the relay's counters. curhost is the entry tried (fixed
// after start-up, so no lock is needed to reach its counters).
void CountTry(const lbconnectinfo* a, bool bTls) {
  lbhostcounters* pc = &a->curhost->counters;
  const bool bOk = a->connstat == ASOCK_CONNECTED;
  Metric_Add(bOk ? &pc->connects : &pc->connectfails);
  // A TLS failure shows as a failed connect (see connectresult).
  if (bTls) Metric_Add(bOk ? &pc->tlshandshakes : &pc->tlsfails);
}

void connectresult(void* p) {
  auto* a = static_cast<lbconnectinfo*>(p);
  GDisp* pgd = a->pgd;
  if (a->sslstep == 0 && a->connstat == ASOCK_CONNECTED && a->curhost->dossl) {
    // TLS from the first byte: the proxy is the client and offers no
    // certificate. The handshake still counts as part of the connect, so a
    // relay that fails it is marked down like one that refused.
    ASock* pas = *a->sock;
    ASockSSL_Enable(pas, 0);
    ASockSSL_SetBadCertHook(pas, badcerthook, a);
    ASockSSL_SetClientAuthDataHook(pas, nullptr, nullptr);
    a->sslstep = 1;
    a->connstat = ASOCK_INTERRUPTED;  // stays so when the timer cancels the handshake
    ASock_AsyncWrite(pas, nullptr, 0, &a->connstat, pgd, connectresult, a);
    return;
  }
  // A failure of the TLS step says so: its error text alone ("Protocol
  // error") does not.
  const bool bTls = a->sslstep != 0;
  if (bTls && a->connstat == ASOCK_ERROR) a->connstat = ASOCK_CONNECT_FAILED;
  a->sslstep = 0;

  GDisp_Cancel(a->timergd);
  const int err = GDisp_GetAsyncError(pgd);
  if (a->curhost) CountTry(a, bTls);
  switch (a->connstat) {
    case ASOCK_CONNECTED:
      *a->outstatus = LB_CONNECTED;
      lbfinish(a, true);
      return;
    case ASOCK_INTERRUPTED:
      LogCx_Printf(a->plcx, LOG_SESSION, ER_SID_FMT "load balance note: %s host %s timed out\n", ER_SID(a),
                   bTls ? "TLS handshake with" : "connect to", a->host);
      GDisp_SetAsyncError(pgd, ETIMEDOUT);
      *a->outstatus = LB_RELAY_DOWN;
      break;
    case ASOCK_NAME_FAILED:
      LogCx_Printf(a->plcx, LOG_FAILURE, ER_SID_FMT "DNS lookup of host %s failed: %s (%d)\n", ER_SID(a),
                   a->host, GDisp_GetAddrErrorText(err), err);
      *a->outstatus = LB_NAME_FAILED;
      break;
    case ASOCK_CONNECT_FAILED:
      // A TLS failure's errno is only EPROTO: NSS's reason follows it.
      LogCx_Printf(a->plcx, LOG_SESSION, ER_SID_FMT "load balance note: %s host %s failed: %s (%d)%s\n",
                   ER_SID(a), bTls ? "TLS handshake with" : "connect to", a->host, ErrText(err).c_str(), err,
                   bTls ? ASockSSL_FailureReason(*a->sock).c_str() : "");
      *a->outstatus = LB_RELAY_DOWN;
      break;
    default:
      break;
  }
  a->retryloop = 0;
  {
    ConfigWrite lock(a->lb->lock);
    validhost(a);
    if (a->curhost) MarkDown(a->curhost, a->failoversecs);
  }
  trynexthost(a);
}

// Chooses the relay to try and starts its connect, under the read side of
// the list's lock; false, logged, when there is none to try. The caller
// leaves the frame only after the lock is released.
bool StartNextConnect(lbconnectinfo* a, time_t now) {
  loadbalance* lb = a->lb;
  ConfigRead lock(lb->lock);
  if (!__atomic_load_n(&lb->next, __ATOMIC_ACQUIRE)) {
    LogCx_Printf(a->plcx, LOG_FAILURE, ER_SID_FMT "no valid hosts listed\n", ER_SID(a));
    return false;
  }
  validhost(a);
  // Relays marked down are passed over; when every relay is down and none
  // has been tried yet, the one at the cursor is tried anyway, once.
  do {
    if (!a->curhost) {
      a->curhost = a->firsthost = Cursor_Take(lb);
    } else {
      a->curhost = Ring_Step(lb, a->curhost);
      if (a->curhost == a->firsthost) {
        if (a->retryloop || *a->outstatus != LB_NOT_TRIED) {
          LogCx_Printf(a->plcx, LOG_FAILURE, ER_SID_FMT "all connections failed\n", ER_SID(a));
          return false;
        }
        a->retryloop = 1;
      }
    }
  } while (a->curhost->downuntil > now && !a->retryloop);

  if (a->host) a->pmcx->Realloc(a->pmcx, a->host, 0);
  // The copy names the relay with its port, in log lines and for the
  // caller; the connect takes the entry's host name, fixed after start-up.
  a->host = MemCx_PszDup(a->pmcx, lbhost_name(a->curhost).c_str());
  // The socket layer writes the status only when the connect completes; a
  // connect cancelled by the failover timer leaves ASOCK_INTERRUPTED (timed
  // out).
  a->connstat = ASOCK_INTERRUPTED;
  ASock_ConnectByName(*a->sock, a->curhost->host, -1, static_cast<int>(a->curhost->port), &a->connstat, a->pgd,
                      connectresult, a);
  return true;
}

void trynexthost(lbconnectinfo* a) {
  if (*a->sock) ASock_Delete(*a->sock, 0);
  *a->sock = ASock_New();
  if (!*a->sock) {
    *a->outstatus = LB_NO_SOCKET;
    lbfinish(a, false);
    return;
  }
  const time_t now = time(nullptr);
  if (!StartNextConnect(a, now)) {
    lbfinish(a, false);
    return;
  }
  GDisp_Timer(a->timergd, static_cast<unsigned>(a->failoversecs * 1000), timedout, a);
}

}  // namespace

int loadbalance_init(loadbalance* lb, char** hosts, const char* urlscheme, const char* sslurlscheme, int defport,
                     int defsslport, pthread_rwlock_t* lock, LogCx* plcx, MemCx* pmcx) {
  lb->pmcx = pmcx;
  lb->lock = lock;
  lb->next = nullptr;
  lb->head.__dbllNext = lb->head.__dbllPrev = &lb->head;
  if (!hosts) return -1;
  for (char** pp = hosts; *pp; ++pp) {
    auto* h = static_cast<lbhost*>(pmcx->Realloc(pmcx, nullptr, sizeof(lbhost)));
    if (!h) return -1;
    std::string_view svHost;
    unsigned uPort = 0;
    bool bSsl = false;
    int nDialect = -1;
    if (RelayEntry_Parse(*pp, urlscheme, sslurlscheme, &svHost, &uPort, &bSsl, &nDialect) != nullptr) {
      LogCx_Printf(plcx, LOG_FAILURE, "Skipping host due to parse error: %s\n", *pp);
      pmcx->Realloc(pmcx, h, 0);
      continue;
    }
    h->dossl = bSsl ? 1 : 0;
    h->host = MemCx_PszNDup(pmcx, svHost.data(), svHost.size());
    h->port = uPort != 0 ? uPort : static_cast<unsigned>(h->dossl ? defsslport : defport);
    if (nDialect >= 0) {
      std::lock_guard<std::mutex> g(g_mtDialect);
      g_mapRelayDialect[h] = nDialect;
    }
    Ring_Append(lb, h);
  }
  if (lb->head.__dbllNext == &lb->head) return -1;
  lb->next = lb->head.__dbllNext;
  return 0;
}

void loadbalance_connect(loadbalance* lb, uint64_t ullSid, int* outstatus, ASock** sock, LogCx* plcx, MemCx* pmcx,
                         char** host, unsigned long failoversecs, GDisp* pgd, GDispCallbackFn rf, void* rx) {
  auto* a = static_cast<lbconnectinfo*>(GDisp_Enter(pgd, sizeof(lbconnectinfo), rf, rx, lbexception));
  a->lb = lb;
  a->ullSid = ullSid;
  a->outstatus = outstatus;
  *outstatus = LB_NOT_TRIED;
  a->sock = sock;
  a->plcx = plcx;
  a->pmcx = pmcx ? pmcx : lb->pmcx;
  a->host = host ? *host : nullptr;  // null: a session starts one attempt, before it knows a relay
  a->phost = host;
  a->pgd = pgd;
  a->timergd = GDisp_New(GDisp_GetCx(pgd));
  a->extimeout = GDisp_GetException(pgd);  // kept in the record; the timeout itself raises nothing
  a->failoversecs = failoversecs;
  a->curhost = nullptr;
  GDisp_Group(pgd, a->timergd);
  trynexthost(a);
}

void loadbalance_disconnect(loadbalance* lb, ASock** sock) {
  if (*sock) ASock_Delete(*sock, 1);
  *sock = nullptr;
}

void loadbalance_cleanup(loadbalance* lb) {
  {
    std::lock_guard<std::mutex> g(g_mtAcceptBad);
    g_setAcceptBad.erase(lb);
  }
  {
    std::lock_guard<std::mutex> g(g_mtDialect);
    g_mapListDialect.erase(lb);
    for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) g_mapRelayDialect.erase(h);
  }
  MemCx* pmcx = lb->pmcx;
  while (lb->head.__dbllNext && lb->head.__dbllNext != &lb->head) {
    lbhost* h = lb->head.__dbllNext;
    lb->head.__dbllNext = h->__dbllNext;
    h->__dbllNext->__dbllPrev = &lb->head;
    if (pmcx) {
      pmcx->Realloc(pmcx, h->host, 0);
      pmcx->Realloc(pmcx, h, 0);
    }
  }
  lb->next = nullptr;
  lb->pmcx = nullptr;
}

std::string lbhost_name(const lbhost* h) {
  const bool bV6 = std::strchr(h->host, ':') != nullptr;
  return (bV6 ? "[" + std::string(h->host) + "]" : std::string(h->host)) + ":" + std::to_string(h->port);
}

lbhost* loadbalance_find(loadbalance* lb, const char* pszHost) {
  if (pszHost == nullptr) return nullptr;
  const std::string_view sv(pszHost);
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) {
    // "host:port" or "[host]:port", as lbhost_name writes it, without
    // building the name for every entry.
    std::string_view rest = sv;
    const bool bV6 = std::strchr(h->host, ':') != nullptr;
    if (bV6) {
      if (rest.empty() || rest.front() != '[') continue;
      rest.remove_prefix(1);
    }
    const size_t nHost = std::strlen(h->host);
    if (rest.size() < nHost || strncasecmp(rest.data(), h->host, nHost) != 0) continue;
    rest.remove_prefix(nHost);
    if (bV6) {
      if (rest.empty() || rest.front() != ']') continue;
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest.front() != ':') continue;
    rest.remove_prefix(1);
    if (rest == std::to_string(h->port)) return h;
  }
  return nullptr;
}

int loadbalance_size(loadbalance* lb) {
  int n = 0;
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) ++n;
  return n;
}

int loadbalance_markdown(loadbalance* lb, const char* pszHost, unsigned long failoversecs) {
  int bFound = 0;
  ConfigWrite lock(lb->lock);
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) {
    if (strcasecmp(lbhost_name(h).c_str(), pszHost) == 0) {
      MarkDown(h, failoversecs);
      bFound = 1;
    }
  }
  return bFound;
}

void loadbalance_set_accept_bad_certs(loadbalance* lb, BOOL bAccept) {
  std::lock_guard<std::mutex> g(g_mtAcceptBad);
  if (bAccept)
    g_setAcceptBad.insert(lb);
  else
    g_setAcceptBad.erase(lb);
}

void loadbalance_set_dialect(loadbalance* lb, int nDialect) {
  std::lock_guard<std::mutex> g(g_mtDialect);
  g_mapListDialect[lb] = nDialect;
}

int loadbalance_dialect(loadbalance* lb, const char* pszHost) {
  // The ring is fixed after start-up: walking it needs no lock of its own.
  const lbhost* hFound = nullptr;
  for (lbhost* h = lb->head.__dbllNext; pszHost && h && h != &lb->head && !hFound; h = h->__dbllNext) {
    if (strcasecmp(lbhost_name(h).c_str(), pszHost) == 0) hFound = h;
  }
  std::lock_guard<std::mutex> g(g_mtDialect);
  if (hFound != nullptr) {
    auto it = g_mapRelayDialect.find(hFound);
    if (it != g_mapRelayDialect.end()) return it->second;
  }
  auto it = g_mapListDialect.find(lb);
  return it != g_mapListDialect.end() ? it->second : RELAY_DIALECT_XPEHLO;
}
