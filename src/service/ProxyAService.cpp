// The service object's own steps: reading the configuration, the statistics
// timer, the once-only TLS initialisation shared through the key store, and
// the callbacks handed to the TLS layer and the domain map.
// The statistics timer runs on its own dispatcher and writes tNow
// atomically; the TLS set-up is under the shared sslinit record's mutex.
#include "service/ProxyAService.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ASockSSL.h"
#include "config/CField.h"
#include "service/ConfigCheck.h"
#include "transport/FileLogCx.h"
#include "platform/LogText.h"
#include "service/ProxyMetrics.h"
#include "service/ProxyServiceSteps.h"
#include "session/ProxyStrings.h"
#include "smtp/RelayCheck.h"
#include "service/TlsPolicyConfig.h"
#include "platform/ASockSSLEngine.h"
#include "session/RelayKeywords.h"

static void ProxyAService_CheckTls(ProxyAService* me, ConfigCheck* pcc, bool bDbOpen);
static bool ProxyAService_TlsStarted(ProxyAService* me);

void ProxyAService_GetConfig(ProxyAService* me, ConfigCheck* pcc) {
  ProxyAService_ReadConfig(me, me->pcfConfig, &me->cfg, pcc);
}

void ProxyAService_ReadConfig(ProxyAService* me, CField* pcf, ProxyConfig* pcfg, ConfigCheck* pcc) {
  CField_Reset(pcf);
  // "file|section"; without '|' the whole name is the file and the section is "default".
  std::string name = me->pszInstanceName;
  std::string file = name;
  std::string section = "default";
  if (auto bar = name.find('|'); bar != std::string::npos) {
    file = name.substr(0, bar);
    section = name.substr(bar + 1);
  }
  pcc->strFile = file;
  pcc->strSection = section;
  CField_Delete(pcc->pcfLines);
  pcc->pcfLines = CField_New(1);
  // The reader's own lines name the file and line: they become findings.
  ConfigCheckLog log;
  ConfigCheckLog_Init(&log, pcc);
  int nRead = CField_FromMapFileLines(pcf, file.data(), section.data(), &log.lcx, 1, pcc->pcfLines);
  // The reader has said why; without the file nothing the operator set holds.
  if (nRead != 0) ++pcc->nFatal;
  if (nRead == 0 && SbbTree_First(pcf->pt) == nullptr) {
    pcc->vFindings.push_back("Config error: " + file + ": no line of section " + section + ", defaults apply\n");
  }
  ProxyConfig_ReferenceCField(pcfg, pcf, pcc);
}

void ProxyAService_ReportConfig(ProxyAService* me, const ConfigCheck* pcc) {
  // The host's standard error shows every finding at a foreground start or in
  // the journal; the module log gets it too unless that is standard error.
  const bool bModuleLog = me->plcx != nullptr && !FileLogCx_ToStderr(me->plcx);
  for (const std::string& line : pcc->vFindings) {
    LogCx_Printf(me->plcxOwner, LOG_FAILURE, "%s", line.c_str());
    if (bModuleLog) LogCx_Printf(me->plcx, LOG_FAILURE, "%s", line.c_str());
  }
}

// tNow is written here only and read by other threads without a lock (the
// pump's idle clock), hence the atomic word.
void ProxyAService_StatUpdate(void* p) {
  auto* me = static_cast<ProxyAService*>(p);
  time_t tNow = me->tNow.load(std::memory_order_relaxed) + 1;
  if ((tNow & 63) == 0) {
    tNow = time(nullptr);
    me->tNow.store(tNow, std::memory_order_relaxed);
    // Informational: the counters are read without pmtList.
    LogCx_Printf(me->plcx, LOG_SESSION,
                 "%d current connections, %d total connections %lu bytes xferred in %lu seconds\n",
                 me->nCurrentSessions.load(std::memory_order_relaxed),
                 me->nTotalSessions.load(std::memory_order_relaxed),
                 me->ulXFERBytes.load(std::memory_order_relaxed),
                 static_cast<unsigned long>(tNow - me->tStart));
  } else {
    me->tNow.store(tNow, std::memory_order_relaxed);
  }
  GDisp_Timer(me->pgdStatTimer, 1000, ProxyAService_StatUpdate, me);
}

void ProxyAService_WarnCallback(void* p, char* psz) {
  LogCx_Printf(static_cast<LogCx*>(p), LOG_FAILURE, "%s\n", psz);
}

void debug_routine(void* cx, char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (cx != nullptr) {
    auto* plcx = static_cast<LogCx*>(cx);
    plcx->lcxa.VPrintf(plcx, LOG_FAILURE, fmt, args);
  } else {
    vfprintf(stderr, fmt, args);
  }
  va_end(args);
}

