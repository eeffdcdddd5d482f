#include "IpNet.h"

#include <bit>
#include <cstdio>

namespace site {

int IpNet::Bits() const { return std::popcount(uMask); }

namespace {

// Parses up to nMaxParts decimal parts separated by dots; returns the number
// of parts, 0 on bad syntax. bTrailingDot reports a dot after the last part.
int ParseParts(std::string_view sv, uint32_t* auParts, int nMaxParts, bool* pbTrailingDot) {
  int nParts = 0;
  size_t i = 0;
  *pbTrailingDot = false;
  while (i < sv.size()) {
    if (nParts == nMaxParts) return 0;
    size_t nDigits = 0;
    uint32_t uValue = 0;
    while (i < sv.size() && sv[i] >= '0' && sv[i] <= '9') {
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

std::optional<IpNet> IpNet_Parse(std::string_view sv, bool bAllowPrefix) {
  IpNet net;
  size_t nSlash = sv.find('/');
  if (nSlash == std::string_view::npos) {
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
    net.uMask = nBits == 0 ? 0 : 0xffffffffu << (32 - nBits);
  }
  if ((*ouNet & ~net.uMask) != 0) return std::nullopt;
  net.uNet = *ouNet;
  return net;
}

void Ipv4_Format(uint32_t uAddr, char* psz) {
  snprintf(psz, 16, "%u.%u.%u.%u", uAddr >> 24, (uAddr >> 16) & 0xff, (uAddr >> 8) & 0xff, uAddr & 0xff);
}

}  // namespace site
