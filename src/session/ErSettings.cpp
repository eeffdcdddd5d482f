// The counted settings record of sessions (ErSettings.h).
#include "session/ErSettings.h"

#include <new>

namespace {

std::atomic<uint64_t> g_uLastGen{0};

}  // namespace

ErSettings* ErSettings_New() {
  MemCx* pmcx = StMemCx_New(nullptr, 512, 0, 0);
  if (pmcx == nullptr) return nullptr;
  void* p = MemCx_Alloc(pmcx, sizeof(ErSettings));
  if (p == nullptr) {
    pmcx->Delete(pmcx);
    return nullptr;
  }
  // Constructed in the arena block: the count is atomic.
  auto* me = new (p) ErSettings{};
  me->pmcx = pmcx;
  me->nRefs.store(1, std::memory_order_relaxed);
  me->uGen = g_uLastGen.fetch_add(1, std::memory_order_relaxed) + 1;
  return me;
}

ErSettings* ErSettings_Copy(const ErSettings* pst) {
  ErSettings* me = ErSettings_New();
  if (me == nullptr) return nullptr;
  MemCx* pmcx = me->pmcx;
  me->uBaseGen = pst->uGen;
  me->pszVDomain = MemCx_PszDup(pmcx, pst->pszVDomain);
  me->pszBaseDN = MemCx_PszDup(pmcx, pst->pszBaseDN);
  me->pszSearchFormat = MemCx_PszDup(pmcx, pst->pszSearchFormat);
  me->apszMailHostAttrs = MemCx_PszArrayAppend(pmcx, nullptr, pst->apszMailHostAttrs);
  me->pszReplayFormat = MemCx_PszDup(pmcx, pst->pszReplayFormat);
  me->pszTCPAccessAttr = MemCx_PszDup(pmcx, pst->pszTCPAccessAttr);
  me->pszStoreAdmin = MemCx_PszDup(pmcx, pst->pszStoreAdmin);
  me->pszStoreAdminPass = MemCx_PszDup(pmcx, pst->pszStoreAdminPass);
  me->bPreAuth = pst->bPreAuth;
  me->bCRAMs = pst->bCRAMs;
  me->bRestrictPlain = pst->bRestrictPlain;
  me->bAuthService = pst->bAuthService;
  me->clientlookup = pst->clientlookup;
  me->pszTCPAccess = MemCx_PszDup(pmcx, pst->pszTCPAccess);
  me->pszTCPAccessFrom = MemCx_PszDup(pmcx, pst->pszTCPAccessFrom);
  me->bHostedDomains = pst->bHostedDomains;
  me->ugbasedn = MemCx_PszDup(pmcx, pst->ugbasedn);
  me->popb4smtpchan = MemCx_PszDup(pmcx, pst->popb4smtpchan);
  me->ehlokeywords = MemCx_PszArrayAppend(pmcx, nullptr, pst->ehlokeywords);
  me->failoversec = pst->failoversec;
  me->authserv = MemCx_PszDup(pmcx, pst->authserv);
  me->authattrs = MemCx_PszArrayAppend(pmcx, nullptr, pst->authattrs);
  return me;
}

void ErSettings_AddRef(ErSettings* me) { me->nRefs.fetch_add(1, std::memory_order_relaxed); }

void ErSettings_Release(ErSettings* me) {
  // acq_rel: the last holder sees every other holder's reads done.
  if (me->nRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  MemCx* pmcx = me->pmcx;  // me lives in it
  me->~ErSettings();
  pmcx->Delete(pmcx);
}
