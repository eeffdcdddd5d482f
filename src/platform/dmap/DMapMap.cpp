// The map's life: its parameter slots, creation, holders and references,
// and its debug lines.
// The map's mu guards its cache and log lines as DMapTypes.h says; the
// settings are fixed once the map is made.
#include <cstdarg>
#include <cstdio>

#include "platform/dmap/DMapFilter.h"
#include "platform/dmap/DMapTypes.h"

namespace dmap {

namespace {

// A null slot and an empty string read alike, so the callers below test emptiness to pick a
// default.
std::string SlotText(void** params, int nSlot) {
  const char* psz = static_cast<const char*>(params[nSlot]);
  return psz ? psz : "";
}

// The number travels in the pointer value itself, not behind it; an unset slot reads as 0.
intptr_t SlotInt(void** params, int nSlot) { return reinterpret_cast<intptr_t>(params[nSlot]); }

// A TTL slot: 0 the default, below 0 nothing kept.
void SlotTtl(void** params, int nSlot, Clock::duration& ttl, bool& bKeep) {
  // With 5000 the TTL becomes 5 s; 0 leaves the preset duration; -1 clears bKeep and leaves ttl
  // unused.
  intptr_t n = SlotInt(params, nSlot);
  bKeep = n >= 0;
  if (n > 0) ttl = std::chrono::milliseconds(n);
}

// Text slots are copied into strings, so the result stays valid after the caller deletes the
// parameter array.
Settings Settings_From(void** params) {
  Settings s;
  s.fnDebug = reinterpret_cast<dmap_debug_routine>(params[DMAP_PARAM_DEBUG_ROUTINE]);
  s.nDebugLevel = static_cast<int>(SlotInt(params, DMAP_PARAM_DEBUG_LEVEL));
  // Anything but 2, an unset slot included, means level 1.
  s.nSchemaLevel = SlotInt(params, DMAP_PARAM_SCHEMA_LEVEL) == 2 ? 2 : 1;
  s.sBaseDN = SlotText(params, DMAP_PARAM_BASE_DN);
  const std::string sAlias = SlotText(params, DMAP_PARAM_ATTR_ALIAS);
  if (s.nSchemaLevel == 2) {
    s.sFilterTemplate = SlotText(params, DMAP_PARAM_FILTER_SCHEMA2);
    if (s.sFilterTemplate.empty()) {
      std::string a1 = SlotText(params, DMAP_PARAM_ATTR_DOMAIN1_SCHEMA2);
      std::string a2 = SlotText(params, DMAP_PARAM_ATTR_DOMAIN2_SCHEMA2);
      s.sFilterTemplate = Filter_Default(a1.empty() ? "associatedDomain" : a1, a2.empty() ? "o" : a2, sAlias);
    }
  } else {
    s.sFilterTemplate = SlotText(params, DMAP_PARAM_FILTER_SCHEMA1);
    if (s.sFilterTemplate.empty()) s.sFilterTemplate = Filter_Default("associatedDomain", "o", sAlias);
    // Lets Lookup_Done try the name's dc= entry when the template search finds nothing.
    s.bDomainTree = true;
  }
  // Tested for null, not emptiness: unlike a filter slot, a slot set to "" replaces the default
  // name with an empty one.
  if (params[DMAP_PARAM_ATTR_SEARCH_FILTER]) s.sAttrSearchFilter = SlotText(params, DMAP_PARAM_ATTR_SEARCH_FILTER);
  if (params[DMAP_PARAM_ATTR_BASE_DN]) s.sAttrBaseDN = SlotText(params, DMAP_PARAM_ATTR_BASE_DN);
  s.sGlobalConfigTemplates = SlotText(params, DMAP_PARAM_GLOBAL_CONFIG_TEMPLATES);
  s.sAttrCanonical = SlotText(params, DMAP_PARAM_ATTR_CANONICAL);
  SlotTtl(params, DMAP_PARAM_CACHE_TTL_MS, s.ttlFound, s.bKeepFound);
  SlotTtl(params, DMAP_PARAM_NEGATIVE_TTL_MS, s.ttlMissing, s.bKeepMissing);
  if (intptr_t n = SlotInt(params, DMAP_PARAM_CACHE_SIZE); n > 0) s.nCacheMax = static_cast<size_t>(n);
  return s;
}

// The holders have all gone: answers are no longer kept, and the cache's
// domains go now (a domain in use lives on with its holder).
void Map_Close(dmap_domain_map* map) {
  // Declared outside the lock so that the domains are released after mu is unlocked.
  std::unordered_map<std::string, CacheEntry> drop;
  {
    std::lock_guard<std::mutex> lock(map->mu);
    // Set in the same locked section as the swap: a lookup finishing later finds no entry of its
    // own and stores nothing, yet still answers its waiters.
    map->bClosed = true;
    drop.swap(map->cache);
  }
  drop.clear();
  // Gives up the one reference all holders share. It comes last because it may free the map;
  // lookups and domain records still alive postpone that.
  Map_Release(map);
}

}  // namespace

void Map_AddRef(dmap_domain_map* map) { map->nRefs.fetch_add(1, std::memory_order_relaxed); }

void Map_Release(dmap_domain_map* map) {
  // The acquire-release order makes the other threads' earlier writes visible to the one that
  // deletes.
  if (map->nRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  lpool_release(map->pool);
  delete map;
}

namespace {

void Map_VDebug(const dmap_domain_map* map, LogCx* plcx, int nLevel, const char* pszFormat, va_list ap) {
  // Longer text is cut to 1023 bytes plus the terminator.
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, pszFormat, ap);
  // The text goes out as an argument, never as a format: it carries names
  // from the directory and from clients.
  if (map->set.fnDebug)
    map->set.fnDebug(plcx, const_cast<char*>("%s"), buf);
  else
    LogCx_Printf(plcx, nLevel, "%s", buf);
}

}  // namespace

void Map_Debug(const dmap_domain_map* map, LogCx* plcx, int nLevel, const char* pszFormat, ...) {
  if (nLevel > map->set.nDebugLevel) return;
  va_list ap;
  va_start(ap, pszFormat);
  Map_VDebug(map, plcx, nLevel, pszFormat, ap);
  va_end(ap);
}

// The caller must not hold mu, which is not recursive; Lookup_Finish therefore logs before it
// locks.
void Map_DebugAway(dmap_domain_map* map, int nLevel, const char* pszFormat, ...) {
  if (nLevel > map->set.nDebugLevel) return;
  // Under mu, so that no line starts once the last holder has closed the map.
  std::lock_guard<std::mutex> lock(map->mu);
  if (map->bClosed) return;
  va_list ap;
  va_start(ap, pszFormat);
  Map_VDebug(map, map->plcx, nLevel, pszFormat, ap);
  va_end(ap);
}

}  // namespace dmap

