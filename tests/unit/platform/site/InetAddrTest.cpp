// The IPv4-mapped address helper every entry point of an address goes
// through, and the access rules' side of it (HostInfo_SetAddress); the reader
// of "address:port" texts.
#include "platform/InetAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/Wrap.h"

namespace {

sockaddr_in6 Sin6(const char* pszAddr, uint16_t uPort) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(uPort);
  EXPECT_EQ(inet_pton(AF_INET6, pszAddr, &sin6.sin6_addr), 1) << pszAddr;
  return sin6;
}

TEST(InetAddr, OnlyMappedAddressesBecomeIPv4) {
  struct Case {
    const char* pszAddr;
    const char* pszV4;  // null: stays IPv6
  };
  const Case aCases[] = {
      {"::ffff:203.0.113.66", "203.0.113.66"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::ffff:255.255.255.255", "255.255.255.255"},
      {"::203.0.113.66", nullptr},           // IPv4-compatible, not mapped
      {"::ffff:0:203.0.113.66", nullptr},    // IPv4-translated
      {"64:ff9b::203.0.113.66", nullptr},    // NAT64
      {"2001:db8::ffff:cb00:7142", nullptr},
      {"::1", nullptr},
      {"::", nullptr},
      {"fffe::ffff:203.0.113.66", nullptr},  // the mapped tail under another prefix
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszAddr);
    const sockaddr_in6 sin6 = Sin6(c.pszAddr, 2525);
    sockaddr_in sin;
    memset(&sin, 0xa5, sizeof sin);
    const bool bMapped = Inet_UnmapSockAddr(&sin6, &sin);
    ASSERT_EQ(bMapped, c.pszV4 != nullptr);
    EXPECT_EQ(Inet_Unmap(&sin6.sin6_addr, nullptr), bMapped);

    HostInfo hi{};
    HostInfo_SetAddress(&hi, reinterpret_cast<const sockaddr*>(&sin6));
    if (!bMapped) {
      EXPECT_EQ(hi.sinAddr.sin_family, AF_INET6);
      EXPECT_EQ(memcmp(&hi.sin6Addr.sin6_addr, &sin6.sin6_addr, 16), 0);
      continue;
    }
    char sz[INET_ADDRSTRLEN];
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin.sin_port), 2525);
    EXPECT_STREQ(inet_ntop(AF_INET, &sin.sin_addr, sz, sizeof sz), c.pszV4);
    // No stale bytes of the caller's record survive the conversion.
    EXPECT_EQ(memcmp(sin.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(memcmp(&hi.sinAddr, &sin, sizeof sin), 0);
  }
  // Another family is never read as mapped.
  sockaddr_in6 sin6 = Sin6("::ffff:203.0.113.66", 25);
  sin6.sin6_family = AF_INET;
  sockaddr_in sin{};
  EXPECT_FALSE(Inet_UnmapSockAddr(&sin6, &sin));
}

TEST(InetAddr, AddressAndPortOfATextKeepTheColonsOfIPv6Apart) {
  struct Case {
    std::string_view sv;
    std::string_view svAddr;
    const char* pszPort;  // null: no port
    bool bWellFormed;
  };
  const Case aCases[] = {
      {"192.0.2.1:25", "192.0.2.1", "25", true},
      {"[::1]:25", "::1", "25", true},
      {"[2001:db8::25]:465", "2001:db8::25", "465", true},
      {"[::ffff:192.0.2.1]:587", "::ffff:192.0.2.1", "587", true},
      {"192.0.2.1", "192.0.2.1", nullptr, true},
      {"[2001:db8::1]", "2001:db8::1", nullptr, true},
      // Bare IPv6: every colon is the address's, the last one too.
      {"::1", "::1", nullptr, true},
      {"2001:db8::1:25", "2001:db8::1:25", nullptr, true},
      {"mail.example:2525", "mail.example", "2525", true},
      {"192.0.2.1:", "192.0.2.1", "", true},
      {"[::1]:", "::1", "", true},
      {"", "", nullptr, true},
      {"[]:25", "", "25", true},
      {"[::1", "[::1", nullptr, false},
      {"[::1]25", "::1", nullptr, false},
      {"[::1]x:25", "::1", nullptr, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::string(c.sv));
    const InetAddrPort ap = Inet_SplitAddrPort(c.sv);
    EXPECT_EQ(ap.svAddr, c.svAddr);
    EXPECT_EQ(ap.bWellFormed, c.bWellFormed);
    ASSERT_EQ(ap.bPort, c.pszPort != nullptr);
    if (!ap.bPort) {
      EXPECT_TRUE(ap.svPort.empty());
      continue;
    }
    EXPECT_EQ(ap.svPort, c.pszPort);
    // The port is the text's tail: callers read it as a C string.
    EXPECT_EQ(ap.svPort.data() + ap.svPort.size(), c.sv.data() + c.sv.size());
  }
}

}  // namespace
