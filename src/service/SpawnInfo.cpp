// The spawn parameters of a new session: the settings and shared objects it
// starts with, and whether its port speaks TLS from the first byte. Runs in
// AService_Spawn, under the read side of prlConfig.
#include <cstring>

#include "session/ErSettings.h"
#include "platform/InetAddr.h"
#include "session/ErSpawnInfo.h"
#include "service/ProxyAService.h"
#include "service/ProxySpawn.h"

namespace {

// Whether the listening end "address:port" (ap, already split) is in a list
// of ports or address:port entries.
bool AService_PortListed(char** apsz, const char* pszServerPort, const InetAddrPort& ap) {
  if (!ap.bPort) return false;
  for (char** pp = apsz; pp != nullptr && *pp != nullptr; ++pp) {
    if (ap.svPort == *pp || strcmp(*pp, pszServerPort) == 0) return true;
  }
  return false;
}

bool AService_PortListed(char** apsz, const char* pszServerPort) {
  return AService_PortListed(apsz, pszServerPort, Inet_SplitAddrPort(pszServerPort));
}

}  // namespace

ErSettings* ProxyAService_NewErSettings(const ProxyConfig& cfg) {
  // The configuration's texts go with its table at the next refresh: the
  // record keeps copies.
  ErSettings view{};
  view.pszVDomain = cfg.bHostedDomains ? cfg.pszDefaultDomain : nullptr;
  view.pszBaseDN = cfg.pszBaseDN;
  view.pszSearchFormat = cfg.pszSearchFormat;
  view.apszMailHostAttrs = cfg.apszMailHostAttrs;
  view.pszReplayFormat = cfg.pszReplayFormat;
  view.pszTCPAccessAttr = cfg.pszTCPAccessAttr;
  view.pszStoreAdmin = cfg.pszStoreAdmin;
  view.pszStoreAdminPass = cfg.pszStoreAdminPass;
  view.bPreAuth = cfg.bPreAuth;
  view.bCRAMs = cfg.bCRAMs;
  view.bRestrictPlain = cfg.bRestrictPlain;
  view.bAuthService = cfg.bAuthService;
  view.clientlookup = cfg.clientlookup;
  view.pszTCPAccess = cfg.pszTCPAccess;
  view.bHostedDomains = cfg.bHostedDomains;
  view.ugbasedn = cfg.ugbasedn;
  view.popb4smtpchan = cfg.popb4smtpchan;
  view.ehlokeywords = cfg.ehlokeywords;
  view.failoversec = cfg.failoversec;
  view.authserv = cfg.authserv;
  view.authattrs = cfg.authattrs;
  return ErSettings_Copy(&view);
}

void ProxyAService_FillErSpawnInfo(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                   ErSpawnInfo* pesi) {
  const ProxyConfig& cfg = me->cfg;
  pesi->pst = me->pst;
  pesi->lpool = me->lpool;
  pesi->dmap = me->dmap;
  pesi->pcm = me->pcm;
  pesi->pal = me->pal;
  pesi->pbgl = me->pbgl;
  pesi->pcc = me->pcc;
  pesi->pcr = me->pcr;
  // By the port the client reached on this host, as for SSLPorts (behind a
  // balancer too: its PROXY header does not choose the proxy's policy).
  char szServerPort[64];
  Inet_NtopPort(szServerPort, sizeof szServerPort, psaServer);
  pesi->bSSLRequired = AService_PortListed(cfg.apszSSLRequiredPorts, szServerPort);
  ProxyAService_VDomainOverrides(me, psaServer, pmcx, pesi);
}

int AService_DoSSL(ProxyAService* me, const char* pszServerPort) {
  const InetAddrPort ap = Inet_SplitAddrPort(pszServerPort);
  if (!ap.bPort) return ASERVICE_PORT_TLS_UNUSABLE;
  if (!me->cfg.bSecure || !AService_PortListed(me->cfg.apszSecurePorts, pszServerPort, ap)) return ASERVICE_PORT_PLAIN;
  return me->bSSLOK ? ASERVICE_PORT_TLS : ASERVICE_PORT_TLS_UNUSABLE;
}
