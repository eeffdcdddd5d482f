// Lists of addresses and networks written as the ConnLimits patterns are
// (without the "=LIMIT"): "10.0.0.7" one address, "10.1." the addresses
// beginning with these parts, "192.168.0.0/16" or "192.168.0.0/255.255.0.0" a
// network, "2001:db8::7" or "2001:db8::/48" IPv6 (brackets allowed). Used for the peers a listener trusts (ProxyProtocolFrom).
//
// The functions read the list as they are given it and keep nothing, so
// they are safe from any thread while the list does not change.
#pragma once

// Nonzero when pszPattern (blanks around it allowed) is a valid entry.
int AddrList_ValidEntry(const char* pszPattern);

// Nonzero when the address (dotted or IPv6 text) is covered by an entry of
// the null-terminated array apszPatterns (null: an empty list). Entries that
// are not valid cover nothing; a text that is no address is covered by none.
int AddrList_Contains(const char* const* apszPatterns, const char* pszIP);
