// The relay list: parsing SmtpRelays into a ring, and one connect attempt per
// session that walks the ring from a shared round-robin cursor, gives each
// relay FailoverTimeout seconds and marks a failed relay down for 60 times
// that. A try that fails for a lack of the proxy's own ends the attempt and
// leaves the relay as it is.
//
// Locks: the ring (its links and which entries it holds) is walked under the
// read side of lb->lock and changed only by loadbalance_replace, under its
// write side. An entry's host, port and dossl never change, and an entry is
// freed only by loadbalance_cleanup: one taken off the ring by a refresh is
// kept aside (retired), so an attempt or a session that still points at it,
// and the metrics series that read its counters, stay valid. downuntil is
// written under the write side of lb->lock, read under its read side, and
// both with atomic operations, since the metrics endpoint reads it without
// the lock (lbhost_up). next
// is moved with atomic operations while only the read side is held, so that
// concurrent attempts each advance it once. Everything in lbconnectinfo
// belongs to one attempt and is touched only on its session's dispatcher
// group. The dialects, the retired entries, the accept-bad-certificates
// setting and whether a list is checked sit beside the lists in maps of their
// own, each under its own mutex (leaves: taken under lb->lock, never the
// other way round). The relay checks (RelayCheck.h) write downuntil under the
// write side too.
#include "transport/loadbalance.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/ASockSSL.h"
#include "platform/ConfigLock.h"
#include "transport/ErLog.h"
#include "platform/Metrics.h"
#include "transport/RelayEntry.h"

