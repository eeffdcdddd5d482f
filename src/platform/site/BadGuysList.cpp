// The bad-guys table: entries in the order they were last raised, indexed by
// address; a badness decays when its entry is next looked at. mtx guards the
// list, the index and the clock; the settings and the excluded networks are
// fixed after construction and read without it; the reference count is atomic.
#include "platform/BadGuysList.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/site/BadGuysListClock.h"
#include "platform/site/IpNet.h"

namespace {

struct BadGuy {
  std::string sIP;
  unsigned int uBadness;
  int64_t tChanged;  // start of the current decay period
};

std::string_view Trim(std::string_view sv) {
  while (!sv.empty() && (sv.front() == ' ' || sv.front() == '\t')) sv.remove_prefix(1);
  while (!sv.empty() && (sv.back() == ' ' || sv.back() == '\t')) sv.remove_suffix(1);
  return sv;
}

int64_t SteadySeconds(void*) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct BadGuysList {
  std::atomic<int> nRefs{1};
  // Fixed after construction.
  BadGuysListNewInfo info{};
  std::vector<site::IpNet> vExcluded;

  // mtx guards everything below.
  std::mutex mtx;
  BadGuysListClockFn fnClock = SteadySeconds;
  void* cxClock = nullptr;
  // Least recently raised first; mapIndex points into it.
  std::list<BadGuy> lstGuys;
  std::unordered_map<std::string, std::list<BadGuy>::iterator> mapIndex;

  bool IsExcluded(std::string_view svIP) const {
    std::optional<site::IpAddr> oaddr = site::IpAddr_Parse(svIP);
    if (!oaddr) return false;
    return std::any_of(vExcluded.begin(), vExcluded.end(),
                       [&](const site::IpNet& net) { return oaddr->In(net); });
  }

  // Applies the decay due by now; false when the entry has reached 0 (the
  // caller removes it).
  bool Decay(BadGuy* pg, int64_t tNow) const {
    if (info.uDecayTime != 0 && tNow > pg->tChanged) {
      // Only whole periods count, and tChanged moves on by just those, so the remainder is
      // credited to the next call. With uDecayTime 10, uPenalty 5, badness 12 and tChanged 100, a
      // call at 125 finds 2 periods, sets tChanged to 120 and leaves 12 - 10 = 2 in linear mode or
      // 12 >> 2 = 3 otherwise.
      uint64_t uPeriods = static_cast<uint64_t>(tNow - pg->tChanged) / info.uDecayTime;
      if (uPeriods > 0) {
        pg->tChanged += static_cast<int64_t>(uPeriods * info.uDecayTime);
        if (info.bDecayLinear) {
          uint64_t uDrop = uPeriods * info.uPenalty;
          pg->uBadness = uDrop >= pg->uBadness ? 0 : pg->uBadness - static_cast<unsigned int>(uDrop);
        } else {
          // Shifting a 32-bit value by 32 or more is undefined, so long gaps give 0 directly.
          pg->uBadness = uPeriods >= 32 ? 0 : pg->uBadness >> uPeriods;
        }
      }
    }
    return pg->uBadness != 0;
  }

  void Erase(std::unordered_map<std::string, std::list<BadGuy>::iterator>::iterator it) {
    // The list goes first: it->second is needed for it and is gone once the map entry is erased.
    lstGuys.erase(it->second);
    mapIndex.erase(it);
  }
};

BadGuysList* BadGuysList_New(const BadGuysListNewInfo* pInfo) {
  auto* pbgl = new BadGuysList;
  if (pInfo != nullptr) pbgl->info = *pInfo;
  pbgl->info.apszExcluded = nullptr;  // not kept: the caller's array may go
  for (const char* const* pp = pInfo != nullptr ? pInfo->apszExcluded : nullptr; pp != nullptr && *pp != nullptr;
       ++pp) {
    // A pattern that does not parse is skipped without a report, and the rest still apply.
    std::optional<site::IpNet> onet = site::IpNet_Parse(Trim(*pp), true);
    if (onet) pbgl->vExcluded.push_back(*onet);
  }
  return pbgl;
}

void BadGuysList_AddRef(BadGuysList* pbgl) {
  if (pbgl != nullptr) pbgl->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void BadGuysList_Release(BadGuysList* pbgl) {
  // The release half publishes this thread's writes, and the acquire half lets the last holder see
  // them all before it deletes.
  if (pbgl != nullptr && pbgl->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pbgl;
}

void BadGuysList_SetClock(BadGuysList* pbgl, BadGuysListClockFn fn, void* cx) {
  std::lock_guard<std::mutex> lock(pbgl->mtx);
  pbgl->fnClock = fn != nullptr ? fn : SteadySeconds;
  pbgl->cxClock = fn != nullptr ? cx : nullptr;
}

unsigned int BadGuysList_HowBad(BadGuysList* pbgl, const char* pszIP) {
  if (pbgl == nullptr || pszIP == nullptr) return 0;
  std::string sIP(Trim(pszIP));
  std::lock_guard<std::mutex> lock(pbgl->mtx);
  auto it = pbgl->mapIndex.find(sIP);
  if (it == pbgl->mapIndex.end()) return 0;
  BadGuy* pg = &*it->second;
  // A lookup also writes: it stores the decayed value and drops an entry that reached 0, which is
  // why it needs the lock.
  if (!pbgl->Decay(pg, pbgl->fnClock(pbgl->cxClock))) {
    pbgl->Erase(it);
    return 0;
  }
  return pg->uBadness;
}

unsigned int BadGuysList_MakeWorse(BadGuysList* pbgl, const char* pszIP) {
  if (pbgl == nullptr || pszIP == nullptr) return 0;
  std::string sIP(Trim(pszIP));
  if (pbgl->info.uMaxBadGuys == 0 || pbgl->info.uPenalty == 0 || pbgl->IsExcluded(sIP)) return 0;
  std::lock_guard<std::mutex> lock(pbgl->mtx);
  // The clock runs with mtx held, so a replacement clock must not call back into this table.
  int64_t tNow = pbgl->fnClock(pbgl->cxClock);
  auto it = pbgl->mapIndex.find(sIP);
  unsigned int uBadness = 0;
  if (it != pbgl->mapIndex.end()) {
    // The result can be ignored: the entry is taken out in either case and added again at the
    // back, which marks it as the most recently raised.
    pbgl->Decay(&*it->second, tNow);
    uBadness = it->second->uBadness;
    pbgl->Erase(it);
  } else if (pbgl->lstGuys.size() >= pbgl->info.uMaxBadGuys) {
    // A full table gives up the entry raised longest ago, whatever its badness. The list cannot be
    // empty here because uMaxBadGuys is at least 1.
    pbgl->Erase(pbgl->mapIndex.find(pbgl->lstGuys.front().sIP));
  }
  // Added in 64 bits so that a large sum meets the cap instead of wrapping round to a small value.
  uint64_t uNew = static_cast<uint64_t>(uBadness) + pbgl->info.uPenalty;
  uBadness = static_cast<unsigned int>(std::min<uint64_t>(uNew, pbgl->info.uMaxBadness));
  if (uBadness == 0) return 0;  // a cap of 0
  pbgl->lstGuys.push_back(BadGuy{sIP, uBadness, tNow});
  pbgl->mapIndex[sIP] = std::prev(pbgl->lstGuys.end());
  return uBadness;
}

void BadGuysList_MakeGood(BadGuysList* pbgl, const char* pszIP) {
  if (pbgl == nullptr || pszIP == nullptr) return;
  std::string sIP(Trim(pszIP));
  std::lock_guard<std::mutex> lock(pbgl->mtx);
  auto it = pbgl->mapIndex.find(sIP);
  if (it != pbgl->mapIndex.end()) pbgl->Erase(it);
}