using namespace dmap;

// The braces null every slot, which Settings_From reads as unset.
void** dmap_initialize_parameters(void) { return new void* [DMAP_PARAM_COUNT] {}; }

void dmap_free_parameters(void** params) { delete[] params; }

dmap_domain_map* dmap_initialize_domain_map(void** params, LogCx* plcx) {
  if (!params) return nullptr;
  auto* pool = static_cast<lpool_ctx*>(params[DMAP_PARAM_POOL]);
  if (!pool) {
    LogCx_Printf(plcx, LOG_FAILURE, "domain map: no directory pool given\n");
    delete[] params;
    return nullptr;
  }
  auto* map = new dmap_domain_map;
  map->plcx = plcx;
  map->pool = pool;
  map->set = Settings_From(params);
  if (void* pGlue = params[DMAP_PARAM_SOCKET_GLUE]) lpool_setsocket(pool, pGlue);
  delete[] params;
  Map_Debug(map, plcx, 2, "domain map: schema level %d, base \"%s\", filter \"%s\"\n", map->set.nSchemaLevel,
            map->set.sBaseDN.c_str(), map->set.sFilterTemplate.c_str());
  return map;
}

void dmap_addref_domain_map(dmap_domain_map* map) {
  if (map) map->nHolders.fetch_add(1, std::memory_order_relaxed);
}

void dmap_dispose_domain_map(dmap_domain_map* map, LogCx* plcx) {
  if (!map) return;
  // Counts holders, not nRefs: after one dmap_addref_domain_map the first dispose only lowers 2 to
  // 1 and the second closes the map.
  if (map->nHolders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Logged before Map_Close, which may free the map.
  Map_Debug(map, plcx, 3, "domain map: disposed\n");
  Map_Close(map);
}
