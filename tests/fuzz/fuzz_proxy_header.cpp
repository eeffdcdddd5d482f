// Feeds the input to the PROXY header parser as the first bytes of a
// connection, whole and in every prefix the session's reader could see
// (one byte at a time, as a slow balancer would send them), and checks: a
// whole header's length is within the input and the bounds (107 bytes for
// v1, 536 for v2) and begins with its signature; every shorter prefix of it
// asks for more, so the reader, which takes in all it saw on "more", never
// takes a byte behind the header; a prefix that was already refused stays
// refused; a client header's address text is what inet_ntop makes of its
// address; a parse that says "more" for the whole input never exceeds the
// bounds.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "FuzzUtil.h"
#include "session/ProxyHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProxyHeader ph;
  const int nWhole = ProxyHeader_Parse(data, size, &ph);
  FUZZ_CHECK(nWhole <= static_cast<int>(size));
  if (nWhole == PROXYHDR_NEED_MORE) FUZZ_CHECK(size < kProxyHeaderMax);
  if (nWhole > 0) {
    FUZZ_CHECK(static_cast<size_t>(nWhole) <= kProxyHeaderMax);
    FUZZ_CHECK(ph.nVersion == 1 || ph.nVersion == 2);
    if (ph.nVersion == 1) {
      FUZZ_CHECK(static_cast<size_t>(nWhole) <= kProxyHeaderV1Max);
      FUZZ_CHECK(memcmp(data, "PROXY ", 6) == 0);
      FUZZ_CHECK(data[nWhole - 2] == '\r' && data[nWhole - 1] == '\n');
    } else {
      FUZZ_CHECK(nWhole >= 16 && data[12] >> 4 == 2);
    }
    if (ph.nKind == PROXYHDR_CLIENT) {
      char sz[INET6_ADDRSTRLEN];
      const void* pAddr = ph.nFamily == AF_INET ? static_cast<const void*>(&ph.inaClient) : &ph.in6Client;
      FUZZ_CHECK(ph.nFamily == AF_INET || ph.nFamily == AF_INET6);
      FUZZ_CHECK(inet_ntop(ph.nFamily, pAddr, sz, sizeof sz) != nullptr && strcmp(sz, ph.szClient) == 0);
      // An IPv4-mapped client is never left as IPv6.
      FUZZ_CHECK(ph.nFamily == AF_INET || !IN6_IS_ADDR_V4MAPPED(&ph.in6Client));
    } else {
      FUZZ_CHECK(ph.nFamily == AF_UNSPEC);
    }
  }
  // The answer for each prefix, as the reader would see the bytes come.
  const size_t nEnd = nWhole > 0 ? static_cast<size_t>(nWhole) : size;
  bool bRefused = false;
  for (size_t n = 1; n < nEnd; ++n) {
    ProxyHeader phPrefix;
    const int nRv = ProxyHeader_Parse(data, n, &phPrefix);
    if (nWhole > 0) FUZZ_CHECK(nRv == PROXYHDR_NEED_MORE);
    FUZZ_CHECK(nRv <= 0);
    if (bRefused) FUZZ_CHECK(nRv < 0);
    bRefused = nRv < 0;
    FUZZ_CHECK(ProxyHeader_LooksLikeOne(data, n) == (nRv != PROXYHDR_NOT_A_HEADER));
  }
  return 0;
}
