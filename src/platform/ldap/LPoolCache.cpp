// The result cache: a map over a list in order of use.
// No lock of its own: the pool holds mu around every call (LPoolCache.h).
#include "platform/ldap/LPoolCache.h"

namespace lpool {

void ResultCache::SetLimits(size_t nMax, Clock::duration ttl) {
  m_nMax = nMax;
  m_ttl = ttl;
  // A lower limit takes effect at once, but stored answers keep the expiry they were given.
  Trim();
}

SearchDataPtr ResultCache::Find(const std::string& sKey, Clock::time_point now) {
  auto it = m_map.find(sKey);
  if (it == m_map.end()) return nullptr;
  if (now >= it->second->expires) {
    // The list node goes first, while the map entry still holds its iterator.
    m_lru.erase(it->second);
    m_map.erase(it);
    return nullptr;
  }
  // Splicing relinks the node without invalidating the iterators kept in m_map.
  m_lru.splice(m_lru.begin(), m_lru, it->second);
  return it->second->data;
}

void ResultCache::Put(const std::string& sKey, SearchDataPtr data, Clock::time_point now) {
  if (m_nMax == 0 || m_ttl <= Clock::duration::zero()) return;
  auto it = m_map.find(sKey);
  if (it != m_map.end()) {
    it->second->data = std::move(data);
    it->second->expires = now + m_ttl;
    m_lru.splice(m_lru.begin(), m_lru, it->second);
    return;
  }
  m_lru.push_front(Item{sKey, std::move(data), now + m_ttl});
  m_map.emplace(sKey, m_lru.begin());
  Trim();
}

void ResultCache::Trim() {
  while (m_map.size() > m_nMax) {
    // The map entry goes first because its key is read from the list node.
    m_map.erase(m_lru.back().sKey);
    m_lru.pop_back();
  }
}

}  // namespace lpool
