// Per-address connection counts with per-address limits.
//
// Limits come as a list of entries (the ConnLimits setting split at commas),
// each "PATTERN=LIMIT" with blanks allowed around both parts:
//   10.0.0.7=5            one address
//   10.1.=20              addresses beginning with these parts
//   192.168.0.0/16=50     a network, also as 192.168.0.0/255.255.0.0
//   2001:db8::7=5         one IPv6 address (also [2001:db8::7]=5)
//   2001:db8::/48=20      an IPv6 network (also [2001:db8::]/48=20)
//   default=100           every other address
// LIMIT is a decimal count from 0 (0 refuses the address altogether). The most
// specific entry covering an address applies: a single address before a
// network, a longer mask before a shorter one, default last; among entries with
// the same pattern the last one given wins. Without any covering entry (for
// instance with no list at all) an address has no limit. Entries that cannot
// be read are skipped and, when a log is given, reported on it.
//
// Connections are counted per IPv4 address, and per IPv6 prefix of
// nV6PrefixBits bits: an IPv6 client commonly has a /64 of its own and may
// take a new address of it for every connection. The limit that applies to a
// prefix's count is the limit of the address that connects.
//
// The counter is safe to use from any thread and reference counted.
#pragma once

struct LogCx;
struct ConnCounter;

// The IPv6 prefix length connections are counted by unless told otherwise.
constexpr int kConnCounterV6PrefixBits = 64;

// What is wrong with one entry ("PATTERN=LIMIT" or "default=LIMIT"), which
// the counter then passes over; null for an entry it uses or a blank one.
const char* ConnCounter_EntryFault(const char* pszEntry);

// apszLimits: null-terminated array, or null. nV6PrefixBits: 1 to 128 (other
// values give kConnCounterV6PrefixBits). One reference for the caller.
ConnCounter* ConnCounter_New(const char* const* apszLimits, LogCx* plcx = nullptr,
                             int nV6PrefixBits = kConnCounterV6PrefixBits);
void ConnCounter_AddRef(ConnCounter* pcc);
// Drops a reference; the last one frees the counter.
void ConnCounter_Release(ConnCounter* pcc);

// Counts one more connection of the address (dotted or IPv6 text; IPv6 and
// IPv4-mapped addresses are counted under their prefix and IPv4 address) and
// returns nonzero when the count is within the address's limit, 0 when it is
// over. The count is raised either way, so every ConnCounter_IPIncr is
// balanced by one ConnCounter_IPDecr, refused connections included.
int ConnCounter_IPIncr(ConnCounter* pcc, const char* pszIP);
// Counts one connection less; returns the remaining count (an address not
// counted stays at 0 and gives 0).
int ConnCounter_IPDecr(ConnCounter* pcc, const char* pszIP);

// The current count the address is counted under (its prefix's, for IPv6).
int ConnCounter_Count(ConnCounter* pcc, const char* pszIP);
// The limit that applies to the address, -1 when none does.
int ConnCounter_Limit(ConnCounter* pcc, const char* pszIP);
