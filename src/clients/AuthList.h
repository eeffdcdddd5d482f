// The list of client addresses that recently authenticated a user through a
// proxy session (POP-before-SMTP). The list object is handed by pointer
// between modules of one host process, so the three records below are a
// shared layout: fields, order and types must not change.
//
// Rules every caller of this folder (the list, its "authlist" key, a
// session's statistics) can rely on:
// - Every call may come from any thread of any module. prlByClientIP guards
//   the tree, the rings, both lists and every holder: queries take its read
//   side, AuthList_Authed and AuthList_Closed its write side. __pmtRefCount
//   guards the reference count alone. Nothing here waits on I/O.
// - A query's callback runs under the read side: it must not change the
//   list, and what it is handed is valid during the call only.
// - An AuthStat from AuthList_Authed stays valid until the matching
//   AuthList_Closed; its SessStat is written without the list's lock, word
//   by word with atomic operations, by the one session that holds it.
// - The key's lock (AuthListKey.h) is taken with no lock of the service
//   held; only the key store's lock and a list's reference-count lock are
//   taken under it.
#pragma once
#include <prlock.h>
#include <shared_mutex>

#include <ctime>

#include "platform/MemCx.h"
#include "platform/SbbTree.h"
#include "clients/SessStat.h"

// One authenticated client connection, as handed to callers and callbacks.
struct AuthStat {
  time_t tAuthed;   // second of the last activation by AuthList_Authed
  time_t tExpires;  // 0 while held; else the second from which it is gone
  SessStat ss;      // statistics of the holding session (written without the list lock)
};

struct StatHolder;

// Links in the current or the expiring list; both point at holders.
struct StatHolderLinks {
  StatHolder* __dbllNext;
  StatHolder* __dbllPrev;
};

// One entry; also the form of a per-IP ring head and of the list sentinels.
struct StatHolder {
  StatHolder* __dbllNext;  // ring of one client IP: head and its entries
  StatHolder* __dbllPrev;
  StatHolderLinks StatHolderList;
  int nRefs;            // sessions holding the entry
  char* pszClientPort;  // entry: "a.b.c.d:port" as registered; head: the IP text
  char* pszServerPort;
  char* pszUid;
  AuthStat as;
};

struct AuthList {
  PRLock* __pmtRefCount;  // guards __nRefCount only
  int __nRefCount;
  MemCx* pmcx;            // root arena of the list: record, holders, strings
  SbbTree* ptByClientIP;  // per-IP heads keyed by the address (IPv4 or IPv6)
  int nTTL;
  StatHolder shCurrent;   // sentinel: entries with nRefs > 0, in activation order
  StatHolder shExpiring;  // sentinel: entries with nRefs 0, in release order
  // Guards the tree, the rings, both lists and every holder. Its size and
  // place are those of the pthread_rwlock_t it wraps: the record's layout is
  // shared with the host's other modules (so is the NSPR lock above).
  std::shared_mutex prlByClientIP;
};

// Returns nonzero to go on, 0 to stop. The texts and pas belong to the list
// and are valid during the call only; it runs under the list's read lock and
// must not call AuthList_Authed or AuthList_Closed on the same list.
typedef int AuthListQueryResultsCallback(void* pCx, char* pszClientPort, char* pszServerPort, char* pszUid,
                                         AuthStat* pas);

AuthList* AuthList_New(int nTTL);
void AuthList_AddRef(AuthList* me);
void AuthList_Release(AuthList* me);

// Registers one more hold on the entry of pszClientPort ("a.b.c.d:port" or
// "[ipv6]:port");
// the result stays valid until the matching AuthList_Closed.
AuthStat* AuthList_Authed(AuthList* me, char* pszClientPort, char* pszServerPort, char* pszUid);
void AuthList_Closed(AuthList* me, char* pszClientPort);

// "a.b.c.d" (or an IPv6 text, bare or in brackets): every live entry of the
// address, in registration order, until pcf returns 0. "a.b.c.d:port" (or
// "[ipv6]:port"): that one entry when it is live.
void AuthList_QueryByClientPort(AuthList* me, char* pszClientPort, AuthListQueryResultsCallback* pcf, void* pCx);
// Every live entry, address by address in ascending key order; a 0 from pcf
// ends the walk of that address only.
void AuthList_AllByClientPort(AuthList* me, AuthListQueryResultsCallback* pcf, void* pCx);

// The tree's compare: pCx points at the key of an address text (inet_addr
// for IPv4; the IPv6 addresses, in their byte order, after every IPv4 one),
// pData is a head holder.
int AuthList_ClientIPCompare(const void* pCx, const void* pData);
