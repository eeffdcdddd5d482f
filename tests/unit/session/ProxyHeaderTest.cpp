// The PROXY header parser: a table of whole inputs with what they give, and
// the property the session's reader relies on: up to the header's end every
// prefix asks for more, so the reader never takes a byte that follows it.
#include "session/ProxyHeader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// The length is given because the signature has a NUL as its fifth byte: built from the bare
// literal, the string would stop after the first four bytes.
const Bytes kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command byte, family/transport byte, then the body
// with the length written in front of it.
Bytes V2(unsigned char vc, unsigned char ft, const Bytes& body) {
  // The 12 signature bytes plus the four written next make a fixed part of 16 bytes, so a header's
  // whole length is 16 plus the body size.
  Bytes b = kSig;
  b.push_back(static_cast<char>(vc));
  b.push_back(static_cast<char>(ft));
  // The length goes in high byte first and has two bytes, so a body can't be longer than 65535.
  // The 520-byte body of the "v2 largest" row is written as 0x02 0x08.
  b.push_back(static_cast<char>(body.size() >> 8));
  b.push_back(static_cast<char>(body.size() & 0xff));
  return b + body;
}

// A version 2 address block: source and destination address, then ports.
Bytes Addresses(int nFamily, const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  // Anything but AF_INET is laid out with 16-byte addresses, so nFamily has to be AF_INET or
  // AF_INET6.
  const size_t n = nFamily == AF_INET ? 4 : 16;
  // 36 bytes hold the larger block, two IPv6 addresses and two ports (2 * 16 + 4). An IPv4 block
  // uses the first 12.
  unsigned char a[36];
  // inet_pton writes the address in network byte order, as the header carries it. The results go
  // unchecked, so src and dst must be valid text for nFamily; an IPv4-mapped address is passed as
  // IPv6 text.
  inet_pton(nFamily, src, a);
  inet_pton(nFamily, dst, a + n);
  // Ports follow the two addresses, high byte first: 1025 becomes 0x04 0x01. The cast to unsigned
  // char drops the upper half for the low byte.
  a[2 * n] = static_cast<unsigned char>(sport >> 8);
  a[2 * n + 1] = static_cast<unsigned char>(sport);
  a[2 * n + 2] = static_cast<unsigned char>(dport >> 8);
  a[2 * n + 3] = static_cast<unsigned char>(dport);
  // The size is passed along because addresses and ports may contain zero bytes: 12 bytes for
  // IPv4, 36 for IPv6.
  return Bytes(reinterpret_cast<char*>(a), 2 * n + 4);
}

Bytes Inet(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  return Addresses(AF_INET, src, dst, sport, dport);
}

Bytes Inet6(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  return Addresses(AF_INET6, src, dst, sport, dport);
}

// Hands over the bytes with their size, so inputs with a NUL inside reach the parser whole. A
// positive result is the header's length; the results that stand for no complete header are zero
// or less, which both table-driven tests rely on.
int Parse(const Bytes& b, ProxyHeader* pph) {
  return ProxyHeader_Parse(reinterpret_cast<const unsigned char*>(b.data()), b.size(), pph);
}

// One input and what it gives. The defaults let a row without a header stop after nWant, since the
// fields below are compared just for a positive length, and the client and port just for
// PROXYHDR_CLIENT.
struct Case {
  const char* pszName;
  Bytes in;
  int nWant;                 // header length, or a ProxyHeaderResult
  int nKind = PROXYHDR_CLIENT;
  const char* pszClient = "";
  int nPort = 0;
};

