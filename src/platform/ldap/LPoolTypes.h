// The pool's records, shared by the files of this folder: the pool itself,
// its connections and the searches under way.
//
// Locking: the pool's mutex `mu` guards the pool's configuration, host marks,
// cache, counters and connection list, and in every connection and search the
// fields marked "mu" below. A connection's LDAP handle and its other fields
// are used only by the continuations of its own dispatcher (one at a time),
// or by its TLS thread while bTlsBusy is set, when the dispatcher leaves them
// alone. No LDAP handle is ever used from two threads at once. The TLS thread
// is joined by whoever tears the connection down, after its handshake has
// been cut short: it never outlives the connection, the pool or the
// dispatcher context.
//
// `muLog` guards `bLogOff` and is held while a line is written: once the
// last reference has gone the pool logs nothing more, since the log context
// belongs to the pool's owner, who may delete it as soon as it has let go
// (connections still closing on other threads then stay silent).
#pragma once
#include <ldap.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ASRes.h"
#include "platform/LPool.h"
#include "platform/ldap/LPoolCache.h"
#include "platform/ldap/LPoolHosts.h"
#include "platform/ldap/LPoolResult.h"
#include "platform/runtime/GDispOps.h"

namespace lpool {

struct Conn;

enum class OpState {
  New,       // not yet handed to a connection
  Queued,    // on a connection's queue
  Sending,   // taken by the connection, request being written
  InFlight,  // sent; waiting for its answer under msgid
  Done,      // its outcome is decided (posted or about to be)
  Cancelled  // the caller's dispatcher cancelled it
};

// One search. Its pool reference is released exactly once: by whoever moves
// it to Done (after posting the outcome) or to Cancelled.
struct Op {
  lpool_ctx* pool = nullptr;
  gdisp::OpRef opref;  // the pending operation on the caller's dispatcher
  lpool_result** ppResult = nullptr;
  MemCx* pmcx = nullptr;
  GDispCallbackFn fn = nullptr;
  void* cx = nullptr;

  std::string sBase;
  int nScope = 0;
  std::string sFilter;
  std::vector<std::string> vAttrs;
  bool bAllAttrs = true;
  lpool_searchconf sc{};
  std::string sCacheKey;  // empty: the answer is not cached
  Clock::time_point tStart, tDeadline;

  // mu
  OpState state = OpState::New;
  Conn* conn = nullptr;
  int nMsgid = -1;
};

using OpPtr = std::shared_ptr<Op>;

// An operation whose outcome is decided, to be posted with no lock held.
struct Outcome {
  OpPtr op;
  SearchDataPtr data;
};

enum class ConnState { New, Resolving, Connecting, Tls, StartTls, Binding, Ready, Dead };

struct Conn {
  lpool_ctx* pool = nullptr;
  GDisp* pgd = nullptr;  // private dispatcher: serialises everything below
  int efd = -1;          // eventfd: wakes the dispatcher's wait
  lpool_conf conf{};     // the pool's settings when the connection was made
  unsigned uConfGen = 0;

  // The dispatcher's (or the TLS thread's while bTlsBusy).
  ConnState state = ConnState::New;
  std::vector<size_t> vOrder;  // hosts in the order to try
  size_t nTried = 0;
  size_t nHost = 0;            // index of the host being tried
  std::string sHost;
  int nPort = 0;
  ASRes* res = nullptr;
  int fd = -1;                 // owned by ld once ld is set
  LDAP* ld = nullptr;
  int nCtlMsgid = -1;          // the bind or StartTLS request
  Clock::time_point tStageDeadline{};
  int nTlsResult = LDAP_SUCCESS;
  std::thread thTls;           // the handshake; joined at teardown or when done
  WaitingFor wf{};

  // mu
  std::deque<OpPtr> dqQueued;
  std::unordered_map<int, OpPtr> mInFlight;
  std::vector<int> vAbandon;  // msgids of cancelled searches
  size_t nSending = 0;
  bool bReady = false;        // bound; tReady set
  bool bDead = false;         // takes no more searches
  bool bWaiting = false;      // a wait of pgd is pending
  bool bDisposing = false;    // the pool closes it by cancelling that wait
  bool bTlsBusy = false;      // the TLS thread holds ld
  bool bTlsCut = false;       // teardown cut the handshake short
  Clock::time_point tReady{};
};

// Searches a connection has sent and not yet been answered, at most.
constexpr size_t kMaxInFlight = 64;

}  // namespace lpool

struct lpool_ctx {
  std::atomic<int> nRefs{1};
  LogCx* plcx = nullptr;
  std::mutex muLog;
  bool bLogOff = false;  // muLog
  std::string sBindDN;
  std::string sBindPass;
  void* pGlue = nullptr;

  std::mutex mu;
  // mu
  lpool_conf conf{};
  unsigned uConfGen = 0;
  std::vector<lpool::Host> vHosts;
  std::vector<lpool::Conn*> vConns;  // every connection not yet torn down
  lpool::ResultCache cache;
  lpool_stats stats{};
  bool bClosing = false;
};

namespace lpool {

// Logs through the pool's log context (standard error without one).
void Pool_Log(lpool_ctx* pool, int nLevel, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

// The last reference has gone: closes every connection, frees the pool once
// none is left. Never waits.
void Pool_Close(lpool_ctx* pool);
void Pool_Free(lpool_ctx* pool);

// Under mu: a new connection, already waking to connect. Null when the
// system refuses a descriptor.
Conn* Conn_New(lpool_ctx* pool, GDispCx* pgdc);
// Under mu: wakes the connection's dispatcher.
void Conn_Kick(Conn* c);
// Under mu: whether a new search may go to c.
bool Conn_Takes(const Conn* c, Clock::time_point now);
size_t Conn_Load(const Conn* c);

// Posts the outcome to the caller's dispatcher and releases the search's pool
// reference. No lock held.
void Op_Deliver(const OpPtr& op, const SearchDataPtr& data);
void Outcomes_Deliver(std::vector<Outcome>& v);

}  // namespace lpool
