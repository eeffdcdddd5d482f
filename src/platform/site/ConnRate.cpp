// The connection-rate table (ConnRate.h): a token bucket per client, in sets
// of slots chosen by a keyed hash. Each slot is read and written under its
// set's stripe mutex; the rates are fixed at construction; the statistics and
// the reference count are atomic.
#include "platform/ConnRate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "platform/site/ConnLimitList.h"
#include "platform/site/IpNet.h"
#include "platform/site/SipHash.h"

namespace {

constexpr size_t kWays = 8;
// Locks for the sets: set i is under stripe i % kStripes.
constexpr size_t kStripes = 256;
constexpr uint64_t kMinute = 60ull * 1000 * 1000 * 1000;  // ns
// Counts are kept in units of 1/kMinute connection; a higher rate than this
// (a million and a half a second) counts as this, so that RATE connections
// fit in 64 bits.
constexpr uint64_t kMaxRate = 100ull * 1000 * 1000;

// Who a slot counts (kind, then the two words): nothing, an IPv4 address, an
// IPv6 prefix (its length in the kind), or a text that is no address (its
// two keyed hashes).
enum : uint32_t { KIND_EMPTY = 0, KIND_TEXT = 1, KIND_V4 = 2, KIND_V6 = 0x100 };

struct ClientKey {
  uint64_t a = 0;
  uint64_t b = 0;
  uint32_t uKind = KIND_EMPTY;

  bool operator==(const ClientKey&) const = default;
};

// A client's connections still counted against its rate, in units of
// 1/kMinute connection, so that the count drains by RATE units a
// nanosecond; as of ullAt, at the rate of its last connection.
struct Slot {
  ClientKey key;
  uint32_t uRate;
  uint64_t ullCount;
  uint64_t ullAt;
  uint64_t ullQuietUntil;  // refusals before this are not logged again

  // The count as of ullNow (never earlier than ullAt).
  uint64_t CountAt(uint64_t ullNow) const {
    if (ullNow <= ullAt || uRate == 0) return ullCount;
    // Compared first, so that the product cannot overflow.
    const uint64_t ullElapsed = ullNow - ullAt;
    if (ullElapsed > ullCount / uRate) return 0;
    return ullCount - ullElapsed * uRate;
  }
};

uint64_t Word(const uint8_t* p) {
  uint64_t u;
  memcpy(&u, p, sizeof u);
  return u;
}

}  // namespace

struct ConnRateTable {
  // Fixed at construction.
  uint64_t aHashKey[2];
  size_t nSets;  // a power of two
  // calloc'd: zero is an empty slot, and pages no client reached stay
  // untouched.
  Slot* pSlots;
  // amtx[i] guards the slots of the sets i, i + kStripes, i + 2 kStripes...
  std::mutex amtx[kStripes];
  // Statistics only: relaxed, read without the locks.
  std::atomic<size_t> nClients{0};
  std::atomic<uint64_t> nForgotten{0};

  explicit ConnRateTable(size_t nWanted) {
    std::random_device rd;
    for (uint64_t& u : aHashKey) u = (uint64_t{rd()} << 32) ^ rd();
    nSets = 1;
    while (nSets * kWays < nWanted) nSets *= 2;
    pSlots = static_cast<Slot*>(calloc(nSets * kWays, sizeof(Slot)));
    if (pSlots == nullptr) throw std::bad_alloc();
  }
  ~ConnRateTable() { free(pSlots); }
  ConnRateTable(const ConnRateTable&) = delete;
  ConnRateTable& operator=(const ConnRateTable&) = delete;

  size_t SetOf(const ClientKey& k) const {
    const uint64_t aw[3] = {k.a, k.b, k.uKind};
    return static_cast<size_t>(SipHash24(aHashKey, aw, sizeof aw)) & (nSets - 1);
  }

  // The client's slot in its set (whose lock the caller holds): its own, or
  // the one it takes over: an empty one, else the one with the fewest
  // connections still counted (an idle one, with none, first; among those,
  // one whose refusals may be logged again).
  Slot* Find(size_t nSet, const ClientKey& k, uint64_t ullNow) {
    Slot* pSet = pSlots + nSet * kWays;
    Slot* pTake = nullptr;
    uint64_t ullTakeCount = 0;
    bool bTakeQuiet = false;
    for (size_t i = 0; i < kWays; ++i) {
      Slot* ps = pSet + i;
      if (ps->key == k) return ps;
      // A slot is never emptied again: the empty ones are the set's last,
      // and the client is in none of them.
      if (ps->key.uKind == KIND_EMPTY) {
        pTake = ps;
        break;
      }
      const uint64_t ullCount = ps->CountAt(ullNow);
      const bool bQuiet = ps->ullQuietUntil > ullNow;
      if (pTake == nullptr || ullCount < ullTakeCount || (ullCount == ullTakeCount && bTakeQuiet && !bQuiet)) {
        pTake = ps;
        ullTakeCount = ullCount;
        bTakeQuiet = bQuiet;
      }
    }
    if (pTake->key.uKind == KIND_EMPTY) nClients.fetch_add(1, std::memory_order_relaxed);
    else if (ullTakeCount > 0) nForgotten.fetch_add(1, std::memory_order_relaxed);
    *pTake = Slot{k, 0, 0, ullNow, 0};
    return pTake;
  }
};