// Two tests walk this table. A row with a positive nWant is also cut short at every length by
// PrefixesOfAHeaderAskForMore, so a new accepted header has to hold there too.
std::vector<Case> Cases() {
  const Bytes v4 = "PROXY TCP4 198.51.100.7 192.0.2.10 40312 25\r\n";
  const Bytes v6 = "PROXY TCP6 2001:db8::7 2001:db8::10 40312 465\r\n";
  // One type byte, a two-byte length of 4 and four value bytes. The explicit 7 keeps what follows
  // the zero byte, and the row using it expects 16 + 12 + 7 = 35.
  const Bytes tlv("\x03\x00\x04\x01\x02\x03\x04", 7);  // a CRC32C TLV, skipped
  const Bytes mapped = "PROXY TCP6 ::ffff:203.0.113.66 2001:db8::10 40312 25\r\n";
  // "PROXY UNKNOWN " is 14 bytes and CR LF two more, so 91 filler bytes bring the line to exactly
  // 107, the longest accepted. The row after it uses 92 and gets PROXYHDR_TOO_LONG.
  const Bytes maxV1 = "PROXY UNKNOWN " + Bytes(107 - 16, 'x') + "\r\n";
  // The v2 lengths are 16 plus the body: 28 for IPv4, 52 for IPv6, 232 for unix. The limit there
  // is 536, that is 16 + 12 + 508 bytes of padding; one more byte is too long. A written length of
  // 0xffff is refused from the fixed part alone, before the body arrives. Bodies one byte short of
  // their family's block (11, 35, 215) are malformed, not incomplete, because the written length
  // matches what came.
  return {
      {"v1 ipv4", v4, static_cast<int>(v4.size()), PROXYHDR_CLIENT, "198.51.100.7", 40312},
      {"v1 ipv4 with data after", v4 + "EHLO x\r\n", static_cast<int>(v4.size()), PROXYHDR_CLIENT, "198.51.100.7",
       40312},
      {"v1 ipv6", v6, static_cast<int>(v6.size()), PROXYHDR_CLIENT, "2001:db8::7", 40312},
      // An IPv4-mapped client is the IPv4 client; the other ways of writing
      // an IPv4 address inside an IPv6 one are IPv6 addresses.
      {"v1 ipv4-mapped", mapped, static_cast<int>(mapped.size()), PROXYHDR_CLIENT, "203.0.113.66", 40312},
      {"v1 ipv4-mapped, upper case", "PROXY TCP6 ::FFFF:CB00:7142 ::1 40312 25\r\n", 42, PROXYHDR_CLIENT,
       "203.0.113.66", 40312},
      {"v1 ipv4-compatible", "PROXY TCP6 ::203.0.113.66 ::1 1 25\r\n", 36, PROXYHDR_CLIENT, "::203.0.113.66", 1},
      {"v1 nat64", "PROXY TCP6 64:ff9b::203.0.113.66 ::1 1 25\r\n", 43, PROXYHDR_CLIENT, "64:ff9b::cb00:7142", 1},
      {"v1 ipv4-mapped text under TCP4", "PROXY TCP4 ::ffff:1.2.3.4 5.6.7.8 1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 unknown", "PROXY UNKNOWN\r\n", 15, PROXYHDR_UNKNOWN},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", 35, PROXYHDR_UNKNOWN},
      {"v1 longest", maxV1, 107, PROXYHDR_UNKNOWN},
      {"v1 one byte too long", "PROXY UNKNOWN " + Bytes(107 - 15, 'x') + "\r\n", PROXYHDR_TOO_LONG},
      {"v1 no CR LF in 107 bytes", "PROXY TCP4 " + Bytes(200, '1'), PROXYHDR_TOO_LONG},
      {"v1 truncated", v4.substr(0, 30), PROXYHDR_NEED_MORE},
      {"v1 ends in CR", v4.substr(0, v4.size() - 1), PROXYHDR_NEED_MORE},
      {"v1 signature only", "PROXY", PROXYHDR_NEED_MORE},
      {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", PROXYHDR_MALFORMED},
      {"v1 lone LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", PROXYHDR_MALFORMED},
      {"v1 NUL in the line", Bytes("PROXY TCP4 1.2.3.4\0", 19), PROXYHDR_MALFORMED},
      {"v1 lower-case proto", "PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 ipv6 text under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 ipv4 text under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 bad octet", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", PROXYHDR_MALFORMED},
      {"v1 negative port", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", PROXYHDR_MALFORMED},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", PROXYHDR_MALFORMED},
      {"v1 double blank", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", PROXYHDR_MALFORMED},
      {"v1 trailing blank", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", PROXYHDR_MALFORMED},
      {"plain SMTP", "EHLO client.example\r\n", PROXYHDR_NOT_A_HEADER},
      {"lower-case proxy", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", PROXYHDR_NOT_A_HEADER},
      {"TLS client hello", Bytes("\x16\x03\x01\x02\x00", 5), PROXYHDR_NOT_A_HEADER},
      {"v2 ipv4", V2(0x21, 0x11, Inet("203.0.113.9", "192.0.2.10", 1025, 25)), 28, PROXYHDR_CLIENT,
       "203.0.113.9", 1025},
      {"v2 ipv4 with TLVs", V2(0x21, 0x11, Inet("203.0.113.9", "192.0.2.10", 1025, 25) + tlv), 35,
       PROXYHDR_CLIENT, "203.0.113.9", 1025},
      {"v2 ipv6", V2(0x21, 0x21, Inet6("2001:db8::9", "2001:db8::10", 65535, 25)), 52, PROXYHDR_CLIENT,
       "2001:db8::9", 65535},
      {"v2 ipv4-mapped", V2(0x21, 0x21, Inet6("::ffff:203.0.113.66", "2001:db8::10", 1025, 25)), 52,
       PROXYHDR_CLIENT, "203.0.113.66", 1025},
      {"v2 ipv4-mapped server only", V2(0x21, 0x21, Inet6("2001:db8::9", "::ffff:192.0.2.10", 1025, 25)), 52,
       PROXYHDR_CLIENT, "2001:db8::9", 1025},
      {"v2 local", V2(0x20, 0x00, ""), 16, PROXYHDR_LOCAL},
      {"v2 local with a body", V2(0x20, 0x11, Inet("1.2.3.4", "5.6.7.8", 1, 2)), 28, PROXYHDR_LOCAL},
      {"v2 unspec family", V2(0x21, 0x00, ""), 16, PROXYHDR_UNKNOWN},
      {"v2 udp", V2(0x21, 0x12, Inet("1.2.3.4", "5.6.7.8", 1, 2)), 28, PROXYHDR_UNKNOWN},
      {"v2 unix", V2(0x21, 0x31, Bytes(216, 'u')), 232, PROXYHDR_UNKNOWN},
      {"v2 largest", V2(0x21, 0x11, Inet("1.2.3.4", "5.6.7.8", 1, 2) + Bytes(536 - 28, '\0')), 536,
       PROXYHDR_CLIENT, "1.2.3.4", 1},
      {"v2 one byte too long", V2(0x21, 0x11, Inet("1.2.3.4", "5.6.7.8", 1, 2) + Bytes(536 - 27, '\0')),
       PROXYHDR_TOO_LONG},
      {"v2 length says too long before the body came", kSig + Bytes("\x21\x11\xff\xff", 4), PROXYHDR_TOO_LONG},
      {"v2 truncated body", V2(0x21, 0x11, Inet("1.2.3.4", "5.6.7.8", 1, 2)).substr(0, 20), PROXYHDR_NEED_MORE},
      {"v2 truncated fixed part", kSig + "\x21", PROXYHDR_NEED_MORE},
      {"v2 truncated signature", kSig.substr(0, 5), PROXYHDR_NEED_MORE},
      {"v2 bad signature", Bytes("\r\n\r\n\0\r\nQUIT\r", 12), PROXYHDR_NOT_A_HEADER},
      {"v2 version 1", V2(0x11, 0x11, Inet("1.2.3.4", "5.6.7.8", 1, 2)), PROXYHDR_MALFORMED},
      {"v2 command 2", V2(0x22, 0x11, Inet("1.2.3.4", "5.6.7.8", 1, 2)), PROXYHDR_MALFORMED},
      {"v2 ipv4 body too short", V2(0x21, 0x11, Bytes(11, '\0')), PROXYHDR_MALFORMED},
      {"v2 ipv6 body too short", V2(0x21, 0x21, Bytes(35, '\0')), PROXYHDR_MALFORMED},
      {"v2 unix body too short", V2(0x21, 0x31, Bytes(215, '\0')), PROXYHDR_MALFORMED},
      {"v2 family 4", V2(0x21, 0x41, Bytes(12, '\0')), PROXYHDR_MALFORMED},
      {"v2 transport 3", V2(0x21, 0x13, Bytes(12, '\0')), PROXYHDR_MALFORMED},
  };
}

TEST(ProxyHeader, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.pszName);
    ProxyHeader ph;
    const int nRv = Parse(c.in, &ph);
    // ASSERT leaves the test at the first row with a wrong result, as the fields of ph mean
    // nothing then; the trace names the row.
    ASSERT_EQ(nRv, c.nWant);
    if (nRv <= 0) continue;
    EXPECT_EQ(ph.nKind, c.nKind);
    // For local and unknown headers just the length and the kind are compared, not the addresses.
    if (c.nKind != PROXYHDR_CLIENT) continue;
    EXPECT_STREQ(ph.szClient, c.pszClient);
    EXPECT_EQ(ph.uClientPort, c.nPort);
    EXPECT_EQ(ph.nFamily, strchr(c.pszClient, ':') != nullptr ? AF_INET6 : AF_INET);
    char sz[INET6_ADDRSTRLEN];
    // The cast to const void* gives both branches a common type, since the two address members
    // have different ones.
    const void* pAddr = ph.nFamily == AF_INET ? static_cast<const void*>(&ph.inaClient) : &ph.in6Client;
    // Turning the binary address back into text shows that it agrees with szClient. The expected
    // text must therefore be in the form inet_ntop writes, such as 64:ff9b::cb00:7142 for the
    // nat64 row.
    EXPECT_STREQ(inet_ntop(ph.nFamily, pAddr, sz, sizeof sz), c.pszClient);
  }
}

// A mapped client takes a mapped server address along into IPv4.
TEST(ProxyHeader, MappedServerOfAMappedClient) {
  ProxyHeader ph;
  const Bytes b = "PROXY TCP6 ::ffff:203.0.113.66 ::ffff:192.0.2.10 1 25\r\n";
  ASSERT_EQ(Parse(b, &ph), static_cast<int>(b.size()));
  char sz[INET_ADDRSTRLEN];
  // One family covers both addresses, so the server has to be readable as IPv4 here. In the
  // table's "server only" row the client is real IPv6 and the family stays AF_INET6.
  EXPECT_EQ(ph.nFamily, AF_INET);
  EXPECT_STREQ(inet_ntop(AF_INET, &ph.inaServer, sz, sizeof sz), "192.0.2.10");
  EXPECT_EQ(ph.uServerPort, 25);
}

// Every proper prefix of a whole header asks for more (or is already known
// to be bad), never claims a header: the reader takes in all it peeked on
// "more", so a prefix that claimed too much would eat the client's bytes.
TEST(ProxyHeader, PrefixesOfAHeaderAskForMore) {
  for (const Case& c : Cases()) {
    // Rows that give no header have no length to cut at.
    if (c.nWant <= 0) continue;
    SCOPED_TRACE(c.pszName);
    // The loop stops one byte short of the header's length, not of the input's, so data after the
    // header plays no part.
    for (int n = 1; n < c.nWant; ++n) {
      ProxyHeader ph;
      // These rows are good headers, so PROXYHDR_NEED_MORE is the one result accepted, even for an
      // early refusal. EXPECT goes on to the next length, and n shows where a failure was.
      EXPECT_EQ(Parse(c.in.substr(0, static_cast<size_t>(n)), &ph), PROXYHDR_NEED_MORE) << n;
    }
  }
}

// The check goes by the opening bytes: a beginning of either signature is enough, and no line end
// or complete header is needed.
TEST(ProxyHeader, LooksLikeOne) {
  auto Looks = [](const Bytes& b) {
    return ProxyHeader_LooksLikeOne(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  };
  EXPECT_TRUE(Looks("PROXY TCP4 1.2.3.4"));
  EXPECT_TRUE(Looks("PRO"));
  EXPECT_TRUE(Looks(kSig));
  EXPECT_TRUE(Looks(kSig.substr(0, 3)));
  EXPECT_FALSE(Looks("EHLO x"));
  // Shares CR LF with the binary signature and departs from it at the third byte.
  EXPECT_FALSE(Looks("\r\nEHLO"));
  // No bytes at all count as no header, unlike a partial signature.
  EXPECT_FALSE(Looks(""));
}

}  // namespace