namespace {

// ---- the accept-bad-certificates setting, beside the lists ----

std::mutex g_mtAcceptBad;                               // guards g_setAcceptBad
std::unordered_set<const loadbalance*> g_setAcceptBad;  // lists that accept bad relay certificates

bool AcceptsBadCerts(const loadbalance* lb) {
  std::lock_guard<std::mutex> g(g_mtAcceptBad);
  return g_setAcceptBad.count(lb) != 0;
}

// ---- whether a list's relays are checked, beside the lists ----

std::mutex g_mtChecked;                               // guards g_setChecked
std::unordered_set<const loadbalance*> g_setChecked;  // lists whose relays the checks bring back

bool IsChecked(const loadbalance* lb) {
  std::lock_guard<std::mutex> g(g_mtChecked);
  return g_setChecked.count(lb) != 0;
}

// ---- the dialects, beside the lists ----

std::mutex g_mtDialect;                                          // guards both maps
std::unordered_map<const loadbalance*, int> g_mapListDialect;    // a list's own dialect
std::unordered_map<const lbhost*, int> g_mapRelayDialect;        // a relay's scheme's dialect

// ---- the entries a refresh took off the ring, beside the lists ----

std::mutex g_mtRetired;                                                  // guards g_mapRetired
std::unordered_map<const loadbalance*, std::vector<lbhost*>> g_mapRetired;  // a list's retired entries

// The dialect of entry h (its scheme's), else the list's. Takes g_mtDialect.
int Dialect_Of(const loadbalance* lb, const lbhost* h) {
  std::lock_guard<std::mutex> g(g_mtDialect);
  if (h != nullptr) {
    auto it = g_mapRelayDialect.find(h);
    if (it != g_mapRelayDialect.end()) return it->second;
  }
  auto it = g_mapListDialect.find(lb);
  return it != g_mapListDialect.end() ? it->second : RELAY_DIALECT_XPEHLO;
}

void Dialect_Put(const lbhost* h, int nDialect) {
  std::lock_guard<std::mutex> g(g_mtDialect);
  if (nDialect >= 0)
    g_mapRelayDialect[h] = nDialect;
  else
    g_mapRelayDialect.erase(h);
}

// One usable SmtpRelays entry.
struct RelayParsed {
  std::string strHost;
  unsigned uPort;
  bool bSsl;
  int nDialect;  // -1: the list's
};

// The usable entries of hosts in order; the others are logged and skipped.
std::vector<RelayParsed> Relays_Parse(char** hosts, const char* urlscheme, const char* sslurlscheme, int defport,
                                      int defsslport, LogCx* plcx) {
  std::vector<RelayParsed> v;
  for (char** pp = hosts; pp != nullptr && *pp != nullptr; ++pp) {
    std::string_view svHost;
    unsigned uPort = 0;
    bool bSsl = false;
    int nDialect = -1;
    if (RelayEntry_Parse(*pp, urlscheme, sslurlscheme, &svHost, &uPort, &bSsl, &nDialect) != nullptr) {
      LogCx_Printf(plcx, LOG_FAILURE, "Skipping host due to parse error: %s\n", *pp);
      continue;
    }
    if (uPort == 0) uPort = static_cast<unsigned>(bSsl ? defsslport : defport);
    v.push_back(RelayParsed{std::string(svHost), uPort, bSsl, nDialect});
  }
  return v;
}

lbhost* Entry_New(MemCx* pmcx, const RelayParsed& r) {
  void* p = pmcx->Realloc(pmcx, nullptr, sizeof(lbhost));
  if (p == nullptr) return nullptr;
  auto* h = new (p) lbhost{};
  h->host = MemCx_PszNDup(pmcx, r.strHost.data(), r.strHost.size());
  if (h->host == nullptr) {
    pmcx->Realloc(pmcx, h, 0);
    return nullptr;
  }
  h->port = r.uPort;
  h->dossl = r.bSsl ? 1 : 0;
  MetricsHistogram_Init(&h->counters.connecttime, kHandshakeBoundsUs, kHandshakeBounds);
  MetricsHistogram_Init(&h->counters.tlstime, kHandshakeBoundsUs, kHandshakeBounds);
  return h;
}

// The same relay: host name (as DNS compares it), port and TLS. The dialect
// is a setting of the relay, not part of what it is.
bool Entry_Is(const lbhost* h, const RelayParsed& r) {
  return h->port == r.uPort && (h->dossl != 0) == r.bSsl && strcasecmp(h->host, r.strHost.c_str()) == 0;
}

// The first entry of v that is r and not yet taken (null), taken.
lbhost* Entry_Take(std::vector<lbhost*>& v, const RelayParsed& r) {
  for (lbhost*& h : v) {
    if (h != nullptr && Entry_Is(h, r)) {
      lbhost* hFound = h;
      h = nullptr;
      return hFound;
    }
  }
  return nullptr;
}

// The listed entry that lbhost_name names pszHost, or null. Caller holds
// lb->lock (either side).
lbhost* Ring_Find(loadbalance* lb, const char* pszHost) {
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

bool Ring_Holds(loadbalance* lb, const lbhost* hWanted) {
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext)
    if (h == hWanted) return true;
  return false;
}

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
  lbhost* cur = lb->next.load(std::memory_order_acquire);
  while (!lb->next.compare_exchange_weak(cur, Ring_Step(lb, cur), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
  }
  return cur;
}

// ---- one attempt ----

void trynexthost(lbconnectinfo* a);
void connectresult(void* p);

// The entry being tried, found again (lock held): a relay a refresh kept is
// the same entry, so it is found by pointer. One the refresh took off the
// ring is left: the walk starts again at the cursor. The walk ends when it
// comes round to firsthost, so that one must be on the ring as well.
void validhost(lbconnectinfo* a) {
  loadbalance* lb = a->lb;
  if (a->curhost == nullptr || !Ring_Holds(lb, a->curhost)) a->curhost = Ring_Find(lb, a->host);
  if (a->curhost == nullptr) {
    a->firsthost = nullptr;
  } else if (a->firsthost == nullptr || !Ring_Holds(lb, a->firsthost)) {
    a->firsthost = a->curhost;
  }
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

// Caller holds the write side of the list's lock. A checked relay stays
// down until its checks see it rise, however long that takes.
void MarkDown(const loadbalance* lb, lbhost* h, unsigned long failoversecs) {
  lbhost_set_downuntil(h, IsChecked(lb) ? LB_DOWN_CHECKED : time(nullptr) + 60 * static_cast<time_t>(failoversecs));
  Metric_Add(&h->counters.downmarks);
}

// A try has ended: the relay's counters. curhost is the entry tried (never
// freed before the list, so no lock is needed to reach its counters).
void CountTry(const lbconnectinfo* a, bool bTls) {
  lbhostcounters* pc = &a->curhost->counters;
  const bool bOk = a->connstat == ASOCK_CONNECTED;
  Metric_Add(bOk ? &pc->connects : &pc->connectfails);
  // A TLS failure shows as a failed connect (see connectresult).
  if (bTls) Metric_Add(bOk ? &pc->tlshandshakes : &pc->tlsfails);
  // A handshake that FailoverTimeout ended is the relay's timeout, not a TLS error.
  if (a->connstat == ASOCK_INTERRUPTED)
    Metric_Add(&a->lb->counters.timeouts);
  else if (bTls && !bOk)
    Metric_Add(&a->lb->counters.tlsfails);
  if (bOk) Metric_ObserveSince(bTls ? &pc->tlstime : &pc->connecttime, a->stepstartus);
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
    if (a->curhost) Metric_ObserveSince(&a->curhost->counters.connecttime, a->stepstartus);
    a->stepstartus = Metrics_NowUs();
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
  if (a->connstat == ASOCK_CONNECT_FAILED && loadbalance_localfailure(err)) {
    // The proxy ran short, not the relay: the relay keeps its state and its
    // failure count. The next relay is not tried either: it would fail the
    // same way, spending more of what ran short, and the session's 421 makes
    // the client come back later.
    if (a->curhost) Metric_Add(&a->curhost->counters.localfails);
    LogCx_Printf(a->plcx, LOG_FAILURE, ER_SID_FMT "Cannot connect to relay %s: local failure: %s (%d)\n",
                 ER_SID(a), a->host, ErrText(err).c_str(), err);
    *a->outstatus = LB_LOCAL_FAILED;
    lbfinish(a, false);
    return;
  }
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
    std::lock_guard lock(*a->lb->lock);
    validhost(a);
    if (a->curhost) MarkDown(a->lb, a->curhost, a->failoversecs);
  }
  trynexthost(a);
}

// Chooses the relay to try and starts its connect, under the read side of
// the list's lock; false, logged, when there is none to try. The caller
// leaves the frame only after the lock is released.
bool StartNextConnect(lbconnectinfo* a, time_t now) {
  loadbalance* lb = a->lb;
  std::shared_lock lock(*lb->lock);
  if (!lb->next.load(std::memory_order_acquire)) {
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
  } while (!lbhost_up(a->curhost, now) && !a->retryloop);

  if (a->host) a->pmcx->Realloc(a->pmcx, a->host, 0);
  // The copy names the relay with its port, in log lines and for the
  // caller; the connect takes the entry's host name, which never changes.
  a->host = MemCx_PszDup(a->pmcx, lbhost_name(a->curhost).c_str());
  // The socket layer writes the status only when the connect completes; a
  // connect cancelled by the failover timer leaves ASOCK_INTERRUPTED (timed
  // out).
  a->connstat = ASOCK_INTERRUPTED;
  a->stepstartus = Metrics_NowUs();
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

bool loadbalance_localfailure(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:
    case ENOSPC:
      return true;
    default:
      return false;
  }
}

int loadbalance_init(loadbalance* lb, char** hosts, const char* urlscheme, const char* sslurlscheme, int defport,
                     int defsslport, std::shared_mutex* lock, LogCx* plcx, MemCx* pmcx) {
  lb->pmcx = pmcx;
  lb->lock = lock;
  lb->next = nullptr;
  lb->head.__dbllNext = lb->head.__dbllPrev = &lb->head;
  lb->counters = lbcounters{};
  if (!hosts) return -1;
  for (const RelayParsed& r : Relays_Parse(hosts, urlscheme, sslurlscheme, defport, defsslport, plcx)) {
    lbhost* h = Entry_New(pmcx, r);
    if (!h) return -1;
    if (r.nDialect >= 0) Dialect_Put(h, r.nDialect);
    Ring_Append(lb, h);
  }
  if (lb->head.__dbllNext == &lb->head) return -1;
  lb->next = lb->head.__dbllNext;
  return 0;
}

int loadbalance_replace(loadbalance* lb, char** hosts, const char* urlscheme, const char* sslurlscheme,
                        int defport, int defsslport, LogCx* plcx, std::vector<lbhost*>* pvAdded) {
  const std::vector<RelayParsed> vParsed = Relays_Parse(hosts, urlscheme, sslurlscheme, defport, defsslport, plcx);
  if (vParsed.empty()) return -1;
  std::vector<lbhost*> vListed;  // taken ones become null
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) vListed.push_back(h);
  std::lock_guard<std::mutex> g(g_mtRetired);
  std::vector<lbhost*>& vRetiredNow = g_mapRetired[lb];
  std::vector<lbhost*> vRetired = vRetiredNow;  // taken ones become null
  std::vector<lbhost*> vRing, vMade;
  std::vector<bool> vRevived;
  // First every entry is found or made, with nothing changed yet, so that an
  // allocation failure leaves the list as it was.
  for (const RelayParsed& r : vParsed) {
    bool bRevived = false;
    lbhost* h = Entry_Take(vListed, r);  // still listed: keeps its down mark
    if (h == nullptr) {
      h = Entry_Take(vRetired, r);
      bRevived = h != nullptr;
    }
    if (h == nullptr) {
      h = Entry_New(lb->pmcx, r);
      if (h == nullptr) {
        for (lbhost* hMade : vMade) {
          lb->pmcx->Realloc(lb->pmcx, hMade->host, 0);
          lb->pmcx->Realloc(lb->pmcx, hMade, 0);
        }
        return -1;
      }
      vMade.push_back(h);
    }
    vRing.push_back(h);
    vRevived.push_back(bRevived);
  }
  for (size_t i = 0; i < vRing.size(); ++i) {
    // Listed again after a refresh took it off: its counters (and their
    // series) go on, but it starts up, as a new relay does.
    if (vRevived[i]) lbhost_set_downuntil(vRing[i], 0);
    Dialect_Put(vRing[i], vParsed[i].nDialect);
  }
  // The relays no longer listed are kept aside until the list goes; the
  // dialect of their scheme stays with them, for a connection made before.
  vRetired.erase(std::remove(vRetired.begin(), vRetired.end(), nullptr), vRetired.end());
  for (lbhost* h : vListed)
    if (h != nullptr) vRetired.push_back(h);
  vRetiredNow.swap(vRetired);

