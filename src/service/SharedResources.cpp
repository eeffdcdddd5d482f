// The objects every session shares, built from the configuration at start and
// rebuilt as a whole by a refresh: the new set is made and swapped in under
// the write side of prlConfig; the old set is released after the lock is
// dropped, and each old object lives on while sessions still hold it. The
// "authlist" key is written under its own lock (AuthListKey.h), after
// prlConfig is dropped and before the list it named is released; under
// prlConfig the key is only read (the host's key store call, no lock of
// ours), to leave another module's list in place. The relay list (lb) is
// changed in place under the same write side, together with the set; it
// keeps the entries it drops itself, so nothing of it is released here.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ASockSSL.h"
#include "clients/AuthList.h"
#include "clients/AuthListKey.h"
#include "platform/BadGuysList.h"
#include "certs/CertMapper.h"
#include "config/CField.h"
#include "service/ConfigCheck.h"
#include "platform/ConnCounter.h"
#include "platform/ConnRate.h"
#include "platform/DMap.h"
#include "transport/FileLogCx.h"
#include "platform/LPool.h"
#include "platform/OptFile.h"
#include "service/ProxyConfig.h"
#include "service/ProxyMetrics.h"
#include "service/ProxyServiceSteps.h"
#include "service/ProxySpawn.h"
#include "session/ErSettings.h"
#include "service/SpoofMessage.h"
#include "config/VDMapper.h"
#include "platform/Wrap.h"

