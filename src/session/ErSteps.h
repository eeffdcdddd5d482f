// The steps of a session, one continuation to the next, each taking the Er
// as its context: the session's lifecycle, access checks, PROXY header,
// directory lookup and backend (src/session), and the SMTP dialogue, from the
// greeting and the command phase to STARTTLS, the relay handshake and the
// dialects (src/smtp). docs/architecture.md maps them.
//
// Rules every step, here and in src/smtp, keeps and every caller can rely on:
// - Every step runs on the session's dispatcher group, one at a time, so the
//   Er, the frames of its nested work and its sockets need no lock.
// - A step never waits on a socket, the resolver or the directory: it starts
//   one operation that names the next step, or calls the next step itself.
// - The Er is the block of the session's frame. Every way out goes through
//   Er_Return (at the service's exit, Er_OwnerReturn): the session's
//   exception cancels what the group has pending and unwinds the inner
//   frames; Er_InternalCleanup then runs once, under the service's pmtList,
//   and leaves nothing behind (sockets, references, counts, the arena).
// - What the session shares: the text and list fields of the configuration,
//   read under the read side of prlConfig and never across a continuation
//   (ConfigLock.h); the session list, under pmtList at the spawn and the
//   end; counters, with relaxed atomic operations.
// - A peer's text reaches a log line only through LogText, after the
//   session's prefix (ER_SID_FMT, transport/ErLog.h).
#pragma once
#include <string>

#include "session/Er.h"
#include "session/ErSpawnInfo.h"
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
void Er_Connected(void* p);

// The SMTP steps (src/smtp).

// How the dialogue begins (DialogueStart.cpp).
void Er_Banner(void* p);
void Er_RestartAuth(Er* me, const char* pszFailure);

// STARTTLS: Er_GetAuth -> Er_StartTLS -> (220 written) Er_StartingTLS ->
// (handshake) Er_StartedTLS -> Er_GetAuth; a refusal goes straight back to
// Er_GetAuth.
void Er_StartTLS(Er* me, char* pszTag);
void Er_StartingTLS(void* p);
void Er_StartedTLS(void* p);

// Command phase.
void Er_ProxyProtoSetup(ASock* asock);
void Er_ProxyProtoBanner(Er* me);  // caller holds the configuration read lock
// The greeting sequence: the banner (read under the configuration read
// lock), line mode on the client socket, and the read of the client's first
// line for Er_GetAuth.
void Er_GreetClient(Er* me);
void Er_GetAuth(void* p);
// Reads the client's next command line for fn (Er_GetAuth, smtp_templine),
// flushing what was queued for it; while the service drains, answers with
// 421 4.3.2 and closes instead.
void Er_AwaitCommand(Er* me, GDispCallbackFn fn);
int smtp_client_stat(Er* me, const char* context, GDispCallbackFn cb);
void Skip_Line(MemCx* pmcx, ASock* pas, char** inbuf, int* inlen, GDisp* pgd, GDispCallbackFn rf, void* rx);
void smtp_quit(Er* me);
void smtp_tempfail(Er* me);
void smtp_templine(void* p);
void Er_ConnectFailed(Er* me);

// Relay handshake.
void smtp_connect(Er* me, const char* host, int hlen);
// smtp_connect's two halves: the client's greeting name kept as heloHost,
// and the relay connected (or, when connected, greeted again).
void Er_KeepHeloHost(Er* me, const char* host, int hlen);
void Er_ConnectRelay(Er* me);
// The client's first command kept (a copy) until the relay has been greeted
// with the client's earlier EHLO or HELO; false when the arena cannot give
// the block.
bool Er_HoldCommand(Er* me, const char* pszLine, int nLen);
void Er_DropHeldCommand(Er* me);
void getwelcome(void* p);
void Er_GotServerWelcome(void* p);
void smtp_getTLSinfo(Er* me);
void smtp_xproxyehlo(void* p);
void smtp_ehlostart(void* p);
void smtp_ehlofilter(void* p);
// Each further line of a relay's 4xx or 5xx to the client's own EHLO or HELO
// in the xclient and proxy dialects: its verdict on the client, passed on.
void smtp_ehloverdict(void* p);
// What smtp_authfilter leaves of an AUTH line.
enum {
  AUTHFILTER_BARE = -1,  // "AUTH" alone: the line passes unchanged
  AUTHFILTER_NONE = 0,   // no known mechanism: the line is dropped
  AUTHFILTER_KEPT = 1,   // the known mechanisms kept: the line passes as filtered
};
int smtp_authfilter(Er* me);
void smtp_ehlofinish(Er* me);
// pszAdvice, when set, ends the line of a refusal: what to change on the relay.
int smtp_backend_stat(Er* me, const char* context, const char* pszAdvice = nullptr);
// Bounds the relay's reply to what was just queued by FailoverTimeout;
// smtp_relaytimeout runs when it does not come in time.
void smtp_relaywait(Er* me, const char* context);
// The reply came, or the handshake ended: the limit is off.
void smtp_relaywaitend(Er* me);
// The reply came and the next wait follows at once: the timer stays for it.
void smtp_relaywaitpause(Er* me);
void smtp_relaytimeout(void* p);

// The dialects other than XPEHLO (RelayDialectSteps.cpp).
// Queues the PROXY header on the new relay connection (not yet sent).
void smtp_proxyheader(Er* me);
// The relay's PROXY header said plain TCP and the client has started TLS
// since: only a new connection can carry a header that says so.
bool smtp_proxyheaderstale(Er* me);
// In place of the XPEHLO line: XCLIENT once per connection, then the client's
// EHLO or HELO; or, for the proxy dialect, that EHLO or HELO alone.
void smtp_dialectintro(Er* me);
void smtp_xclientoffer(void* p);
void smtp_xclientkeyword(void* p);
void smtp_xclientsend(Er* me);
// The client's name has been looked up for the XCLIENT command.
void smtp_xclientnamed(void* p);
void smtp_xclientreply(void* p);
void smtp_relaygreet(Er* me);