  lbhost* hCursor = lb->next.load(std::memory_order_acquire);
  lb->head.__dbllNext = lb->head.__dbllPrev = &lb->head;
  for (lbhost* h : vRing) Ring_Append(lb, h);
  // The round robin goes on where it was while that relay is still listed.
  if (hCursor == nullptr || std::find(vRing.begin(), vRing.end(), hCursor) == vRing.end())
    hCursor = lb->head.__dbllNext;
  lb->next.store(hCursor, std::memory_order_release);
  if (pvAdded != nullptr) pvAdded->insert(pvAdded->end(), vMade.begin(), vMade.end());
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
    std::lock_guard<std::mutex> g(g_mtChecked);
    g_setChecked.erase(lb);
  }
  std::vector<lbhost*> vRetired;
  {
    std::lock_guard<std::mutex> g(g_mtRetired);
    auto it = g_mapRetired.find(lb);
    if (it != g_mapRetired.end()) {
      vRetired.swap(it->second);
      g_mapRetired.erase(it);
    }
  }
  {
    std::lock_guard<std::mutex> g(g_mtDialect);
    g_mapListDialect.erase(lb);
    for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) g_mapRelayDialect.erase(h);
    for (lbhost* h : vRetired) g_mapRelayDialect.erase(h);
  }
  MemCx* pmcx = lb->pmcx;
  for (lbhost* h : vRetired) {
    if (pmcx) {
      pmcx->Realloc(pmcx, h->host, 0);
      pmcx->Realloc(pmcx, h, 0);
    }
  }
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

