// IPv4 and IPv6 addresses and networks as the site's configuration texts
// write them. Shared by the access rules, the connection limits and the
// bad-guys table.
// Pure: values and functions of them, no state.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace site {

using Ipv6Addr = std::array<uint8_t, 16>;

// An IPv4 network (address and mask in host byte order) or, with bV6, an
// IPv6 one (ab6 and its leading nBits6 bits). A network of one family never
// contains an address of the other.
struct IpNet {
  uint32_t uNet = 0;
  uint32_t uMask = 0;
  bool bV6 = false;
  Ipv6Addr ab6{};
  int nBits6 = 0;

  bool Contains(uint32_t uAddr) const { return !bV6 && (uAddr & uMask) == uNet; }
  bool Contains(const Ipv6Addr& ab) const;
  // Number of mask bits (the more, the more specific).
  int Bits() const;
};

// An address of either family, as read from a text.
struct IpAddr {
  bool bV6 = false;
  uint32_t uV4 = 0;  // host order
  Ipv6Addr ab6{};

  bool In(const IpNet& net) const { return bV6 ? net.Contains(ab6) : net.Contains(uV4); }
};

// A strict dotted quad, or an IPv6 address (RFC 4291 text, without
// brackets or a zone). An IPv4-mapped IPv6 address ("::ffff:192.0.2.1") is
// read as the IPv4 address, so that the IPv4 patterns cover it.
std::optional<IpAddr> IpAddr_Parse(std::string_view sv);

// The IPv6 address text (without brackets), nothing else.
std::optional<Ipv6Addr> Ipv6_Parse(std::string_view sv);

// Strict dotted quad: four decimal parts of 1 to 3 digits, each 0-255.
std::optional<uint32_t> Ipv4_Parse(std::string_view sv);

// "a.b.c.d" (one address), "a.b.c.d/n" (n 0-32), "a.b.c.d/m.m.m.m", and,
// when bAllowPrefix, "a." "a.b." "a.b.c." (the leading parts of an address,
// ending in a dot). A network with bits outside its mask is refused, as is a
// mask of the dotted form whose bits are not contiguous. IPv6: "addr" or
// "addr/n" (n 0-128), each also with the address in brackets ("[addr]",
// "[addr]/n", the form the access rules need); bits outside the prefix are
// refused as for IPv4.
std::optional<IpNet> IpNet_Parse(std::string_view sv, bool bAllowPrefix);

// Dotted text of an address (host order) into psz (at least 16 bytes).
void Ipv4_Format(uint32_t uAddr, char* psz);

}  // namespace site
