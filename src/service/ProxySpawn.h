// The spawn of a session on an accepted connection.
#pragma once
#include <netinet/in.h>

#include "session/ErSpawnInfo.h"
#include "platform/MemCx.h"

// Fills everything but pas, bSecure, pszClientPort, pszServerPort and
// ppasOwner. Caller holds the read side of prlConfig.
void ProxyAService_FillErSpawnInfo(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                   ErSpawnInfo* pesi);
// The last stage of the fill: the virtual domain of the listening address
// replaces its keys' fields, with copies from pmcx. Caller holds the read
// side of prlConfig.
void ProxyAService_VDomainOverrides(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                    ErSpawnInfo* pesi);
// 1: a TLS port and TLS is ready; 0: not a TLS port; -1: a TLS port without usable TLS.
int AService_DoSSL(ProxyAService* me, const char* pszServerPort);
