// Names of the TLS policy's versions, suites and groups, and their code points.
// The tables are constant; the functions are pure.
#include "platform/TlsPolicy.h"

#include <strings.h>

#include <iterator>

namespace tls {

namespace {

struct Named {
  const char* pszName;
  uint16_t nCode;
};

// TLS 1.2 suites the configuration may name (RFC 5289, 7905, 5288, 5246).
// Suites without authentication, with export strength, RC4, 3DES or NULL
// encryption are not offered at all, so they cannot be named either.
constexpr Named kCiphers[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", 0xC024},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", 0xC028},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", 0x009E},
    {"TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", 0x009F},
    {"TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCAA},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
    {"TLS_RSA_WITH_AES_256_CBC_SHA256", 0x003D},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
};

// RFC 8446 4.2.7 and RFC 7919; the first name of a code point is its own.
constexpr Named kGroups[] = {
    {"X25519", 29},      {"P-256", 23},       {"P-384", 24},       {"P-521", 25},
    {"secp256r1", 23},   {"secp384r1", 24},   {"secp521r1", 25},   {"ffdhe2048", 256},
    {"ffdhe3072", 257},  {"ffdhe4096", 258},  {"ffdhe6144", 259},  {"ffdhe8192", 260},
};

template <size_t N>
bool Find(const Named (&table)[N], const char* pszName, uint16_t* pnCode) {
  if (pszName == nullptr) return false;
  for (const Named& n : table) {
    if (strcasecmp(n.pszName, pszName) == 0) {
      *pnCode = n.nCode;
      return true;
    }
  }
  return false;
}

template <size_t N>
std::string NameOf(const Named (&table)[N], uint16_t nCode) {
  for (const Named& n : table) {
    if (n.nCode == nCode) return n.pszName;
  }
  return std::string();
}

}  // namespace

const std::vector<uint16_t>& DefaultGroups() {
  static const std::vector<uint16_t> v = {29, 23, 24, 25};
  return v;
}

bool ParseMinVersion(const char* pszName, uint16_t* pnVersion) {
  static constexpr Named kVersions[] = {{"TLSv1.2", kVersionTls12}, {"TLSv1.3", kVersionTls13}};
  return Find(kVersions, pszName, pnVersion);
}

bool ParseCipher(const char* pszName, uint16_t* pnSuite) { return Find(kCiphers, pszName, pnSuite); }

bool ParseGroup(const char* pszName, uint16_t* pnGroup) { return Find(kGroups, pszName, pnGroup); }

std::string CipherName(uint16_t nSuite) { return NameOf(kCiphers, nSuite); }

std::string GroupName(uint16_t nGroup) { return NameOf(kGroups, nGroup); }

std::vector<uint16_t> KnownCiphers() {
  std::vector<uint16_t> v;
  for (const Named& n : kCiphers) v.push_back(n.nCode);
  return v;
}

}  // namespace tls
