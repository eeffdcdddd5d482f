// The directory steps of a certificate login: the user's hosted domain (its
// status, search settings and access rules), the search for the user's entry
// and the mail hosts found there. Every step runs on the session's dispatcher;
// the domain entry and the search result are the session's until the next
// lookup or the release of the start-up resources.
//
// The steps hand over to the backend selection (Er_AuthCache, Er_TryServers,
// ErBackend.cpp).
#include <strings.h>

#include <cstring>
#include <string>

#include "platform/DMap.h"
#include "session/ErDirectory.h"
#include "transport/ErLog.h"
#include "session/ErRefuse.h"
#include "platform/LPool.h"
#include "platform/LogCx.h"
#include "platform/LogText.h"
#include "session/ErSteps.h"
#include "session/ErOwner.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"

namespace {

// Used when the hosted domain's entry has no inetDomainSearchFilter, so pszHDSearchFormat is set
// after each successful domain lookup.
constexpr char kDefaultHDSearchFormat[] = "(uid=%U)";

// The first value of a hosted domain's attribute, or null.
const char* DomainValue(Er* me, const char* pszAttr) {
  // Starts null so that an attribute for which nothing is stored gives null, not a stray pointer.
  char** apszValues = nullptr;
  dmap_get_values(me->dentry, pszAttr, &apszValues, DMAP_VALUES_TEXT, me->plcx);
  return apszValues != nullptr ? apszValues[0] : nullptr;
}

// Frees the old text before copying the new one, so pszNew must not point into *ppsz. It may be
// null, as for a domain without mailAccessProxyReplay.
void ReplaceText(Er* me, char** ppsz, const char* pszNew) {
  MemCx_Free(me->pmcx, *ppsz);
  *ppsz = MemCx_PszDup(me->pmcx, pszNew);
}

// Failures that say nothing about the user: Er_GotUserInfo answers them with gpszTempAuthFail
// instead of going on to Er_TryServers.
bool IsTempFailure(int nCode) {
  return nCode == LPOOL_SERVER_DOWN || nCode == LPOOL_TIMEOUT || nCode == LPOOL_CONNECT_ERROR;
}

}  // namespace

void Er_ResetLDAPStuff(Er* me) {
  if (me->lp_result != nullptr) lpool_result_release(me->lpool, me->lp_result);
  me->lp_result = nullptr;
  if (me->pmcxResults != nullptr) me->pmcxResults->Delete(me->pmcxResults);
  me->pmcxResults = DbllMemCx_New(me->pmcx, 0);
}

void Er_UserSearch(Er* me) {
  const ErUserParts parts = Er_SplitUser(me, me->pszUser);
  if (!me->pst->bHostedDomains || !parts.bDelimited) {
    Er_GetUserInfo(me);
    return;
  }
  Er_ResetLDAPStuff(me);
  if (me->dentry != nullptr) dmap_release_domain(me->dentry, me->plcx);
  me->dentry = nullptr;
  me->pszDomain = const_cast<char*>(parts.pszDomain);
  int nRv = dmap_locate_domain(me->dmap, me->pszDomain, static_cast<int>(strlen(me->pszDomain)), &me->dentry,
                               me->plcx, me->pgd, Er_GotDomainInfo, me, &me->nRv);
  if (nRv != 0) {
    // Refused at once (no map): no call back comes.
    me->nRv = nRv;
    Er_GotDomainInfo(me);
  }
}

void Er_GotDomainInfo(void* p) {
  auto* me = static_cast<Er*>(p);
  me->bHDFound = 0;
  if (me->nRv != 0 || me->dentry == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "no LDAP matches for search %s\n", ER_SID(me),
                 LogText(me->pszDomain).c_str());
    Er_GetUserInfo(me);
    return;
  }
  me->bHDFound = 1;
  char** apszStatus = nullptr;
  dmap_get_values(me->dentry, "inetDomainStatus", &apszStatus, DMAP_VALUES_TEXT | DMAP_VALUES_SINGLE, me->plcx);
  if (apszStatus != nullptr && apszStatus[0] != nullptr && strcasecmp(apszStatus[0], "active") != 0) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "inetDomain %s inactive or deleted\n", ER_SID(me),
                 LogText(me->pszDomain).c_str());
    Er_RestartAuth(me, gpszNODomainInactive);
    return;
  }
  ReplaceText(me, &me->pszHDBaseDN, dmap_get_base_dn(me->dentry, 0));
  const char* pszFormat = DomainValue(me, "inetDomainSearchFilter");
  ReplaceText(me, &me->pszHDSearchFormat, pszFormat != nullptr ? pszFormat : kDefaultHDSearchFormat);
  ReplaceText(me, &me->pszHDReplayFormat, DomainValue(me, "mailAccessProxyReplay"));
  char** apszAccess = nullptr;
  dmap_get_values(me->dentry, "inetDomainAllowedServiceAccess", &apszAccess, DMAP_VALUES_TEXT, me->plcx);
  if (apszAccess != nullptr && apszAccess[0] != nullptr) {
    const std::string sFrom =
        std::string("domain entry ") + me->pszDomain + " attribute inetDomainAllowedServiceAccess";
    Er_AccessCheck(me, apszAccess, sFrom.c_str(), Er_DomainAccessChecked);
    return;
  }
  Er_GetUserInfo(me);
}

