// Locating a domain: the cache, the searches of a lookup on its own
// dispatcher, and the delivery of the outcome to every caller waiting on it.
#include <cstring>

#include "platform/dmap/DMapFilter.h"
#include "platform/dmap/DMapTypes.h"

namespace dmap {

namespace {

// Posts the outcome to the caller's dispatcher. The caller's reference is
// taken only when the completion really runs, so a cancelled caller is given
// nothing to leak.
void Waiter_Complete(const Waiter& w, int nCode, const DomainRef& dom) {
  dmap_domain** ppDomain = w.ppDomain;
  int* pnRv = w.pnRv;
  gdisp::PostComplete(w.op, nCode, w.fn, w.cx, [ppDomain, pnRv, nCode, dom] {
    if (dom) Domain_AddRef(dom.get());
    *ppDomain = dom.get();
    if (pnRv) *pnRv = nCode;
  });
}

constexpr int kLdapOther = 80;  // LDAP_OTHER: an answer that makes no sense

bool IsMissing(int nCode) { return nCode == DMAP_NOT_FOUND || nCode == DMAP_AMBIGUOUS; }

// Under mu: room for one more name. Expired answers go first, then the one
// closest to expiry; names being looked up stay.
void Cache_MakeRoom(dmap_domain_map* map, Clock::time_point now, std::vector<DomainRef>& vDrop) {
  auto& cache = map->cache;
  if (cache.size() < map->set.nCacheMax) return;
  for (auto it = cache.begin(); it != cache.end();) {
    if (!it->second.pending && it->second.expires <= now) {
      vDrop.push_back(std::move(it->second.dom));
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
  while (cache.size() >= map->set.nCacheMax) {
    auto oldest = cache.end();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (!it->second.pending && (oldest == cache.end() || it->second.expires < oldest->second.expires)) oldest = it;
    if (oldest == cache.end()) return;  // all under way
    vDrop.push_back(std::move(oldest->second.dom));
    cache.erase(oldest);
  }
}

void Lookup_Done(void* p);

// The outcome of a lookup: kept in the cache when it is an answer, handed to
// every waiter, and the lookup freed (from its own dispatcher, or from the
// thread that could not start it).
void Lookup_Finish(Lookup* lk, int nCode, lpool_entry* entry) {
  dmap_domain_map* map = lk->map;
  const Settings& set = map->set;
  DomainRef dom;
  if (nCode == DMAP_FOUND) {
    dom = DomainRef::Adopt(Domain_New(map, lk->sKey, lk->pmcx, lk->result, entry));
    lk->pmcx = nullptr;
    lk->result = nullptr;
  }
  // Logged before anyone hears of it: once called back, a caller may take
  // the log context away.
  if (nCode == DMAP_FOUND)
    Map_DebugAway(map, 2, "domain %s: found %s\n", lk->sKey.c_str(), dmap_get_dn(dom.get()));
  else if (nCode == DMAP_NOT_FOUND)
    Map_DebugAway(map, 2, "domain %s: not found\n", lk->sKey.c_str());
  else if (nCode == DMAP_AMBIGUOUS)
    Map_DebugAway(map, 1, "domain %s: several directory entries match, none is used\n", lk->sKey.c_str());
  else
    Map_DebugAway(map, 1, "domain %s: directory failure %s (%d)\n", lk->sKey.c_str(),
              lpool_errstr(map->pool, nCode), nCode);
  std::vector<Waiter> vWaiters;
  {
    std::lock_guard<std::mutex> lock(map->mu);
    vWaiters.swap(lk->vWaiters);
    auto it = map->cache.find(lk->sKey);
    if (it != map->cache.end() && it->second.pending == lk) {
      const bool bKeep = !map->bClosed && ((nCode == DMAP_FOUND && set.bKeepFound) || (IsMissing(nCode) && set.bKeepMissing));
      if (bKeep) {
        CacheEntry& e = it->second;
        e.pending = nullptr;
        e.dom = dom;
        e.nCode = nCode;
        e.expires = Clock::now() + (nCode == DMAP_FOUND ? set.ttlFound : set.ttlMissing);
      } else {
        map->cache.erase(it);
      }
    }
  }
  for (const Waiter& w : vWaiters) Waiter_Complete(w, nCode, dom);

  lpool_result_release(nullptr, lk->result);
  if (lk->pmcx) lk->pmcx->Delete(lk->pmcx);
  if (lk->pgd) GDisp_Delete(lk->pgd);
  delete lk;
  dom = DomainRef();
  Map_Release(map);
}

// Starts the search of the lookup's current step on its dispatcher.
void Lookup_Search(Lookup* lk) {
  dmap_domain_map* map = lk->map;
  const Settings& set = map->set;
  lpool_conf conf{};
  lpool_searchconf sc{};
  if (lpool_getconfig(map->pool, &conf, LPOOL_CONF_VERSION) == 0) sc = conf.sconf;
  sc.sconf_version = LPOOL_CONF_VERSION;
  sc.use_cache = 1;
  sc.attrsonly = 0;
  sc.sizeLimit = 2;  // a second entry is enough to know the name is ambiguous

  std::string sBase, sFilter;
  int nScope;
  if (lk->bDomainTreeStep) {
    sBase = DomainTree_DN(lk->sKey, set.sBaseDN);
    sFilter = "(objectClass=inetDomain)";
    nScope = 0;
  } else {
    sBase = set.sBaseDN;
    sFilter = Filter_Expand(set.sFilterTemplate, lk->sKey);
    nScope = 2;
  }
  Map_DebugAway(map, 3, "domain %s: search base \"%s\" scope %d filter \"%s\"\n", lk->sKey.c_str(),
            sBase.c_str(), nScope, sFilter.c_str());
  if (!lk->pmcx) lk->pmcx = DbllMemCx_New(nullptr, 0);
  int rc = lpool_search(map->pool, &lk->result, 0, sBase.c_str(), nScope, sFilter.c_str(), nullptr, &sc, lk->pmcx,
                        lk->pgd, Lookup_Done, lk);
  if (rc != 0) Lookup_Finish(lk, rc, nullptr);
}

void Lookup_Done(void* p) {
  auto* lk = static_cast<Lookup*>(p);
  lpool_entry* first = nullptr;
  int nEntries = 0;
  const int nCode = lpool_result_info(lk->result, 0, &first, &nEntries, nullptr, nullptr);
  if (nEntries >= 2) {
    Lookup_Finish(lk, DMAP_AMBIGUOUS, nullptr);
  } else if (nEntries == 1 && nCode == 0) {
    Lookup_Finish(lk, DMAP_FOUND, first);
  } else if (nEntries == 0 && (nCode == 0 || nCode == DMAP_NOT_FOUND)) {
    if (!lk->bDomainTreeStep && lk->map->set.bDomainTree && !DomainTree_DN(lk->sKey, {}).empty()) {
      lpool_result_release(nullptr, lk->result);
      lk->result = nullptr;
      lk->bDomainTreeStep = true;
      Lookup_Search(lk);
    } else {
      Lookup_Finish(lk, DMAP_NOT_FOUND, nullptr);
    }
  } else {
    Lookup_Finish(lk, nCode != 0 ? nCode : kLdapOther, nullptr);
  }
}

}  // namespace

}  // namespace dmap

using namespace dmap;

int dmap_locate_domain(dmap_domain_map* map, const char* pszDomain, int nLength, dmap_domain** ppDomain,
                       LogCx* plcx, GDisp* pgd, GDispCallbackFn fn, void* cx, int* pnRv) {
  if (ppDomain) *ppDomain = nullptr;
  if (!map || !pszDomain || !ppDomain || !pgd || !fn) return DMAP_PARAM_ERROR;
  const size_t n = nLength < 0 ? std::strlen(pszDomain) : static_cast<size_t>(nLength);
  std::string sKey = Name_Key(std::string_view(pszDomain, n));

  Waiter w{gdisp::BeginOp(pgd), fn, cx, ppDomain, pnRv};
  // No domain name holds a NUL; the directory may compare only up to it.
  if (sKey.empty() || sKey.find('\0') != std::string::npos) {
    Waiter_Complete(w, DMAP_NOT_FOUND, {});
    return 0;
  }

  const Clock::time_point now = Clock::now();
  std::vector<DomainRef> vDrop;  // dropped after mu is unlocked
  DomainRef hit;
  int nHitCode = -1;
  Lookup* lk = nullptr;
  {
    std::lock_guard<std::mutex> lock(map->mu);
    CacheEntry* e = nullptr;
    if (!map->bClosed) {
      auto it = map->cache.find(sKey);
      if (it != map->cache.end()) {
        e = &it->second;
      } else {
        Cache_MakeRoom(map, now, vDrop);
        e = &map->cache[sKey];
        e->expires = now;  // a fresh entry has no answer yet
      }
    }
    if (e && e->pending) {
      e->pending->vWaiters.push_back(std::move(w));
      return 0;
    }
    if (e && now < e->expires) {
      hit = e->dom;
      nHitCode = e->dom ? DMAP_FOUND : e->nCode;
    } else {
      lk = new Lookup;
      lk->map = map;
      Map_AddRef(map);
      lk->sKey = sKey;
      lk->vWaiters.push_back(std::move(w));
      if (e) {
        vDrop.push_back(std::move(e->dom));
        *e = CacheEntry{};
        e->pending = lk;
      }
    }
  }
  if (!lk) {
    Map_Debug(map, plcx, 3, "domain %s: answered from the cache (%d)\n", sKey.c_str(), nHitCode);
    Waiter_Complete(w, nHitCode, hit);
    return 0;
  }
  lk->pgd = GDisp_New(GDisp_GetCx(pgd));
  Lookup_Search(lk);
  return 0;
}
