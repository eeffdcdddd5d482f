// The directory host list.
// Pure over the list it is given; the pool holds mu around the marks.
#include "platform/ldap/LPoolHosts.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace lpool {

// The list is cleared first and filled item by item, so after a false return it still holds the
// hosts before the bad one. Null or blank text gives an empty list and true.
bool Hosts_Parse(const char* pszText, std::vector<Host>* pvHosts) {
  pvHosts->clear();
  if (!pszText) return true;
  std::string_view s(pszText);
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(" \t,", i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(" \t,", i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view item = s.substr(i, j - i);
    i = j;
    Host h;
    // Split at the last colon: "dir1:636" gives the name "dir1" and port 636.
    size_t colon = item.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view port = item.substr(colon + 1);
      int n = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      // The number must use up the whole text after the colon, so "389x" fails, as does "dir1:"
      // with nothing there.
      if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return false;
      h.nPort = n;
      item = item.substr(0, colon);
    }
    if (item.empty()) return false;
    h.sName.assign(item);
    pvHosts->push_back(std::move(h));
  }
  return true;
}

std::vector<size_t> Hosts_Order(const std::vector<Host>& vHosts, Clock::time_point now) {
  std::vector<size_t> vUp, vDown;
  // A mark that ends exactly now counts as up.
  for (size_t i = 0; i < vHosts.size(); ++i) (vHosts[i].tDownUntil > now ? vDown : vUp).push_back(i);
  // Marked hosts stay in the order as a last resort. With host 0 up, 1 down for 30 more seconds
  // and 2 for 10, the result is 0, 2, 1.
  std::stable_sort(vDown.begin(), vDown.end(),
                   [&](size_t a, size_t b) { return vHosts[a].tDownUntil < vHosts[b].tDownUntil; });
  vUp.insert(vUp.end(), vDown.begin(), vDown.end());
  return vUp;
}

int Hosts_CountDown(const std::vector<Host>& vHosts, Clock::time_point now) {
  return static_cast<int>(std::count_if(vHosts.begin(), vHosts.end(), [&](const Host& h) { return h.tDownUntil > now; }));
}

}  // namespace lpool
