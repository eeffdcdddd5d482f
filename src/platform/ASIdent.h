// RFC 1413 ident client, driven like ASRes.
#pragma once
#include <netinet/in.h>

#include "GDisp.h"

struct ASIdent;

// Asks the ident service on the client's host (port 113, from the server's
// address) who owns the connection between the two addresses. The whole query
// is bounded by ASIdent_SetTimeout's limit (default 10 seconds).
ASIdent* ASIdent_New(const struct sockaddr_in* psinClient, const struct sockaddr_in* psinServer);
void ASIdent_SetTimeout(int nMsecs);
// Port the queries go to (default 113); for tests.
void ASIdent_SetPort(int nPort);
const WaitingFor* ASIdent_WaitingFor(ASIdent* pai);
// -1 pending; 0 answered (*ppszUser the user id, valid until ASIdent_Delete;
// null when the answer named none); 1 failed (no service, error reply, timeout).
int ASIdent_GetResult(ASIdent* pai, char** ppszUser);
void ASIdent_Delete(ASIdent* pai);