namespace {

// Site options that go into the domain map's parameter slots.
struct opt2dmap {
  const char* optname;
  unsigned int dmap_index;
};
const opt2dmap g_aOpt2Dmap[] = {
    {"LDAP_DOMAIN_FILTER_SCHEMA1", DMAP_PARAM_FILTER_SCHEMA1},
    {"LDAP_DOMAIN_FILTER_SCHEMA2", DMAP_PARAM_FILTER_SCHEMA2},
    {"LDAP_ATTR_DOMAIN1_SCHEMA2", DMAP_PARAM_ATTR_DOMAIN1_SCHEMA2},
    {"LDAP_ATTR_DOMAIN2_SCHEMA2", DMAP_PARAM_ATTR_DOMAIN2_SCHEMA2},
    {"LDAP_GLOBAL_CONFIG_TEMPLATES", DMAP_PARAM_GLOBAL_CONFIG_TEMPLATES},
    {"LDAP_ATTR_DOMAIN_SEARCH_FILTER", DMAP_PARAM_ATTR_SEARCH_FILTER},
    {"LDAP_DOMAIN_ATTR_BASEDN", DMAP_PARAM_ATTR_BASE_DN},
    {"LDAP_DOMAIN_ATTR_CANONICAL", DMAP_PARAM_ATTR_CANONICAL},
    {"LDAP_DOMAIN_ATTR_ALIAS", DMAP_PARAM_ATTR_ALIAS},
    {nullptr, 0},
};

// One complete set of shared objects; at a refresh the new set is built
// beside the running one.
struct SharedSet {
  lpool_ctx* lpool = nullptr;
  dmap_domain_map* dmap = nullptr;
  SpoofMessage* psm = nullptr;
  VDMapper* pvdmer = nullptr;
  CertMapper* pcm = nullptr;
  BadGuysList* pbgl = nullptr;
  ConnCounter* pcc = nullptr;
  AuthList* pal = nullptr;
  ConnRate* pcr = nullptr;
};

lpool_ctx* ProxyAService_NewPool(ProxyAService* me) {
  const ProxyConfig& cfg = me->cfg;
  lpool_ctx* pool = nullptr;
  if (lpool_new(&pool, cfg.pszLdapHost, cfg.pszBindDN, cfg.pszBindPass, me->plcx, me->pmcx) != 0) return nullptr;
  lpool_conf conf{};
  if (lpool_getconfig(pool, &conf, 1) == 0) {
    if (cfg.nLDAPTimeout != 0) conf.op_timeout = cfg.nLDAPTimeout;
    conf.conn_ttl = cfg.nLDAPRefresh;
    conf.cache_size = cfg.nLCSize;
    conf.cache_ttl = cfg.nLCTTL;
    conf.require_ssl = cfg.bSecureLdap;
    for (char** pp = cfg.debugkeys; pp != nullptr && *pp != nullptr; ++pp) {
      if (strcasecmp(*pp, "ldap") == 0) conf.sconf.log_proto = 1;
    }
    lpool_setsocket(pool, ASock_AsyncGlue());
    lpool_setconfig(pool, &conf, 1);
  }
  return pool;
}

// The map takes a pool reference of its own (given back when it goes).
dmap_domain_map* ProxyAService_NewDomainMap(ProxyAService* me, lpool_ctx* pool) {
  std::string path = std::string(getpath_configroot(0, 1)) + "option.dat";
  OptFile* pOpt = optfile_read(path.c_str(), me->plcx, 0, 0);
  void** params = dmap_initialize_parameters();
  int nLevel = me->cfg.nLogLevel;
  int nSchema = optfile_int(pOpt, "LDAP_SCHEMALEVEL", 1) == 2 ? 2 : 1;
  params[DMAP_PARAM_DEBUG_ROUTINE] = reinterpret_cast<void*>(&debug_routine);
  params[DMAP_PARAM_DEBUG_LEVEL] = reinterpret_cast<void*>(static_cast<intptr_t>(nLevel > 5 ? nLevel - 5 : 0));
  params[DMAP_PARAM_SCHEMA_LEVEL] = reinterpret_cast<void*>(static_cast<intptr_t>(nSchema));
  lpool_addref(pool);
  params[DMAP_PARAM_POOL] = pool;
  params[DMAP_PARAM_SOCKET_GLUE] = ASock_AsyncGlue();
  params[DMAP_PARAM_BASE_DN] = nSchema == 2 ? me->cfg.ugbasedn : me->cfg.pszBaseDN;
  for (const opt2dmap* po = g_aOpt2Dmap; po->optname != nullptr; ++po) {
    if (const char* psz = optfile_get(pOpt, po->optname, nullptr)) params[po->dmap_index] = const_cast<char*>(psz);
  }
  dmap_domain_map* dmap = dmap_initialize_domain_map(params, me->plcx);
  if (dmap == nullptr) lpool_release(pool);
  optfile_dispose(pOpt);
  return dmap;
}

SpoofMessage* ProxyAService_NewSpoofMessage(ProxyAService* me) {
  if (me->cfg.pszSpoofMessageFile == nullptr) return nullptr;
  SpoofMessage* psm = SpoofMessage_New(me->cfg.pszSpoofMessageFile);
  if (psm == nullptr)
    LogCx_Printf(me->plcx, LOG_FAILURE, "Spoof Message file %s could not be opened\n", me->cfg.pszSpoofMessageFile);
  return psm;
}

// The certificate mapper needs the store administrator's credentials and a
// TLS layer that asks clients for certificates. At start the warnings say why
// the feature stays off; a refresh keeps it on without asking the TLS layer
// again while a mapper exists, and says nothing.
CertMapper* ProxyAService_NewCertMapper(ProxyAService* me, bool bAtStart) {
  const ProxyConfig& cfg = me->cfg;
  if (cfg.pszCMFile == nullptr) return nullptr;
  bool bAdmin = cfg.pszStoreAdmin != nullptr && cfg.pszStoreAdminPass != nullptr;
  if (!bAtStart) {
    bool bCerts = bAdmin && (me->pcm != nullptr || ASockSSL_RequestClientCert());
    return bCerts ? CertMapper_New(cfg.pszCMFile, me->plcx) : nullptr;
  }
  if (!bAdmin) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "WARNING: Client Certs disabled since StoreAdmin is not set.\n");
    return nullptr;
  }
  if (!ASockSSL_RequestClientCert()) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "WARNING: Client Certs disabled since no CAs found.\n");
    return nullptr;
  }
  return CertMapper_New(cfg.pszCMFile, me->plcx);
}

struct VDCheck {
  ConfigCheck* pcc;
  const char* pszFile;
  bool bTlsOffered;  // SSLEnable on and TLS usable: STARTTLS is taken
};

// A domain that requires TLS where TLS cannot be offered refuses every
// client of the domain, as SSLRequiredPorts would.
void ProxyAService_CheckVDSSLRequired(VDCheck* pvc, int nLine, const char* pszDomain, const char* pszValue) {
  bool bOn = false;
  for (const char* pszTrue : {"Yes", "y", "True", "t"}) bOn = bOn || strcasecmp(pszValue, pszTrue) == 0;
  if (!bOn || pvc->bTlsOffered) return;
  const std::string sKey = std::string(pszDomain) + ":SSLRequired";
  ConfigCheck_AddFatalAt(pvc->pcc, pvc->pszFile, nLine, sKey.c_str(),
                         "TLS cannot be offered (SSLEnable is off or TLS is not usable), every client of the domain "
                         "is refused");
}

