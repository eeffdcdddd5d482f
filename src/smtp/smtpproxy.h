// The SMTP front end: the command phase before relaying, the relay handshake
// with its EHLO filter, and the XPEHLO client-information line.
//
// The steps of a session, one continuation to the next, all on the session's
// dispatcher ("|" parts the ways a step goes on):
//
//   Er_Spawn -> a balancer in ProxyProtocolFrom: Er_ProxyHeader -> Er_ProxyHeaderDone -> Er_Start | Er_Close
//             | anyone else: Er_Start
//   Er_Start -> Er_ServerDNS -> Er_DoAccessCheck [-> Er_AccessChecked] -> Er_Started -> Er_Banner
//            | over ConnLimits (421) or, next, over ConnRateLimits (421 4.7.0): Er_Close
//   Er_Started, a client certificate to log in with: Er_MapClientCert -> (CertMapper_CertToUid) Er_Banner
//   Er_Banner -> Er_GreetClient (220) -> Er_GetAuth
//              | certificate user: Er_MakeUserVDomain, Er_UserSearch -> ... (Proxy.h);
//                a failure there: Er_RestartAuth -> Er_Banner, greeted
//   (smtp_getTLSinfo maps a client certificate not yet recorded the same way,
//    CertMapper_CertToUid -> smtp_xproxyehlo)
//
//   Er_GetAuth, one client line:
//     EHLO, HELO    -> smtp_connect
//     STARTTLS, TLS -> Er_StartTLS -> (220) Er_StartingTLS -> (handshake) Er_StartedTLS -> Er_GetAuth
//                    | (454) Er_GetAuth
//     QUIT          -> smtp_quit (221) -> Er_Close
//     one of these three with arguments -> (501) Er_GetAuth
//     any other     -> no relay yet: smtp_connect, the line kept as the relay's first command
//                    | relay connected: Er_Join
//     over-long     -> Skip_Line (500) -> Er_GetAuth
//     a PROXY header before the relay, from a peer not listed -> Er_Close
//
//   smtp_connect -> relay connected already: smtp_xproxyehlo
//                 | a PROXY header that no longer tells the client's TLS: the relay dropped, and as below
//                 | loadbalance_connect (trynexthost <-> connectresult) -> getwelcome
//   getwelcome -> Er_GotServerWelcome (each greeting line) -> smtp_getTLSinfo -> smtp_xproxyehlo
//   certificate road (the user's mail host first, src/session/ErBackend.cpp):
//     Er_AuthCache -> Er_TryServers -> Er_TryNextServer -> [Er_GotAddr] -> Er_ServerSocketConnect -> Er_Connected
//     Er_Connected -> [TLS backside port: handshake -> Er_Connected] -> Er_GotServerWelcome, as above
//                   | failed: the next mail host | none left: Er_ConnectFailed -> smtp_tempfail
//     failures before a connect (no host, none resolves) -> Er_RestartAuth -> Er_Banner -> Er_GreetClient
//   smtp_xproxyehlo -> smtp_ehlostart -> smtp_ehlofilter (each further reply line) -> smtp_ehlofinish
//   other dialects (RelayDialectSteps.cpp), in place of the XPEHLO line:
//     proxy:   getwelcome queues the PROXY header first; smtp_xproxyehlo -> smtp_dialectintro ->
//              smtp_relaygreet
//     xclient: smtp_xproxyehlo -> smtp_dialectintro -> (the proxy's EHLO) smtp_xclientoffer ->
//              smtp_xclientkeyword (each further line) -> smtp_xclientsend -> [the client's name not
//              yet looked up: Wrap_AsyncCheckRequest -> smtp_xclientnamed -> smtp_xclientsend] -> smtp_xclientreply
//              (the new greeting; once per XCLIENT command) -> smtp_relaygreet;
//              with XCLIENT done on this relay: smtp_dialectintro -> smtp_relaygreet
//     smtp_relaygreet -> (the client's EHLO or HELO) smtp_ehlostart, as above
//                      | no greeting from the client: smtp_ehlofinish
//     smtp_ehlostart, a 4xx or 5xx (not 421) to the client's EHLO or HELO -> smtp_ehloverdict (each further
//              line) -> the relay's reply as it came (flattened) -> Er_GetAuth, the relay connected and
//              introduced: the next EHLO or HELO goes to it alone (smtp_dialectintro -> smtp_relaygreet)
//   smtp_ehlofinish -> EHLO, HELO: the filtered reply (and 250 STARTTLS) -> Er_GetAuth
//                    | the first command: Er_Join -> ASPiper_Join -> Er_PiperJoinDone -> Er_Return
//                    | certificate road, nothing from the client yet: Er_GreetClient -> Er_GetAuth
//
// Failures:
//   no relay connected (getwelcome) -> smtp_tempfail
//   greeting or XPEHLO reply not 2xx or unreadable -> Er_RelayReplyFailed -> Er_RelayRefused (a listed relay
//     marked down) -> smtp_tempfail
//   relay closed or failed before its greeting or reply -> Er_RelayReplyFailed -> Er_RelayLeave, as for silence
//   XCLIENT not offered, refused, or the proxy's EHLO or a new greeting of the dialects not 2xx, or a 421
//     to the client's EHLO or HELO -> Er_RelayRefused
//   a 421 or the relay's close at an EHLO or HELO after it refused the client on this connection (it is done
//     with the client) -> Er_HandshakeFailed -> smtp_tempfail, the relay not marked down
//   relay silent past FailoverTimeout (smtp_relaywait, greeting and XPEHLO) -> smtp_relaytimeout ->
//     smtp_relaytimedout -> Er_RelayLeave (a listed relay marked down) -> the next relay: loadbalance_connect ->
//                                                      getwelcome | none left: smtp_tempfail
//   no SmtpProxyPassword, no digest, no memory for a held line -> smtp_tempfail
//   smtp_tempfail (421) -> smtp_templine, each client line: QUIT -> smtp_quit | (421) smtp_templine
//   client gone or failing (smtp_client_stat, Er_StartingTLS), the session timer (Er_Timeout) -> Er_Return
//   connection limit, TLS port handshake, access denied, STARTTLS handshake -> Er_Close
#pragma once
#include "Er.h"
#include "GDisp.h"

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
void getwelcome(void* p);
void Er_GotServerWelcome(void* p);
void smtp_getTLSinfo(Er* me);
void smtp_xproxyehlo(void* p);
void smtp_ehlostart(void* p);
void smtp_ehlofilter(void* p);
// Each further line of a relay's 4xx or 5xx to the client's own EHLO or HELO
// in the xclient and proxy dialects: its verdict on the client, passed on.
void smtp_ehloverdict(void* p);
int smtp_authfilter(Er* me);
void smtp_ehlofinish(Er* me);
// pszAdvice, when set, ends the line of a refusal: what to change on the relay.
int smtp_backend_stat(Er* me, const char* context, const char* pszAdvice = nullptr);
// Bounds the relay's reply to what was just queued by FailoverTimeout;
// smtp_relaytimeout runs when it does not come in time.
void smtp_relaywait(Er* me, const char* context);
// The reply came, or the handshake ended: the limit is off.
void smtp_relaywaitend(Er* me);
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
