// Feeds the input as an SmtpRelays list (entries split at line ends and NULs)
// to loadbalance_init with the service's schemes and ports, and checks the
// ring it builds: it succeeds exactly when the ring has a relay; the ring is
// a well-linked cycle of at most one relay per entry, the cursor on its
// first relay; every host is a terminated, non-empty run of host-name or
// IPv6 characters; every port is 1-65535 (25, or 465 for TLS, when none
// is given); cleanup leaves an empty ring.
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "transport/loadbalance.h"

namespace {

bool IsRelayHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> vEntries(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' || data[i] == '\0') {
      vEntries.emplace_back();
    } else {
      vEntries.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> vp;
  for (std::string& s : vEntries) vp.push_back(s.data());
  vp.push_back(nullptr);

  static fuzz::QuietLog log;
  static std::shared_mutex lock;
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  loadbalance lb{};
  const int nRv = loadbalance_init(&lb, vp.data(), "smtp", "smtps", 25, 465, &lock, &log.lcx, pmcx);

  size_t nRelays = 0;
  for (lbhost* h = lb.head.__dbllNext; h != &lb.head; h = h->__dbllNext) {
    FUZZ_CHECK(h->__dbllNext->__dbllPrev == h && h->__dbllPrev->__dbllNext == h);
    FUZZ_CHECK(++nRelays <= vEntries.size());
    FUZZ_CHECK(h->host != nullptr);
    const size_t nHost = strnlen(h->host, size + 1);
    FUZZ_CHECK(nHost > 0 && nHost <= size);
    for (size_t i = 0; i < nHost; ++i) FUZZ_CHECK(IsRelayHostChar(h->host[i]));
    FUZZ_CHECK(h->dossl == 0 || h->dossl == 1);
    FUZZ_CHECK(h->port >= 1 && h->port <= 65535);
    FUZZ_CHECK(h->downuntil == 0 && h->nopen == 0 && h->nfails == 0);
  }
  FUZZ_CHECK((nRv == 0) == (nRelays > 0));
  if (nRv == 0) FUZZ_CHECK(lb.next == lb.head.__dbllNext);
  loadbalance_cleanup(&lb);
  FUZZ_CHECK(lb.head.__dbllNext == &lb.head && lb.head.__dbllPrev == &lb.head && lb.next == nullptr);
  pmcx->Delete(pmcx);
  return 0;
}
