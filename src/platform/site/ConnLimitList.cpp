// Reading a PATTERN=LIMIT list and picking the entry that covers an address.
// A list is fixed once read: lookups need no lock.
#include "platform/site/ConnLimitList.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/LogCx.h"
#include "platform/SiteUtil.h"

namespace site {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole text must be the number: "10x" stops the parse before the end, "+5" does not start it,
// and a value too big for an int sets ec, so each gives nullopt.
std::optional<int> ParseCount(std::string_view sv) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
  if (sv.empty() || ec != std::errc() || ptr != sv.data() + sv.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

std::string_view ConnLimit_Trim(std::string_view sv) {
  while (!sv.empty() && IsBlank(sv.front())) sv.remove_prefix(1);
  while (!sv.empty() && IsBlank(sv.back())) sv.remove_suffix(1);
  return sv;
}

// The first covering entry wins, so the result is the most specific one only because
// ConnLimitList_Read leaves vEntries sorted by mask length.
int ConnLimitList::LimitOf(const std::optional<IpAddr>& oaddr) const {
  if (oaddr) {
    for (const Entry& e : vEntries) {
      if (oaddr->In(e.net)) return e.nLimit;
    }
  }
  return nDefault;
}

const char* ConnLimitList_EntryFault(const char* pszEntry) {
  std::string_view svEntry = ConnLimit_Trim(pszEntry != nullptr ? pszEntry : "");
  if (svEntry.empty()) return nullptr;
  // Split at the first '=': a second one falls into the limit part and fails the number check.
  size_t nEq = svEntry.find('=');
  if (nEq == std::string_view::npos) return "no \"=LIMIT\" after the address or network";
  if (!ParseCount(ConnLimit_Trim(svEntry.substr(nEq + 1)))) return "the limit is not a number from 0";
  // A string of its own, since a view into the entry has no terminator where the pattern ends.
  std::string sPattern(ConnLimit_Trim(svEntry.substr(0, nEq)));
  if (ascii_strcaseeq(sPattern.c_str(), "default")) return nullptr;
  if (!IpNet_Parse(sPattern, true)) return "not an IPv4 or IPv6 address or network";
  return nullptr;
}

ConnLimitList ConnLimitList_Read(const char* const* apszEntries, LogCx* plcx, const char* pszKey) {
  ConnLimitList list;
  for (const char* const* pp = apszEntries; pp != nullptr && *pp != nullptr; ++pp) {
    std::string_view svEntry = ConnLimit_Trim(*pp);
    // Blank entries must be dropped here: the fault check passes them as well, yet they have no
    // '=' and no limit to read below.
    if (svEntry.empty()) continue;
    if (const char* pszWhy = ConnLimitList_EntryFault(*pp)) {
      if (plcx != nullptr) LogCx_Printf(plcx, LOG_FAILURE, "%s entry \"%s\" ignored: %s\n", pszKey, *pp, pszWhy);
      continue;
    }
    size_t nEq = svEntry.find('=');
    // Dereferenced unchecked, as is the parsed network below: ConnLimitList_EntryFault has already
    // parsed the same trimmed parts, so the two functions must keep splitting alike.
    const int nLimit = *ParseCount(ConnLimit_Trim(svEntry.substr(nEq + 1)));
    std::string sPattern(ConnLimit_Trim(svEntry.substr(0, nEq)));
    if (ascii_strcaseeq(sPattern.c_str(), "default")) {
      // A later default simply overwrites an earlier one.
      list.nDefault = nLimit;
    } else {
      // In front, so that a later entry for the same pattern comes first;
      // the stable sort keeps that order among equal masks.
      list.vEntries.insert(list.vEntries.begin(), ConnLimitList::Entry{*IpNet_Parse(sPattern, true), nLimit});
    }
  }
  std::stable_sort(list.vEntries.begin(), list.vEntries.end(),
                   [](const ConnLimitList::Entry& a, const ConnLimitList::Entry& b) {
                     return a.net.Bits() > b.net.Bits();
                   });
  return list;
}

Ipv6Addr Ipv6_Prefix(const Ipv6Addr& ab, int nBits) {
  Ipv6Addr out = ab;
  for (int i = 0; i < 16; ++i) {
    const int nKeep = std::clamp(nBits - 8 * i, 0, 8);
    // The cast keeps the low byte, whose top nKeep bits are set. With nBits 60, byte 7 keeps 4
    // bits: 0xff00 >> 4 is 0x0ff0, giving 0xf0; bytes 0 to 6 get 0xff and bytes from 8 on get 0.
    out[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00u >> nKeep);
  }
  return out;
}

}  // namespace site
