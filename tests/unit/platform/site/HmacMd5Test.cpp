/*
 * Checks HMAC-MD5 against known digests, calling init, then any number of updates, then final. A
 * helper cuts each message into pieces, since the digest must not depend on how the data arrives.
 * Failures in the earlier calls are expected to surface only in the result of final.
 */
#include "platform/HmacMd5.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string Hex(const unsigned char* p) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

// nPiece must not be 0, or the loop would never advance. The last piece may be shorter, and empty
// data makes no update call at all.
std::string Hmac(const std::string& sKey, const std::string& sData, size_t nPiece) {
  HMAC_MD5_CTX ctx;
  hmac_md5_init(&ctx, sKey.data(), static_cast<int>(sKey.size()));
  for (size_t i = 0; i < sData.size(); i += nPiece) {
    std::string sPiece = sData.substr(i, nPiece);
    MD5Update(&ctx, sPiece.data(), static_cast<int>(sPiece.size()));
  }
  unsigned char ab[16];
  EXPECT_EQ(hmac_md5_final(ab, &ctx), 0);
  return Hex(ab);
}

struct Vector {
  std::string sKey;
  std::string sData;
  const char* pszDigest;
};

// RFC 2202 section 2, then edge cases checked against Python's hmac module.
std::vector<Vector> Vectors() {
  std::string sKey4;
  for (int i = 1; i <= 25; ++i) sKey4.push_back(static_cast<char>(i));
  // The last two rows sit on either side of MD5's 64-byte block: a key of 64 is used as it is, one
  // of 65 is hashed first.
  return {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {sKey4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"", "", "74e6f7298a9c2d168935f58c001bad88"},
      {std::string(64, 'k'), std::string(200, 'x'), "8bb60b2912c5cb514f90c42bbde7456e"},
      {std::string(65, 'k'), std::string(200, 'x'), "1f142153d26a90fc491b1e2d0009fe63"},
  };
}

TEST(HmacMd5, KnownVectorsInPieces) {
  for (const Vector& v : Vectors()) {
    // Single bytes, pieces that straddle block ends, exact blocks, and the whole message at once,
    // as the longest has 200 bytes.
    for (size_t nPiece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
      EXPECT_EQ(Hmac(v.sKey, v.sData, nPiece), v.pszDigest) << "key length " << v.sKey.size() << " piece " << nPiece;
    }
  }
}

TEST(HmacMd5, EmptyPiecesChangeNothing) {
  HMAC_MD5_CTX ctx;
  hmac_md5_init(&ctx, "Jefe", 4);
  MD5Update(&ctx, nullptr, 0);
  MD5Update(&ctx, "what do ya want ", 16);
  MD5Update(&ctx, "", 0);
  MD5Update(&ctx, "for nothing?", 12);
  unsigned char ab[16];
  ASSERT_EQ(hmac_md5_final(ab, &ctx), 0);
  EXPECT_EQ(Hex(ab), "750c783e6ab0b503eaa86e310a5db738");
}

TEST(HmacMd5, ErrorsAreReported) {
  HMAC_MD5_CTX ctx;
  hmac_md5_init(&ctx, "Jefe", 4);
  MD5Update(&ctx, "x", -1);
  unsigned char ab[16];
  // Filled with a non-zero pattern so that the zeros expected below can only come from the failing
  // final, which must leave no stale digest behind.
  memset(ab, 0x55, sizeof ab);
  EXPECT_EQ(hmac_md5_final(ab, &ctx), -1);
  EXPECT_EQ(Hex(ab), std::string(32, '0'));

  // Init also starts the failed context afresh; this time the error is a null key with a length of
  // 3.
  hmac_md5_init(&ctx, nullptr, 3);
  EXPECT_EQ(hmac_md5_final(ab, &ctx), -1);
}

TEST(HmacMd5, ConcurrentDigests) {
  std::vector<std::thread> v;
  std::atomic<int> nWrong{0};
  for (int t = 0; t < 8; ++t) {
    // Each Hmac call has its context on its own stack, so a wrong digest would point to state
    // shared inside the implementation.
    v.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Hmac("Jefe", "what do ya want for nothing?", 5) != "750c783e6ab0b503eaa86e310a5db738") ++nWrong;
      }
    });
  }
  for (std::thread& th : v) th.join();
  EXPECT_EQ(nWrong, 0);
}

}  // namespace
