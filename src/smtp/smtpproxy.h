// The SMTP front end: the command phase before relaying, the relay handshake
// with its EHLO filter, and the XPEHLO client-information line.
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
int smtp_authfilter(Er* me);
void smtp_ehlofinish(Er* me);
int smtp_backend_stat(Er* me, const char* context);
// Bounds the relay's reply to what was just queued by FailoverTimeout;
// smtp_relaytimeout runs when it does not come in time.
void smtp_relaywait(Er* me, const char* context);
void smtp_relaytimeout(void* p);
