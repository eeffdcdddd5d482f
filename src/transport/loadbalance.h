// The relay list: a ring of relays in configuration order, tried in turn with
// a connect time limit and a down time for a relay that failed (or, with the
// relay checks on, a down mark that the checks lift).
// Locks: the ring under lb->lock (read side to walk, write side to change),
// the maps beside it under their own leaf mutexes (loadbalance.cpp).
#pragma once
#include <shared_mutex>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/ASock.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "platform/Metrics.h"
#include "transport/RelayEntry.h"

// The buckets of the connect and TLS handshake time histograms, microseconds
// (the client side's TLS handshakes use them too).
constexpr int kHandshakeBounds = 14;
extern const uint64_t kHandshakeBoundsUs[kHandshakeBounds];

// One relay's counters for the metrics endpoint: added to with relaxed atomic
// operations (Metric_Add) by any session's thread, read by the endpoint.
struct lbhostcounters {
  uint64_t connects;       // connects that succeeded (with the TLS handshake of a TLS relay)
  uint64_t connectfails;   // tries that failed: name lookup, refused, timed out, TLS handshake
  uint64_t downmarks;      // times the relay was marked down
  uint64_t sessions;       // sessions relayed through it (the pump started)
  uint64_t tlshandshakes;  // TLS handshakes with it that succeeded
  uint64_t tlsfails;       // TLS handshakes with it that failed
  uint64_t localfails;     // tries that failed for a lack of the proxy's own (loadbalance_localfailure)
  MetricsHistogram connecttime;  // connects that succeeded: from the connect's start to the TCP connection
  MetricsHistogram tlstime;      // TLS handshakes that succeeded (TLS relays only)
};

// The list's counters of every relay's tries together, for a service's
// failure counts: added to like lbhostcounters, by any session's thread.
struct lbcounters {
  uint64_t timeouts;  // connects or TLS handshakes that FailoverTimeout ended
  uint64_t tlsfails;  // TLS handshakes with a relay that failed
};

// One relay. host, port and dossl never change (they are what the relay is);
// the ring's links are guarded by the list's lock. An entry lives until
// loadbalance_cleanup, also after a refresh took it off the list.
struct lbhost {
  lbhost* __dbllNext;
  lbhost* __dbllPrev;
  char* host;
  unsigned int port;
  int dossl;
  // Written under the write side of the list's lock and read (lbhost_up)
  // without it by the metrics endpoint: an atomic word.
  std::atomic<time_t> downuntil;
  int nopen;
  int nfails;
  // Appended to the fixed record (nopen and nfails stay unmaintained).
  lbhostcounters counters;
};

struct loadbalance {
  lbhost head;
  std::atomic<lbhost*> next;  // round-robin cursor; moved atomically under the read side of lock
  std::shared_mutex* lock;
  MemCx* pmcx;
  // Appended to the fixed record.
  lbcounters counters;
};

struct lbconnectinfo {
  int* outstatus;
  uint64_t ullSid;  // the session's id, for its log lines
  GDisp* pgd;
  GDisp* timergd;
  MemCx* pmcx;
  LogCx* plcx;
  ASock** sock;
  char* host;
  char** phost;
  unsigned long failoversecs;
  int retryloop;
  int connstat;
  int extimeout;
  lbhost* firsthost;
  lbhost* curhost;
  loadbalance* lb;
  // Appended (the attempt's private frame, shared with nobody): 1 while the
  // TLS handshake of a relay spoken to over TLS runs. The socket layer puts
  // TLS on a socket only once it is connected, so the handshake is the second
  // half of the connect, under the same failover timer.
  int sslstep;
  uint64_t stepstartus;  // Metrics_NowUs() when the connect or the TLS handshake of curhost began
};

// The caller's status word (outstatus) once an attempt has ended. It says
// LB_NOT_TRIED from the start of the attempt until a result is known.
enum {
  LB_CONNECTED = 0,    // connected; the socket and host slots hold the relay
  LB_NOT_TRIED = 1,    // no relay was tried (the list is empty)
  LB_NAME_FAILED = 2,  // the last relay tried failed its name lookup
  LB_NO_SOCKET = 3,    // no socket could be created
  LB_RELAY_DOWN = 4,   // the last relay tried refused, failed or timed out
  LB_LOCAL_FAILED = 5,  // the proxy ran short (loadbalance_localfailure); the relay was left as it was
};

// True for an error number that says the proxy itself ran short, not the
// relay: descriptors (EMFILE, ENFILE), memory or buffers (ENOMEM, ENOBUFS),
// a free local port (EADDRNOTAVAIL), epoll watches (ENOSPC). Such a connect
// or TLS setup neither marks the relay down nor counts as its failure.
bool loadbalance_localfailure(int err);

int loadbalance_init(loadbalance* lb, char** hosts, const char* urlscheme, const char* sslurlscheme, int defport,
                     int defsslport, std::shared_mutex* lock, LogCx* plcx, MemCx* pmcx);
