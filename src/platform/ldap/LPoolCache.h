// The result cache: the answers of recent searches, by request, for a time.
// Not thread-safe: the pool holds its mutex around every call.
#pragma once
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "platform/ldap/LPoolResult.h"

namespace lpool {

using Clock = std::chrono::steady_clock;

class ResultCache {
 public:
  // nMax 0 keeps nothing.
  void SetLimits(size_t nMax, Clock::duration ttl);
  // The answer stored for sKey while it is fresh, else null; an expired one
  // is dropped.
  SearchDataPtr Find(const std::string& sKey, Clock::time_point now);
  // Stores (or replaces) the answer for sKey, dropping the least recently
  // used one beyond the limit.
  void Put(const std::string& sKey, SearchDataPtr data, Clock::time_point now);
  size_t Size() const { return m_map.size(); }

 private:
  struct Item {
    std::string sKey;
    SearchDataPtr data;
    Clock::time_point expires;
  };
  void Trim();

  size_t m_nMax = 0;
  Clock::duration m_ttl{};
  std::list<Item> m_lru;  // most recently used first
  std::unordered_map<std::string, std::list<Item>::iterator> m_map;
};

}  // namespace lpool
