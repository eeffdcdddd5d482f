#include "platform/ConnCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CaptureLog.h"

namespace {

TEST(ConnCounter, MostSpecificLimitApplies) {
  struct Case {
    std::vector<const char*> vLimits;
    const char* pszIP;
    int nLimit;
  };
  const Case aCases[] = {
      {{"10.0.0.7=5", "10.0.0.0/8=20", "default=100"}, "10.0.0.7", 5},
      {{"10.0.0.7=5", "10.0.0.0/8=20", "default=100"}, "10.0.0.8", 20},
      {{"10.0.0.7=5", "10.0.0.0/8=20", "default=100"}, "11.0.0.1", 100},
      {{"default=100", "10.0.0.0/8=20", "10.0.0.7=5"}, "10.0.0.7", 5},  // order does not matter
      {{"10.0.0.0/8=20", "10.1.0.0/16=7"}, "10.1.2.3", 7},
      {{"10.1.0.0/16=7", "10.0.0.0/8=20"}, "10.1.2.3", 7},
      {{"10.1.0.0/16=7", "10.0.0.0/8=20"}, "10.2.2.3", 20},
      {{"10.0.0.0/255.0.0.0=9"}, "10.200.0.1", 9},
      {{"10.1.=3"}, "10.1.9.9", 3},
      {{"10.1.=3"}, "10.11.9.9", -1},
      {{" 10.0.0.7 = 5 "}, "10.0.0.7", 5},  // blanks around the parts
      {{"10.0.0.7=5", "10.0.0.7=6"}, "10.0.0.7", 6},  // the last one given wins
      {{"DEFAULT=0"}, "192.0.2.1", 0},
      {{"0.0.0.0/0=4", "default=8"}, "192.0.2.1", 4},  // a network before default
      {{}, "192.0.2.1", -1},
      {{"default=3"}, "not-an-address", 3},
      // IPv6, bare or in brackets; the longer prefix first; one family's
      // patterns never cover the other's addresses.
      {{"2001:db8::7=5", "2001:db8::/32=20", "default=100"}, "2001:db8::7", 5},
      {{"2001:db8::7=5", "2001:db8::/32=20", "default=100"}, "2001:db8:1::7", 20},
      {{"2001:db8::7=5", "2001:db8::/32=20", "default=100"}, "2001:db9::7", 100},
      {{"[2001:db8::]/32=20", "[2001:db8:1::]/48=4"}, "2001:db8:1:2::3", 4},
      {{"[2001:db8::7]=5"}, "2001:db8::7", 5},
      {{"2001:db8::/127=2"}, "2001:db8::1", 2},
      {{"2001:db8::/127=2"}, "2001:db8::2", -1},
      {{"::/0=6", "default=1"}, "fe80::1", 6},
      {{"::/0=6"}, "192.0.2.1", -1},
      {{"0.0.0.0/0=6"}, "2001:db8::1", -1},
      {{"192.0.2.0/24=3"}, "::ffff:192.0.2.9", 3},  // IPv4-mapped is IPv4
      {{"::1=1"}, "::1", 1},
  };
  for (const Case& c : aCases) {
    std::vector<const char*> v = c.vLimits;
    v.push_back(nullptr);
    ConnCounter* pcc = ConnCounter_New(v.data());
    EXPECT_EQ(ConnCounter_Limit(pcc, c.pszIP), c.nLimit) << c.pszIP << " with " << (v[0] ? v[0] : "nothing");
    ConnCounter_Release(pcc);
  }
  ConnCounter* pcc = ConnCounter_New(nullptr);
  EXPECT_EQ(ConnCounter_Limit(pcc, "10.0.0.1"), -1);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.1"), 0);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.1"), 0);
  ConnCounter_Release(pcc);
}

TEST(ConnCounter, BadEntriesAreSkippedAndReported) {
  const char* apsz[] = {"10.0.0.7", "10.0.0.7=x", "=5", "host.example=5", "10.0.0.7=-1", "10.0.0.1/8=3",
                        "10.0.0.9=2", "  ", nullptr};
  testsupport::CaptureLog log;
  ConnCounter* pcc = ConnCounter_New(apsz, log.Lcx());
  EXPECT_EQ(log.Lines().size(), 6u);
  EXPECT_EQ(log.Lines()[0], "ConnLimits entry \"10.0.0.7\" ignored: no \"=LIMIT\" after the address or network\n");
  EXPECT_EQ(ConnCounter_Limit(pcc, "10.0.0.7"), -1);
  EXPECT_EQ(ConnCounter_Limit(pcc, "10.0.0.9"), 2);
  ConnCounter_Release(pcc);
}

TEST(ConnCounter, RefusedConnectionsCountAndAreBalanced) {
  const char* apsz[] = {"10.0.0.7=2", nullptr};
  ConnCounter* pcc = ConnCounter_New(apsz);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);
  EXPECT_EQ(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);  // the third is over
  EXPECT_EQ(ConnCounter_Count(pcc, "10.0.0.7"), 3);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.7"), 2);  // the refused one leaves
  EXPECT_EQ(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);  // still two open
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.7"), 2);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.7"), 1);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.7"), 1);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.7"), 0);
  // A decrement too many does not go below zero or earn a credit.
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "10.0.0.7"), 0);
  EXPECT_EQ(ConnCounter_Count(pcc, "10.0.0.7"), 0);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);
  EXPECT_EQ(ConnCounter_IPIncr(pcc, "10.0.0.7"), 0);
  // Other addresses are counted apart, without a limit here.
  for (int i = 0; i < 10; ++i) EXPECT_NE(ConnCounter_IPIncr(pcc, "10.0.0.8"), 0);
  ConnCounter_Release(pcc);
}

