// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), only what the XPEHLO check needs.
// Pure: each call works on its own state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Md5Digest = std::array<unsigned char, 16>;

struct Md5 {
  uint32_t aState[4];
  uint64_t nLength;          // bytes hashed so far
  unsigned char abBlock[64];  // the block being filled
};

void Md5_Init(Md5& md);
void Md5_Update(Md5& md, const void* pData, size_t nLength);
Md5Digest Md5_Final(Md5& md);

Md5Digest HmacMd5(std::string_view key, std::string_view data);
// The digest as 32 lower-case hexadecimal digits.
std::string HmacMd5_Hex(std::string_view key, std::string_view data);
