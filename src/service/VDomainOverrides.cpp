// The settings of a virtual domain in place of the configuration's: the
// domain is found by the listening address, IPv4 or IPv6 (with its port
// first, then the address alone) and its keys replace a fixed set of the
// configuration's settings. Runs under the read side of prlConfig, so the
// mapper stays while it is read; the domain is held by a reference of its own
// and given back at the end.
//
// A domain keeps two objects in its association store, each made by the
// first spawn that needs it and kept until the domain goes: its settings
// (the configuration's with the domain's keys in place, ErSettings.h), and,
// with a CertMap file, a certificate mapper of its own. The association lock
// is held across each get-or-create, so that simultaneous first spawns make
// one of each (the files are read under it, once per domain); the spawn's
// session takes its own references while prlConfig is still held. Lock
// order: prlConfig (read side), the domain's association lock, then the new
// mapper's and the log's own.
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>

#include "platform/ASock.h"
#include "certs/CertMapper.h"
#include "session/ErSettings.h"
#include "session/ErSpawnInfo.h"
#include "service/ProxyAService.h"
#include "service/ProxySpawn.h"
#include "config/VDMapper.h"

namespace {

const char gpszFoundVDomain[] = "Info: found VirtualDomain %s for server port %s\n";
const char gpszCertMapperAssoc[] = "CertMapper *pcm";
const char gpszSettingsAssoc[] = "ErSettings *pst";

void VDomain_CertMapperCleanup(void* pValue) { CertMapper_Release(static_cast<CertMapper*>(pValue)); }
void VDomain_SettingsCleanup(void* pValue) {
  if (pValue != nullptr) ErSettings_Release(static_cast<ErSettings*>(pValue));
}

// The domain's mapper, made from pszFile on first use. A file that cannot be
// read stores null: those sessions have no certificate login, and the next
// spawn for the domain reads the file again.
CertMapper* ProxyAService_VDomainCertMapper(ProxyAService* me, VDMap* pvdm, const char* pszFile) {
  VDMap_AssocLock(pvdm);
  auto* pcm = static_cast<CertMapper*>(VDMap_AssocGet(pvdm, gpszCertMapperAssoc));
  if (pcm == nullptr) {
    pcm = CertMapper_New(pszFile, me->plcx);
    VDMap_AssocSet(pvdm, gpszCertMapperAssoc, pcm, VDomain_CertMapperCleanup);
  }
  VDMap_AssocUnlock(pvdm);
  return pcm;
}

// One key of the domain, as the field it replaces wants it. A key the domain
// does not have (or that holds no value) leaves the field alone.
struct VDValues {
  VDMap* pvdm;
  MemCx* pmcx;

