// Checking an XPEHLO line's digest. Pure: no state; the comparison takes the
// same time whichever byte differs.
#include "XpehloCheck.h"

#include <algorithm>

#include "Md5.h"

namespace {

// The fields the digest covers, and the digest: 16 bytes in hex.
constexpr long kCoveredFields = 8;
constexpr size_t kDigestHexLen = 32;

}  // namespace

bool XpehloCheck_DigestOk(std::string_view arg, std::string_view password) {
  // Only the last space is a reliable separator: the greeting name in the
  // second field is the client's text and may itself hold spaces.
  size_t nLastSpace = arg.rfind(' ');
  if (nLastSpace == std::string_view::npos) return false;
  std::string_view covered = arg.substr(0, nLastSpace);
  std::string_view digest = arg.substr(nLastSpace + 1);
  if (std::count(covered.begin(), covered.end(), ' ') < kCoveredFields - 1) return false;
  if (digest.size() != kDigestHexLen) return false;
  std::string strExpected = HmacMd5_Hex(password, covered);
  // Compared in full whatever differs first, so the reply time tells a
  // guessing client nothing.
  unsigned char nDiff = 0;
  for (size_t i = 0; i < kDigestHexLen; ++i) nDiff |= static_cast<unsigned char>(strExpected[i] ^ digest[i]);
  return nDiff == 0;
}
