// Feeds the input to xtext_encode (the first byte is the output room, 0 to
// 255; the rest, up to a NUL, is the text) and to xpehlo_clienthost, and
// checks: the output is always terminated within the room and uses only
// '!' to '~' with '+' only as the start of "+XX" (upper-case hex) and no
// '='; it decodes back to the whole text, or, when -1 says it did not fit,
// to a prefix of it that the room could not take one character more of;
// the host field is the name itself or "", and never holds a blank or a
// character outside letters, digits, '-', '.', '_'.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "smtp/Xpehlo.h"

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// The encoded length of one byte.
size_t EncodedSize(unsigned char c) { return c >= '!' && c <= '~' && c != '+' && c != '=' ? 1 : 3; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int nRoom = data[0];
  const std::string sIn(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));

  // Exactly the room, so that a write past it is caught.
  std::vector<char> vOut(static_cast<size_t>(nRoom));
  const int nRv = xtext_encode(vOut.data(), nRoom, sIn.c_str());
  if (nRoom == 0) {
    FUZZ_CHECK(nRv == -1);
  } else {
    const size_t nOut = strnlen(vOut.data(), vOut.size());
    FUZZ_CHECK(nOut < vOut.size());  // terminated inside the room
    FUZZ_CHECK(nRv == -1 || static_cast<size_t>(nRv) == nOut);
    std::string sDecoded;
    for (size_t i = 0; i < nOut; ++i) {
      char c = vOut[i];
      FUZZ_CHECK(c >= '!' && c <= '~' && c != '=');
      if (c != '+') {
        sDecoded.push_back(c);
        continue;
      }
      FUZZ_CHECK(i + 2 < nOut && IsUpperHex(vOut[i + 1]) && IsUpperHex(vOut[i + 2]));
      sDecoded.push_back(static_cast<char>(HexValue(vOut[i + 1]) * 16 + HexValue(vOut[i + 2])));
      i += 2;
    }
    if (nRv >= 0) {
      FUZZ_CHECK(sDecoded == sIn);
    } else {
      FUZZ_CHECK(sDecoded.size() < sIn.size() && sIn.compare(0, sDecoded.size(), sDecoded) == 0);
      FUZZ_CHECK(nOut + EncodedSize(static_cast<unsigned char>(sIn[sDecoded.size()])) > static_cast<size_t>(nRoom - 1));
    }
  }

  const char* pszHost = xpehlo_clienthost(sIn.c_str());
  FUZZ_CHECK(*pszHost == '\0' || pszHost == sIn.c_str());
  for (const char* p = pszHost; *p != '\0'; ++p)
    FUZZ_CHECK(isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.' || *p == '_');
  return 0;
}
