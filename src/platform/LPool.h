// The pooled asynchronous directory client: a pool of bound connections to a
// list of directory hosts, searched from any thread, each search completing
// on the caller's dispatcher. No dispatcher thread ever waits on a directory.
//
// Rules every caller can rely on:
// - A search may be started from any thread. Its continuation runs on the
//   dispatcher it names, posted, never before lpool_search returns; the
//   search is that dispatcher's pending operation, and once cancelled it
//   never calls back.
// - Connecting, binding, TLS and the searches themselves run on the pool's
//   own connections (a dispatcher each, the TLS handshake on a thread of its
//   own), never on the caller's.
// - The pool's state is under its own mutex, taken inside its calls only;
//   the one function of the caller's that the pool calls is its log
//   context's (one line at a time, and never after the last release).
// - The pool is reference counted; the last lpool_release waits for nothing.
//
// Hosts: the host text lists hosts separated by blanks or commas, each with an
// optional ":port" (default def_port, or def_sslport with require_ssl). A new
// connection tries them in order, hosts marked down last; a host that cannot
// be connected is marked down for connfail_timeout seconds.
//
// Result codes (lpool_result_info) are LDAP result codes: the directory's own,
// or the client's for a directory that cannot be used, in the protocol's
// numbering 81 to 97 (OpenLDAP's headers give the client codes as -1 to -17):
//   91 LPOOL_CONNECT_ERROR  no host could be connected (refused, unreachable,
//                           TLS refused) before the operation timeout
//   81 LPOOL_SERVER_DOWN    the connection broke while the search was pending
//   85 LPOOL_TIMEOUT        connected, but no answer within op_timeout
//   87 LPOOL_FILTER_ERROR, 89 LPOOL_PARAM_ERROR  a bad filter or argument
//   49 etc.                 the bind was refused (wrong BindDN or password)
//
// Values: every value is terminated by a NUL byte after its bytes. An
// attribute is binary, and lpool_find_attr gives its lengths, when its name
// carries the ";binary" option or when one of its values is not NUL-free
// UTF-8 text; the lengths array ends with a 0. Text attributes have no
// lengths (null).
//
// Logging (the log context given to lpool_new): failover lines at level 1
// when log_failover is set; one line per search at level 5 when log_ops is
// set; protocol lines at level 1 when the search configuration's log_proto is
// set. The bind password is never logged. Nothing is logged once the last
// reference has gone: the log context may be deleted right after the last
// lpool_release returns, while connections are still closing.
//
// TLS (require_ssl): connections use ldaps (TLS from the first byte) and are
// checked against the trust settings of the OpenLDAP client configuration
// (ldap.conf TLS_CACERT, or LDAPTLS_CACERT in the environment); a directory
// that does not speak TLS is refused (91). prefer_tls: a plain connection asks
// for StartTLS and goes on in the clear only when the directory declines it.
//
// Referrals are not followed: a referral comes back as its result code (10).
#pragma once
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"

enum {
  LPOOL_SERVER_DOWN = 81,
  LPOOL_TIMEOUT = 85,
  LPOOL_FILTER_ERROR = 87,
  LPOOL_PARAM_ERROR = 89,
  LPOOL_CONNECT_ERROR = 91,
};

struct lpool_ctx;
struct lpool_result;
struct lpool_entry;

// The version argument of lpool_getconfig / lpool_setconfig.
enum { LPOOL_CONF_VERSION = 1 };

struct lpool_searchconf {
  int sconf_version;    // LPOOL_CONF_VERSION
  int sizeLimit;        // entries the directory may return; 0 none
  int timeLimit;        // seconds the directory may spend; 0 none
  int derefAliases;     // LDAP_DEREF_NEVER (0) .. LDAP_DEREF_ALWAYS (3)
  int refer_hop_limit;  // kept for callers; referrals are not followed
  int log_proto;        // log requests and responses
  int use_cache;        // answer from the result cache when it can
  int attrsonly;        // attribute names without values
};

struct lpool_conf {
  int def_port;          // 389
  int def_sslport;       // 636
  int max_conn;          // open connections at most (4)
  int ldap_version;      // 3 (2 accepted)
  int op_timeout;        // seconds a search may take, connecting included (15)
  int conn_ttl;          // seconds a connection is used before it is replaced; 0 never (2100)
  int connfail_timeout;  // seconds a host that failed stays marked down; 0 none (60)
  int prefer_tls;        // StartTLS when the directory offers it (0)
  int require_ssl;       // TLS or no connection (0)
  int log_ops;           // one line per search (0)
  int log_failover;      // a line per host failure (1)
  int cache_size;        // results kept at most; 0 no cache (0)
  int cache_ttl;         // seconds a cached result is used (0)
  lpool_searchconf sconf;  // the pool's own search configuration
};

