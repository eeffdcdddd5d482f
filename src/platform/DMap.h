// The hosted-domain map: finds the directory entry of a mail domain through
// the directory pool, keeps the answers for a while, and hands out reference
// counted domain records whose attribute values callers read directly.
//
// Building a map:
//   void** p = dmap_initialize_parameters();   // DMAP_PARAM_COUNT zeroed slots
//   p[DMAP_PARAM_POOL] = pool;  lpool_addref(pool);   // the map's own reference
//   p[DMAP_PARAM_BASE_DN] = (void*)"o=internet";  ...
//   dmap_domain_map* map = dmap_initialize_domain_map(p, logCx);
// dmap_initialize_domain_map takes the slot array over, whatever it returns:
// it copies the texts it needs (the caller's may go away at once) and frees
// the array. With a pool in slot 6 it always makes the map, which owns that
// pool reference and gives it back when it is freed. Slots not listed are
// unused.
//
// Finding a domain:
//   Level 1 (default): a subtree search under the base DN with the filter
//     (&(objectClass=inetDomain)(|(associatedDomain=%s)(o=%s)))
//   (or the filter of slot 14); when that finds nothing and the name is made
//   of letters, digits, '-' and '.', the entry dc=<label>,...,<base DN> with
//   the object class inetDomain (the domain tree).
//   Level 2: a subtree search under the base DN with the filter
//     (&(objectClass=inetDomain)(|(<slot 16>=%s)(<slot 17>=%s)))
//   (slot 16 default associatedDomain, slot 17 default o), or the filter of
//   slot 15. Slot 22, when set, names a further attribute holding alias names
//   of a domain; the default filters of both levels then match it too.
// In a filter template every %s becomes the domain name, lower-cased and
// escaped as an LDAP filter value ('*' \2a, '(' \28, ')' \29, '\' \5c,
// NUL \00), and %% a single '%'; other text is copied as it stands. A name
// is compared without regard to case; one trailing '.' is dropped; an empty
// name, or one holding a NUL byte, is not found without a search.
// More than one matching entry is a directory fault: the name counts as not
// located (DMAP_AMBIGUOUS), never as one of them picked at random.
//
// Cache: answers are kept per lower-cased name, found domains for
// DMAP_PARAM_CACHE_TTL_MS (default 300 s), names not found or ambiguous for
// DMAP_PARAM_NEGATIVE_TTL_MS (default 60 s), at most DMAP_PARAM_CACHE_SIZE
// names (default 1024); a negative TTL slot keeps no such answers. Directory
// failures are never kept. Concurrent lookups of one name share one search.
//
// Lifetime: the map is reference counted. The creator holds one reference,
// dmap_addref_domain_map adds one, dmap_dispose_domain_map drops one; the
// last of them empties the cache. Every domain record and every lookup under
// way holds the map too, so a replaced map, and its pool reference, lives
// until the last domain taken from it is released.
//
// Threads: every function may be called from any thread; the map's cache is
// guarded by its own mutex, domain records are read-only once made. A lookup
// completes on the caller's dispatcher, posted, never inside the call that
// started it; cancelled, it never calls back (dmap_locate_domain). The map
// makes no pool or dispatcher call while its mutex is held.
#pragma once
#include <cstdint>

#include "platform/GDisp.h"
#include "platform/LogCx.h"

struct dmap_domain_map;
struct dmap_domain;

// Parameter slots (pointer-sized; numbers are stored as intptr_t).
enum {
  DMAP_PARAM_DEBUG_ROUTINE = 0,             // dmap_debug_routine, or null: LogCx_Printf
  DMAP_PARAM_DEBUG_LEVEL = 2,               // lines of this level and below; 0 none
  DMAP_PARAM_SCHEMA_LEVEL = 3,              // 1 or 2 (anything else counts as 1)
  DMAP_PARAM_POOL = 6,                      // lpool_ctx*, a reference the map takes over
  DMAP_PARAM_SOCKET_GLUE = 7,               // handed to the pool (lpool_setsocket) when set
  DMAP_PARAM_BASE_DN = 13,                  // base of domain searches (text)
  DMAP_PARAM_FILTER_SCHEMA1 = 14,           // filter template at level 1 (text)
  DMAP_PARAM_FILTER_SCHEMA2 = 15,           // filter template at level 2 (text)
  DMAP_PARAM_ATTR_DOMAIN1_SCHEMA2 = 16,     // level 2: first attribute naming a domain
  DMAP_PARAM_ATTR_DOMAIN2_SCHEMA2 = 17,     // level 2: second attribute naming a domain
  DMAP_PARAM_GLOBAL_CONFIG_TEMPLATES = 18,  // kept; this map does not use it
  DMAP_PARAM_ATTR_SEARCH_FILTER = 19,       // read for "inetDomainSearchFilter"
  DMAP_PARAM_ATTR_BASE_DN = 20,             // read for "inetDomainBaseDn" and dmap_get_base_dn
  DMAP_PARAM_ATTR_CANONICAL = 21,           // kept; this map does not use it
  DMAP_PARAM_ATTR_ALIAS = 22,               // alias names of a domain, matched by the default filters
  DMAP_PARAM_CACHE_TTL_MS = 23,             // 0 default; < 0 nothing kept
  DMAP_PARAM_NEGATIVE_TTL_MS = 24,          // 0 default; < 0 nothing kept
  DMAP_PARAM_CACHE_SIZE = 25,               // names kept at most; 0 default
  DMAP_PARAM_COUNT = 32
};

