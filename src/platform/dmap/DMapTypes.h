// The domain map's records, shared by the files of this folder: the map with
// its settings and cache, the domain records it hands out, and the lookups
// under way.
//
// Locking: the map's mutex `mu` guards its cache, its lookups' waiter lists
// and bClosed, and is held around lines written through the map's own log
// context (Map_DebugAway). Settings are fixed once the map is made; domain records are
// read-only once made, except their single-value arrays (their own mutex).
// No gdisp or pool call, and no release of a domain, is made under `mu`:
// completions are posted and references dropped after it is unlocked.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/DMap.h"
#include "platform/LPool.h"
#include "platform/MemCx.h"
#include "platform/runtime/GDispOps.h"

namespace dmap {

using Clock = std::chrono::steady_clock;

struct Lookup;

// A reference on a domain record that copies and drops as a value.
class DomainRef {
 public:
  DomainRef() = default;
  explicit DomainRef(dmap_domain* d);  // takes a new reference
  static DomainRef Adopt(dmap_domain* d) {  // takes over the caller's
    DomainRef r;
    r.d_ = d;
    return r;
  }
  DomainRef(const DomainRef& o);
  DomainRef(DomainRef&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  DomainRef& operator=(DomainRef o) noexcept {
    std::swap(d_, o.d_);
    return *this;
  }
  ~DomainRef();
  dmap_domain* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  dmap_domain* d_ = nullptr;
};

// One name's answer in the cache.
struct CacheEntry {
  Lookup* pending = nullptr;  // a search for it is under way (no answer yet)
  DomainRef dom;              // found
  int nCode = DMAP_NOT_FOUND; // when not found
  Clock::time_point expires{};
};

struct Settings {
  dmap_debug_routine fnDebug = nullptr;
  int nDebugLevel = 0;
  int nSchemaLevel = 1;
  std::string sBaseDN;
  std::string sFilterTemplate;  // the level's template, default or slot
  bool bDomainTree = false;     // level 1: also the dc= entry of the name
  std::string sAttrSearchFilter = "inetDomainSearchFilter";
  std::string sAttrBaseDN = "inetDomainBaseDn";
  std::string sGlobalConfigTemplates;  // kept only
  std::string sAttrCanonical;          // kept only
  Clock::duration ttlFound = std::chrono::seconds(300);
  Clock::duration ttlMissing = std::chrono::seconds(60);
  bool bKeepFound = true;
  bool bKeepMissing = true;
  size_t nCacheMax = 1024;
};

// A waiting caller of dmap_locate_domain.
struct Waiter {
  gdisp::OpRef op;
  GDispCallbackFn fn = nullptr;
  void* cx = nullptr;
  dmap_domain** ppDomain = nullptr;
  int* pnRv = nullptr;
};

}  // namespace dmap

struct dmap_domain_map {
  // Holders: the creator and dmap_addref_domain_map. The last one empties
  // the cache and gives up their common share of nRefs.
  std::atomic<int> nHolders{1};
  // Memory: 1 for all holders together, 1 per live domain record, 1 per
  // lookup under way. The last one frees the map and its pool reference.
  std::atomic<int> nRefs{1};

  LogCx* plcx = nullptr;  // for lines written away from any caller
  lpool_ctx* pool = nullptr;
  dmap::Settings set;

  std::mutex mu;
  // mu
  bool bClosed = false;
  std::unordered_map<std::string, dmap::CacheEntry> cache;
};

struct dmap_domain {
  std::atomic<int> nRefs{1};
  dmap_domain_map* map = nullptr;  // holds a reference on it
  std::string sName;               // lower-cased, as located
  MemCx* pmcx = nullptr;           // owns result
  lpool_result* result = nullptr;  // the search answer, one entry
  lpool_entry* entry = nullptr;

  // Arrays of DMAP_VALUES_SINGLE, made on first use; guarded by muSingle.
  // The arrays never move once made.
  std::mutex muSingle;
  std::unordered_map<std::string, std::unique_ptr<char*[]>> mSingle;
};

namespace dmap {

// A lookup under way: its own dispatcher runs the searches, so that a
// caller's cancellation never strands it. Holds a map reference.
struct Lookup {
  dmap_domain_map* map = nullptr;
  std::string sKey;       // the lower-cased name
  GDisp* pgd = nullptr;   // private
  MemCx* pmcx = nullptr;  // the result's arena until a domain takes it
  lpool_result* result = nullptr;
  bool bDomainTreeStep = false;
  std::vector<Waiter> vWaiters;  // mu
};

// Map references (memory); the last release frees the map.
void Map_AddRef(dmap_domain_map* map);
void Map_Release(dmap_domain_map* map);

// A debug line at nLevel when the map's level allows it, through the debug
// routine (or the log context) with cx as its log context.
void Map_Debug(const dmap_domain_map* map, LogCx* plcx, int nLevel, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// The same, away from any caller (a lookup's own dispatcher), through the
// map's log context; nothing once the map's holders have all gone, for the
// log context may go with them.
void Map_DebugAway(dmap_domain_map* map, int nLevel, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

// A new domain record (one reference) over the search answer, taking the
// arena and result over; it holds a map reference.
dmap_domain* Domain_New(dmap_domain_map* map, const std::string& sName, MemCx* pmcx, lpool_result* result,
                        lpool_entry* entry);
void Domain_AddRef(dmap_domain* d);
void Domain_Release(dmap_domain* d);

}  // namespace dmap
