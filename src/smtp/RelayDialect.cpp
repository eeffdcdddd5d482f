// The XCLIENT commands and the PROXY version 2 header. Pure functions of
// their arguments: no lock, no socket.
#include "smtp/RelayDialect.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// ---- XCLIENT ----

// An SMTP command line may hold 512 characters with its CR LF.
constexpr size_t kCommandMax = 510;
// A NAME or HELO value the relay takes is at most this long.
constexpr size_t kValueMax = 255;
constexpr char kUnavailable[] = "[UNAVAILABLE]";
constexpr char kTempUnavail[] = "[TEMPUNAVAIL]";
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct AttrName {
  const char* pszName;
  unsigned uBit;
};
// In the order they are sent.
constexpr AttrName kAttrs[] = {{"NAME", XCLIENT_NAME}, {"ADDR", XCLIENT_ADDR},   {"PORT", XCLIENT_PORT},
                               {"HELO", XCLIENT_HELO}, {"PROTO", XCLIENT_PROTO}, {"LOGIN", XCLIENT_LOGIN}};

std::string NameValue(const char* pszName) {
  // Not looked up: the proxy cannot say there is no name.
  if (pszName == nullptr) return kTempUnavail;
  if (client_name_absent(pszName)) return kUnavailable;
  std::string s = Xtext(pszName);
  return s.size() <= kValueMax ? s : kUnavailable;
}

std::string AddrValue(const char* pszAddr) {
  if (pszAddr == nullptr || *pszAddr == '\0') return kUnavailable;
  in6_addr a6{};
  if (inet_pton(AF_INET6, pszAddr, &a6) == 1) return "IPV6:" + Xtext(pszAddr);
  in_addr a4{};
  return inet_pton(AF_INET, pszAddr, &a4) == 1 ? Xtext(pszAddr) : kUnavailable;
}

std::string PortValue(const char* pszPort) {
  unsigned u = 0;
  const char* pEnd = pszPort != nullptr ? pszPort + strlen(pszPort) : nullptr;
  if (pszPort == nullptr) return kUnavailable;
  auto [p, ec] = std::from_chars(pszPort, pEnd, u);
  if (ec != std::errc() || p != pEnd || u == 0 || u > 65535) return kUnavailable;
  return std::to_string(u);
}

std::string HeloValue(const XclientClient& c) {
  if (c.nEhlo == ER_GREETING_NONE || c.svHelo.empty()) return kUnavailable;
  std::string s = Xtext(c.svHelo);
  return s.size() <= kValueMax ? s : kUnavailable;
}

std::string ProtoValue(int nEhlo) {
  if (nEhlo == ER_GREETING_EHLO) return "ESMTP";
  if (nEhlo == ER_GREETING_HELO) return "SMTP";
  return kUnavailable;
}

std::string Value(const XclientClient& c, unsigned uBit) {
  switch (uBit) {
    case XCLIENT_NAME: return NameValue(c.pszName);
    case XCLIENT_ADDR: return AddrValue(c.pszAddr);
    case XCLIENT_PORT: return PortValue(c.pszPort);
    case XCLIENT_HELO: return HeloValue(c);
    case XCLIENT_PROTO: return ProtoValue(c.nEhlo);
    case XCLIENT_LOGIN: {
      std::string s = Xtext(c.pszLogin != nullptr ? c.pszLogin : "");
      return s.size() <= kValueMax ? s : std::string();
    }
  }
  return kUnavailable;
}

// ---- PROXY version 2 ----

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned char kVersionProxy = 0x21;  // version 2, command PROXY
constexpr unsigned char kVersionLocal = 0x20;  // version 2, command LOCAL
constexpr unsigned char kTcp4 = 0x11;
constexpr unsigned char kTcp6 = 0x21;
constexpr unsigned char kUnspec = 0x00;
constexpr unsigned char kTlvSsl = 0x20;
constexpr unsigned char kSubTlvVersion = 0x21;
constexpr unsigned char kSubTlvCipher = 0x23;
constexpr unsigned char kClientSsl = 0x01;

void Put16(std::string& s, unsigned u) {
  s += static_cast<char>((u >> 8) & 0xff);
  s += static_cast<char>(u & 0xff);
}

void PutTlv(std::string& s, unsigned char type, std::string_view value) {
  s += static_cast<char>(type);
  Put16(s, static_cast<unsigned>(value.size()));
  s += value;
}

bool ParsePort(const char* pszPort, unsigned* pu) {
  if (pszPort == nullptr) return false;
  const char* pEnd = pszPort + strlen(pszPort);
  auto [p, ec] = std::from_chars(pszPort, pEnd, *pu);
  return ec == std::errc() && p == pEnd && *pu <= 65535;
}

