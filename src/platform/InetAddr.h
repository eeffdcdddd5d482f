// Internet address texts and records shared by every layer.
//
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d). Such an address is an IPv4
// client seen through an IPv6 socket or header: whatever enters with one
// (an accepted socket, a PROXY header, a resolver answer) is turned into its
// IPv4 form here, so that the IPv4 access rules, limits and relay texts
// apply to it and no IPv6 rule or count does.
// Pure, header-only: functions of the address they are given.
//
// "address:port" texts: Inet_SplitAddrPort is the one reader of them, so that
// the colons of an IPv6 address are told from the port's everywhere alike.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

// True when *pin6 is IPv4-mapped; *pina (unless null) gets its IPv4 address.
inline bool Inet_Unmap(const struct in6_addr* pin6, struct in_addr* pina) {
  if (!IN6_IS_ADDR_V4MAPPED(pin6)) return false;
  if (pina != nullptr) memcpy(&pina->s_addr, pin6->s6_addr + 12, 4);
  return true;
}

// True when *psin6 (AF_INET6) holds an IPv4-mapped address; *psin is then
// that address as a sockaddr_in, with the same port.
inline bool Inet_UnmapSockAddr(const struct sockaddr_in6* psin6, struct sockaddr_in* psin) {
  in_addr ina{};
  if (psin6->sin6_family != AF_INET6 || !Inet_Unmap(&psin6->sin6_addr, &ina)) return false;
  *psin = sockaddr_in{};
  psin->sin_family = AF_INET;
  psin->sin_port = psin6->sin6_port;
  psin->sin_addr = ina;
  return true;
}

// The parts of an "address:port" text: "a.b.c.d:port" or "[ipv6]:port" as a
// socket's end is written, and the forms an address list takes as well:
// "[ipv6]", an address alone, and a bare IPv6 address (two colons or more,
// no brackets), which is all address. The views point into the text, so a
// port read from a C string is a C string too (it is the text's tail).
struct InetAddrPort {
  std::string_view svAddr;  // without the brackets
  std::string_view svPort;  // what follows the address's ':' (perhaps empty)
  bool bPort = false;       // a ':' followed the address
  // False for a '[' without its ']' (svAddr is then the whole text), or for
  // something other than ':' after the ']' (svAddr is what the brackets hold,
  // and there is no port).
  bool bWellFormed = true;
};

inline InetAddrPort Inet_SplitAddrPort(std::string_view sv) {
  InetAddrPort ap;
  ap.svAddr = sv;
  if (!sv.empty() && sv.front() == '[') {
    const size_t nClose = sv.find(']');
    if (nClose == std::string_view::npos) {
      ap.bWellFormed = false;
      return ap;
    }
    ap.svAddr = sv.substr(1, nClose - 1);
    if (nClose + 1 < sv.size()) {
      ap.bPort = sv[nClose + 1] == ':';
      ap.bWellFormed = ap.bPort;
      if (ap.bPort) ap.svPort = sv.substr(nClose + 2);
    }
    return ap;
  }
  const size_t nColon = sv.find(':');
  // No colon: no port. A second one: a bare IPv6 address.
  if (nColon == std::string_view::npos || sv.find(':', nColon + 1) != std::string_view::npos) return ap;
  ap.svAddr = sv.substr(0, nColon);
  ap.svPort = sv.substr(nColon + 1);
  ap.bPort = true;
  return ap;
}
