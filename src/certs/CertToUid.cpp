// Mapping a client certificate to a directory user: the searches that the
// certificate's map builds are tried in turn (the CmapLdapAttr filter, the
// entry name itself, the FilterComps filter) until one finds exactly one user
// entry with a uid; with hosted domains the user's domain entry gives the
// domain part of the id; with verifycert the entry must hold the certificate.
// The map of the steps is in CertToUid.h.
//
// Only the number of entries of a search counts, not its result code: a
// directory that is down gives searches without entries, and the mapping
// fails like one that found nobody. Texts from the certificate or the
// directory go into log lines through LogText and into filters only as
// escaped filter values.
// The frame is the mapping's own, on the caller's dispatcher (CertToUid.h).
#include "certs/CertToUid.h"

#include <cert.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/DMap.h"
#include "platform/LogText.h"

namespace {

// Attributes of every user search and of the domain search; only the name of
// the domain entry is used here.
const char* const gapszCertToUidAttrs[] = {"uid", "userCertificate;binary", nullptr};
const char* const gapszDomainAttrs[] = {"inetDomainBaseDn",
                                        "inetDomainStatus",
                                        "inetDomainSearchFilter",
                                        "inetDomainCertMap",
                                        "inetDomainAllowedServiceAccess",
                                        "mailAccessProxyPreAuth",
                                        "mailAccessProxyReplay",
                                        nullptr};

constexpr char kDomainFilterFormat[] =
    "(&(objectclass=inetDomain)(|(inetDomainBaseDn=%s)(inetLabeledUri=ldap:///%s?sub?" "?)))";
constexpr char kBasedLabel[] = "(BASED)";
// A based search that finds nothing is the usual case when the map names no
// entry by DNComps: logged below the failures.
constexpr int kLogBasedMiss = 5;

enum { SCOPE_BASE = 0, SCOPE_SUBTREE = 2 };

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void CertToUid_GotAttrSearch(void* p);
void CertToUid_GotBasedSearch(void* p);
void CertToUid_GotNormalSearch(void* p);
void CertToUid_GotDomainSearch(void* p);
void CertToUid_BasedSearch(CertToUid* me);
void CertToUid_NormalSearch(CertToUid* me);

void CertToUid_Finish(CertToUid* me, const char* pszUid, int nCode) {
  // The id may live in the child arena, which the cleanup deletes.
  *me->ppszUid = pszUid != nullptr ? MemCx_PszDup(me->pmcxUid, pszUid) : nullptr;
  GDisp* pgd = me->pgd;
  assert(GDisp_GetFrame(pgd) == me);
  GDisp_SetAsyncError(pgd, nCode);
  GDisp_CleanupAndLeave(pgd);  // frees the frame: me is gone
}

// Starts a search into *ppResult. A search that cannot be started (no pool,
// no base) counts as one that found nothing: its continuation runs at once.
void CertToUid_Search(CertToUid* me, lpool_result** ppResult, const char* pszBase, int nScope,
                      const char* pszFilter, const char* const* apszAttrs, GDispCallbackFn fn) {
  if (*ppResult != nullptr) lpool_result_release(me->lpool, *ppResult);
  *ppResult = nullptr;
  if (pszBase == nullptr ||
      lpool_search(me->lpool, ppResult, 0, pszBase, nScope, pszFilter, apszAttrs, nullptr, me->pmcx, me->pgd, fn,
                   me) != 0) {
    *ppResult = nullptr;
    fn(me);
  }
}

// The one entry of a search result, or null after the line that says why
// there is none. The arguments of the lines are the label, the filter and the
// search base.
lpool_entry* CertToUid_OneEntry(CertToUid* me, lpool_result* pResult, int nLevel, const char* pszLabel,
                                const char* pszFilter, const char* pszBase) {
  lpool_entry* pEntry = nullptr;
  int nEntries = 0;
  lpool_result_info(pResult, 0, &pEntry, &nEntries, nullptr, nullptr);
  if (pEntry == nullptr || nEntries < 1) {
    LogCx_Printf(me->plcx, nLevel, "no LDAP entry for %s\"%s\" in \"%s\", certificate mapping failure\n", pszLabel,
                 LogText(pszFilter != nullptr ? pszFilter : "{null}").c_str(), LogText(pszBase).c_str());
    return nullptr;
  }
  if (nEntries > 1 || lpool_next_entry(pEntry) != nullptr) {
    LogCx_Printf(me->plcx, nLevel, "multiple LDAP matches for %s\"%s\" in \"%s\", certificate mapping failure\n",
                 pszLabel, LogText(pszFilter != nullptr ? pszFilter : "{null}").c_str(), LogText(pszBase).c_str());
    return nullptr;
  }
  return pEntry;
}

// The first uid of the one user entry of the current user search, or null.
const char* CertToUid_UserUid(CertToUid* me, const char* pszLabel, const char* pszFilter, const char* pszBase) {
  const int nLevel = strcmp(pszLabel, kBasedLabel) == 0 ? kLogBasedMiss : LOG_FAILURE;
  lpool_entry* pEntry = CertToUid_OneEntry(me, me->lp_result, nLevel, pszLabel, pszFilter, pszBase);
  if (pEntry == nullptr) return nullptr;
  char** apszUids = nullptr;
  lpool_find_attr(pEntry, "uid", &apszUids, nullptr);
  if (apszUids == nullptr || apszUids[0] == nullptr) {
    LogCx_Printf(me->plcx, nLevel, "1 LDAP matches for %s\"%s\" in \"%s\", but no uid attribute\n", pszLabel,
                 LogText(pszFilter != nullptr ? pszFilter : "{null}").c_str(), LogText(pszBase).c_str());
    return nullptr;
  }
  return apszUids[0];
}

// Whether the first entry of the user search holds the client's certificate
// among its "userCertificate;binary" values (in order, up to the first empty
// one).
bool CertToUid_EntryHoldsCert(CertToUid* me) {
  lpool_entry* pEntry = nullptr;
  lpool_result_info(me->lp_result, 0, &pEntry, nullptr, nullptr, nullptr);
  char** apszValues = nullptr;
  int* anLengths = nullptr;
  lpool_find_attr(pEntry, "userCertificate;binary", &apszValues, &anLengths);
  if (apszValues == nullptr) return false;
  const SECItem& der = me->pccCert->derCert;
  for (int i = 0; apszValues[i] != nullptr; ++i) {
    const size_t n = anLengths != nullptr ? static_cast<size_t>(anLengths[i]) : strlen(apszValues[i]);
    if (n == 0) break;
    if (n == der.len && memcmp(apszValues[i], der.data, n) == 0) return true;
  }
  return false;
}

void CertToUid_Verify(CertToUid* me, const char* pszUid) {
  if (!me->bCMVerifyCert || CertToUid_EntryHoldsCert(me)) {
    CertToUid_Finish(me, pszUid, CERTMAP_OK);
    return;
  }
  LogCx_Printf(me->plcx, LOG_FAILURE, "certificate verification failed\n");
  CertToUid_Finish(me, nullptr, CERTMAP_NOT_VERIFIED);
}

// The user entry found: its name gives the domain entry to search for.
void CertToUid_DomainSearch(CertToUid* me, const char* pszUid) {
  lpool_entry* pEntry = nullptr;
  lpool_result_info(me->lp_result, 0, &pEntry, nullptr, nullptr, nullptr);
  char* pszDN = nullptr;
  int nDN = 0;
  lpool_entry_info(pEntry, &pszDN, &nDN, nullptr, nullptr, nullptr);
  // Refused before anything is copied: the canonical form needs the name's
  // length and a terminator in the buffer.
  if (pszDN == nullptr || nDN < 0 || nDN >= CERTMAPPER_DN_BUFFER) {
    LogCx_Printf(me->plcx, LOG_FAILURE,
                 "user entry name of %d bytes too long for its hosted domain, certificate mapping failure\n", nDN);
    CertToUid_Finish(me, nullptr, CERTMAP_NO_USER);
    return;
  }
  char acCanon[CERTMAPPER_DN_BUFFER];
  int nCanon = dmap_canonicalize_dn(pszDN, nDN, acCanon);
  if (nCanon < 0 || nCanon >= CERTMAPPER_DN_BUFFER) nCanon = 0;
  acCanon[nCanon] = '\0';
  for (int i = 0; i < nCanon; ++i) acCanon[i] = AsciiLower(acCanon[i]);

  const std::string_view svPart = CertToUid_DomainPart(std::string_view(acCanon, static_cast<size_t>(nCanon)));
  me->partialUid = MemCx_PszDup(me->pmcx, pszUid);
  char* pszValue = CertMapper_AppendFilterValue(me->pmcx, nullptr, svPart.data(), svPart.size());
  me->domainSearch = MemCx_Printf(me->pmcx, kDomainFilterFormat, pszValue, pszValue);
  CertToUid_Search(me, &me->domresult, me->domainDN, SCOPE_SUBTREE, me->domainSearch, gapszDomainAttrs,
                   CertToUid_GotDomainSearch);
}

// A user search found its user: on to the hosted domain or the verification.
void CertToUid_FoundUser(CertToUid* me, const char* pszUid) {
  if (me->domainDN != nullptr) {
    CertToUid_DomainSearch(me, pszUid);
  } else {
    CertToUid_Verify(me, pszUid);
  }
}

void CertToUid_GotDomainSearch(void* p) {
  auto* me = static_cast<CertToUid*>(p);
  lpool_entry* pEntry = CertToUid_OneEntry(me, me->domresult, LOG_FAILURE, "", me->domainSearch, me->domainDN);
  if (pEntry == nullptr) {
    CertToUid_Finish(me, nullptr, CERTMAP_NO_USER);
    return;
  }
  char* pszDomainDN = nullptr;
  int nDomainDN = 0;
  lpool_entry_info(pEntry, &pszDomainDN, &nDomainDN, nullptr, nullptr, nullptr);
  const std::string_view svDomainDN(pszDomainDN != nullptr ? pszDomainDN : "",
                                    pszDomainDN != nullptr && nDomainDN > 0 ? static_cast<size_t>(nDomainDN) : 0);
  const std::string sDomain = CertToUid_DomainName(svDomainDN);
  if (sDomain.empty()) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "1 LDAP matches for %s\"%s\" in \"%s\", but inadequate DN '%s' found\n", "",
                 LogText(me->domainSearch).c_str(), LogText(me->domainDN).c_str(), LogText(svDomainDN).c_str());
    CertToUid_Finish(me, nullptr, CERTMAP_NO_USER);
    return;
  }
  me->tempDomain = MemCx_PszNDup(me->pmcx, sDomain.data(), sDomain.size());
  char* pszUid = MemCx_Printf(me->pmcx, "%s@%s", me->partialUid, me->tempDomain);
  CertToUid_Verify(me, pszUid);
}