void Er_GetUserInfo(Er* me) {
  Er_MakeUserSearchFilter(me);
  Er_MakeUserSearchAttrs(me);
  MemCx_PszArrayFree(me->pmcx, me->apszServers);
  me->apszServers = nullptr;
  Er_ResetLDAPStuff(me);
  const char* pszBase = me->bHDFound && me->pszHDBaseDN != nullptr ? me->pszHDBaseDN : me->pst->pszBaseDN;
  lpool_conf conf{};
  lpool_getconfig(me->lpool, &conf, LPOOL_CONF_VERSION);
  conf.sconf.use_cache = 1;
  int nRv = lpool_search(me->lpool, &me->lp_result, 0, pszBase, 2, me->pszSearchFilter, me->apszSearchAttrs,
                         &conf.sconf, me->pmcxResults, me->pgd, Er_GotUserInfo, me);
  if (nRv != 0) {
    // Refused at once (no pool): no call back comes, and no result is the
    // directory failure that Er_GotUserInfo reads from it.
    Er_GotUserInfo(me);
  }
}

void Er_GotUserInfo(void* p) {
  auto* me = static_cast<Er*>(p);
  lpool_entry* entry = nullptr;
  int nCode = lpool_result_info(me->lp_result, 0, &entry, nullptr, nullptr, nullptr);
  char* pszDN = nullptr;
  lpool_entry_info(entry, &pszDN, nullptr, nullptr, nullptr, nullptr);
  const LogText ltFilter(me->pszSearchFilter);
  if (IsTempFailure(nCode)) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "temp LDAP failure %s (%d) for search %s\n", ER_SID(me),
                 lpool_errstr(nullptr, nCode), nCode, ltFilter.c_str());
    Er_RestartAuth(me, gpszTempAuthFail);
    return;
  }
  if (nCode != 0 && nCode != DMAP_NOT_FOUND) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "LDAP failure %s (%d) for search %s\n", ER_SID(me),
                 lpool_errstr(nullptr, nCode), nCode, ltFilter.c_str());
    Er_TryServers(me);
    return;
  }
  if (entry == nullptr || pszDN == nullptr) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "no LDAP matches for search %s\n", ER_SID(me), ltFilter.c_str());
    Er_RestartAuth(me, gpszNOAuthFailed);
    return;
  }
  if (lpool_next_entry(entry) != nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "multiple LDAP matches for search %s\n", ER_SID(me),
                 ltFilter.c_str());
    Er_TryServers(me);
    return;
  }
  for (char** ppszAttr = me->pst->apszMailHostAttrs; ppszAttr != nullptr && *ppszAttr != nullptr; ++ppszAttr) {
    char** apszValues = nullptr;
    lpool_find_attr(entry, *ppszAttr, &apszValues, nullptr);
    me->apszServers = MemCx_PszArrayAppend(me->pmcx, me->apszServers, apszValues);
  }
  char** apszAccess = nullptr;
  if (me->pst->pszTCPAccessAttr != nullptr) lpool_find_attr(entry, me->pst->pszTCPAccessAttr, &apszAccess, nullptr);
  if (apszAccess != nullptr && apszAccess[0] != nullptr) {
    const std::string sFrom = std::string("user entry ") + pszDN + " attribute " + me->pst->pszTCPAccessAttr;
    Er_AccessCheck(me, apszAccess, sFrom.c_str(), Er_UserAccessChecked);
    return;
  }
  Er_AuthCache(me);
}

namespace {

// The answers of a directory entry's rules that end the session whichever
// entry gave them; true when it ended here.
bool Er_DirectoryAccessEnded(Er* me, int nRv) {
  if (nRv == WRAP_CLIENT_GONE) {
    Er_Close(me);
    return true;
  }
  if (nRv == WRAP_UNREADABLE) {
    // Rules of the directory that cannot be read: the temporary failure, so
    // that the mail is tried again (when the entry may be mended) rather
    // than let in or refused for good.
    Er_RefuseAccess(me, gpszTempFailure);
    return true;
  }
  return false;
}

}  // namespace

void Er_DomainAccessChecked(void* p) {
  auto* me = static_cast<Er*>(p);
  int nRv = GDisp_GetAsyncError(me->pgd);
  if (Er_DirectoryAccessEnded(me, nRv)) return;
  if (nRv != 0) {
    Er_DenyAccess(me, gpszBYEAccessDenied);
    return;
  }
  Er_GetUserInfo(me);
}

void Er_UserAccessChecked(void* p) {
  auto* me = static_cast<Er*>(p);
  int nRv = GDisp_GetAsyncError(me->pgd);
  if (Er_DirectoryAccessEnded(me, nRv)) return;
  if (nRv != 0) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "TCP Access denied for %s%s\n", ER_SID(me),
                 LogText(me->pszUser).c_str(), Er_AccessDecision(me).c_str());
    Er_RestartAuth(me, gpszNOAuthFailed);
    return;
  }
  Er_AuthCache(me);
}
