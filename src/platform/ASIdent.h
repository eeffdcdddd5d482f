// RFC 1413 ident client, driven like ASRes.
// The rules of the resolver layer hold (ASRes.h): a query is its caller's,
// nothing waits, and it answers ASIDENT_PENDING until it is done.
#pragma once
#include <netinet/in.h>

#include "platform/GDisp.h"

struct ASIdent;

// Asks the ident service on the client's host (port 113, from the server's
// address) who owns the connection between the two addresses. Both are
// AF_INET (struct sockaddr_in) or both AF_INET6 (struct sockaddr_in6): the
// query goes out in the connection's own family. Mixed or other families
// fail the query. The whole query is bounded by ASIdent_SetTimeout's limit
// (default 10 seconds).
ASIdent* ASIdent_New(const struct sockaddr* psaClient, const struct sockaddr* psaServer);
void ASIdent_SetTimeout(int nMsecs);
// Port the queries go to (default 113); for tests.
void ASIdent_SetPort(int nPort);
const WaitingFor* ASIdent_WaitingFor(ASIdent* pai);
// ASIDENT_PENDING; ASIDENT_ANSWERED (*ppszUser the user id, valid until
// ASIdent_Delete; null when the answer named none); ASIDENT_FAILED (no
// service, error reply, timeout).
enum { ASIDENT_PENDING = -1, ASIDENT_ANSWERED = 0, ASIDENT_FAILED = 1 };
int ASIdent_GetResult(ASIdent* pai, char** ppszUser);
void ASIdent_Delete(ASIdent* pai);
