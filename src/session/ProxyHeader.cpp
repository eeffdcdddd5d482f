// Parser of the PROXY protocol header (see ProxyHeader.h). It reads nothing
// but the bytes it is given and keeps no state, so the session may call it
// again as more bytes come, and the fuzz target can call it on anything.
#include "session/ProxyHeader.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/InetAddr.h"

namespace {

constexpr unsigned char kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Signature = "PROXY ";
constexpr size_t kV2Fixed = 16;

// v2 address block sizes: two IPv4 addresses and two ports, two IPv6
// addresses and two ports.
constexpr size_t kV2Inet = 12;
constexpr size_t kV2Inet6 = 36;

bool IsPrefixOf(const unsigned char* p, size_t n, const unsigned char* pSig, size_t nSig) {
  return memcmp(p, pSig, std::min(n, nSig)) == 0;
}

bool IsPrefixOfV1(const unsigned char* p, size_t n) {
  return IsPrefixOf(p, n, reinterpret_cast<const unsigned char*>(kV1Signature.data()), kV1Signature.size());
}

// A decimal port: 1 to 5 digits, at most 65535.
bool ParsePort(std::string_view sv, uint16_t* pu) {
  if (sv.empty() || sv.size() > 5) return false;
  unsigned u = 0;
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), u);
  if (ec != std::errc() || ptr != sv.data() + sv.size() || u > 65535) return false;
  *pu = static_cast<uint16_t>(u);
  return true;
}

// Splits at single blanks; false when there are not exactly nWant fields.
bool SplitFields(std::string_view sv, std::string_view* asv, size_t nWant) {
  size_t i = 0;
  for (; i < nWant; ++i) {
    size_t nBlank = sv.find(' ');
    asv[i] = sv.substr(0, nBlank);
    if (asv[i].empty()) return false;
    if (nBlank == std::string_view::npos) break;
    sv.remove_prefix(nBlank + 1);
  }
  return i + 1 == nWant && asv[nWant - 1].find(' ') == std::string_view::npos;
}