struct ConnRate {
  std::atomic<int> nRefs{1};
  // Fixed after construction, read without a lock.
  site::ConnLimitList rates;
  int nV6PrefixBits = 64;
  std::shared_ptr<ConnRateTable> ptable;

  ClientKey KeyOf(const std::string& sIP, const std::optional<site::IpAddr>& oaddr) const {
    ClientKey k;
    if (!oaddr) {
      const uint64_t aSwapped[2] = {ptable->aHashKey[1], ptable->aHashKey[0]};
      k.a = SipHash24(ptable->aHashKey, sIP.data(), sIP.size());
      k.b = SipHash24(aSwapped, sIP.data(), sIP.size());
      k.uKind = KIND_TEXT;
    } else if (!oaddr->bV6) {
      k.a = oaddr->uV4;
      k.uKind = KIND_V4;
    } else {
      const site::Ipv6Addr ab = site::Ipv6_Prefix(oaddr->ab6, nV6PrefixBits);
      k.a = Word(ab.data());
      k.b = Word(ab.data() + 8);
      k.uKind = KIND_V6 | static_cast<uint32_t>(nV6PrefixBits);
    }
    return k;
  }
};

const char* ConnRate_EntryFault(const char* pszEntry) { return site::ConnLimitList_EntryFault(pszEntry); }

ConnRate* ConnRate_New(const char* const* apszRates, LogCx* plcx, int nV6PrefixBits, ConnRate* pcrCountsFrom,
                       size_t nSlots) {
  auto* pcr = new ConnRate;
  if (nV6PrefixBits >= 1 && nV6PrefixBits <= 128) pcr->nV6PrefixBits = nV6PrefixBits;
  pcr->rates = site::ConnLimitList_Read(apszRates, plcx, "ConnRateLimits");
  pcr->ptable = pcrCountsFrom != nullptr ? pcrCountsFrom->ptable : std::make_shared<ConnRateTable>(nSlots);
  return pcr;
}

void ConnRate_AddRef(ConnRate* pcr) {
  if (pcr != nullptr) pcr->nRefs.fetch_add(1, std::memory_order_relaxed);
}

void ConnRate_Release(ConnRate* pcr) {
  if (pcr != nullptr && pcr->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pcr;
}

uint64_t ConnRate_Now(void) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int ConnRate_Admit(ConnRate* pcr, const char* pszIP, uint64_t ullNow, int* pbLog) {
  if (pbLog != nullptr) *pbLog = 0;
  if (pcr == nullptr) return 1;
  const std::string sIP(site::ConnLimit_Trim(pszIP != nullptr ? pszIP : ""));
  const std::optional<site::IpAddr> oaddr = site::IpAddr_Parse(sIP);
  const int nRate = pcr->rates.LimitOf(oaddr);
  // An unlimited client takes no slot.
  if (nRate < 0) return 1;
  const ClientKey k = pcr->KeyOf(sIP, oaddr);
  ConnRateTable& t = *pcr->ptable;
  const size_t nSet = t.SetOf(k);
  std::lock_guard<std::mutex> lock(t.amtx[nSet % kStripes]);
  Slot* ps = t.Find(nSet, k, ullNow);
  const uint64_t ullRate = std::min<uint64_t>(static_cast<uint64_t>(nRate), kMaxRate);
  // From here on the count drains at this connection's rate.
  ps->ullCount = ps->CountAt(ullNow);
  ps->ullAt = std::max(ps->ullAt, ullNow);
  ps->uRate = static_cast<uint32_t>(ullRate);
  if (ps->ullCount + kMinute <= ullRate * kMinute) {
    ps->ullCount += kMinute;
    return 1;
  }
  if (ps->ullQuietUntil <= ullNow) {
    ps->ullQuietUntil = ullNow + kMinute;
    if (pbLog != nullptr) *pbLog = 1;
  }
  return 0;
}

int ConnRate_Limit(ConnRate* pcr, const char* pszIP) {
  if (pcr == nullptr) return -1;
  return pcr->rates.LimitOf(site::IpAddr_Parse(site::ConnLimit_Trim(pszIP != nullptr ? pszIP : "")));
}

size_t ConnRate_Slots(ConnRate* pcr) { return pcr != nullptr ? pcr->ptable->nSets * kWays : 0; }

size_t ConnRate_Clients(ConnRate* pcr) {
  return pcr != nullptr ? pcr->ptable->nClients.load(std::memory_order_relaxed) : 0;
}

uint64_t ConnRate_Forgotten(ConnRate* pcr) {
  return pcr != nullptr ? pcr->ptable->nForgotten.load(std::memory_order_relaxed) : 0;
}
