// The spawn of a session on an accepted connection.
// Both run on the spawning thread under the read side of prlConfig.
#pragma once
#include <netinet/in.h>

#include "session/ErSpawnInfo.h"
#include "platform/MemCx.h"

struct AService;
typedef struct AService ProxyAService;
struct ProxyConfig;
struct ErSettings;

// The settings of the configuration's sessions, with copies of its texts and
// lists (they outlive the configuration's table), count 1; null without
// memory.
ErSettings* ProxyAService_NewErSettings(const ProxyConfig& cfg);
// Fills the settings, the shared objects and bSSLRequired. Caller holds the
// read side of prlConfig.
void ProxyAService_FillErSpawnInfo(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                   ErSpawnInfo* pesi);
// The last stage of the fill: the virtual domain of the listening address
// gives its own settings, certificate mapper and SSLRequired; pmcx holds
// what is read for this spawn only. Caller holds the read side of prlConfig.
void ProxyAService_VDomainOverrides(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                    ErSpawnInfo* pesi);
// What AService_DoSSL finds for the listening address.
enum {
  ASERVICE_PORT_PLAIN = 0,          // not a TLS port
  ASERVICE_PORT_TLS = 1,            // a TLS port, and TLS is ready
  ASERVICE_PORT_TLS_UNUSABLE = -1,  // a TLS port without usable TLS (or no port in the text)
};
int AService_DoSSL(ProxyAService* me, const char* pszServerPort);