  char* First(const char* pszKey) const {
    char** apsz = VDMap_Get(pvdm, pszKey, pmcx);
    return apsz != nullptr ? apsz[0] : nullptr;
  }
  void Text(const char* pszKey, char** ppsz) const {
    if (char* psz = First(pszKey)) *ppsz = psz;
  }
  void List(const char* pszKey, char*** papsz) const {
    if (char** apsz = VDMap_Get(pvdm, pszKey, pmcx)) *papsz = apsz;
  }
  void Flag(const char* pszKey, int* pb) const {
    const char* psz = First(pszKey);
    if (psz == nullptr) return;
    *pb = 0;
    for (const char* pszTrue : {"Yes", "y", "True", "t"}) {
      if (strcasecmp(psz, pszTrue) == 0) *pb = 1;
    }
  }
};

// The configuration's settings with the domain's keys in place, or null
// without memory. The values are copies in the record's own arena.
ErSettings* ProxyAService_NewVDomainSettings(const ErSettings* pstBase, VDMap* pvdm) {
  ErSettings* pst = ErSettings_Copy(pstBase);
  if (pst == nullptr) return nullptr;
  const VDValues v{pvdm, pst->pmcx};
  char* pszName = v.First("VDomain");
  if (pszName == nullptr) pszName = v.First("DefaultDomain");
  if (pszName != nullptr) pst->pszVDomain = pszName;
  v.Text("SearchFormat", &pst->pszSearchFormat);
  v.List("MailHostAttrs", &pst->apszMailHostAttrs);
  v.Text("ReplayFormat", &pst->pszReplayFormat);
  v.Text("TCPAccessAttr", &pst->pszTCPAccessAttr);
  if (char* pszAccess = v.First("TCPAccess")) {
    pst->pszTCPAccess = pszAccess;
    pst->pszTCPAccessFrom = MemCx_Printf(pst->pmcx, "virtual domain %s key TCPAccess", pvdm->pszName);
  }
  v.Text("StoreAdmin", &pst->pszStoreAdmin);
  v.Text("StoreAdminPass", &pst->pszStoreAdminPass);
  v.Flag("PreAuth", &pst->bPreAuth);
  v.Flag("CRAMs", &pst->bCRAMs);
  v.Flag("RestrictPlainPasswords", &pst->bRestrictPlain);
  v.Flag("AuthService", &pst->bAuthService);
  v.Flag("HostedDomains", &pst->bHostedDomains);
  v.Flag("ClientLookup", &pst->clientlookup);
  v.List("AuthenticationLdapAttributes", &pst->authattrs);
  return pst;
}

// The domain's settings over the running configuration's. One made over an
// earlier configuration is made again: a refresh whose new shared objects
// could not be made keeps the running domains under the new configuration.
// Without memory the configuration's own settings serve.
ErSettings* ProxyAService_VDomainSettings(ProxyAService* me, VDMap* pvdm) {
  VDMap_AssocLock(pvdm);
  auto* pst = static_cast<ErSettings*>(VDMap_AssocGet(pvdm, gpszSettingsAssoc));
  if (pst == nullptr || pst->uBaseGen != me->pst->uGen) {
    pst = ProxyAService_NewVDomainSettings(me->pst, pvdm);
    if (pst != nullptr) VDMap_AssocSet(pvdm, gpszSettingsAssoc, pst, VDomain_SettingsCleanup);
  }
  VDMap_AssocUnlock(pvdm);
  return pst != nullptr ? pst : me->pst;
}

// The keys are the file's canonical texts (CanonicalizePortString):
// "1.2.3.4:25" then "1.2.3.4", "[2001:db8::1]:25" then "[2001:db8::1]", the
// address as inet_ntop writes it. An IPv4-mapped address is looked up as the
// IPv4 address it stands for.
VDMap* ProxyAService_FindVDomain(VDMapper* pvdmer, struct sockaddr_in* psaServer, char* pszKey, size_t nKey) {
  char szAddr[INET6_ADDRSTRLEN];
  Inet_NtopAddr(szAddr, psaServer);
  Inet_NtopPort(pszKey, nKey, psaServer);
  if (VDMap* pvdm = VDMapper_VDMapPortSearch(pvdmer, pszKey)) return pvdm;
  const bool bV6 = psaServer->sin_family == AF_INET6 &&
                   !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(psaServer)->sin6_addr);
  snprintf(pszKey, nKey, bV6 ? "[%s]" : "%s", szAddr);
  return VDMapper_VDMapPortSearch(pvdmer, pszKey);
}

}  // namespace

void ProxyAService_VDomainOverrides(ProxyAService* me, struct sockaddr_in* psaServer, MemCx* pmcx,
                                    ErSpawnInfo* pesi) {
  if (me->pvdmer == nullptr || me->pst == nullptr) return;
  char szKey[64];
  VDMap* pvdm = ProxyAService_FindVDomain(me->pvdmer, psaServer, szKey, sizeof szKey);
  if (pvdm == nullptr) return;
  const VDValues v{pvdm, pmcx};

  const char* pszName = v.First("VDomain");
  if (pszName == nullptr) pszName = v.First("DefaultDomain");
  LogCx_Printf(me->plcx, LOG_DETAIL, gpszFoundVDomain, pszName != nullptr ? pszName : "(unnamed)", szKey);

  pesi->pst = ProxyAService_VDomainSettings(me, pvdm);
  if (const char* pszCertMap = v.First("CertMap")) pesi->pcm = ProxyAService_VDomainCertMapper(me, pvdm, pszCertMap);
  // Over SSLRequiredPorts, either way, for the domain's addresses.
  v.Flag("SSLRequired", &pesi->bSSLRequired);

  VDMap_Release(pvdm);
}
