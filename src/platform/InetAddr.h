// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d). Such an address is an IPv4
// client seen through an IPv6 socket or header: whatever enters with one
// (an accepted socket, a PROXY header, a resolver answer) is turned into its
// IPv4 form here, so that the IPv4 access rules, limits and relay texts
// apply to it and no IPv6 rule or count does.
// Pure, header-only: functions of the address they are given.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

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
