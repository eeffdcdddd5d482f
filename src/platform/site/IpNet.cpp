// Reading and matching IPv4 and IPv6 addresses and networks. Pure functions
// of their arguments: no state, no lock.
#include "platform/site/IpNet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

namespace site {

int IpNet::Bits() const { return bV6 ? nBits6 : std::popcount(uMask); }

// Compares the whole bytes of the prefix first, then the bits left over. Only the given address is
// masked, so ab6 must have no bits set outside its prefix; Ipv6Net_Parse refuses networks that do.
bool IpNet::Contains(const Ipv6Addr& ab) const {
  if (!bV6) return false;
  int nFull = nBits6 / 8;
  if (memcmp(ab.data(), ab6.data(), static_cast<size_t>(nFull)) != 0) return false;
  int nRest = nBits6 % 8;
  // For a /128, nFull is 16, so this return also keeps the index below inside the array.
  if (nRest == 0) return true;
  // For a /20, nFull is 2 and nRest is 4, so the third byte is compared under 0xf0.
  uint8_t uMask8 = static_cast<uint8_t>(0xff << (8 - nRest));
  return (ab[static_cast<size_t>(nFull)] & uMask8) == ab6[static_cast<size_t>(nFull)];
}

std::optional<Ipv6Addr> Ipv6_Parse(std::string_view sv) {
  // Longest IPv6 text: eight groups of four and seven colons, or the
  // IPv4-suffixed form; inet_pton wants it terminated.
  if (sv.empty() || sv.size() > 45 || sv.find(':') == std::string_view::npos) return std::nullopt;
  // The view need not end in a NUL, so inet_pton gets a terminated copy.
  std::string s(sv);
  Ipv6Addr ab{};
  if (inet_pton(AF_INET6, s.c_str(), ab.data()) != 1) return std::nullopt;
  return ab;
}

std::optional<IpAddr> IpAddr_Parse(std::string_view sv) {
  IpAddr a;
  // IPv4 is tried first. A text that fails the strict quad can still succeed as IPv6, which needs
  // a colon.
  if (std::optional<uint32_t> ou = Ipv4_Parse(sv)) {
    a.uV4 = *ou;
    return a;
  }
  std::optional<Ipv6Addr> oab = Ipv6_Parse(sv);
  if (!oab) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(oab->data(), kMapped, sizeof kMapped) == 0) {
    // Each byte is widened to uint32_t before the shift; as a promoted int, a first byte of 128 or
    // more would reach the sign bit.
    a.uV4 = (uint32_t{(*oab)[12]} << 24) | (uint32_t{(*oab)[13]} << 16) | (uint32_t{(*oab)[14]} << 8) | (*oab)[15];
    return a;
  }
  a.bV6 = true;
  a.ab6 = *oab;
  return a;
}

namespace {

// Parses up to nMaxParts decimal parts separated by dots; returns the number
// of parts, 0 on bad syntax. bTrailingDot reports a dot after the last part.
int ParseParts(std::string_view sv, uint32_t* auParts, int nMaxParts, bool* pbTrailingDot) {
  int nParts = 0;
  size_t i = 0;
  *pbTrailingDot = false;
  while (i < sv.size()) {
    // Checked before a part is read, so auParts is never overrun: "1.2.3.4.5" returns 0, while
    // "1.2.3.4." returns 4 with the trailing dot reported, which callers must test.
    if (nParts == nMaxParts) return 0;
    size_t nDigits = 0;
    uint32_t uValue = 0;
    while (i < sv.size() && sv[i] >= '0' && sv[i] <= '9') {
      // The digit limit keeps uValue at 999 or less, so it cannot overflow. Leading zeros count as
      // digits and the base stays ten: "010" is 10, "0010" is refused.
      if (++nDigits > 3) return 0;
      uValue = uValue * 10 + static_cast<uint32_t>(sv[i] - '0');
      ++i;
    }
    if (nDigits == 0 || uValue > 255) return 0;
    auParts[nParts++] = uValue;
    if (i == sv.size()) return nParts;
    if (sv[i] != '.') return 0;
    ++i;
    if (i == sv.size()) *pbTrailingDot = true;
  }
  return nParts;
}

// Reads all four entries, so a caller with fewer parts must zero the rest.
uint32_t FromParts(const uint32_t* auParts) {
  return (auParts[0] << 24) | (auParts[1] << 16) | (auParts[2] << 8) | auParts[3];
}

}  // namespace

std::optional<uint32_t> Ipv4_Parse(std::string_view sv) {
  uint32_t auParts[4];
  bool bTrailingDot;
  if (ParseParts(sv, auParts, 4, &bTrailingDot) != 4 || bTrailingDot) return std::nullopt;
  return FromParts(auParts);
}