void CertToUid_GotAttrSearch(void* p) {
  auto* me = static_cast<CertToUid*>(p);
  const char* pszUid = CertToUid_UserUid(me, "", me->pszCMAttrSearch, me->pszBaseDN);
  if (pszUid != nullptr) {
    CertToUid_FoundUser(me, pszUid);
    return;
  }
  CertToUid_BasedSearch(me);
}

void CertToUid_BasedSearch(CertToUid* me) {
  CertToUid_Search(me, &me->lp_result, me->pszCMDN, SCOPE_BASE, me->pszCMFilter, gapszCertToUidAttrs,
                   CertToUid_GotBasedSearch);
}

void CertToUid_GotBasedSearch(void* p) {
  auto* me = static_cast<CertToUid*>(p);
  const char* pszUid = CertToUid_UserUid(me, kBasedLabel, me->pszCMFilter, me->pszCMDN);
  if (pszUid != nullptr) {
    CertToUid_FoundUser(me, pszUid);
    return;
  }
  CertToUid_NormalSearch(me);
}

void CertToUid_NormalSearch(CertToUid* me) {
  if (me->pszCMFilter == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "certificate could not be mapped\n");
    CertToUid_Finish(me, nullptr, CERTMAP_NO_USER);
    return;
  }
  CertToUid_Search(me, &me->lp_result, me->pszBaseDN, SCOPE_SUBTREE, me->pszCMFilter, gapszCertToUidAttrs,
                   CertToUid_GotNormalSearch);
}