// A domain's access rules that cannot be read put off every client of the
// domain: a finding, like the configuration's own TCPAccess.
void ProxyAService_CheckVDSetting(void* pCx, int nLine, const char* pszDomain, const char* pszKey,
                                  char* const* apszValues) {
  auto* pvc = static_cast<VDCheck*>(pCx);
  if (strcasecmp(pszKey, "SSLRequired") == 0 && apszValues[0] != nullptr) {
    ProxyAService_CheckVDSSLRequired(pvc, nLine, pszDomain, apszValues[0]);
    return;
  }
  if (strcasecmp(pszKey, "TCPAccess") != 0 || apszValues[0] == nullptr) return;
  char szBad[256];
  if (Wrap_CheckText(apszValues[0], szBad, sizeof szBad) == 0) return;
  const std::string sKey = std::string(pszDomain) + ":" + pszKey;
  ConfigCheck_AddFatalAt(pvc->pcc, pvc->pszFile, nLine, sKey.c_str(), "%s",
                         ProxyConfig_AccessFinding(szBad).c_str());
}

// The virtual-domain file, its findings told as the configuration's are (at
// start, at each refresh, and to --check-config).
VDMapper* ProxyAService_NewVDMapper(ProxyAService* me, ConfigCheck* pcc) {
  if (me->cfg.pszVDFile == nullptr) return nullptr;
  VDCheck vc{pcc, me->cfg.pszVDFile, me->cfg.bSecure && me->bSSLOK};
  return VDMapper_FileNewChecked(me->cfg.pszVDFile, me->plcx, ProxyAService_CheckVDSetting, &vc);
}

BadGuysList* ProxyAService_NewBadGuysList(ProxyAService* me) {
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  BadGuysListNewInfo info{};
  info.uMaxBadGuys = me->cfg.uBGMax;
  info.uPenalty = me->cfg.uBGPenalty;
  info.uMaxBadness = me->cfg.uBGMaxBadness;
  info.uDecayTime = me->cfg.uBGDecay;
  info.bDecayLinear = me->cfg.bBGLinear;
  info.apszExcluded = ProxyAService_CommaList(pmcx, me->cfg.pszBGExcluded);
  BadGuysList* pbgl = BadGuysList_New(&info);
  pmcx->Delete(pmcx);
  return pbgl;
}

ConnCounter* ProxyAService_NewConnCounter(ProxyAService* me) {
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ConnCounter* pcc = ConnCounter_New(ProxyAService_CommaList(pmcx, me->cfg.pszConnLimits), me->plcx,
                                     me->cfg.nConnLimitV6Prefix);
  pmcx->Delete(pmcx);
  return pcc;
}

// The rates are read again; the clients' counts carry over from the running
// table (me->pcr, null at start), so a refresh lets no client in early.
ConnRate* ProxyAService_NewConnRate(ProxyAService* me) {
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ConnRate* pcr = ConnRate_New(ProxyAService_CommaList(pmcx, me->cfg.pszConnRateLimits), me->plcx,
                               me->cfg.nConnLimitV6Prefix, me->pcr);
  pmcx->Delete(pmcx);
  return pcr;
}

// Our own list only stands in while no other module publishes one: it stays
// empty, and the POP module's list is the one that knows its logins. me->pal
// is the list we made before (null at start), so a key that still names it
// is ours to renew.
AuthList* ProxyAService_NewAuthList(ProxyAService* me, bool bAtStart) {
  if (me->cfg.nAuthListTTL < 0) return nullptr;
  if (!me->cfg.bPreAuth) {
    if (bAtStart) LogCx_Printf(me->plcx, LOG_FAILURE, "WARNING: Auth Service disabled since preauth is off.\n");
    return nullptr;
  }
  if (AuthListKey_NamesAnother(me->acb, me->pal)) return nullptr;
  return AuthList_New(me->cfg.nAuthListTTL);
}

void ReleaseSet(SharedSet& set, LogCx* plcx) {
  if (set.lpool != nullptr) lpool_release(set.lpool);
  if (set.dmap != nullptr) dmap_dispose_domain_map(set.dmap, plcx);
  if (set.psm != nullptr) SpoofMessage_Release(set.psm);
  if (set.pvdmer != nullptr) VDMapper_Release(set.pvdmer);
  if (set.pcm != nullptr) CertMapper_Release(set.pcm);
  if (set.pbgl != nullptr) BadGuysList_Release(set.pbgl);
  if (set.pcc != nullptr) ConnCounter_Release(set.pcc);
  if (set.pal != nullptr) AuthList_Release(set.pal);
  if (set.pcr != nullptr) ConnRate_Release(set.pcr);
  set = SharedSet{};
}