namespace {

// "addr", "addr/n", "[addr]", "[addr]/n" for IPv6.
std::optional<IpNet> Ipv6Net_Parse(std::string_view sv) {
  std::string_view svAddr = sv;
  std::string_view svBits;
  bool bHasBits = false;
  if (!sv.empty() && sv.front() == '[') {
    size_t nClose = sv.find(']');
    if (nClose == std::string_view::npos) return std::nullopt;
    // "[]" yields an empty address, which Ipv6_Parse refuses.
    svAddr = sv.substr(1, nClose - 1);
    std::string_view svRest = sv.substr(nClose + 1);
    if (!svRest.empty()) {
      if (svRest.front() != '/') return std::nullopt;
      svBits = svRest.substr(1);
      // Set apart from svBits so that a slash with nothing after it is refused, while no slash at
      // all means a single address, /128.
      bHasBits = true;
    }
  } else {
    size_t nSlash = sv.find('/');
    if (nSlash != std::string_view::npos) {
      svAddr = sv.substr(0, nSlash);
      svBits = sv.substr(nSlash + 1);
      bHasBits = true;
    }
  }
  std::optional<Ipv6Addr> oab = Ipv6_Parse(svAddr);
  if (!oab) return std::nullopt;
  int nBits = 128;
  if (bHasBits) {
    // Three digits at most keep nBits at 999 or less before the range check.
    if (svBits.empty() || svBits.size() > 3) return std::nullopt;
    nBits = 0;
    for (char c : svBits) {
      if (c < '0' || c > '9') return std::nullopt;
      nBits = nBits * 10 + (c - '0');
    }
    if (nBits > 128) return std::nullopt;
  }
  IpNet net;
  // uNet and uMask stay 0, which would match every IPv4 address; bV6 is what makes the IPv4
  // Contains say no.
  net.bV6 = true;
  net.nBits6 = nBits;
  net.ab6 = *oab;
  // Bits outside the prefix: refused, as for IPv4 (a typo, not a network).
  Ipv6Addr abMasked{};
  for (int i = 0; i < 16; ++i) {
    // Number of prefix bits in byte i, clamped to 0-8. For a /20, bytes 0 and 1 keep 8, byte 2
    // keeps 20 - 16 = 4 (mask 0xf0), and the rest keep 0.
    int nKeep = std::max(0, std::min(8, nBits - 8 * i));
    uint8_t uMask8 = nKeep == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - nKeep));
    abMasked[static_cast<size_t>(i)] = static_cast<uint8_t>((*oab)[static_cast<size_t>(i)] & uMask8);
  }
  // "2001:db8::/32" passes; "2001:db8::1/32" does not, since its last bit lies outside the prefix.
  if (abMasked != *oab) return std::nullopt;
  return net;
}

}  // namespace

std::optional<IpNet> IpNet_Parse(std::string_view sv, bool bAllowPrefix) {
  // bAllowPrefix plays no part for IPv6. A bracketed text without a colon also goes this way and
  // is refused there.
  if (sv.find(':') != std::string_view::npos || (!sv.empty() && sv.front() == '[')) return Ipv6Net_Parse(sv);
  IpNet net;
  size_t nSlash = sv.find('/');
  if (nSlash == std::string_view::npos) {
    // Zeroed because a prefix such as "10." fills only the first entries and FromParts reads all
    // four.
    uint32_t auParts[4] = {0, 0, 0, 0};
    bool bTrailingDot;
    int nParts = ParseParts(sv, auParts, 4, &bTrailingDot);
    if (nParts == 4 && !bTrailingDot) {
      net.uNet = FromParts(auParts);
      net.uMask = 0xffffffffu;
      return net;
    }
    if (!bAllowPrefix || nParts == 0 || nParts == 4 || !bTrailingDot) return std::nullopt;
    net.uNet = FromParts(auParts);
    net.uMask = 0xffffffffu << (32 - 8 * nParts);
    return net;
  }
  std::optional<uint32_t> ouNet = Ipv4_Parse(sv.substr(0, nSlash));
  if (!ouNet) return std::nullopt;
  std::string_view svMask = sv.substr(nSlash + 1);
  if (svMask.find('.') != std::string_view::npos) {
    std::optional<uint32_t> ouMask = Ipv4_Parse(svMask);
    if (!ouMask) return std::nullopt;
    // Contiguous: the inverted mask plus one is a power of two (or zero).
    uint32_t uInv = ~*ouMask;
    if ((uInv & (uInv + 1)) != 0) return std::nullopt;
    net.uMask = *ouMask;
  } else {
    if (svMask.empty() || svMask.size() > 2) return std::nullopt;
    int nBits = 0;
    for (char c : svMask) {
      if (c < '0' || c > '9') return std::nullopt;
      nBits = nBits * 10 + (c - '0');
    }
    if (nBits > 32) return std::nullopt;
    // /0 is handled apart because shifting a 32-bit value by 32 is undefined.
    net.uMask = nBits == 0 ? 0 : 0xffffffffu << (32 - nBits);
  }
  // Contains compares the masked address with uNet as it stands, so a stray host bit would make
  // the network match nothing.
  if ((*ouNet & ~net.uMask) != 0) return std::nullopt;
  net.uNet = *ouNet;
  return net;
}

void Ipv4_Format(uint32_t uAddr, char* psz) {
  snprintf(psz, 16, "%u.%u.%u.%u", uAddr >> 24, (uAddr >> 16) & 0xff, (uAddr >> 8) & 0xff, uAddr & 0xff);
}

}  // namespace site
