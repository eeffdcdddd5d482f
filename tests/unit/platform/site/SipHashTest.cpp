#include "platform/site/SipHash.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The key 00 01 .. 0f of the SipHash paper; the inputs 00 01 .. (n-1).
TEST(SipHash, PaperVectors) {
  const uint64_t aKey[2] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  unsigned char ab[64];
  for (int i = 0; i < 64; ++i) ab[i] = static_cast<unsigned char>(i);
  struct Case {
    size_t nLen;
    uint64_t uHash;
  };
  const Case aCases[] = {
      {0, 0x726fdb47dd0e0e31ull},   // empty: only the length word
      {15, 0xa129ca6149be45e5ull},  // the paper's worked example: one whole word and a partial one
  };
  for (const Case& c : aCases) EXPECT_EQ(SipHash24(aKey, ab, c.nLen), c.uHash) << c.nLen;
}

TEST(SipHash, KeyAndLengthMatter) {
  const uint64_t aKey[2] = {1, 2};
  const uint64_t aOther[2] = {1, 3};
  const unsigned char ab[9] = {0};
  EXPECT_NE(SipHash24(aKey, ab, 8), SipHash24(aOther, ab, 8));
  // Trailing zero bytes are not the same input.
  EXPECT_NE(SipHash24(aKey, ab, 8), SipHash24(aKey, ab, 9));
}

}  // namespace
