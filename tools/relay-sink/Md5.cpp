// MD5 and HMAC-MD5 for the XPEHLO check. Pure: each call works on its own
// state, so any thread may call it.
#include "Md5.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n has to stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Md5_Block(Md5& md, const unsigned char* pBlock) {
  uint32_t aWord[16];
  for (int i = 0; i < 16; ++i) {
    // Assembled low byte first whatever the host's byte order: 01 02 03 04 becomes 0x04030201.
    aWord[i] = uint32_t(pBlock[4 * i]) | uint32_t(pBlock[4 * i + 1]) << 8 | uint32_t(pBlock[4 * i + 2]) << 16 |
               uint32_t(pBlock[4 * i + 3]) << 24;
  }
  uint32_t a = md.aState[0], b = md.aState[1], c = md.aState[2], d = md.aState[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits the 16 words in another order; here i = 16, 17, 18 picks words 1, 6, 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t nNext = d;
    d = c;
    c = b;
    // Needs the old a, so a is replaced only afterwards; the sums wrap modulo 2^32, as MD5
    // requires.
    b = b + RotateLeft(a + f + kSine[i] + aWord[g], kShift[i]);
    a = nNext;
  }
  md.aState[0] += a;
  md.aState[1] += b;
  md.aState[2] += c;
  md.aState[3] += d;
}

}  // namespace

void Md5_Init(Md5& md) {
  md.aState[0] = 0x67452301;
  md.aState[1] = 0xefcdab89;
  md.aState[2] = 0x98badcfe;
  md.aState[3] = 0x10325476;
  md.nLength = 0;
}

void Md5_Update(Md5& md, const void* pData, size_t nLength) {
  const auto* p = static_cast<const unsigned char*>(pData);
  // The fill level is derived from the running length, so it must be read before that length
  // grows.
  size_t nFill = md.nLength % 64;
  md.nLength += nLength;
  if (nFill > 0) {
    size_t nTake = std::min(nLength, 64 - nFill);
    memcpy(md.abBlock + nFill, p, nTake);
    p += nTake;
    nLength -= nTake;
    // The block is still incomplete and must wait for more input.
    if (nFill + nTake < 64) return;
    Md5_Block(md, md.abBlock);
  }
  for (; nLength >= 64; p += 64, nLength -= 64) Md5_Block(md, p);
  // The buffer is empty by now, so the remainder, at most 63 bytes, starts at its beginning.
  if (nLength > 0) memcpy(md.abBlock, p, nLength);
}

Md5Digest Md5_Final(Md5& md) {
  // Taken before padding, because Md5_Update counts the padding too.
  uint64_t nBits = md.nLength * 8;
  static const unsigned char abPad[64] = {0x80};
  size_t nFill = md.nLength % 64;
  // Pads to 56 modulo 64 with at least one byte: a fill of 55 takes 1, a fill of 56 takes 64.
  Md5_Update(md, abPad, nFill < 56 ? 56 - nFill : 120 - nFill);
  unsigned char abBits[8];
  for (int i = 0; i < 8; ++i) abBits[i] = static_cast<unsigned char>(nBits >> (8 * i));
  // These eight bytes complete the last block, so Md5_Update hashes it at once. The state is then
  // spent and needs Md5_Init before another message.
  Md5_Update(md, abBits, sizeof abBits);
  Md5Digest digest;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(md.aState[i] >> (8 * j));
  }
  return digest;
}

Md5Digest HmacMd5(std::string_view key, std::string_view data) {
  unsigned char abKey[64] = {0};
  // A key of exactly 64 bytes is used as it is; a shorter one keeps the zeros behind it.
  if (key.size() > sizeof abKey) {
    Md5 md;
    Md5_Init(md);
    Md5_Update(md, key.data(), key.size());
    Md5Digest keyDigest = Md5_Final(md);
    memcpy(abKey, keyDigest.data(), keyDigest.size());
  } else {
    memcpy(abKey, key.data(), key.size());
  }
  unsigned char abPad[64];
  Md5 inner;
  Md5_Init(inner);
  for (int i = 0; i < 64; ++i) abPad[i] = abKey[i] ^ 0x36;
  Md5_Update(inner, abPad, sizeof abPad);
  Md5_Update(inner, data.data(), data.size());
  Md5Digest innerDigest = Md5_Final(inner);
  Md5 outer;
  Md5_Init(outer);
  for (int i = 0; i < 64; ++i) abPad[i] = abKey[i] ^ 0x5c;
  Md5_Update(outer, abPad, sizeof abPad);
  Md5_Update(outer, innerDigest.data(), innerDigest.size());
  return Md5_Final(outer);
}

std::string HmacMd5_Hex(std::string_view key, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  Md5Digest digest = HmacMd5(key, data);
  std::string strHex;
  strHex.reserve(2 * digest.size());
  for (unsigned char b : digest) {
    strHex += kHex[b >> 4];
    strHex += kHex[b & 15];
  }
  return strHex;
}
