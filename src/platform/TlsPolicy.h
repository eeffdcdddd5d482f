// The TLS policy that the configuration gives the TLS engine: the lowest
// protocol version, the TLS 1.2 cipher suites, the key-exchange groups and
// the session tickets. Engine-neutral: versions, suites and groups are kept
// as the wire writes them (IANA code points), so that any engine maps them to
// its own names. A plain value record; whoever holds one owns it.
// The name and code-point tables are constant: read from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tls {

constexpr uint16_t kVersionTls12 = 0x0303;
constexpr uint16_t kVersionTls13 = 0x0304;

struct Policy {
  uint16_t nMinVersion = kVersionTls12;  // the lowest version offered or accepted
  std::vector<uint16_t> vCiphers;        // TLS 1.2 suites allowed; empty: the engine's defaults
  std::vector<uint16_t> vGroups;         // key-exchange groups, most preferred first
  bool bTickets = true;                  // the server issues and takes session tickets
  // How long each session-ticket key seals new tickets before the next one
  // takes over, in seconds. Only engines that can rotate their keys in the
  // process (OpenSSL) read it.
  uint32_t nTicketKeyLifetime = 43200;
};

// The groups when none are configured: X25519 first.
const std::vector<uint16_t>& DefaultGroups();

// "TLSv1.2" or "TLSv1.3" (any case). Older versions are not accepted.
bool ParseMinVersion(const char* pszName, uint16_t* pnVersion);
// The IANA name of a TLS 1.2 suite with forward secrecy or RSA key transport
// ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", any case).
bool ParseCipher(const char* pszName, uint16_t* pnSuite);
// "X25519", "P-256", "P-384", "P-521" (or secp256r1, secp384r1, secp521r1),
// "ffdhe2048" to "ffdhe8192"; any case.
bool ParseGroup(const char* pszName, uint16_t* pnGroup);

// The IANA name of a suite of the table, or of a group; empty when unknown.
std::string CipherName(uint16_t nSuite);
std::string GroupName(uint16_t nGroup);
// Every suite ParseCipher knows, in the table's order.
std::vector<uint16_t> KnownCiphers();

}  // namespace tls