void ProxyAService_InitSSL(ProxyAService* me, ConfigCheck* pcc) {
  auto* psi = static_cast<ssl_safeinit*>(
      me->acb->AService_AllocKey(const_cast<char*>("sslinit"), sizeof(ssl_safeinit), 1));
  if (psi == nullptr) return;
  std::unique_lock lock(psi->mutex);
  if (!psi->did_init) {
    ProxyConfig* cfg = &me->cfg;
    ASockSSL_SetPolicy(ProxyConfig_TlsPolicy(cfg));
    ASockSSL_SetEngine(cfg->nSSLEngine);
    psi->init_ok = ASockSSL_Init(cfg->pszSSLCacheDir, cfg->pszCertFile, cfg->pszKeyFile, cfg->pszSecmodFile,
                                 cfg->pszKeyPasswdFile, cfg->apszCertNicknames, cfg->pszSSLCacheDir,
                                 ProxyAService_WarnCallback, me->plcx);
    psi->did_init = 1;
  }
  lock.unlock();
  // An open database serves the relays' TLS, but clients need a server
  // certificate: without one every handshake would end in an alert.
  me->bSSLOK = psi->init_ok && ASockSSL_ServerReady();
  if (psi->init_ok && !me->bSSLOK) ProxyAService_WarnNoServerCert(me);
  if (pcc != nullptr && !me->bSSLOK) ProxyAService_CheckTls(me, pcc, psi->init_ok != 0);
}

// SSLEnable on with TLS that cannot serve: the host starts (STARTTLS is not
// offered, the SSL ports refuse), but the operator asked for TLS.
static void ProxyAService_CheckTls(ProxyAService* me, ConfigCheck* pcc, bool bDbOpen) {
  static const char kOff[] = "TLS is off: STARTTLS is not offered and the SSL ports refuse connections";
  const ProxyConfig& cfg = me->cfg;
  if (cfg.pszSSLCacheDir == nullptr) {
    ConfigCheck_Add(pcc, "SSLEnable", "on without SSLCacheDir, %s", kOff);
  } else if (!bDbOpen) {
    ConfigCheck_Add(pcc, "SSLCacheDir", "%s: the NSS database cannot be opened, %s", cfg.pszSSLCacheDir, kOff);
  } else {
    std::string tried;
    for (char** pp = cfg.apszCertNicknames; pp != nullptr && *pp != nullptr; ++pp) {
      if (!tried.empty()) tried += ", ";
      tried += *pp;
    }
    if (tried.empty()) {
      ConfigCheck_Add(pcc, "SSLEnable", "on without SSLCertNicknames, no server certificate: %s", kOff);
    } else {
      ConfigCheck_Add(pcc, "SSLCertNicknames", "no certificate with its key among %s in %s, %s", tried.c_str(),
                      cfg.pszSSLCacheDir, kOff);
    }
  }
}

void ProxyAService_CheckSSLRequired(const ProxyConfig* pcfg, int bSSLOK, ConfigCheck* pcc) {
  std::string ports;
  for (char** pp = pcfg->apszSSLRequiredPorts; pp != nullptr && *pp != nullptr; ++pp) {
    if (!ports.empty()) ports += ' ';
    ports += *pp;
  }
  if (ports.empty() || (pcfg->bSecure && bSSLOK)) return;
  // STARTTLS would get 454 and every other command 530: the ports would take
  // nothing from anyone, and say so to nobody.
  ConfigCheck_AddFatal(pcc, "SSLRequiredPorts", "%s: TLS cannot be offered (%s), every client on these ports is refused",
                       LogText(ports).c_str(), pcfg->bSecure ? "TLS is not usable, above" : "SSLEnable is off");
}

void ProxyAService_ReloadCerts(ProxyAService* me) {
  if (!me->cfg.bSecure || !ProxyAService_TlsStarted(me)) return;
  // Whichever instance set TLS up, its nicknames are read again; warnings go
  // to this instance's log.
  ASockSSL_ReloadServerCerts(ProxyAService_WarnCallback, me->plcx);
}

void ProxyAService_WarnNoServerCert(ProxyAService* me) {
  std::string tried;
  for (char** pp = me->cfg.apszCertNicknames; pp != nullptr && *pp != nullptr; ++pp) {
    if (!tried.empty()) tried += ", ";
    tried += *pp;
  }
  LogCx_Printf(me->plcx, LOG_FAILURE,
               "WARNING: STARTTLS and SSL ports disabled since no server certificate with its key was found "
               "(SSLCertNicknames: %s).\n",
               tried.empty() ? "none set" : tried.c_str());
}

void ProxyAService_CleanupSSL(ProxyAService* me) {
  void* p = nullptr;
  if (me->acb->AService_GetKey(const_cast<char*>("sslinit"), &p) != 0 || p == nullptr) return;
  auto* psi = static_cast<ssl_safeinit*>(p);
  if (!(psi->did_init && psi->init_ok)) return;
  std::lock_guard lock(psi->mutex);
  if (psi->did_init) {
    ASockSSL_Cleanup();
    psi->did_init = 0;
  }
}

