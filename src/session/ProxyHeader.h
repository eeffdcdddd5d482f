// The PROXY protocol header a load balancer puts in front of a client's
// connection (version 1 text and version 2 binary, told apart by their first
// bytes). The parser is pure: it looks at the bytes read so far and says
// whether they hold a whole header, could still become one, or cannot.
//
// What it accepts: v1 "PROXY TCP4|TCP6 SRC DST SPORT DPORT" and "PROXY
// UNKNOWN ..." lines ending in CR LF, at most 107 bytes; v2 headers of
// version 2 with the LOCAL or PROXY command, at most kProxyHeaderMax bytes
// (their TLVs are skipped, not read).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Longest v1 line, CR LF included; longest v2 header we take (16 bytes of
// fixed part and up to 520 of addresses and TLVs: room for the UNIX family's
// 216 bytes and the usual TLVs of a balancer).
constexpr size_t kProxyHeaderV1Max = 107;
constexpr size_t kProxyHeaderMax = 536;

enum ProxyHeaderResult {
  PROXYHDR_NEED_MORE = 0,        // a prefix of a header: every byte seen is the header's
  PROXYHDR_NOT_A_HEADER = -1,    // neither signature
  PROXYHDR_MALFORMED = -2,       // a signature, then something no header holds
  PROXYHDR_TOO_LONG = -3,        // longer than the bounds above
};

enum ProxyHeaderKind {
  PROXYHDR_CLIENT = 0,   // names the client's address and port
  PROXYHDR_LOCAL = 1,    // v2 LOCAL: the balancer's own connection (a health check)
  PROXYHDR_UNKNOWN = 2,  // v1 UNKNOWN, or v2 PROXY of a family other than TCP over IPv4/IPv6
};

struct ProxyHeader {
  int nVersion;  // 1 or 2
  int nKind;     // PROXYHDR_CLIENT, _LOCAL, _UNKNOWN
  // AF_INET or AF_INET6 for PROXYHDR_CLIENT, else AF_UNSPEC. The client's
  // family: an IPv4-mapped client of a TCP6 / INET6 header is AF_INET (its
  // address in inaClient, and the server's in inaServer when that is mapped
  // too; in6Client and in6Server keep the header's bytes).
  int nFamily;
  // Only for PROXYHDR_CLIENT; network byte order inside the addresses,
  // host order for the ports.
  struct in_addr inaClient;    // AF_INET
  struct in6_addr in6Client;   // AF_INET6
  uint16_t uClientPort;
  struct in_addr inaServer;
  struct in6_addr in6Server;
  uint16_t uServerPort;
  // Printable text of the client's address (inet_ntop form).
  char szClient[INET6_ADDRSTRLEN];
};

// p: the first n bytes of the connection. Returns the header's length (> 0,
// *pph filled) once it is complete, else a ProxyHeaderResult. A result of
// PROXYHDR_NEED_MORE guarantees that the header is longer than n bytes, so a
// reader that takes in only what it was told to loses nothing that follows.
int ProxyHeader_Parse(const unsigned char* p, size_t n, ProxyHeader* pph);

// Nonzero when the n bytes begin with, or are the beginning of, either
// signature ("PROXY " or the v2 binary one), n > 0.
int ProxyHeader_LooksLikeOne(const unsigned char* p, size_t n);

// A text for a log line of why a header was refused.
const char* ProxyHeader_ResultText(int nResult);
