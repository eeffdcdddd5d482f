// Address lists in the ConnLimits pattern syntax: the same parser and the
// same network match as the connection limits.
// Pure: reads the list it is given and keeps nothing.
#include "platform/AddrList.h"

#include <optional>
#include <string_view>

#include "platform/site/IpNet.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view sv) {
  while (!sv.empty() && IsBlank(sv.front())) sv.remove_prefix(1);
  while (!sv.empty() && IsBlank(sv.back())) sv.remove_suffix(1);
  return sv;
}

std::optional<site::IpNet> EntryOf(const char* psz) {
  if (psz == nullptr) return std::nullopt;
  return site::IpNet_Parse(Trim(psz), true);
}

}  // namespace

int AddrList_ValidEntry(const char* pszPattern) { return EntryOf(pszPattern).has_value() ? 1 : 0; }

int AddrList_Contains(const char* const* apszPatterns, const char* pszIP) {
  if (apszPatterns == nullptr || pszIP == nullptr) return 0;
  std::optional<site::IpAddr> oaddr = site::IpAddr_Parse(Trim(pszIP));
  if (!oaddr) return 0;
  // The array ends at a null pointer. An entry that does not parse matches nothing and the scan
  // goes on, so one bad pattern does not disable those after it.
  for (const char* const* pp = apszPatterns; *pp != nullptr; ++pp) {
    std::optional<site::IpNet> onet = EntryOf(*pp);
    if (onet && oaddr->In(*onet)) return 1;
  }
  return 0;
}