// A refresh's new SmtpRelays, for the attempts that start afterwards; caller
// holds the write side of lb->lock. A relay is the same relay when its host
// name (case aside), port and TLS are: it keeps its entry, down mark and
// counters, and takes the new entry's dialect scheme. Relays no longer listed
// leave the ring but not memory (attempts and sessions may still point at
// them; their counters stay published); new ones start up. The order is the
// new list's; the round-robin cursor stays on its relay while that is still
// listed. The entries made new are appended to *pvAdded (null: not wanted).
// -1, with the list unchanged, when hosts has no usable entry (each unusable
// one is logged as loadbalance_init logs it) or memory ran out.
int loadbalance_replace(loadbalance* lb, char** hosts, const char* urlscheme, const char* sslurlscheme,
                        int defport, int defsslport, LogCx* plcx, std::vector<lbhost*>* pvAdded);
void loadbalance_connect(loadbalance* lb, uint64_t ullSid, int* outstatus, ASock** sock, LogCx* plcx, MemCx* pmcx,
                         char** host, unsigned long failoversecs, GDisp* pgd, GDispCallbackFn rf, void* rx);
void loadbalance_disconnect(loadbalance* lb, ASock** sock);
void loadbalance_cleanup(loadbalance* lb);

// How a relay is named in log lines and to the caller's host slot:
// "host:port", "[addr]:port" for an IPv6 literal.
std::string lbhost_name(const lbhost* h);
// Whether relay h is up at now: not marked down, or its down time has
// passed. Takes no lock (downuntil is atomic), so the metrics endpoint may
// call it at any time; an entry is never freed before the list.
bool lbhost_up(const lbhost* h, time_t now);
// Marks h down until tUntil (0: up); caller holds the write side of the list's lock.
void lbhost_set_downuntil(lbhost* h, time_t tUntil);
// The number of relays in the list (takes the read side of its lock).
int loadbalance_size(loadbalance* lb);
// Marks the relay named pszHost (as lbhost_name writes it) down as a failed
// connect does, for 60 times failoversecs seconds (while the list is
// checked, until the checks bring it up): for a relay that was connected but
// failed its greeting or the XPEHLO step. 0 when no entry has that name (a
// relay a refresh took off the list: nothing is marked).
int loadbalance_markdown(loadbalance* lb, const char* pszHost, unsigned long failoversecs);

// ---- the relays' active checks (RelayCheck.h) ----

// The down mark of a relay whose checks decide when it is up again: no time
// ends it, only the checks' rise does.
constexpr time_t LB_DOWN_CHECKED = std::numeric_limits<time_t>::max();

// Whether the list's relays are checked. While they are, a failed connect
// or loadbalance_markdown marks a relay down with LB_DOWN_CHECKED instead of
// the down time, and the checks bring it back. Turned off, every
// LB_DOWN_CHECKED mark becomes the down time of a failed connect from now
// (60 times failoversecs seconds). Caller holds the write side of lb->lock,
// or runs before any session.
void loadbalance_set_checked(loadbalance* lb, bool bChecked, unsigned long failoversecs);
// Whether entry h is marked down now (takes the read side of the list's lock).
bool loadbalance_is_down(loadbalance* lb, const lbhost* h);
// Whether a TLS relay whose certificate does not verify is used
// (loadbalance_set_accept_bad_certs).
bool loadbalance_accepts_bad_certs(const loadbalance* lb);

// The listed entry that lbhost_name names pszHost, or null (a certificate
// user's mail host, a relay a refresh took off the list). Takes the read side
// of the list's lock; the entry stays valid after it is dropped.
lbhost* loadbalance_find(loadbalance* lb, const char* pszHost);

// Whether a TLS relay whose certificate does not verify is still used (the
// setting SSLAcceptBadRelayCerts; default no: such a connect fails). Kept
// beside the list, not in it, since the record's layout is fixed.
void loadbalance_set_accept_bad_certs(loadbalance* lb, int bAccept);

// The list's own dialect, for relays listed without a dialect scheme. Kept
// beside the list, as the accept-bad-certificates setting is.
void loadbalance_set_dialect(loadbalance* lb, int nDialect);
// The dialect of the relay named pszHost (as lbhost_name writes it): its
// scheme's, else the list's. A relay a refresh took off the list keeps its
// scheme's. The list's for a name never listed (the mail host of a
// certificate login) or null. Takes the read side of the list's lock.
int loadbalance_dialect(loadbalance* lb, const char* pszHost);
// The dialect of entry h, as above, for a caller that walks the ring (and so
// holds the list's lock already).
int loadbalance_relay_dialect(loadbalance* lb, const lbhost* h);
// Whether a relay of the list speaks nDialect (its scheme's or the list's):
// a session that has not yet connected may reach it. Takes the read side of
// the list's lock.
bool loadbalance_any_dialect(loadbalance* lb, int nDialect);
