// The SMTP front end: the command phase before relaying, the relay handshake
// with its EHLO filter, and the XPEHLO client-information line.
//
// The steps of a session, one continuation to the next: docs/architecture.md.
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
