// The spawn parameters of a new session: the configuration values and shared
// objects it starts with, and whether its port speaks TLS from the first byte.
#include <cstring>

#include "ErSpawnInfo.h"
#include "ProxyAService.h"
#include "ProxySpawn.h"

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
  ProxyAService_VDomainOverrides(me, psaServer, pmcx, pesi);
}

int AService_DoSSL(ProxyAService* me, const char* pszServerPort) {
  // The last colon: an IPv6 address ("[::1]:465") has its own.
  const char* pszColon = strrchr(pszServerPort, ':');
  if (pszColon == nullptr) return -1;
  const char* pszPort = pszColon + 1;
  if (!me->cfg.bSecure || me->cfg.apszSecurePorts == nullptr) return 0;
  for (char** pp = me->cfg.apszSecurePorts; *pp != nullptr; ++pp) {
    if (strcmp(*pp, pszPort) == 0 || strcmp(*pp, pszServerPort) == 0) return me->bSSLOK ? 1 : -1;
  }
  return 0;
}