bool ParseAddr(int nFamily, std::string_view sv, void* pAddr) {
  if (sv.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(sv);
  return inet_pton(nFamily, s.c_str(), pAddr) == 1;
}

// A TCP6 / INET6 header of an IPv4 client (a balancer listening on IPv6 for
// both families) names it IPv4-mapped: it is the IPv4 client, for the access
// rules, the limits and the relay alike. The server's address follows when
// it is mapped too.
void UnmapClient(ProxyHeader* pph) {
  if (pph->nFamily != AF_INET6 || !Inet_Unmap(&pph->in6Client, &pph->inaClient)) return;
  pph->nFamily = AF_INET;
  Inet_Unmap(&pph->in6Server, &pph->inaServer);
}

void SetClientText(ProxyHeader* pph) {
  UnmapClient(pph);
  const void* pAddr = pph->nFamily == AF_INET ? static_cast<const void*>(&pph->inaClient) : &pph->in6Client;
  if (inet_ntop(pph->nFamily, pAddr, pph->szClient, sizeof pph->szClient) == nullptr) pph->szClient[0] = '\0';
}

// The line between "PROXY " and the CR LF.
int ParseV1Line(std::string_view svLine, ProxyHeader* pph) {
  memset(pph, 0, sizeof *pph);
  pph->nVersion = 1;
  pph->nFamily = AF_UNSPEC;
  // UNKNOWN may be followed by anything (the receiver is told to ignore it).
  if (svLine == "UNKNOWN" || svLine.substr(0, 8) == "UNKNOWN ") {
    pph->nKind = PROXYHDR_UNKNOWN;
    return 0;
  }
  std::string_view asv[5];
  if (!SplitFields(svLine, asv, 5)) return PROXYHDR_MALFORMED;
  int nFamily;
  if (asv[0] == "TCP4") nFamily = AF_INET;
  else if (asv[0] == "TCP6") nFamily = AF_INET6;
  else return PROXYHDR_MALFORMED;
  void* pClient = nFamily == AF_INET ? static_cast<void*>(&pph->inaClient) : &pph->in6Client;
  void* pServer = nFamily == AF_INET ? static_cast<void*>(&pph->inaServer) : &pph->in6Server;
  if (!ParseAddr(nFamily, asv[1], pClient) || !ParseAddr(nFamily, asv[2], pServer) ||
      !ParsePort(asv[3], &pph->uClientPort) || !ParsePort(asv[4], &pph->uServerPort))
    return PROXYHDR_MALFORMED;
  pph->nKind = PROXYHDR_CLIENT;
  pph->nFamily = nFamily;
  SetClientText(pph);
  return 0;
}

int ParseV1(const unsigned char* p, size_t n, ProxyHeader* pph) {
  const size_t nScan = std::min(n, kProxyHeaderV1Max);
  for (size_t i = kV1Signature.size(); i < nScan; ++i) {
    const unsigned char c = p[i];
    if (c == '\r') {
      if (i + 2 > kProxyHeaderV1Max) return PROXYHDR_TOO_LONG;  // its LF would be byte 108
      if (i + 1 == n) return PROXYHDR_NEED_MORE;
      if (p[i + 1] != '\n') return PROXYHDR_MALFORMED;
      std::string_view svLine(reinterpret_cast<const char*>(p) + kV1Signature.size(), i - kV1Signature.size());
      int nRv = ParseV1Line(svLine, pph);
      return nRv != 0 ? nRv : static_cast<int>(i + 2);
    }
    // The line is printable ASCII: anything else is no header, and waiting
    // for its CR LF would only hold the connection.
    if (c < 0x20 || c > 0x7e) return PROXYHDR_MALFORMED;
  }
  return n >= kProxyHeaderV1Max ? PROXYHDR_TOO_LONG : PROXYHDR_NEED_MORE;
}

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int ParseV2(const unsigned char* p, size_t n, ProxyHeader* pph) {
  if (n < kV2Fixed) return PROXYHDR_NEED_MORE;
  const unsigned nVersion = p[12] >> 4;
  const unsigned nCommand = p[12] & 0x0f;
  const unsigned nFamily = p[13] >> 4;
  const unsigned nTransport = p[13] & 0x0f;
  const size_t nLen = Be16(p + 14);
  if (nVersion != 2 || nCommand > 1) return PROXYHDR_MALFORMED;
  if (kV2Fixed + nLen > kProxyHeaderMax) return PROXYHDR_TOO_LONG;
  // The address block must fit in the length the header gives itself.
  if (nCommand == 1 && ((nFamily == 1 && nLen < kV2Inet) || (nFamily == 2 && nLen < kV2Inet6) ||
                        (nFamily == 3 && nLen < 216) || nFamily > 3 || nTransport > 2))
    return PROXYHDR_MALFORMED;
  if (n < kV2Fixed + nLen) return PROXYHDR_NEED_MORE;

  memset(pph, 0, sizeof *pph);
  pph->nVersion = 2;
  pph->nFamily = AF_UNSPEC;
  const unsigned char* pAddr = p + kV2Fixed;
  if (nCommand == 0) {
    pph->nKind = PROXYHDR_LOCAL;
  } else if (nTransport != 1 || (nFamily != 1 && nFamily != 2)) {
    // UDP, UNIX sockets, AF_UNSPEC: no TCP client to name.
    pph->nKind = PROXYHDR_UNKNOWN;
  } else if (nFamily == 1) {
    pph->nKind = PROXYHDR_CLIENT;
    pph->nFamily = AF_INET;
    memcpy(&pph->inaClient, pAddr, 4);
    memcpy(&pph->inaServer, pAddr + 4, 4);
    pph->uClientPort = Be16(pAddr + 8);
    pph->uServerPort = Be16(pAddr + 10);
  } else {
    pph->nKind = PROXYHDR_CLIENT;
    pph->nFamily = AF_INET6;
    memcpy(&pph->in6Client, pAddr, 16);
    memcpy(&pph->in6Server, pAddr + 16, 16);
    pph->uClientPort = Be16(pAddr + 32);
    pph->uServerPort = Be16(pAddr + 34);
  }
  if (pph->nKind == PROXYHDR_CLIENT) SetClientText(pph);
  return static_cast<int>(kV2Fixed + nLen);
}

}  // namespace

int ProxyHeader_Parse(const unsigned char* p, size_t n, ProxyHeader* pph) {
  if (p == nullptr || n == 0) return PROXYHDR_NEED_MORE;
  if (IsPrefixOf(p, n, kV2Signature, sizeof kV2Signature)) {
    return n < sizeof kV2Signature ? PROXYHDR_NEED_MORE : ParseV2(p, n, pph);
  }
  if (IsPrefixOfV1(p, n)) return n < kV1Signature.size() ? PROXYHDR_NEED_MORE : ParseV1(p, n, pph);
  return PROXYHDR_NOT_A_HEADER;
}

int ProxyHeader_LooksLikeOne(const unsigned char* p, size_t n) {
  if (p == nullptr || n == 0) return 0;
  return IsPrefixOf(p, n, kV2Signature, sizeof kV2Signature) || IsPrefixOfV1(p, n);
}

const char* ProxyHeader_ResultText(int nResult) {
  switch (nResult) {
    case PROXYHDR_NEED_MORE: return "truncated header";
    case PROXYHDR_NOT_A_HEADER: return "no PROXY header";
    case PROXYHDR_MALFORMED: return "malformed header";
    case PROXYHDR_TOO_LONG: return "header too long";
    default: return "bad header";
  }
}