// From half a millisecond (a relay on the same network) to 10 seconds,
// FailoverTimeout's default: a roughly 1-2.5-5 series, so that a relay
// growing slow moves a bucket at every step.
const uint64_t kHandshakeBoundsUs[kHandshakeBounds] = {500,    1000,   2500,    5000,    10000,   25000,   50000,
                                                        100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

bool lbhost_up(const lbhost* h, time_t now) { return h->downuntil.load(std::memory_order_relaxed) <= now; }

void lbhost_set_downuntil(lbhost* h, time_t tUntil) { h->downuntil.store(tUntil, std::memory_order_relaxed); }

std::string lbhost_name(const lbhost* h) {
  const bool bV6 = std::strchr(h->host, ':') != nullptr;
  return (bV6 ? "[" + std::string(h->host) + "]" : std::string(h->host)) + ":" + std::to_string(h->port);
}

lbhost* loadbalance_find(loadbalance* lb, const char* pszHost) {
  std::shared_lock lock(*lb->lock);
  return Ring_Find(lb, pszHost);
}

int loadbalance_size(loadbalance* lb) {
  int n = 0;
  std::shared_lock lock(*lb->lock);
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) ++n;
  return n;
}

int loadbalance_markdown(loadbalance* lb, const char* pszHost, unsigned long failoversecs) {
  int bFound = 0;
  std::lock_guard lock(*lb->lock);
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) {
    if (strcasecmp(lbhost_name(h).c_str(), pszHost) == 0) {
      MarkDown(lb, h, failoversecs);
      bFound = 1;
    }
  }
  return bFound;
}

