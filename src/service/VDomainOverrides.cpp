// The settings of a virtual domain in place of the configuration's: the
// domain is found by the listening address, IPv4 or IPv6 (with its port
// first, then the address alone) and its keys replace a fixed set of spawn fields. Runs
// under the read side of prlConfig, so the mapper stays while it is read;
// the domain is held by a reference of its own and given back at the end.
// Values are copies in the spawn's arena.
//
// A domain with a CertMap file has a certificate mapper of its own, made by
// the first spawn that needs it and kept in the domain's association store
// until the domain goes. The association lock is held across the whole
// get-or-create, so that simultaneous first spawns make one mapper (the file
// is read under it, once per domain); the spawn's session takes its own
// reference while prlConfig is still held. Lock order: prlConfig (read side),
// the domain's association lock, then the new mapper's and the log's own.
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>

#include "platform/ASock.h"
#include "certs/CertMapper.h"
#include "session/ErSpawnInfo.h"
#include "service/ProxyAService.h"
#include "service/ProxySpawn.h"
#include "config/VDMapper.h"

namespace {

const char gpszFoundVDomain[] = "Info: found VirtualDomain %s for server port %s\n";
const char gpszCertMapperAssoc[] = "CertMapper *pcm";

void VDomain_CertMapperCleanup(void* pValue) { CertMapper_Release(static_cast<CertMapper*>(pValue)); }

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
  if (me->pvdmer == nullptr) return;
  char szKey[64];
  VDMap* pvdm = ProxyAService_FindVDomain(me->pvdmer, psaServer, szKey, sizeof szKey);
  if (pvdm == nullptr) return;
  const VDValues v{pvdm, pmcx};

  char* pszName = v.First("VDomain");
  if (pszName == nullptr) pszName = v.First("DefaultDomain");
  if (pszName != nullptr) pesi->pszVDomain = pszName;
  LogCx_Printf(me->plcx, LOG_DETAIL, gpszFoundVDomain, pszName != nullptr ? pszName : "(unnamed)", szKey);

  v.Text("SearchFormat", &pesi->pszSearchFormat);
  v.List("MailHostAttrs", &pesi->apszMailHostAttrs);
  v.Text("ReplayFormat", &pesi->pszReplayFormat);
  v.Text("TCPAccessAttr", &pesi->pszTCPAccessAttr);
  if (const char* pszCertMap = v.First("CertMap")) pesi->pcm = ProxyAService_VDomainCertMapper(me, pvdm, pszCertMap);
  if (char* pszAccess = v.First("TCPAccess")) {
    pesi->pszTCPAccess = pszAccess;
    pesi->pszTCPAccessFrom = MemCx_Printf(pmcx, "virtual domain %s key TCPAccess", pvdm->pszName);
  }
  v.Text("StoreAdmin", &pesi->pszStoreAdmin);
  v.Text("StoreAdminPass", &pesi->pszStoreAdminPass);
  v.Flag("PreAuth", &pesi->bPreAuth);
  v.Flag("CRAMs", &pesi->bCRAMs);
  v.Flag("RestrictPlainPasswords", &pesi->bRestrictPlain);
  v.Flag("AuthService", &pesi->bAuthService);
  v.Flag("HostedDomains", &pesi->bHostedDomains);
  v.Flag("ClientLookup", &pesi->clientlookup);
  // Over SSLRequiredPorts, either way, for the domain's addresses.
  v.Flag("SSLRequired", &pesi->bSSLRequired);
  v.List("AuthenticationLdapAttributes", &pesi->authattrs);

  VDMap_Release(pvdm);
}
