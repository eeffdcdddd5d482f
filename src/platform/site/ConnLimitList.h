// The "PATTERN=LIMIT" lists of the per-client limits (ConnLimits,
// ConnRateLimits), read once and looked up per connection, and the IPv6
// prefix that a client is counted under. Shared by the connection counter
// and the connection rate table, so that both read a list and pick an entry
// alike.
//
// Entries, blanks allowed around both parts: an address, "a.b." leading
// parts, a network (a.b.c.d/n, a.b.c.d/m.m.m.m, IPv6 addr/n, brackets
// allowed), or "default"; LIMIT a decimal count from 0. The most specific
// entry covering an address applies (a longer mask first, default last);
// among entries of the same pattern the last one given wins.
//
// A list is fixed once read; lookups keep nothing and are safe from any
// thread.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "platform/site/IpNet.h"

struct LogCx;

namespace site {

struct ConnLimitList {
  struct Entry {
    IpNet net;
    int nLimit;
  };
  std::vector<Entry> vEntries;  // most specific first
  int nDefault = -1;            // -1: no default entry

  // The limit of the address, or of a text that is no address (nullopt):
  // the default; -1 when no entry covers it.
  int LimitOf(const std::optional<IpAddr>& oaddr) const;
};

std::string_view ConnLimit_Trim(std::string_view sv);

// What is wrong with one entry, which the list then passes over; null for an
// entry it uses or a blank one.
const char* ConnLimitList_EntryFault(const char* pszEntry);

// apszEntries: null-terminated, or null. An entry that cannot be read is
// passed over and, with a log, reported as "KEY entry "..." ignored: why".
ConnLimitList ConnLimitList_Read(const char* const* apszEntries, LogCx* plcx, const char* pszKey);

// The address with every bit after its first nBits (0 to 128) cleared.
Ipv6Addr Ipv6_Prefix(const Ipv6Addr& ab, int nBits);

}  // namespace site