void loadbalance_set_checked(loadbalance* lb, bool bChecked, unsigned long failoversecs) {
  {
    std::lock_guard<std::mutex> g(g_mtChecked);
    if (bChecked)
      g_setChecked.insert(lb);
    else
      g_setChecked.erase(lb);
  }
  if (bChecked) return;
  // Nothing would ever lift these marks now.
  const time_t tUntil = time(nullptr) + 60 * static_cast<time_t>(failoversecs);
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext)
    if (h->downuntil.load(std::memory_order_relaxed) == LB_DOWN_CHECKED) lbhost_set_downuntil(h, tUntil);
}

bool loadbalance_is_down(loadbalance* lb, const lbhost* h) {
  std::shared_lock lock(*lb->lock);
  return h->downuntil.load(std::memory_order_relaxed) > time(nullptr);
}

bool loadbalance_accepts_bad_certs(const loadbalance* lb) { return AcceptsBadCerts(lb); }

void loadbalance_set_accept_bad_certs(loadbalance* lb, int bAccept) {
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
  const lbhost* hFound = nullptr;
  if (pszHost != nullptr) {
    std::shared_lock lock(*lb->lock);
    for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head && !hFound; h = h->__dbllNext) {
      if (strcasecmp(lbhost_name(h).c_str(), pszHost) == 0) hFound = h;
    }
  }
  if (hFound == nullptr && pszHost != nullptr) {
    // A relay a refresh took off the list after the session connected to it
    // still speaks its own dialect.
    std::lock_guard<std::mutex> g(g_mtRetired);
    auto it = g_mapRetired.find(lb);
    for (size_t i = 0; it != g_mapRetired.end() && i < it->second.size() && !hFound; ++i) {
      if (strcasecmp(lbhost_name(it->second[i]).c_str(), pszHost) == 0) hFound = it->second[i];
    }
  }
  return Dialect_Of(lb, hFound);
}

int loadbalance_relay_dialect(loadbalance* lb, const lbhost* h) { return Dialect_Of(lb, h); }

bool loadbalance_any_dialect(loadbalance* lb, int nDialect) {
  std::shared_lock lock(*lb->lock);
  for (lbhost* h = lb->head.__dbllNext; h && h != &lb->head; h = h->__dbllNext) {
    if (Dialect_Of(lb, h) == nDialect) return true;
  }
  return false;
}
