// SipHash-2-4. Pure: a function of its key and bytes.
#include "platform/site/SipHash.h"

#include <bit>

namespace {

uint64_t Load64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  return u;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // Two compression rounds per message word.
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t SipHash24(const uint64_t aKey[2], const void* pData, size_t nLen) {
  const auto* p = static_cast<const unsigned char*>(pData);
  SipState s{aKey[0] ^ 0x736f6d6570736575ull, aKey[1] ^ 0x646f72616e646f6dull, aKey[0] ^ 0x6c7967656e657261ull,
             aKey[1] ^ 0x7465646279746573ull};
  const size_t nWhole = nLen - nLen % 8;
  for (size_t i = 0; i < nWhole; i += 8) s.Absorb(Load64(p + i));
  // The last word: the remaining bytes, and the length's low byte on top.
  uint64_t uLast = static_cast<uint64_t>(nLen & 0xff) << 56;
  for (size_t i = nWhole; i < nLen; ++i) uLast |= static_cast<uint64_t>(p[i]) << (8 * (i - nWhole));
  s.Absorb(uLast);
  // Four finalisation rounds.
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
