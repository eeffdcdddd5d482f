// Asynchronous resolver on c-ares: each query is driven by its caller through
// ASRes_WaitingFor / WaitingFor_AsyncWait / ASRes_GetResult.
//
// Rules every caller of this layer (ASRes, ASIdent, WaitingFor_AsyncWait,
// GDisp_GetAddr and GDisp_GetSockAddr) can rely on:
// - No call waits: a query is started, then it moves on only when its caller
//   asks for the result after a wait on its descriptors; until it is done it
//   answers ASRES_PENDING (ASIDENT_PENDING).
// - A query is its caller's: one dispatcher group uses it, without a lock.
//   Each has a channel of its own, so a slow lookup holds up no other, and
//   ASRes_Delete drops a query at any moment.
// - GDisp_GetAddr and GDisp_GetSockAddr complete on the dispatcher given,
//   posted, also when the answer is known at once (a literal address).
// - The settings (ASRes_SetServers, ASRes_SetSystemFiles) apply to the
//   queries made after them; they may be changed from any thread, under the
//   template's lock.
#pragma once
#include <netdb.h>
#include <netinet/in.h>

#include "platform/GDisp.h"

struct ASRes;

// Name servers for every later query, as "addr[:port],addr[:port]"; null or
// empty: the system's configuration. With servers set, the hosts file is not
// read: they alone answer.
int ASRes_SetServers(const char* pszServers);
// The system's files for every later query without servers of its own: the
// hosts file read before DNS (null: /etc/hosts) and the resolver
// configuration (null: /etc/resolv.conf). For tests.
int ASRes_SetSystemFiles(const char* pszHosts, const char* pszResolvConf);

// Reverse lookup of an IPv4 address (PTR), forward lookup of a name (A).
ASRes* ASRes_GetHostByAddr(const struct in_addr* pina);
ASRes* ASRes_GetHostByName(const char* pszName);
// Reverse lookup of an IPv6 address (PTR under ip6.arpa); the answer's
// hostent is AF_INET6 (its addresses, if any, 16 bytes each).
ASRes* ASRes_GetHostByAddr6(const struct in6_addr* pin6a);
// Forward lookup for one family: AF_INET (A, as ASRes_GetHostByName) or
// AF_INET6 (AAAA; the hostent is AF_INET6).
ASRes* ASRes_GetHostByNameFamily(const char* pszName, int nFamily);
// What to wait for before calling ASRes_GetResult again.
const WaitingFor* ASRes_WaitingFor(ASRes* par);
// ASRES_PENDING still pending; 0 answered (*pphe valid until ASRes_Delete);
// else failed (a positive c-ares status).
enum { ASRES_PENDING = -1 };
int ASRes_GetResult(ASRes* par, struct hostent** pphe);
void ASRes_Delete(ASRes* par);
