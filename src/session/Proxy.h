// The session engine: a session's lifecycle, its access checks and the
// greeting dispatch. Every step is a continuation taking the Er as context.
#pragma once
#include <string>

#include "session/Er.h"
#include "service/ErSpawnInfo.h"
#include "platform/GDisp.h"
#include "platform/LogText.h"

// Lifecycle.
void Er_Spawn(ErSpawnInfo* pesi, GDisp* pgd, GDispCallbackFn cf, void* pcx);
void Er_Return(Er* me);
void Er_Close(void* p);
void Er_Join(Er* me);
// Queues the client's first command for the relay (without its CR LF) and joins.
void Er_PassFirstCommand(Er* me, const char* pszLine, int nLen);
void Er_OwnerReturn(Er* me);  // caller holds the service's pmtList
int Er_BadClientCertHook(void* p);
int Er_BadServerCertHook(void* p);
void Er_Start(void* p);
void Er_ServerDNS(void* p);
void Er_Started(void* p);
// Certificate login: maps the client certificate (Er_Started) and goes on
// at Er_Banner with the user id in pszWireUser, or null.
void Er_MapClientCert(Er* me);
void Er_Timeout(void* p);
// The host stops (AService_Drain): the service's flag is set.
bool Er_Draining(const Er* me);
// Posted by AService_Drain on pgdDrain: a session waiting for a command
// line is answered at once with Er_ShuttingDown; any other goes on.
void Er_Drain(void* p);
// 421 4.3.2 to the client, then the close (bounded as the session timer's 421).
void Er_ShuttingDown(Er* me);
void Er_PiperJoinDone(void* p);
int Er_Cleanup(void* p, int nWhy);
void Er_InternalCleanup(Er* me);
void Er_FreeStartupStuff(Er* me);
// The client is refused (nBy: ErRefusedBy, ProxyMetrics.h): counted, and the
// session's end is a refusal.
void Er_Refused(Er* me, int nBy);
// Keeps the client's TLS cipher for the session's end line (after a handshake).
void Er_NoteCipher(Er* me);

// PROXY protocol header from a listed balancer (ErProxyHeader.cpp):
// Er_Spawn -> Er_ProxyHeader -> Er_ProxyHeaderDone -> Er_Start | Er_Close.
void Er_ProxyHeader(Er* me);
void Er_ProxyHeaderDone(void* p);
// A first command line that is a PROXY header from a peer not listed: logs,
// ends the session and returns nonzero; else 0.
int Er_ProxyHeaderUnasked(Er* me, const char* pszLine, int nLen);

// Access control.
void Er_DoAccessCheck(void* p);
void Er_AccessChecked(void* p);
// Checks the client against the rule texts; pszFrom says where they came
// from ("configuration key TCPAccess", "user entry DN attribute ATTR") for the
// line that names a text that cannot be read. The answer (0, WRAP_DENY,
// WRAP_CLIENT_GONE or WRAP_UNREADABLE) is the dispatcher's async error when
// cfChecked runs.
void Er_AccessCheck(Er* me, char** apszFilters, const char* pszFrom, GDispCallbackFn cfChecked);
// " by \"RULE\" in FROM", or " by default (no rule matched) in FROM": what
// decided the last access check, escaped, for its log line.
inline std::string Er_AccessDecision(const Er* me) {
  const std::string sFrom = LogText(me->pszAccessFrom != nullptr ? me->pszAccessFrom : "?").c_str();
  if (me->wr.szDecidedBy[0] == '\0') return " by default (no rule matched) in " + sFrom;
  return std::string(" by \"") + LogText(me->wr.szDecidedBy).c_str() + "\" in " + sFrom;
}
void Wrap_AsyncCheckRequest(Wrap* pw, WrapRequest* pwr, MemCx* pmcx, GDisp* pgd, GDispCallbackFn cf, void* pcx);

// Directory lookup of a certificate user (the texts: ErDirectory.h):
// Er_UserSearch -> [Er_GotDomainInfo -> (Er_DomainAccessChecked)] ->
// Er_GetUserInfo -> Er_GotUserInfo -> (Er_UserAccessChecked) -> Er_AuthCache.
void Er_UserSearch(Er* me);
void Er_GotDomainInfo(void* p);
void Er_DomainAccessChecked(void* p);
void Er_GetUserInfo(Er* me);
void Er_ResetLDAPStuff(Er* me);
void Er_GotUserInfo(void* p);
void Er_UserAccessChecked(void* p);

// Backend selection of a certificate login (ErBackend.cpp):
// Er_AuthCache -> Er_TryServers -> Er_TryNextServer -> [Er_GotAddr] ->
// Er_ServerSocketConnect -> Er_Connected.
void Er_AuthCache(Er* me);
void Er_TryServers(Er* me);
void Er_TryNextServer(void* p);
void Er_GotAddr(void* p);
void Er_ServerSocketConnect(Er* me);

// Greeting dispatch.
void Er_Banner(void* p);
void Er_Connected(void* p);
void Er_RestartAuth(Er* me, const char* pszFailure);

// STARTTLS: Er_GetAuth -> Er_StartTLS -> (220 written) Er_StartingTLS ->
// (handshake) Er_StartedTLS -> Er_GetAuth; a refusal goes straight back to
// Er_GetAuth.
void Er_StartTLS(Er* me, char* pszTag);
void Er_StartingTLS(void* p);
void Er_StartedTLS(void* p);