// Counters for operators and tests; a snapshot.
struct lpool_stats {
  unsigned long searches;          // search requests sent to a directory
  unsigned long cache_hits;        // searches answered from the cache
  unsigned long connects;          // connections bound and ready
  unsigned long connect_failures;  // host connection attempts that failed
  unsigned long bind_failures;     // binds the directory refused
  int open_conns;                  // connections open or opening
  int hosts_down;                  // hosts marked down right now
};

// 0 and a pool holding one reference; it connects at the first search. An
// empty host text gives a pool whose searches fail with 91. Nonzero (an LDAP
// result code) for a host text that cannot be read. pmcx is not used: the
// pool keeps its own memory and may outlive the arena.
int lpool_new(lpool_ctx** ppPool, const char* pszHost, const char* pszBindDN, const char* pszBindPassword,
              LogCx* plcx, MemCx* pmcx);
void lpool_addref(lpool_ctx* pool);
// The last release closes the connections; it never waits for the directory
// (a TLS handshake under way is cut short, not waited for).
void lpool_release(lpool_ctx* pool);

// 0, or nonzero for another version. Settings apply to searches started after
// lpool_setconfig; connections made under older settings are replaced.
int lpool_getconfig(lpool_ctx* pool, lpool_conf* pconf, int nVersion);
int lpool_setconfig(lpool_ctx* pool, const lpool_conf* pconf, int nVersion);
// The socket layer (ASock_AsyncGlue()); the pool runs on the runtime of the
// dispatchers its callers pass, so it only keeps the pointer.
int lpool_setsocket(lpool_ctx* pool, void* pGlue);
void* ASock_AsyncGlue(void);

// Starts a search and returns 0; fn(cx) then runs on pgd (never before this
// returns) with *ppResult set to a result built in pmcx, and
// GDisp_GetAsyncError(pgd) equal to its result code. nScope 0 base, 1 one
// level, 2 subtree. pszFilter null: any entry; a filter without enclosing
// parentheses gets them. apszAttrs null: all user attributes. psc null: the
// pool's search configuration. The search is a pending operation of pgd:
// cancelled (GDisp_Cancel, an exception, GDisp_Delete), it never calls back.
// Nonzero, and no call back, only for a missing pool, result slot, arena or
// dispatcher.
int lpool_search(lpool_ctx* pool, lpool_result** ppResult, int nFlags, const char* pszBaseDN, int nScope,
                 const char* pszFilter, const char* const* apszAttrs, const lpool_searchconf* psc, MemCx* pmcx,
                 GDisp* pgd, GDispCallbackFn fn, void* cx);

// The result code; the first entry (null when none), the number of entries,
// the matched DN and the directory's error text (either may be null). Any
// output pointer may be null. A null result gives 80 (LDAP_OTHER).
int lpool_result_info(lpool_result* result, int nFlags, lpool_entry** ppFirst, int* pnEntries, char** ppszMatched,
                      char** ppszError);
lpool_entry* lpool_next_entry(lpool_entry* entry);
// 0 with the entry's DN, its length and the number of its attributes; -1 and
// a null DN for a null entry. The reserved pointers must be null.
int lpool_entry_info(lpool_entry* entry, char** ppszDN, int* pnDNLength, int* pnAttrs, void* pReserved1,
                     void* pReserved2);
// The number of values of the attribute (names compared without regard to
// case; "name" also finds "name;binary" and the other way round): *papszValues
// a null-terminated array or null when the entry lacks the attribute;
// *panLengths (when asked for) null for text, else the lengths ending with 0.
int lpool_find_attr(lpool_entry* entry, const char* pszName, char*** papszValues, int** panLengths);
// Frees the result's memory in its arena; null is ignored.
void lpool_result_release(lpool_ctx* pool, lpool_result* result);
// Text of a result code.
const char* lpool_errstr(lpool_ctx* pool, int nCode);

// 0 with the counters filled.
int lpool_getstats(lpool_ctx* pool, lpool_stats* pstats);