// Builds a whole set in the order sessions and the other modules rely on.
// Returns false (and releases what it made) when the pool, the domain map or
// a table cannot be made.
bool BuildSet(ProxyAService* me, bool bAtStart, SharedSet& set, ConfigCheck* pcc) {
  set.lpool = ProxyAService_NewPool(me);
  if (set.lpool == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "SmtpProxy(%s): cannot make the directory pool for \"%s\"\n",
                 me->pszInstanceName, me->cfg.pszLdapHost);
    return false;
  }
  set.dmap = ProxyAService_NewDomainMap(me, set.lpool);
  if (set.dmap == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "SmtpProxy(%s): cannot make the domain map\n", me->pszInstanceName);
    ReleaseSet(set, me->plcx);
    return false;
  }
  set.psm = ProxyAService_NewSpoofMessage(me);
  // An unreadable file leaves virtual domains off (the mapper says why).
  set.pvdmer = ProxyAService_NewVDMapper(me, pcc);
  set.pcm = ProxyAService_NewCertMapper(me, bAtStart);
  set.pbgl = ProxyAService_NewBadGuysList(me);
  set.pcc = ProxyAService_NewConnCounter(me);
  set.pcr = ProxyAService_NewConnRate(me);
  if (set.pbgl == nullptr || set.pcc == nullptr || set.pcr == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "SmtpProxy(%s): cannot make the client tables\n", me->pszInstanceName);
    ReleaseSet(set, me->plcx);
    return false;
  }
  set.pal = ProxyAService_NewAuthList(me, bAtStart);
  return true;
}

// On the host's standard error and in the module log, after the findings.
void ProxyAService_ReportRefused(ProxyAService* me, int nFatal) {
  static const char kRefused[] =
      "SmtpProxy(%s): refresh not applied: %d fatal configuration %s, the running configuration stays\n";
  const char* pszWord = nFatal == 1 ? "problem" : "problems";
  LogCx_Printf(me->plcxOwner, LOG_FAILURE, kRefused, me->pszInstanceName, nFatal, pszWord);
  if (!FileLogCx_ToStderr(me->plcx))
    LogCx_Printf(me->plcx, LOG_FAILURE, kRefused, me->pszInstanceName, nFatal, pszWord);
}

SharedSet TakeSet(ProxyAService* me) {
  SharedSet set{me->lpool, me->dmap, me->psm, me->pvdmer, me->pcm, me->pbgl, me->pcc, me->pal, me->pcr};
  me->lpool = nullptr;
  me->dmap = nullptr;
  me->psm = nullptr;
  me->pvdmer = nullptr;
  me->pcm = nullptr;
  me->pbgl = nullptr;
  me->pcc = nullptr;
  me->pal = nullptr;
  me->pcr = nullptr;
  return set;
}

void PutSet(ProxyAService* me, const SharedSet& set) {
  me->lpool = set.lpool;
  me->dmap = set.dmap;
  me->psm = set.psm;
  me->pvdmer = set.pvdmer;
  me->pcm = set.pcm;
  me->pbgl = set.pbgl;
  me->pcc = set.pcc;
  me->pal = set.pal;
  me->pcr = set.pcr;
}

}  // namespace

int strchop(char* pszToChop, const char* pszChopChars) {
  if (pszToChop == nullptr || *pszToChop == '\0') return 0;
  int nPieces = 0;
  // From the end: a piece is counted when its first character is reached.
  for (char* p = pszToChop + strlen(pszToChop) - 1;; --p) {
    bool bChop = strchr(pszChopChars, *p) != nullptr;
    if (bChop) *p = '\0';
    bool bPieceStart = !bChop && (p == pszToChop || strchr(pszChopChars, p[-1]) != nullptr);
    if (bPieceStart) ++nPieces;
    if (p == pszToChop) break;
  }
  return nPieces;
}

char** ProxyAService_CommaList(MemCx* pmcx, const char* pszText) {
  char** apsz = static_cast<char**>(MemCx_Alloc(pmcx, sizeof(char*)));
  if (pszText == nullptr) return apsz;
  size_t nLen = strlen(pszText);
  char* pszCopy = MemCx_PszDup(pmcx, pszText);
  strchop(pszCopy, ",");
  for (size_t i = 0; i < nLen; ++i) {
    if (pszCopy[i] != '\0' && (i == 0 || pszCopy[i - 1] == '\0')) apsz = MemCx_PszArrayAppendStr(pmcx, apsz, pszCopy + i);
  }
  MemCx_Free(pmcx, pszCopy);
  return apsz;
}

