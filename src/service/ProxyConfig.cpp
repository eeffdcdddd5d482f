// Filling the configuration record from the configuration table: one typed
// reader per key (which also makes it a known key) and the checks of the
// values as findings. The caller holds the write side of prlConfig, or runs
// before any session exists; the default banner is made once (call_once).
#include "service/ProxyConfig.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AddrList.h"
#include "config/CField.h"
#include "service/ConfigCheck.h"
#include "platform/ConnCounter.h"
#include "platform/ConnRate.h"
#include "transport/FileLogCx.h"
#include "platform/LogText.h"
#include "transport/RelayEntry.h"
#include "service/TlsPolicyConfig.h"
#include "session/ProxyStrings.h"
#include "platform/UrlParse.h"
#include "platform/Wrap.h"
#include "platform/ASockSSLEngine.h"

#ifndef SMTPPROXY_VERSION
#error "the build defines SMTPPROXY_VERSION"
#endif
#ifndef SMTPPROXY_PATCHLEVEL
#error "the build defines SMTPPROXY_PATCHLEVEL"
#endif

namespace {

char g_szMailHost[] = "mailHost";
char g_szEmpty[] = "";

constexpr char kDefaultLdapUrl[] = "ldap://localhost:389/o=internet";
static_assert(URLPARSE_SECURE == 8, "the secure bit of the parser's flags");

// Written once under g_onceBanner, read only afterwards.
char g_achDefaultBanner[128];
std::once_flag g_onceBanner;

char* ProxyConfig_BannerText() {
  std::call_once(g_onceBanner, [] {
    const char* pszPatch = SMTPPROXY_PATCHLEVEL;
    snprintf(g_achDefaultBanner, sizeof g_achDefaultBanner, "Tarnwell (%s %s%s%s (built %s))", "Corvalis",
             SMTPPROXY_VERSION, pszPatch[0] != '\0' ? " Patch " : "", pszPatch, __DATE__);
  });
  return g_achDefaultBanner;
}

// A text setting: the first value or the default; the value "none" means unset.
char* ProxyConfig_Text(CField* pcf, const char* pszKey, const char* pszDefault) {
  char* psz = CField_GetString(pcf, pszKey, pszDefault);
  if (psz != nullptr && strcmp(psz, "none") == 0) {
    return nullptr;
  }
  return psz;
}

// Sets the table's LdapHost and BaseDN from the URL and points the record at
// them; an URL that does not parse leaves the table as it is.
void ProxyConfig_ReadLdapUrl(ProxyConfig* me, CField* pcf) {
  me->pszLdapHost = g_szEmpty;
  me->pszBaseDN = g_szEmpty;
  me->bSecureLdap = 0;

  const char* pszUrl = ProxyConfig_Text(pcf, "LdapUrl", kDefaultLdapUrl);
  if (pszUrl == nullptr) {
    return;
  }
  // The parser leaves the text alone and keeps its parts in its own record;
  // CField_Set copies them into the table.
  urlparse parsed{};
  if (url_parse(&parsed, pszUrl, -1, "ldap", 0, 76) != 0) {
    return;
  }
  me->bSecureLdap = (parsed.flags & URLPARSE_SECURE) != 0;

  // A port other than the scheme's own goes to the pool with the host
  // ("host:port", the pool's host syntax); otherwise the pool's default port
  // for plain or TLS connections applies, which is the same.
  std::string sHost = parsed.host != nullptr ? parsed.host : "";
  const int nSchemePort = me->bSecureLdap ? 636 : 389;
  if (!sHost.empty() && (parsed.flags & URLPARSE_PORT) != 0 && parsed.port != nSchemePort)
    sHost += ":" + std::to_string(parsed.port);
  const char* apszHost[] = {!sHost.empty() ? sHost.c_str() : nullptr, nullptr};
  CField_Set(pcf, "LdapHost", apszHost);
  me->pszLdapHost = CField_GetString(pcf, "LdapHost", "");

  const char* apszDN[] = {parsed.dn, nullptr};
  CField_Set(pcf, "BaseDN", apszDN);
  me->pszBaseDN = CField_GetString(pcf, "BaseDN", "");
}

// The text as a whole C integer (decimal, 0x hexadecimal, 0 octal) in *pll;
// false for anything else. A number too large for any setting gives
// LLONG_MAX or LLONG_MIN, which no range holds.
bool ProxyConfig_ParseInt(const char* psz, long long* pll) {
  char* pszEnd = nullptr;
  errno = 0;
  *pll = strtoll(psz, &pszEnd, 0);
  return pszEnd != psz && *pszEnd == '\0';
}

// The flag words; any other text keeps meaning off, but is a finding.
bool ProxyConfig_IsFlagWord(const char* psz) {
  for (const char* pszWord : {"yes", "y", "true", "t", "no", "n", "false", "f"}) {
    if (strcasecmp(psz, pszWord) == 0) return true;
  }
  return false;
}

struct UnknownKeys {
  ConfigCheck* pcc;
  const std::vector<const char*>* pvKnown;
};

void ProxyConfig_CheckKnown(void* cx, char* pszName, char**) {
  auto* pu = static_cast<UnknownKeys*>(cx);
  for (const char* psz : *pu->pvKnown) {
    if (strcasecmp(psz, pszName) == 0) return;
  }
  if (const char* pszNear = ConfigCheck_NearestKey(pszName, *pu->pvKnown)) {
    ConfigCheck_Add(pu->pcc, pszName, "unknown key, did you mean %s?", pszNear);
  } else {
    ConfigCheck_Add(pu->pcc, pszName, "unknown key");
  }
}

void ProxyConfig_CheckRelays(const ProxyConfig* me, ConfigCheck* pcc) {
  int nRelays = 0;
  for (char** pp = me->smtprelays; pp != nullptr && *pp != nullptr; ++pp) {
    if (const char* pszWhy = RelayEntry_Check(*pp, "smtp", "smtps")) {
      ConfigCheck_Add(pcc, "SmtpRelays", "relay \"%s\" skipped: %s", *pp, pszWhy);
    } else {
      ++nRelays;
      if (const char* pszNote = RelayEntry_Note(*pp, "smtp"))
        ConfigCheck_Add(pcc, "SmtpRelays", "relay \"%s\": %s", *pp, pszNote);
    }
  }
  if (nRelays == 0) {
    ConfigCheck_AddFatal(pcc, "SmtpRelays", "%s: no relay, every session is refused",
                    me->smtprelays == nullptr ? "not set" : "no usable entry");
  }
}

// Without the password no relay spoken to in XPEHLO learns who the client
// is, and relays that expect it refuse every session: a finding, not only the
// module's warning, so that --check-config fails on it. A line that gives the
// empty text is a secret left to fill in (the installed map file ships it so):
// a finding in every dialect, on that line, so the check stops the operator
// there even when no relay speaks XPEHLO.
void ProxyConfig_CheckRelayPassword(const ProxyConfig* me, ConfigCheck* pcc) {
  if (me->smtpproxypass != nullptr && *me->smtpproxypass != '\0') return;
  const bool bEmptyLine = me->smtpproxypass != nullptr;
  int nListDialect = RelayDialect_Parse(me->pszRelayDialect);
  if (nListDialect < 0) nListDialect = RELAY_DIALECT_XPEHLO;
  bool bXpehlo = false;
  for (char** pp = me->smtprelays; !bXpehlo && pp != nullptr && *pp != nullptr; ++pp) {
    std::string_view svHost;
    unsigned uPort = 0;
    bool bSsl = false;
    int nDialect = -1;
    if (RelayEntry_Parse(*pp, "smtp", "smtps", &svHost, &uPort, &bSsl, &nDialect) != nullptr) continue;
    bXpehlo = (nDialect >= 0 ? nDialect : nListDialect) == RELAY_DIALECT_XPEHLO;
  }
  if (bEmptyLine) {
    ConfigCheck_Add(pcc, "SmtpProxyPassword", bXpehlo ? "empty, XPEHLO is disabled: fill in the relays' secret"
                                                       : "empty: fill in a secret, or remove the line while no relay "
                                                         "speaks xpehlo");
  } else if (bXpehlo) {
    ConfigCheck_Add(pcc, "SmtpProxyPassword", "not set, XPEHLO is disabled");
  }
}

void ProxyConfig_CheckDialect(const ProxyConfig* me, ConfigCheck* pcc) {
  if (me->pszRelayDialect == nullptr || RelayDialect_Parse(me->pszRelayDialect) >= 0) return;
  ConfigCheck_Add(pcc, "SmtpRelayDialect", "\"%s\" is not xpehlo, xclient or proxy, xpehlo applies",
                  me->pszRelayDialect);
}

// The other check keys mean nothing without an interval: an operator who set
// them expects checks that do not run.
void ProxyConfig_CheckRelayChecks(const ProxyConfig* me, CField* pcf, ConfigCheck* pcc) {
  if (me->uRelayCheckInterval > 0) return;
  for (const char* pszKey : {"RelayCheckTimeout", "RelayCheckRise", "RelayCheckFall"}) {
    if (CField_GetString(pcf, pszKey, nullptr) != nullptr)
      ConfigCheck_Add(pcc, pszKey, "has no effect without RelayCheckInterval, relays are not checked");
  }
}

// An entry that is not an address or network trusts nobody: say so rather
// than leave the operator wondering why the balancer's connections fail.
void ProxyConfig_CheckProxyFrom(const ProxyConfig* me, ConfigCheck* pcc) {
  if (me->pszProxyProtocolFrom == nullptr) return;
  std::string_view sv(me->pszProxyProtocolFrom);
  while (!sv.empty()) {
    const size_t nComma = sv.find(',');
    const std::string sEntry(sv.substr(0, nComma));
    sv = nComma == std::string_view::npos ? std::string_view() : sv.substr(nComma + 1);
    if (sEntry.find_first_not_of(" \t") == std::string::npos) continue;
    if (!AddrList_ValidEntry(sEntry.c_str())) {
      ConfigCheck_Add(pcc, "ProxyProtocolFrom", "entry \"%s\" ignored: not an IPv4 or IPv6 address or network",
                      LogText(sEntry).c_str());
    }
  }
}

void ProxyConfig_CheckTCPAccess(const ProxyConfig* me, ConfigCheck* pcc) {
  if (me->pszTCPAccess == nullptr) return;
  char szBad[256];
  if (Wrap_CheckText(me->pszTCPAccess, szBad, sizeof szBad) == 0) return;
  ConfigCheck_AddFatal(pcc, "TCPAccess", "%s", ProxyConfig_AccessFinding(szBad).c_str());
}

// ConnLimits and ConnRateLimits entries as the counter and the rate table
// read them: each one they pass over is a limit the operator believes in and
// does not have.
void ProxyConfig_CheckLimitList(ConfigCheck* pcc, const char* pszKey, const char* pszList,
                                const char* (*pfnFault)(const char*)) {
  if (pszList == nullptr) return;
  std::string_view sv(pszList);
  while (!sv.empty()) {
    const size_t nComma = sv.find(',');
    const std::string sEntry(sv.substr(0, nComma));
    sv = nComma == std::string_view::npos ? std::string_view() : sv.substr(nComma + 1);
    if (const char* pszWhy = pfnFault(sEntry.c_str())) {
      ConfigCheck_Add(pcc, pszKey, "entry \"%s\" ignored: %s", LogText(sEntry).c_str(), pszWhy);
    }
  }
}

// A file a key names that cannot be read leaves its feature off: say so at
// the key rather than only in the module log.
void ProxyConfig_CheckFile(ConfigCheck* pcc, const char* pszKey, const char* pszPath, const char* pszEffect) {
  if (pszPath == nullptr) return;
  struct stat st{};
  if (stat(pszPath, &st) != 0) {
    ConfigCheck_Add(pcc, pszKey, "%s: %s, %s", pszPath, strerror(errno), pszEffect);
  } else if (S_ISDIR(st.st_mode)) {
    ConfigCheck_Add(pcc, pszKey, "%s: a directory, not a file, %s", pszPath, pszEffect);
  } else if (access(pszPath, R_OK) != 0) {
    ConfigCheck_Add(pcc, pszKey, "%s: %s, %s", pszPath, strerror(errno), pszEffect);
  }
}

// A log that cannot be written loses every line the operator would look
// for: the configuration does not start with it.
// Only the file log needs the directory.
void ProxyConfig_CheckLogDir(const ProxyConfig* me, ConfigCheck* pcc) {
  if (me->pszLogDir == nullptr || me->nLogTarget != kFileLogFile) return;
  struct stat st{};
  if (stat(me->pszLogDir, &st) != 0) {
    ConfigCheck_AddFatal(pcc, "LogDir", "%s: %s", me->pszLogDir, strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    ConfigCheck_AddFatal(pcc, "LogDir", "%s: not a directory", me->pszLogDir);
  } else if (access(me->pszLogDir, W_OK | X_OK) != 0) {
    ConfigCheck_AddFatal(pcc, "LogDir", "%s: cannot be written: %s", me->pszLogDir, strerror(errno));
  }
}

// Each entry is matched against the listening end as SSLPorts is: the port
// alone, or address:port as the host writes it.
void ProxyConfig_CheckRequiredPorts(const ProxyConfig* me, ConfigCheck* pcc) {
  for (char** pp = me->apszSSLRequiredPorts; pp != nullptr && *pp != nullptr; ++pp) {
    const char* pszColon = strrchr(*pp, ':');
    const char* pszPort = pszColon != nullptr ? pszColon + 1 : *pp;
    long long ll = 0;
    if (!ProxyConfig_ParseInt(pszPort, &ll) || ll < 1 || ll > 65535 || !isdigit(static_cast<unsigned char>(*pszPort))) {
      ConfigCheck_Add(pcc, "SSLRequiredPorts", "entry \"%s\" ignored: the port is not a number from 1 to 65535",
                      LogText(*pp).c_str());
      continue;
    }
    for (char** ppSsl = me->apszSecurePorts; ppSsl != nullptr && *ppSsl != nullptr; ++ppSsl) {
      if (strcmp(*ppSsl, *pp) == 0)
        ConfigCheck_Add(pcc, "SSLRequiredPorts", "entry \"%s\" is in SSLPorts, which speak TLS from the first byte",
                        LogText(*pp).c_str());
    }
  }
}

}  // namespace

std::string ProxyConfig_AccessFinding(const char* pszBadRule) {
  return std::string("rule \"") + LogText(pszBadRule).c_str() +
         "\" cannot be read, every client it applies to gets the temporary failure";
}

char* gapszDefaultMailHostAttrs[] = {g_szMailHost, nullptr};

const char* ProxyConfig_DefaultBanner() { return ProxyConfig_BannerText(); }

void ProxyConfig_ReferenceCField(ProxyConfig* me, CField* pcf, ConfigCheck* pcc) {
  // Every key read, so that the check knows the others for unknown. LdapUrl
  // is read by ReadLdapUrl and rewrites LdapHost and BaseDN; DefaultDomain
  // is read only with HostedDomains.
  std::vector<const char*> vKnown = {"LdapUrl", "LdapHost", "BaseDN", "DefaultDomain"};
  auto Text = [pcf, &vKnown](const char* pszKey, const char* pszDefault = nullptr) {
    vKnown.push_back(pszKey);
    return ProxyConfig_Text(pcf, pszKey, pszDefault);
  };
  // A number outside its range, or no number, gives the default: a value
  // such as Timeout 0 would close every connection at once.
  auto Int = [pcf, pcc, &vKnown](const char* pszKey, int nDefault, long long llMin, long long llMax) {
    vKnown.push_back(pszKey);
    const char* psz = CField_GetString(pcf, pszKey, nullptr);
    if (psz == nullptr) return nDefault;
    long long ll = 0;
    if (!ProxyConfig_ParseInt(psz, &ll)) {
      if (pcc != nullptr) ConfigCheck_Add(pcc, pszKey, "\"%s\" is not a number, the default %d applies", psz, nDefault);
      return nDefault;
    }
    if (ll < llMin || ll > llMax) {
      if (pcc != nullptr)
        ConfigCheck_Add(pcc, pszKey, "\"%s\" is out of range (%lld to %lld), the default %d applies", psz, llMin,
                        llMax, nDefault);
      return nDefault;
    }
    return static_cast<int>(ll);
  };
  auto Flag = [pcf, pcc, &vKnown](const char* pszKey, int bDefault) {
    vKnown.push_back(pszKey);
    const char* psz = CField_GetString(pcf, pszKey, nullptr);
    int b = CField_GetBool(pcf, pszKey, bDefault);
    if (pcc != nullptr && psz != nullptr && !ProxyConfig_IsFlagWord(psz))
      ConfigCheck_Add(pcc, pszKey, "\"%s\" is not yes, y, true, t, no, n, false or f, off applies", psz);
    return b;
  };
  auto List = [pcf, &vKnown](const char* pszKey) {
    vKnown.push_back(pszKey);
    return CField_Get(pcf, pszKey);
  };
  auto Port = [&Int](const char* pszKey, int nDefault, int nMin) {
    return static_cast<unsigned short>(Int(pszKey, nDefault, nMin, 65535));
  };
  auto Unsigned = [&Int](const char* pszKey, int nDefault, long long llMin, long long llMax) {
    return static_cast<unsigned int>(Int(pszKey, nDefault, llMin, llMax));
  };
  constexpr long long kDay = 86400;
  constexpr long long kWeek = 7 * kDay;
  constexpr long long kTenMillion = 10000000;

  // LdapUrl rewrites the LdapHost and BaseDN entries, so it goes first.
  ProxyConfig_ReadLdapUrl(me, pcf);

  me->pszBindDN = Text("BindDN");
  me->pszBindPass = Text("BindPass");
  me->pszLogDir = Text("LogDir");
  me->nLogLevel = Int("LogLevel", 1, 0, 10);
  // An unknown target keeps the file: the log the operator had before.
  const char* pszLogTarget = Text("LogTarget");
  me->nLogTarget = kFileLogFile;
  if (pszLogTarget == nullptr || strcasecmp(pszLogTarget, "file") == 0) {
    me->nLogTarget = kFileLogFile;
  } else if (strcasecmp(pszLogTarget, "stderr") == 0) {
    me->nLogTarget = kFileLogStderr;
  } else if (strcasecmp(pszLogTarget, "syslog") == 0) {
    me->nLogTarget = kFileLogSyslog;
  } else if (pcc != nullptr) {
    ConfigCheck_Add(pcc, "LogTarget", "\"%s\" is not file, stderr or syslog, file applies",
                    LogText(pszLogTarget).c_str());
  }
  me->nLogKeepDays = Int("LogKeepDays", 0, 0, 36500);
  me->usBacksidePort = Port("BacksidePort", gusDefProtocolPort, 1);
  me->nTimeout = Int("Timeout", 1800, 1, kDay);
  me->pszCapability = Text("Capability",
                           "IMAP4 IMAP4rev1 ACL QUOTA LITERAL+ NAMESPACE UIDPLUS CHILDREN BINARY LANGUAGE "
                           "XSENDER X-ZEMBRA XSERVERINFO");
  me->pszBanner = Text("Banner", ProxyConfig_BannerText());
  me->pszSearchFormat = Text("SearchFormat", "(uid=%s)");
  me->bSecure = Flag("SSLEnable", 0);
  me->apszSecurePorts = List("SSLPorts");
  me->apszSSLRequiredPorts = List("SSLRequiredPorts");

  // The TLS layer takes the security module database by its file name in the
  // certificate directory: keep what follows the last '/'.
  me->pszSecmodFile = Text("SSLSecmodFile");
  if (me->pszSecmodFile != nullptr) {
    if (char* pszSlash = strrchr(me->pszSecmodFile, '/'); pszSlash != nullptr) {
      me->pszSecmodFile = pszSlash[1] != '\0' ? pszSlash + 1 : nullptr;
    }
  }

  me->pszCertFile = Text("SSLCertPrefix");
  me->pszKeyFile = Text("SSLKeyPrefix");
  me->pszKeyPasswdFile = Text("SSLKeyPasswdFile");
  me->pszCipherSpecs = Text("SSLCipherSpecs");
  me->apszCertNicknames = List("SSLCertNicknames");
  me->pszSSLCacheDir = Text("SSLCacheDir");
  // An unknown engine keeps NSS, the engine the operator had before.
  const char* pszEngine = Text("SSLEngine");
  me->nSSLEngine = ASOCKSSL_ENGINE_NSS;
  if (pszEngine != nullptr && strcasecmp(pszEngine, "openssl") == 0) {
    me->nSSLEngine = ASOCKSSL_ENGINE_OPENSSL;
  } else if (pszEngine != nullptr && strcasecmp(pszEngine, "nss") != 0 && pcc != nullptr) {
    ConfigCheck_Add(pcc, "SSLEngine", "\"%s\" is not nss or openssl, nss applies", LogText(pszEngine).c_str());
  }
  me->usSSLBacksidePort = Port("SSLBacksidePort", 0, 0);
  me->pszSSLMinVersion = Text("SSLMinVersion");
  me->apszSSLCiphers = List("SSLCiphers");
  me->apszSSLGroups = List("SSLGroups");
  me->bSSLSessionTickets = Flag("SSLSessionTickets", 1);
  me->nSSLTicketKeyLifetime = Int("SSLTicketKeyLifetime", 43200, 1, kWeek);
  // NSS makes its ticket keys once per process and offers no way to change them.
  if (pcc != nullptr && me->nSSLEngine == ASOCKSSL_ENGINE_NSS && CField_GetString(pcf, "SSLTicketKeyLifetime", nullptr))
    ConfigCheck_Add(pcc, "SSLTicketKeyLifetime", "has no effect with SSLEngine nss");
  me->pszVDFile = Text("VirtualDomainFile");
  me->pszVDDelim = Text("VirtualDomainDelim", "@");
  // An unset or empty value keeps '@': a NUL delimiter would cut names short.
  const char* pszCanon = Text("CanonicalVirtualDomainDelim", "@");
  me->cCanonVDDelim = pszCanon != nullptr && pszCanon[0] != '\0' ? pszCanon[0] : '@';
  me->pszSpoofMessageFile = Text("SpoofMessageFile");
  me->pszServerDownAlert = Text("ServerDownAlert", "your IMAP server appears to be temporarily out of service");

  me->apszMailHostAttrs = List("MailHostAttrs");
  if (me->apszMailHostAttrs == nullptr || me->apszMailHostAttrs[0] == nullptr) {
    me->apszMailHostAttrs = gapszDefaultMailHostAttrs;
  }

  me->pszCMFile = Text("CertMapFile");
  me->pszStoreAdmin = Text("StoreAdmin");
  me->pszStoreAdminPass = Text("StoreAdminPass");
  me->bPreAuth = Flag("PreAuth", 0);
  me->pszReplayFormat = Text("ReplayFormat");
  me->nLDAPTimeout = Int("LDAPTimeout", 0, 0, 3600);
  me->nLDAPRefresh = Int("LDAPRefreshInterval", 2100, 0, kWeek);
  me->bCRAMs = Flag("CRAMs", 0);
  me->bRestrictPlain = Flag("RestrictPlainPasswords", 0);
  me->nACSize = Int("AuthCacheSize", 10000, 0, INT_MAX);
  me->nACTTL = Int("AuthCacheTTL", 900, 0, INT_MAX);
  me->nLCSize = Int("LdapCacheSize", 10000, 0, kTenMillion);
  me->nLCTTL = Int("LdapCacheTTL", 900, 0, kWeek);
  me->pszTCPAccess = Text("TCPAccess");
  me->pszTCPAccessAttr = Text("TCPAccessAttr", "mailAllowedServiceAccess");
  me->clientlookup = Flag("ClientLookup", 0);
  me->bClientCommandGuard = Flag("ClientCommandGuard", 1);
  // HostedDomains decides whether DefaultDomain is read at all.
  me->bHostedDomains = Flag("HostedDomains", 1);
  me->pszDefaultDomain = me->bHostedDomains ? Text("DefaultDomain") : nullptr;
  me->nAuthListTTL = Int("AuthServiceTTL", -1, -1, kWeek);
  me->bAuthService = Flag("AuthService", 0);
  me->uBGMax = Unsigned("BGMax", 10000, 0, kTenMillion);
  me->uBGPenalty = Unsigned("BGPenalty", 2, 0, kDay);
  me->uBGMaxBadness = Unsigned("BGMaxBadness", 60, 0, kDay);
  me->uBGDecay = Unsigned("BGDecay", 900, 0, kWeek);
  me->bBGLinear = Flag("BGLinear", 0);
  me->pszBGExcluded = Text("BGExcluded");
  me->pszConnLimits = Text("ConnLimits");
  me->nConnLimitV6Prefix = Int("ConnLimitIPv6Prefix", kConnCounterV6PrefixBits, 1, 128);
  me->pszLangList = Text("LangList", "i-default en");
  // UserGroupDN falls back to CertmapDN.
  me->ugbasedn = Text("UserGroupDN", Text("CertmapDN"));
  me->popb4smtpchan = Text("PopBeforeSmtpKludgeChannel");
  me->smtpproxypass = Text("SmtpProxyPassword");
  me->smtprelays = List("SmtpRelays");
  me->ehlokeywords = List("EhloKeywords");
  me->failoversec = Unsigned("FailoverTimeout", 10, 1, 3600);
  me->authserv = Text("AuthenticationServer");
  me->authattrs = List("AuthenticationLdapAttributes");
  me->debugkeys = List("DebugKeys");
  me->bAcceptBadRelayCerts = Flag("SSLAcceptBadRelayCerts", 0);
  me->pszRelayDialect = Text("SmtpRelayDialect", "xpehlo");
  me->pszProxyProtocolFrom = Text("ProxyProtocolFrom");
  me->uRelayCheckInterval = Unsigned("RelayCheckInterval", 0, 0, 3600);
  me->uRelayCheckTimeout = Unsigned("RelayCheckTimeout", 5, 1, 3600);
  me->uRelayCheckRise = Unsigned("RelayCheckRise", 2, 1, 100);
  me->uRelayCheckFall = Unsigned("RelayCheckFall", 3, 1, 100);
  me->pszConnRateLimits = Text("ConnRateLimits");

  if (pcc != nullptr) {
    UnknownKeys unknown{pcc, &vKnown};
    CField_Enum(pcf, ProxyConfig_CheckKnown, &unknown);
    ProxyConfig_CheckRelays(me, pcc);
    ProxyConfig_CheckDialect(me, pcc);
    ProxyConfig_CheckRelayPassword(me, pcc);
    ProxyConfig_CheckLogDir(me, pcc);
    ProxyConfig_CheckProxyFrom(me, pcc);
    ProxyConfig_CheckTCPAccess(me, pcc);
    ProxyConfig_CheckLimitList(pcc, "ConnLimits", me->pszConnLimits, ConnCounter_EntryFault);
    ProxyConfig_CheckLimitList(pcc, "ConnRateLimits", me->pszConnRateLimits, ConnRate_EntryFault);
    ProxyConfig_CheckRequiredPorts(me, pcc);
    ProxyConfig_CheckRelayChecks(me, pcf, pcc);
    ProxyConfig_TlsPolicy(me, pcc);
    ProxyConfig_CheckFile(pcc, "VirtualDomainFile", me->pszVDFile, "virtual domains are off");
    ProxyConfig_CheckFile(pcc, "CertMapFile", me->pszCMFile, "certificate login is off");
    ProxyConfig_CheckFile(pcc, "SpoofMessageFile", me->pszSpoofMessageFile, "the message is not read");
  }
}
