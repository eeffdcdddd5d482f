// The relay list: a ring of relays in configuration order, tried in turn with
// a connect time limit and a down time for a relay that failed.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "ASock.h"
#include "GDisp.h"
#include "LogCx.h"
#include "MemCx.h"
#include "RelayEntry.h"
#include "Types.h"

// One relay's counters for the metrics endpoint: added to with relaxed atomic
// operations (Metric_Add) by any session's thread, read by the endpoint.
struct lbhostcounters {
  uint64_t connects;       // connects that succeeded (with the TLS handshake of a TLS relay)
  uint64_t connectfails;   // tries that failed: name lookup, refused, timed out, TLS handshake
  uint64_t downmarks;      // times the relay was marked down
  uint64_t sessions;       // sessions relayed through it (the pump started)
  uint64_t tlshandshakes;  // TLS handshakes with it that succeeded
  uint64_t tlsfails;       // TLS handshakes with it that failed
};

struct lbhost {
  lbhost* __dbllNext;
  lbhost* __dbllPrev;
  char* host;
  unsigned int port;
  BOOL dossl;
  time_t downuntil;  // guarded by the write side of the list's lock
  int nopen;
  int nfails;
  // Appended to the fixed record (nopen and nfails stay unmaintained).
  lbhostcounters counters;
};

struct loadbalance {
  lbhost head;
  lbhost* next;  // round-robin cursor; moved atomically under the read side of lock
  pthread_rwlock_t* lock;
  MemCx* pmcx;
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
};

// The caller's status word (outstatus) once an attempt has ended. It says
// LB_NOT_TRIED from the start of the attempt until a result is known.
enum {
  LB_CONNECTED = 0,    // connected; the socket and host slots hold the relay
  LB_NOT_TRIED = 1,    // no relay was tried (the list is empty)
  LB_NAME_FAILED = 2,  // the last relay tried failed its name lookup
  LB_NO_SOCKET = 3,    // no socket could be created
  LB_RELAY_DOWN = 4,   // the last relay tried refused, failed or timed out
};

int loadbalance_init(loadbalance* lb, char** hosts, const char* urlscheme, const char* sslurlscheme, int defport,
                     int defsslport, pthread_rwlock_t* lock, LogCx* plcx, MemCx* pmcx);
void loadbalance_connect(loadbalance* lb, uint64_t ullSid, int* outstatus, ASock** sock, LogCx* plcx, MemCx* pmcx,
                         char** host, unsigned long failoversecs, GDisp* pgd, GDispCallbackFn rf, void* rx);
void loadbalance_disconnect(loadbalance* lb, ASock** sock);
void loadbalance_cleanup(loadbalance* lb);

// How a relay is named in log lines and to the caller's host slot:
// "host:port", "[addr]:port" for an IPv6 literal.
std::string lbhost_name(const lbhost* h);
// The number of relays in the list.
int loadbalance_size(loadbalance* lb);
// Marks the relay named pszHost (as lbhost_name writes it) down as a failed
// connect does, for 60 times failoversecs seconds: for a relay that was
// connected but failed its greeting or the XPEHLO step. 0 when no entry has
// that name.
int loadbalance_markdown(loadbalance* lb, const char* pszHost, unsigned long failoversecs);

// The entry that lbhost_name names pszHost, or null (a certificate user's
// mail host is no entry). The ring is fixed after start-up: no lock.
lbhost* loadbalance_find(loadbalance* lb, const char* pszHost);

// Whether a TLS relay whose certificate does not verify is still used (the
// setting SSLAcceptBadRelayCerts; default no: such a connect fails). Kept
// beside the list, not in it, since the record's layout is fixed.
void loadbalance_set_accept_bad_certs(loadbalance* lb, BOOL bAccept);

// The list's own dialect, for relays listed without a dialect scheme. Kept
// beside the list, as the accept-bad-certificates setting is.
void loadbalance_set_dialect(loadbalance* lb, int nDialect);
// The dialect of the relay named pszHost (as lbhost_name writes it): its
// scheme's, else the list's. The list's for a name that is not listed (the
// mail host of a certificate login) or null.
int loadbalance_dialect(loadbalance* lb, const char* pszHost);