// One end as IPv6: an IPv4 address in its mapped form. False for a text
// that is neither.
bool AsIpv6(const char* pszAddr, in6_addr* pa6, bool* pbV4) {
  in_addr a4{};
  *pbV4 = inet_pton(AF_INET, pszAddr, &a4) == 1;
  if (!*pbV4) return inet_pton(AF_INET6, pszAddr, pa6) == 1;
  *pa6 = in6_addr{};
  pa6->s6_addr[10] = 0xff;
  pa6->s6_addr[11] = 0xff;
  memcpy(&pa6->s6_addr[12], &a4, 4);
  return true;
}

// The address block: both ends IPv4, else both IPv6 (a client behind a
// balancer may be IPv6 on an IPv4 listener: the IPv4 end is then mapped);
// empty (unknown) when an end does not read.
std::string AddressBlock(const ProxyEnd& client, const ProxyEnd& server, unsigned char* pfam) {
  unsigned uCPort = 0, uSPort = 0;
  in6_addr c6{}, s6{};
  bool bCV4 = false, bSV4 = false;
  *pfam = kUnspec;
  if (client.pszAddr == nullptr || server.pszAddr == nullptr || !ParsePort(client.pszPort, &uCPort) ||
      !ParsePort(server.pszPort, &uSPort) || !AsIpv6(client.pszAddr, &c6, &bCV4) ||
      !AsIpv6(server.pszAddr, &s6, &bSV4))
    return {};
  std::string s;
  if (bCV4 && bSV4) {
    *pfam = kTcp4;
    s.append(reinterpret_cast<const char*>(&c6.s6_addr[12]), 4);
    s.append(reinterpret_cast<const char*>(&s6.s6_addr[12]), 4);
  } else {
    *pfam = kTcp6;
    s.append(reinterpret_cast<const char*>(&c6), 16).append(reinterpret_cast<const char*>(&s6), 16);
  }
  Put16(s, uCPort);
  Put16(s, uSPort);
  return s;
}

}  // namespace

bool client_name_absent(const char* pszName) {
  return *pszName == '\0' || strcasecmp(pszName, "UNKNOWN") == 0 || strcasecmp(pszName, "DNSSPOOFER") == 0;
}

std::string Xtext(std::string_view sv) {
  std::string s;
  for (char ch : sv) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= '!' && c <= '~' && c != '+' && c != '=') {
      s += ch;
    } else {
      s += '+';
      s += kUpperHex[c >> 4];
      s += kUpperHex[c & 0xf];
    }
  }
  return s;
}

unsigned xclient_offered(std::string_view svArgs) {
  unsigned u = 0;
  size_t i = 0;
  while (i < svArgs.size()) {
    while (i < svArgs.size() && std::isspace(static_cast<unsigned char>(svArgs[i]))) ++i;
    size_t j = i;
    while (j < svArgs.size() && !std::isspace(static_cast<unsigned char>(svArgs[j]))) ++j;
    std::string_view word = svArgs.substr(i, j - i);
    for (const AttrName& a : kAttrs) {
      if (word.size() == strlen(a.pszName) && strncasecmp(word.data(), a.pszName, word.size()) == 0) u |= a.uBit;
    }
    i = j;
  }
  return u;
}

std::vector<std::string> xclient_lines(const XclientClient& client, unsigned uOffered) {
  std::vector<std::string> v;
  std::string line;
  for (const AttrName& a : kAttrs) {
    if ((uOffered & a.uBit) == 0) continue;
    // LOGIN goes only for a user: without one the relay keeps its own view.
    if (a.uBit == XCLIENT_LOGIN && (client.pszLogin == nullptr || *client.pszLogin == '\0')) continue;
    std::string value = Value(client, a.uBit);
    if (value.empty()) continue;
    std::string attr = std::string(" ") + a.pszName + "=" + value;
    if (!line.empty() && line.size() + attr.size() > kCommandMax) {
      v.push_back(std::move(line));
      line.clear();
    }
    if (line.empty()) line = "XCLIENT";
    line += attr;
  }
  if (!line.empty()) v.push_back(std::move(line));
  return v;
}

std::string proxyv2_header(const ProxyEnd& client, const ProxyEnd& server, const ProxyTls* ptls) {
  unsigned char fam = kUnspec;
  std::string body = AddressBlock(client, server, &fam);
  if (ptls != nullptr) {
    // client flags, then verify (nonzero: no verified client certificate
    // is claimed), then the sub-fields.
    std::string ssl;
    ssl += static_cast<char>(kClientSsl);
    ssl.append("\0\0\0\1", 4);
    if (ptls->pszVersion != nullptr) PutTlv(ssl, kSubTlvVersion, ptls->pszVersion);
    if (ptls->pszCipher != nullptr) PutTlv(ssl, kSubTlvCipher, ptls->pszCipher);
    PutTlv(body, kTlvSsl, ssl);
  }
  std::string s(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  s += static_cast<char>(kVersionProxy);
  s += static_cast<char>(fam);
  Put16(s, static_cast<unsigned>(body.size()));
  s += body;
  return s;
}

std::string proxyv2_local_header() {
  std::string s(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  s += static_cast<char>(kVersionLocal);
  s += static_cast<char>(kUnspec);
  Put16(s, 0);
  return s;
}
