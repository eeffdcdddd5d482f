/*
 * Checks which addresses a null-terminated list of patterns matches, and which patterns pass as
 * valid entries. Tables of addresses go through AddrList_Contains for IPv4 and IPv6 lists, while
 * AddrList_ValidEntry judges one pattern at a time.
 */
#include "platform/AddrList.h"

#include <gtest/gtest.h>

namespace {

TEST(AddrList, PatternsOfTheConnectionLimits) {
  const char* apsz[] = {"10.0.0.7", " 10.1. ", "192.168.0.0/16", "172.16.0.0/255.240.0.0", "nonsense",
                        "default", nullptr};
  struct {
    const char* pszIP;
    int bIn;
  } aCases[] = {
      {"10.0.0.7", 1},     {"10.0.0.8", 0},     {"10.1.200.3", 1},    {"10.10.0.1", 0},
      {"192.168.4.5", 1},  {"192.169.0.1", 0},  {"172.31.255.255", 1}, {"172.32.0.0", 0},
      {"::1", 0},          {"", 0},             {"10.0.0.7:25", 0},   {" 10.0.0.7 ", 1},
  };
  for (const auto& c : aCases) EXPECT_EQ(AddrList_Contains(apsz, c.pszIP), c.bIn) << c.pszIP;
  EXPECT_EQ(AddrList_Contains(nullptr, "10.0.0.7"), 0);
  EXPECT_EQ(AddrList_Contains(apsz, nullptr), 0);
}

TEST(AddrList, Ipv6Entries) {
  // Brackets are accepted around a pattern but not around the address looked up. The /48 fixes the
  // first three groups, and an IPv4-mapped address is matched by the plain IPv4 entry.
  const char* apsz[] = {"2001:db8::7", "[2001:db8:1::]/48", "10.0.0.0/8", nullptr};
  struct {
    const char* pszIP;
    int bIn;
  } aCases[] = {
      {"2001:db8::7", 1}, {"2001:db8:0::7", 1}, {"2001:db8::8", 0}, {"2001:db8:1:ffff::1", 1},
      {"2001:db8:2::1", 0}, {"::ffff:10.1.2.3", 1}, {"[2001:db8::7]", 0}, {"10.1.2.3", 1},
  };
  for (const auto& c : aCases) EXPECT_EQ(AddrList_Contains(apsz, c.pszIP), c.bIn) << c.pszIP;
  EXPECT_TRUE(AddrList_ValidEntry("::1"));
  EXPECT_TRUE(AddrList_ValidEntry("[::1]"));
  EXPECT_FALSE(AddrList_ValidEntry("2001:db8::1/64"));  // bits outside the prefix
  EXPECT_FALSE(AddrList_ValidEntry("2001:db8::/129"));
  EXPECT_FALSE(AddrList_ValidEntry("2001:db8:::1"));
}

TEST(AddrList, ValidEntries) {
  EXPECT_TRUE(AddrList_ValidEntry("127.0.0.1"));
  EXPECT_TRUE(AddrList_ValidEntry(" 10.0.0.0/8 "));
  EXPECT_TRUE(AddrList_ValidEntry("10."));
  EXPECT_FALSE(AddrList_ValidEntry("10.0.0.1/8"));  // bits outside the mask
  EXPECT_FALSE(AddrList_ValidEntry("lb.example"));
  // Refused as an entry, although a list may carry the word, as the first test's does without
  // matching more addresses.
  EXPECT_FALSE(AddrList_ValidEntry("default"));
  EXPECT_FALSE(AddrList_ValidEntry(""));
  EXPECT_FALSE(AddrList_ValidEntry(nullptr));
}

}  // namespace