void ProxyAService_WarnNoRelayPassword(ProxyAService* me) {
  if (me->cfg.smtpproxypass != nullptr && *me->cfg.smtpproxypass != '\0') return;
  bool bXpehlo = me->lb.head.__dbllNext == nullptr || me->lb.head.__dbllNext == &me->lb.head;
  // The caller holds prlConfig (or runs before any session): the ring is
  // walked as it stands.
  for (lbhost* h = me->lb.head.__dbllNext; !bXpehlo && h != nullptr && h != &me->lb.head; h = h->__dbllNext)
    bXpehlo = loadbalance_relay_dialect(&me->lb, h) == RELAY_DIALECT_XPEHLO;
  if (bXpehlo) LogCx_Printf(me->plcx, LOG_FAILURE, "WARNING: XPEHLO disabled since SmtpProxyPassword is not set.\n");
}

void ProxyAService_SetRelayDialect(ProxyAService* me) {
  // An unknown name is a finding of the configuration check, which says that
  // XPEHLO applies.
  int nDialect = RelayDialect_Parse(me->cfg.pszRelayDialect);
  loadbalance_set_dialect(&me->lb, nDialect >= 0 ? nDialect : RELAY_DIALECT_XPEHLO);
}

void ProxyAService_ReloadRelays(ProxyAService* me) {
  std::vector<lbhost*> vAdded;
  if (loadbalance_replace(&me->lb, me->cfg.smtprelays, "smtp", "smtps", gusDefProtocolPort, gusDefSSLProtocolPort,
                          me->plcx, &vAdded) != 0) {
    // Better the relays that ran than none: every session would be refused.
    const char* pszFmt = "SmtpProxy(%s): SmtpRelays has no usable relay, keeping the previous relays\n";
    LogCx_Printf(me->plcxOwner, LOG_FAILURE, pszFmt, me->pszInstanceName);
    if (me->plcx != nullptr && !FileLogCx_ToStderr(me->plcx))
      LogCx_Printf(me->plcx, LOG_FAILURE, pszFmt, me->pszInstanceName);
  }
  ProxyMetrics_AddRelays(me, vAdded);
  ProxyAService_SetRelayDialect(me);
  ProxyAService_FollowRelayChecks(me);
}

namespace {

bool ProxyAService_SameText(const char* psz1, const char* psz2) {
  return psz1 == psz2 || (psz1 != nullptr && psz2 != nullptr && strcmp(psz1, psz2) == 0);
}

bool ProxyAService_SameList(char** apsz1, char** apsz2) {
  for (; apsz1 != nullptr && *apsz1 != nullptr; ++apsz1) {
    if (apsz2 == nullptr || !ProxyAService_SameText(*apsz1, *apsz2++)) return false;
  }
  return apsz2 == nullptr || *apsz2 == nullptr;
}

}  // namespace

void ProxyAService_ForgetRelayKeywords(ProxyAService* me, const ProxyConfig& cfgOld) {
  // Another relay may offer other keywords, and EhloKeywords changes what
  // the filter lets through: the next plain-text EHLO asks the relay again.
  if (ProxyAService_SameList(cfgOld.smtprelays, me->cfg.smtprelays) &&
      ProxyAService_SameText(cfgOld.pszRelayDialect, me->cfg.pszRelayDialect) &&
      ProxyAService_SameList(cfgOld.ehlokeywords, me->cfg.ehlokeywords))
    return;
  RelayKeywords_Forget(me->pRelayKeywords);
}

void ProxyAService_FollowRelayChecks(ProxyAService* me) {
  if (me->pRelayCheck == nullptr) return;
  const RelayCheckSettings s{me->cfg.uRelayCheckInterval, me->cfg.uRelayCheckTimeout, me->cfg.uRelayCheckRise,
                             me->cfg.uRelayCheckFall, me->cfg.failoversec};
  RelayCheck_Follow(me->pRelayCheck, s);
}

// Whether the process's TLS is up: the relays' client side needs no server
// certificate, so bSSLOK does not tell. Set up once for all instances.
static bool ProxyAService_TlsStarted(ProxyAService* me) {
  void* p = nullptr;
  if (me->acb == nullptr || me->acb->AService_GetKey(const_cast<char*>("sslinit"), &p) != 0 || p == nullptr)
    return false;
  auto* psi = static_cast<ssl_safeinit*>(p);
  std::lock_guard lock(psi->mutex);
  return psi->did_init && psi->init_ok;
}

void ProxyAService_WarnTlsRelays(ProxyAService* me) {
  if (ProxyAService_TlsStarted(me)) return;
  for (lbhost* h = me->lb.head.__dbllNext; h != nullptr && h != &me->lb.head; h = h->__dbllNext) {
    if (h->dossl)
      LogCx_Printf(me->plcx, LOG_FAILURE,
                   "WARNING: TLS relay %s cannot be used: TLS is not available (SSLEnable is off or TLS did not "
                   "start).\n",
                   lbhost_name(h).c_str());
  }
}