void CertToUid_GotNormalSearch(void* p) {
  auto* me = static_cast<CertToUid*>(p);
  const char* pszUid = CertToUid_UserUid(me, "", me->pszCMFilter, me->pszBaseDN);
  if (pszUid != nullptr) {
    CertToUid_FoundUser(me, pszUid);
    return;
  }
  CertToUid_Finish(me, nullptr, CERTMAP_NO_USER);
}

}  // namespace

int CertToUid_Cleanup(void* p, int nWhy) {
  auto* me = static_cast<CertToUid*>(p);
  if (me->lp_result != nullptr) lpool_result_release(me->lpool, me->lp_result);
  me->lp_result = nullptr;
  if (me->domresult != nullptr) lpool_result_release(me->lpool, me->domresult);
  me->domresult = nullptr;
  if (me->lpool != nullptr) lpool_release(me->lpool);
  me->lpool = nullptr;
  if (me->pccCert != nullptr) CERT_DestroyCertificate(me->pccCert);
  me->pccCert = nullptr;
  if (me->pmcx != nullptr) me->pmcx->Delete(me->pmcx);
  me->pmcx = nullptr;
  return 0;  // an exception goes on unwinding
}

std::string_view CertToUid_DomainPart(std::string_view svCanonDN) {
  std::string_view sv = svCanonDN;
  if (sv.substr(0, 4) == "uid=") {
    const size_t nComma = sv.find(',');
    if (nComma == std::string_view::npos) return svCanonDN;
    sv.remove_prefix(nComma + 1);
  }
  if (sv.substr(0, 9) == "ou=people") {
    const size_t nComma = sv.find(',');
    if (nComma == std::string_view::npos) return svCanonDN;
    sv.remove_prefix(nComma + 1);
  }
  return sv;
}