// Outcome of dmap_locate_domain (its result slot and the dispatcher's
// asynchronous error). Any other code is the pool's: 81 (server down), 85
// (timeout) and 91 (connect error) mean the directory cannot be used right now
// (try again later; the client library's -1, -5 and -11 are given as these);
// others (49 a refused bind, -7 a bad filter template, ...) a setup fault.
enum {
  DMAP_FOUND = 0,
  DMAP_NOT_FOUND = 32,  // LDAP_NO_SUCH_OBJECT
  DMAP_AMBIGUOUS = 95,  // LDAP_MORE_RESULTS_TO_RETURN: several entries match
  DMAP_PARAM_ERROR = 89 // LDAP_PARAM_ERROR: returned by the call, no call back
};

// Flags of dmap_get_values.
enum {
  DMAP_VALUES_TEXT = 1,    // text only: an attribute with binary values gives none
  DMAP_VALUES_SINGLE = 2,  // at most the first value (a single-valued attribute)
};

// Flags of dmap_get_base_dn.
enum {
  DMAP_BASEDN_OR_ENTRY = 1,  // the domain entry's own DN when it names no base
};

// The debug output routine of slot 0; cx is the log context of the call.
typedef void (*dmap_debug_routine)(void* cx, char* fmt, ...);

// A fresh zeroed array of DMAP_PARAM_COUNT slots, owned by this library
// until dmap_initialize_domain_map takes it (or dmap_free_parameters).
void** dmap_initialize_parameters(void);
// For a caller that does not go on to dmap_initialize_domain_map: frees the
// array; the pool reference of slot 6 stays the caller's.
void dmap_free_parameters(void** params);

// The new map holding one reference; null only without a slot array or a
// pool in slot 6. Takes the array over in either case (see above).
dmap_domain_map* dmap_initialize_domain_map(void** params, LogCx* plcx);
void dmap_addref_domain_map(dmap_domain_map* map);
// Drops one reference; null is ignored. Domains and lookups still holding
// the map keep it until they end, without its cache and without writing to
// its log context (the last holder may delete that next).
void dmap_dispose_domain_map(dmap_domain_map* map, LogCx* plcx);

// Looks the domain name (nLength bytes, or up to its NUL when nLength < 0)
// up and returns 0: fn(cx) then runs on pgd, never before this returns, with
// *pnRv and GDisp_GetAsyncError(pgd) set to the outcome and *ppDomain to the
// domain (a reference for the caller, dmap_release_domain) when it is
// DMAP_FOUND, else null. It is the pending operation of pgd: cancelled
// (GDisp_Cancel, an exception, GDisp_Delete), it never calls back and gives
// nothing out. DMAP_PARAM_ERROR, no call back, for a missing map, name, domain
// slot, dispatcher or continuation (pnRv may be null). *ppDomain is set to
// null at once.
int dmap_locate_domain(dmap_domain_map* map, const char* pszDomain, int nLength, dmap_domain** ppDomain,
                       LogCx* plcx, GDisp* pgd, GDispCallbackFn fn, void* cx, int* pnRv);
// Null is ignored.
void dmap_release_domain(dmap_domain* domain, LogCx* plcx);

// The number of values of the attribute of the domain entry (names compared
// without regard to case) with *papszValues a null-terminated array, or 0 and
// null when the entry lacks it. The array belongs to the domain record and is
// valid until the caller's dmap_release_domain.
int dmap_get_values(dmap_domain* domain, const char* pszAttribute, char*** papszValues, int nFlags, LogCx* plcx);
// The first value of the base DN attribute (slot 20, default inetDomainBaseDn),
// or null; valid while the domain is held.
const char* dmap_get_base_dn(dmap_domain* domain, int nFlags);
// The DN of the domain entry and the lower-cased name it was located by.
const char* dmap_get_dn(dmap_domain* domain);
const char* dmap_get_name(dmap_domain* domain);

// Writes the canonical form of the DN (nLength bytes, or up to its NUL when
// nLength < 0) to pszBuffer, terminated, and returns its length. The form is
// never longer than the input, so pszBuffer needs nLength + 1 bytes; it may
// be the DN itself. Canonical here means: blanks around ',', ';', '+' and '='
// removed, ';' written as ',', attribute types lower-cased; values, escapes
// ("\," "\ " "\2C") and quoted values are kept as they stand. It is not the
// full normalisation of RFC 4514 (no value case folding, no hex decoding).
// -1 without a buffer.
int dmap_canonicalize_dn(const char* pszDN, int nLength, char* pszBuffer);