int ProxyAService_BuildSharedResources(ProxyAService* me, ConfigCheck* pcc) {
  // Without memory for it: the start-up fails (AService_Init says so).
  me->pst = ProxyAService_NewErSettings(me->cfg);
  if (me->pst == nullptr) return -1;
  SharedSet set;
  if (!BuildSet(me, true, set, pcc)) return -1;
  PutSet(me, set);
  // Another module that published between the look at the key and here
  // keeps its list; ours then stays unpublished (and empty) until the next
  // refresh drops it.
  if (me->pal != nullptr) AuthListKey_Replace(me->acb, nullptr, me->pal);
  return 0;
}

void ProxyAService_Refresh(ProxyAService* me) {
  std::unique_lock lock(me->prlConfig);
  // The new configuration is read beside the running one and goes in only
  // without a fatal finding; one in the files the set reads puts the running
  // configuration back.
  const ProxyConfig cfgOld = me->cfg;
  CField* pcfOld = me->pcfConfig;
  ProxyConfig cfgNew = cfgOld;
  CField* pcfNew = CField_New(1);
  ConfigCheck check;
  ProxyAService_ReadConfig(me, pcfNew, &cfgNew, &check);
  // TLS was set up (or not) at the start; a refresh cannot turn it on.
  ProxyAService_CheckSSLRequired(&cfgNew, me->bSSLOK, &check);
  SharedSet setNew;
  bool bBuilt = false;
  if (check.nFatal == 0) {
    me->cfg = cfgNew;
    me->pcfConfig = pcfNew;
    bBuilt = BuildSet(me, false, setNew, &check);
  }
  ProxyAService_ReportConfig(me, &check);
  const bool bRefused = check.nFatal > 0;
  if (bRefused) {
    if (bBuilt) ReleaseSet(setNew, me->plcx);
    bBuilt = false;
    me->cfg = cfgOld;
    me->pcfConfig = pcfOld;
    CField_Delete(pcfNew);
    ProxyAService_ReportRefused(me, check.nFatal);
    ProxyMetrics_Failure(me->pMetrics, ER_FAIL_CONFIG_FATAL);
  }
  // The settings follow the configuration that applies, even where the set
  // could not be made (sessions then start with the new values and the
  // running objects). Without memory the running settings stay.
  ErSettings* pstOld = nullptr;
  if (!bRefused) {
    if (ErSettings* pstNew = ProxyAService_NewErSettings(me->cfg)) {
      pstOld = me->pst;
      me->pst = pstNew;
    }
  }
  SharedSet setOld;
  if (bBuilt) {
    setOld = TakeSet(me);
    PutSet(me, setNew);
    // The relays' entries are never released by a refresh (loadbalance.h):
    // nothing of the list waits for the lock to be dropped.
    ProxyAService_ReloadRelays(me);
    ProxyAService_ForgetRelayKeywords(me, cfgOld);
  } else if (!bRefused) {
    // A half-built set is worse than the running one: keep what runs, the
    // relays too.
    LogCx_Printf(me->plcxOwner, LOG_FAILURE, "SmtpProxy(%s): refresh failed, keeping the previous shared resources\n",
                 me->pszInstanceName);
  }
  ProxyAService_WarnNoRelayPassword(me);
  ProxyAService_WarnTlsRelays(me);
  lock.unlock();
  ProxyMetrics_Refreshed(me->pMetrics, bBuilt);
  // Certificates are not in the map file: they are read again whether or
  // not its new content applies (a renewed certificate must not wait for a
  // clean map file).
  ProxyAService_ReloadCerts(me);
  // No session reads the old table's texts any more (they are read under
  // prlConfig).
  if (!bRefused) CField_Delete(pcfOld);
  // Running sessions hold their own references.
  if (pstOld != nullptr) ErSettings_Release(pstOld);
  if (!bBuilt) return;

  // The key never names a released list: it moves before the old one goes,
  // and a reader that found the old list took its reference under the key's
  // lock before the move (AuthListKey.h). A list another module published
  // meanwhile stays under the key.
  if (setNew.pal != nullptr || setOld.pal != nullptr) AuthListKey_Replace(me->acb, setOld.pal, setNew.pal);
  ReleaseSet(setOld, me->plcx);
}

void ProxyAService_ReleaseSharedResources(ProxyAService* me) {
  // As at a refresh: the key must not outlive the list it names.
  if (me->pal != nullptr) AuthListKey_Replace(me->acb, me->pal, nullptr);
  SharedSet set = TakeSet(me);
  ReleaseSet(set, me->plcx);
  if (me->pst != nullptr) ErSettings_Release(me->pst);
  me->pst = nullptr;
}