// IPv6 addresses share a count with the others of their prefix, of the
// length asked for; IPv4 addresses (IPv4-mapped ones among them) each have
// their own, whatever that length.
TEST(ConnCounter, IPv6ClientsAreCountedByPrefix) {
  struct Case {
    int nBits;
    const char* pszFirst;
    const char* pszSecond;
    bool bTogether;
  };
  const Case aCases[] = {
      {64, "2001:db8:1:2::7", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {64, "2001:db8:1:2::7", "2001:db8:1:3::7", false},
      {0, "2001:db8:1:2::7", "2001:db8:1:2::8", true},  // out of range: the default /64
      {129, "2001:db8:1:2::7", "2001:db8:1:3::7", false},
      {48, "2001:db8:1:2::7", "2001:db8:1:ffff::7", true},
      {48, "2001:db8:1::7", "2001:db8:2::7", false},
      {56, "2001:db8:1:2ff::7", "2001:db8:1:200::9", true},  // a prefix inside a group
      {56, "2001:db8:1:2ff::7", "2001:db8:1:300::7", false},
      {1, "2001:db8::1", "7fff::1", true},
      {1, "2001:db8::1", "8000::1", false},
      {128, "2001:db8::1", "2001:db8::1", true},
      {128, "2001:db8::1", "2001:db8::2", false},
      {127, "2001:db8::2", "2001:db8::3", true},
      {48, "2001:db8::1", "[2001:db8::2]", false},  // not an address: its own text
      {48, "192.0.2.1", "192.0.2.2", false},
      {8, "192.0.2.1", "::ffff:192.0.2.1", true},  // the same IPv4 address
      {8, "::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {96, "::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  const char* apsz[] = {"default=1", nullptr};
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::to_string(c.nBits) + " " + c.pszFirst + " " + c.pszSecond);
    ConnCounter* pcc = ConnCounter_New(apsz, nullptr, c.nBits);
    EXPECT_NE(ConnCounter_IPIncr(pcc, c.pszFirst), 0);
    EXPECT_EQ(ConnCounter_IPIncr(pcc, c.pszSecond) != 0, !c.bTogether);
    EXPECT_EQ(ConnCounter_Count(pcc, c.pszFirst), c.bTogether ? 2 : 1);
    // Each address's end takes its count off the one it was counted under.
    EXPECT_EQ(ConnCounter_IPDecr(pcc, c.pszSecond), c.bTogether ? 1 : 0);
    EXPECT_EQ(ConnCounter_IPDecr(pcc, c.pszFirst), 0);
    EXPECT_EQ(ConnCounter_Count(pcc, c.pszSecond), 0);
    ConnCounter_Release(pcc);
  }
}

// The limit of the connecting address applies to its prefix's count, and a
// limit for the prefix as a network is one for the prefix as a whole.
TEST(ConnCounter, AnAddressLimitAppliesToItsPrefixCount) {
  const char* apsz[] = {"2001:db8:1:2::/64=2", "2001:db8:1:2::9=3", nullptr};
  ConnCounter* pcc = ConnCounter_New(apsz);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "2001:db8:1:2::1"), 0);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "2001:db8:1:2::2"), 0);
  EXPECT_EQ(ConnCounter_IPIncr(pcc, "2001:db8:1:2::3"), 0);  // the third of the /64
  EXPECT_EQ(ConnCounter_Limit(pcc, "2001:db8:1:2::9"), 3);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "2001:db8:1:2::3"), 2);
  EXPECT_NE(ConnCounter_IPIncr(pcc, "2001:db8:1:2::9"), 0);  // its own limit: 3
  EXPECT_EQ(ConnCounter_Count(pcc, "2001:db8:1:2::abcd"), 3);
  ConnCounter_Release(pcc);
}

TEST(ConnCounter, ZeroLimitRefusesEveryConnection) {
  const char* apsz[] = {"192.0.2.0/24=0", nullptr};
  ConnCounter* pcc = ConnCounter_New(apsz);
  EXPECT_EQ(ConnCounter_IPIncr(pcc, "192.0.2.1"), 0);
  EXPECT_EQ(ConnCounter_IPDecr(pcc, "192.0.2.1"), 0);
  ConnCounter_Release(pcc);
}

// Threads admitting and closing connections: the limit holds at every moment
// and all counts return to zero.
TEST(ConnCounter, ConcurrentUse) {
  const char* apsz[] = {"default=3", nullptr};
  ConnCounter* pcc = ConnCounter_New(apsz);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const char* const apszIPs[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  std::vector<std::thread> vThreads;
  std::atomic<int> anOpen[3] = {0, 0, 0};
  std::atomic<bool> bOverLimit{false};
  for (int t = 0; t < kThreads; ++t) {
    vThreads.emplace_back([&, t] {
      ConnCounter_AddRef(pcc);
      for (int i = 0; i < kRounds; ++i) {
        int n = (t + i) % 3;
        if (ConnCounter_IPIncr(pcc, apszIPs[n])) {
          if (anOpen[n].fetch_add(1) + 1 > 3) bOverLimit = true;
          anOpen[n].fetch_sub(1);
        }
        ConnCounter_IPDecr(pcc, apszIPs[n]);
      }
      ConnCounter_Release(pcc);
    });
  }
  for (std::thread& th : vThreads) th.join();
  EXPECT_FALSE(bOverLimit);
  for (const char* psz : apszIPs) EXPECT_EQ(ConnCounter_Count(pcc, psz), 0);
  ConnCounter_Release(pcc);
}

}  // namespace
