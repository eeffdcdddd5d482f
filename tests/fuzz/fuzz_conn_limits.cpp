// Feeds the input as a ConnLimits setting (up to a NUL, split at commas as
// the service splits it) to ConnCounter_New, then counts connections of the
// addresses the entries name and of a few fixed ones. Checks: every limit is
// -1 (none) or a count; a connection is admitted exactly while the count is
// within the limit; every count goes back to 0 when each connection is
// released; and when the last entry is "ADDRESS=N" for one address, that
// address's limit is N (the last entry for a pattern wins, and one address
// is the most specific pattern there is).
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ConnCounter.h"
#include "FuzzUtil.h"
#include "platform/site/IpNet.h"

namespace {

std::string_view Trim(std::string_view sv) {
  while (!sv.empty() && strchr(" \t\r\n", sv.front()) != nullptr) sv.remove_prefix(1);
  while (!sv.empty() && strchr(" \t\r\n", sv.back()) != nullptr) sv.remove_suffix(1);
  return sv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string sText(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> vEntries;
  for (size_t nPos = 0;;) {
    size_t nComma = sText.find(',', nPos);
    vEntries.push_back(sText.substr(nPos, nComma == std::string::npos ? std::string::npos : nComma - nPos));
    if (nComma == std::string::npos) break;
    nPos = nComma + 1;
  }
  std::vector<const char*> vp;
  for (const std::string& s : vEntries) vp.push_back(s.c_str());
  vp.push_back(nullptr);

  static fuzz::QuietLog log;
  ConnCounter* pcc = ConnCounter_New(vp.data(), &log.lcx);

  std::vector<std::string> vProbes = {"10.0.0.7", "192.168.1.1", "127.0.0.1", "0.0.0.0", "255.255.255.255", "x"};
  for (const std::string& s : vEntries) {
    std::string_view sv = s;
    sv = Trim(sv.substr(0, sv.find('=')));
    vProbes.emplace_back(sv.substr(0, sv.find('/')));
  }
  for (const std::string& sIP : vProbes) {
    const int nLimit = ConnCounter_Limit(pcc, sIP.c_str());
    FUZZ_CHECK(nLimit >= -1);
    const int nBase = ConnCounter_Count(pcc, sIP.c_str());  // a probe may repeat an earlier one
    FUZZ_CHECK(nBase == 0);
    for (int i = 1; i <= 3; ++i) {
      const int nAdmitted = ConnCounter_IPIncr(pcc, sIP.c_str());
      FUZZ_CHECK((nAdmitted != 0) == (nLimit < 0 || i <= nLimit));
      FUZZ_CHECK(ConnCounter_Count(pcc, sIP.c_str()) == i);
    }
    for (int i = 2; i >= 0; --i) FUZZ_CHECK(ConnCounter_IPDecr(pcc, sIP.c_str()) == i);
    FUZZ_CHECK(ConnCounter_Count(pcc, sIP.c_str()) == 0);
  }

  std::string_view svLast = Trim(vEntries.back());
  size_t nEq = svLast.find('=');
  if (nEq != std::string_view::npos) {
    std::string sAddr(Trim(svLast.substr(0, nEq)));
    std::string_view svCount = Trim(svLast.substr(nEq + 1));
    int nCount = -1;
    auto [ptr, ec] = std::from_chars(svCount.data(), svCount.data() + svCount.size(), nCount);
    if (site::Ipv4_Parse(sAddr) && !svCount.empty() && ec == std::errc() && ptr == svCount.data() + svCount.size() &&
        nCount >= 0)
      FUZZ_CHECK(ConnCounter_Limit(pcc, sAddr.c_str()) == nCount);
  }
  ConnCounter_Release(pcc);
  return 0;
}