std::string CertToUid_DomainName(std::string_view svDN) {
  std::string sDomain;
  while (!svDN.empty()) {
    const size_t nEnd = std::min(svDN.find_first_of(",;"), svDN.size());
    const std::string_view svPart = svDN.substr(0, nEnd);
    svDN.remove_prefix(nEnd < svDN.size() ? nEnd + 1 : nEnd);

    size_t i = 0;
    while (i < svPart.size() && !IsAlnum(svPart[i])) ++i;
    const size_t nName = i;
    while (i < svPart.size() && IsAlnum(svPart[i])) ++i;
    if (i - nName != 2 || AsciiLower(svPart[nName]) != 'd' || AsciiLower(svPart[nName + 1]) != 'c') continue;
    while (i < svPart.size() && svPart[i] != '=' && !IsAlnum(svPart[i])) ++i;
    if (i >= svPart.size() || svPart[i] != '=') continue;
    ++i;
    while (i < svPart.size() && IsSpace(svPart[i])) ++i;
    const size_t nValue = i;
    while (i < svPart.size() && (IsAlnum(svPart[i]) || svPart[i] == '-')) ++i;
    if (i > nValue) sDomain.append(svPart.substr(nValue, i - nValue)).push_back('.');
  }
  if (!sDomain.empty()) sDomain.pop_back();  // the '.' after the last part
  return sDomain;
}

void CertMapper_CertToUid(CertMapper* pcm, CERTCertificateStr* pccCert, lpool_ctx* lpool, char* domainDN,
                          char* pszBaseDN, char** ppszUid, MemCx* pmcx, GDisp* pgd, GDispCallbackFn pfnCf,
                          void* pCx) {
  auto* me = static_cast<CertToUid*>(GDisp_Enter(pgd, sizeof(CertToUid), pfnCf, pCx, CertToUid_Cleanup));
  if (me == nullptr) {  // out of memory: a mapping that found nobody
    *ppszUid = nullptr;
    GDisp_SetAsyncError(pgd, CERTMAP_NO_USER);
    GDisp_Resume(pgd, pfnCf, pCx);
    return;
  }
  me->ppszUid = ppszUid;
  me->pmcxUid = pmcx;
  me->pgd = pgd;
  me->pmcx = DbllMemCx_New(pmcx, 0);
  me->domainDN = MemCx_PszDup(me->pmcx, domainDN);
  me->pszBaseDN = MemCx_PszDup(me->pmcx, pszBaseDN);
  me->lpool = lpool;
  if (lpool != nullptr) lpool_addref(lpool);
  me->pccCert = pccCert != nullptr ? CERT_DupCertificate(pccCert) : nullptr;
  me->plcx = pcm != nullptr ? pcm->plcx : nullptr;

  const int nRv = pcm == nullptr ? CERTMAP_NO_MAP
                                 : CertMapper_MakeLDAPSearch(pcm, me->pccCert, &me->pszCMDN, &me->pszCMFilter,
                                                             &me->pszCMAttrSearch, &me->bCMVerifyCert, me->pmcx);
  if (nRv != CERTMAP_OK) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "certificate mapping - no search made, error %d\n", nRv);
    CertToUid_Finish(me, nullptr, nRv);
    return;
  }
  if (me->pszCMAttrSearch != nullptr) {
    CertToUid_Search(me, &me->lp_result, me->pszBaseDN, SCOPE_SUBTREE, me->pszCMAttrSearch, gapszCertToUidAttrs,
                     CertToUid_GotAttrSearch);
    return;
  }
  CertToUid_BasedSearch(me);
}
