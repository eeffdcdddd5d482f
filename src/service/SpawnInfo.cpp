// The spawn parameters of a new session: the configuration values and shared
// objects it starts with, and whether its port speaks TLS from the first byte.
#include <cstring>

#include "platform/InetAddr.h"
#include "session/ErSpawnInfo.h"
#include "service/ProxyAService.h"
#include "service/ProxySpawn.h"

namespace {

// Whether the listening end "address:port" is in a list of ports or
// address:port entries.
bool AService_PortListed(char** apsz, const char* pszServerPort) {
  const InetAddrPort ap = Inet_SplitAddrPort(pszServerPort);
  if (!ap.bPort) return false;
  for (char** pp = apsz; pp != nullptr && *pp != nullptr; ++pp) {
    if (ap.svPort == *pp || strcmp(*pp, pszServerPort) == 0) return true;
  }
  return false;
}

}  // namespace

void ProxyAService_FillErSpawnInfo(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                   ErSpawnInfo* pesi) {
  const ProxyConfig& cfg = me->cfg;
  pesi->pszVDomain = cfg.bHostedDomains ? cfg.pszDefaultDomain : nullptr;
  pesi->lpool = me->lpool;
  pesi->dmap = me->dmap;
  pesi->pszBaseDN = cfg.pszBaseDN;
  pesi->pszSearchFormat = cfg.pszSearchFormat;
  pesi->apszMailHostAttrs = cfg.apszMailHostAttrs;
  pesi->pszReplayFormat = cfg.pszReplayFormat;
  pesi->pszTCPAccessAttr = cfg.pszTCPAccessAttr;
  pesi->clientlookup = cfg.clientlookup;
  pesi->pcm = me->pcm;
  pesi->pszStoreAdmin = cfg.pszStoreAdmin;
  pesi->pszStoreAdminPass = cfg.pszStoreAdminPass;
  pesi->bPreAuth = cfg.bPreAuth;
  pesi->bCRAMs = cfg.bCRAMs;
  pesi->bRestrictPlain = cfg.bRestrictPlain;
  pesi->pac = nullptr;
  pesi->pszTCPAccess = cfg.pszTCPAccess;
  pesi->pszTCPAccessFrom = nullptr;
  pesi->pal = me->pal;
  pesi->bAuthService = cfg.bAuthService;
  pesi->pbgl = me->pbgl;
  pesi->pcc = me->pcc;
  pesi->pcr = me->pcr;
  pesi->bHostedDomains = cfg.bHostedDomains;
  pesi->ugbasedn = cfg.ugbasedn;
  pesi->popb4smtpchan = cfg.popb4smtpchan;
  pesi->ehlokeywords = cfg.ehlokeywords;
  pesi->failoversec = cfg.failoversec;
  pesi->authserv = cfg.authserv;
  pesi->authattrs = cfg.authattrs;
  // By the port the client reached on this host, as for SSLPorts (behind a
  // balancer too: its PROXY header does not choose the proxy's policy).
  char szServerPort[64];
  Inet_NtopPort(szServerPort, sizeof szServerPort, psaServer);
  pesi->bSSLRequired = AService_PortListed(cfg.apszSSLRequiredPorts, szServerPort);
  ProxyAService_VDomainOverrides(me, psaServer, pmcx, pesi);
}

int AService_DoSSL(ProxyAService* me, const char* pszServerPort) {
  if (!Inet_SplitAddrPort(pszServerPort).bPort) return ASERVICE_PORT_TLS_UNUSABLE;
  if (!me->cfg.bSecure || !AService_PortListed(me->cfg.apszSecurePorts, pszServerPort)) return ASERVICE_PORT_PLAIN;
  return me->bSSLOK ? ASERVICE_PORT_TLS : ASERVICE_PORT_TLS_UNUSABLE;
}
