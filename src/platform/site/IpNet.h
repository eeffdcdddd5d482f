// IPv4 addresses and networks as the site's configuration texts write them.
// Shared by the access rules, the connection limits and the bad-guys table.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace site {

// Address and mask in host byte order.
struct IpNet {
  uint32_t uNet = 0;
  uint32_t uMask = 0;

  bool Contains(uint32_t uAddr) const { return (uAddr & uMask) == uNet; }
  // Number of mask bits (the more, the more specific).
  int Bits() const;
};

// Strict dotted quad: four decimal parts of 1 to 3 digits, each 0-255.
std::optional<uint32_t> Ipv4_Parse(std::string_view sv);

// "a.b.c.d" (one address), "a.b.c.d/n" (n 0-32), "a.b.c.d/m.m.m.m", and,
// when bAllowPrefix, "a." "a.b." "a.b.c." (the leading parts of an address,
// ending in a dot). A network with bits outside its mask is refused, as is a
// mask of the dotted form whose bits are not contiguous.
std::optional<IpNet> IpNet_Parse(std::string_view sv, bool bAllowPrefix);

// Dotted text of an address (host order) into psz (at least 16 bytes).
void Ipv4_Format(uint32_t uAddr, char* psz);

}  // namespace site
