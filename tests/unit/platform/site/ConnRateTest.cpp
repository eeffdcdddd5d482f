#include "platform/ConnRate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CaptureLog.h"

namespace {

constexpr uint64_t kSec = 1000ull * 1000 * 1000;
constexpr uint64_t kMsec = 1000ull * 1000;
// A clock that starts well away from zero, as the steady clock does.
constexpr uint64_t kT0 = 1000 * kSec;

struct Rates {
  ConnRate* pcr;
  Rates(std::vector<const char*> v, int nBits = 64, ConnRate* pcrFrom = nullptr, size_t nSlots = kConnRateSlots) {
    v.push_back(nullptr);
    pcr = ConnRate_New(v.data(), nullptr, nBits, pcrFrom, nSlots);
  }
  ~Rates() { ConnRate_Release(pcr); }
  Rates(const Rates&) = delete;
  Rates& operator=(const Rates&) = delete;
  bool Admit(const char* pszIP, uint64_t t) { return ConnRate_Admit(pcr, pszIP, kT0 + t, nullptr) != 0; }
  // Connections admitted out of n at one moment.
  int Burst(const char* pszIP, uint64_t t, int n) {
    int nIn = 0;
    for (int i = 0; i < n; ++i) nIn += Admit(pszIP, t);
    return nIn;
  }
};

// Under, at and over the rate: a burst of RATE, then one more per 60/RATE
// seconds; per network entry, each address of the network on its own; IPv6
// by its prefix, under the rate of the address that connects.
TEST(ConnRate, UnderAtAndOverTheRate) {
  struct Step {
    const char* pszIP;
    uint64_t t;  // since the case's start
    bool bIn;
  };
  struct Case {
    const char* pszName;
    std::vector<const char*> vRates;
    int nBits;
    std::vector<Step> vSteps;
  };
  const Case aCases[] = {
      {"burst of the rate, then one per interval",
       {"default=3"},
       64,
       {{"192.0.2.1", 0, true},
        {"192.0.2.1", 0, true},
        {"192.0.2.1", 0, true},
        {"192.0.2.1", 0, false},
        {"192.0.2.1", 20 * kSec - 1, false},
        {"192.0.2.1", 20 * kSec, true},
        {"192.0.2.1", 20 * kSec, false},
        {"192.0.2.2", 20 * kSec, true}}},
      {"a bucket full again after a minute",
       {"default=2"},
       64,
       {{"192.0.2.1", 0, true},
        {"192.0.2.1", 0, true},
        {"192.0.2.1", 60 * kSec, true},
        {"192.0.2.1", 60 * kSec, true},
        {"192.0.2.1", 60 * kSec, false}}},
      {"rate 1",
       {"default=1"},
       64,
       {{"192.0.2.1", 0, true}, {"192.0.2.1", 59 * kSec, false}, {"192.0.2.1", 60 * kSec, true}}},
      {"the most specific entry, each address of a network apart",
       {"10.0.0.0/8=2", "10.0.0.7=4", "default=1"},
       64,
       {{"10.1.1.1", 0, true},
        {"10.1.1.1", 0, true},
        {"10.1.1.1", 0, false},
        {"10.2.2.2", 0, true},
        {"10.0.0.7", 0, true},
        {"10.0.0.7", 0, true},
        {"10.0.0.7", 0, true},
        {"10.0.0.7", 0, true},
        {"10.0.0.7", 0, false},
        {"192.0.2.1", 0, true},
        {"192.0.2.1", 0, false}}},
      {"0 refuses every connection",
       {"203.0.113.0/24=0"},
       64,
       {{"203.0.113.5", 0, false}, {"203.0.113.5", 600 * kSec, false}, {"203.0.113.6", 0, false}}},
      {"IPv6 by its /64",
       {"default=2"},
       64,
       {{"2001:db8:1:2::1", 0, true},
        {"2001:db8:1:2:ffff::2", 0, true},
        {"2001:db8:1:2::3", 0, false},
        {"2001:db8:1:3::1", 0, true}}},
      {"IPv6 by a /48, under the connecting address's rate",
       {"2001:db8:1::/48=1", "2001:db8:1:5::9=3"},
       48,
       {{"2001:db8:1:2::1", 0, true},
        {"2001:db8:1:3::1", 0, false},
        {"2001:db8:1:5::9", 0, true},
        {"2001:db8:1:5::9", 0, true},
        {"2001:db8:1:5::9", 0, false},
        {"2001:db8:2::1", 0, true}}},
      {"an IPv4-mapped address is the IPv4 client",
       {"default=1"},
       64,
       {{"192.0.2.9", 0, true}, {"::ffff:192.0.2.9", 0, false}, {"::ffff:192.0.2.10", 0, true}}},
      {"a text that is no address: the default, by its text",
       {"default=1"},
       64,
       {{"unix", 0, true}, {"unix", 0, false}, {"other", 0, true}}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    Rates r(c.vRates, c.nBits);
    for (size_t i = 0; i < c.vSteps.size(); ++i) {
      const Step& s = c.vSteps[i];
      EXPECT_EQ(r.Admit(s.pszIP, s.t), s.bIn) << "step " << i << ": " << s.pszIP;
    }
  }
}

// Over a long stretch the rate holds: a burst, then the rate; and refused
// connections take nothing, so a client that keeps knocking gets in as soon
// as one that waited would.
TEST(ConnRate, LongRunRateAndRefusalsTakeNothing) {
  Rates r({"default=6"});
  int nIn = 0;
  for (uint64_t t = 0; t <= 600 * kSec; t += kSec / 10) nIn += r.Admit("192.0.2.1", t);
  EXPECT_EQ(nIn, 6 + 60);  // the burst, then one every 10 s for ten minutes

  Rates one({"default=1"});
  EXPECT_TRUE(one.Admit("192.0.2.1", 0));
  for (uint64_t t = 100 * kMsec; t < 60 * kSec; t += 100 * kMsec) ASSERT_FALSE(one.Admit("192.0.2.1", t)) << t;
  EXPECT_TRUE(one.Admit("192.0.2.1", 60 * kSec));
}

TEST(ConnRate, UnlimitedClientsTakeNoSlot) {
  Rates none({});
  Rates some({"10.0.0.0/8=5"});
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(none.Admit("192.0.2.1", 0));
    EXPECT_TRUE(some.Admit("192.0.2.1", 0));
  }
  EXPECT_EQ(ConnRate_Clients(none.pcr), 0u);
  EXPECT_EQ(ConnRate_Clients(some.pcr), 0u);
  EXPECT_EQ(ConnRate_Limit(some.pcr, "192.0.2.1"), -1);
  EXPECT_EQ(ConnRate_Limit(some.pcr, "10.9.9.9"), 5);
  EXPECT_NE(ConnRate_Admit(nullptr, "192.0.2.1", kT0, nullptr), 0);
}

// One refusal line per client per minute, however often it knocks.
TEST(ConnRate, FirstRefusalOfAMinuteIsTheOneToLog) {
  Rates r({"default=0"});
  struct Step {
    const char* pszIP;
    uint64_t t;
    int bLog;
  };
  const Step aSteps[] = {
      {"192.0.2.1", 0, 1},         {"192.0.2.1", 1 * kSec, 0}, {"192.0.2.2", 30 * kSec, 1},
      {"192.0.2.1", 59 * kSec, 0}, {"192.0.2.1", 60 * kSec, 1}, {"192.0.2.1", 61 * kSec, 0},
      {"192.0.2.2", 61 * kSec, 0}, {"192.0.2.2", 90 * kSec, 1},
  };
  for (const Step& s : aSteps) {
    int bLog = -1;
    EXPECT_EQ(ConnRate_Admit(r.pcr, s.pszIP, kT0 + s.t, &bLog), 0);
    EXPECT_EQ(bLog, s.bLog) << s.pszIP << " at " << s.t / kSec;
  }
  int bLog = -1;
  Rates open({"default=5"});
  EXPECT_NE(ConnRate_Admit(open.pcr, "192.0.2.1", kT0, &bLog), 0);
  EXPECT_EQ(bLog, 0);
}

TEST(ConnRate, BadEntriesAreSkippedAndReported) {
  const char* apsz[] = {"10.0.0.7", "10.0.0.7=x", "10.0.0.1/8=3", "10.0.0.9=2", nullptr};
  testsupport::CaptureLog log;
  ConnRate* pcr = ConnRate_New(apsz, log.Lcx(), 64, nullptr);
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[1], "ConnRateLimits entry \"10.0.0.7=x\" ignored: the limit is not a number from 0\n");
  EXPECT_EQ(ConnRate_Limit(pcr, "10.0.0.7"), -1);
  EXPECT_EQ(ConnRate_Limit(pcr, "10.0.0.9"), 2);
  EXPECT_STREQ(ConnRate_EntryFault("2001:db8::/48=x"), "the limit is not a number from 0");
  EXPECT_EQ(ConnRate_EntryFault("default=0"), nullptr);
  ConnRate_Release(pcr);
}

// A refresh's object takes over the table: a client keeps its count, under
// the new rate from its next connection on; an object of its own starts
// afresh.
TEST(ConnRate, RefreshKeepsTheCounts) {
  Rates old({"default=6"});
  EXPECT_EQ(old.Burst("192.0.2.1", 0, 2), 2);
  EXPECT_EQ(old.Burst("192.0.2.2", 0, 6), 6);
  Rates lower({"default=3"}, 64, old.pcr);
  EXPECT_EQ(lower.Burst("192.0.2.1", 0, 5), 1);  // 2 counted of 3
  EXPECT_EQ(lower.Burst("192.0.2.2", 0, 5), 0);
  // 6 counted drain to 2 at 3 a minute.
  EXPECT_FALSE(lower.Admit("192.0.2.2", 80 * kSec - kMsec));
  EXPECT_TRUE(lower.Admit("192.0.2.2", 80 * kSec));
  Rates higher({"default=60"}, 64, lower.pcr);
  EXPECT_EQ(higher.Burst("192.0.2.1", 0, 100), 57);
  Rates fresh({"default=3"});
  EXPECT_EQ(fresh.Burst("192.0.2.2", 0, 5), 3);
  EXPECT_EQ(ConnRate_Slots(lower.pcr), ConnRate_Slots(old.pcr));
}

std::string FloodAddress(uint32_t u) {
  char sz[16];
  snprintf(sz, sizeof sz, "10.%u.%u.%u", (u >> 16) & 0xff, (u >> 8) & 0xff, u & 0xff);
  return sz;
}

// A million distinct addresses, all within one second and so all still in
// debt: the table keeps its size, and the client that used up its minute
// before the flood is still held back after it, since a new client takes the
// slot of the one with the least left to wait.
TEST(ConnRate, FloodOfDistinctAddressesStaysBounded) {
  Rates r({"192.0.2.1=3", "default=600"});
  EXPECT_EQ(r.Burst("192.0.2.1", 0, 3), 3);
  for (uint32_t u = 0; u < 1000000; ++u) ASSERT_TRUE(r.Admit(FloodAddress(u).c_str(), u * 1000));
  EXPECT_EQ(ConnRate_Slots(r.pcr), kConnRateSlots);
  EXPECT_LE(ConnRate_Clients(r.pcr), kConnRateSlots);
  EXPECT_GT(ConnRate_Forgotten(r.pcr), 0u);  // more clients in debt than slots
  EXPECT_FALSE(r.Admit("192.0.2.1", 1 * kSec));
  EXPECT_TRUE(r.Admit("192.0.2.1", 20 * kSec));
}

// One set of eight slots, so that every client shares it: a new client takes
// an idle slot first, forgetting nobody; in a set of clients all in debt, the
// one with the least left to wait, who then gets in early (the error admits).
TEST(ConnRate, FullSetForgetsTheClientWithTheLeastDebt) {
  Rates idle({"default=60"}, 64, nullptr, 8);
  ASSERT_EQ(ConnRate_Slots(idle.pcr), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(idle.Admit(FloodAddress(i).c_str(), 0));
  for (int i = 8; i < 16; ++i) EXPECT_TRUE(idle.Admit(FloodAddress(i).c_str(), 2 * kSec));
  EXPECT_EQ(ConnRate_Forgotten(idle.pcr), 0u);
  EXPECT_EQ(ConnRate_Clients(idle.pcr), 8u);

  Rates r({"default=10"}, 64, nullptr, 8);
  // Client i uses i + 1 of its ten connections.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.Burst(FloodAddress(i).c_str(), 0, i + 1), i + 1);
  EXPECT_TRUE(r.Admit("192.0.2.1", 0));  // takes client 0's slot
  EXPECT_EQ(ConnRate_Forgotten(r.pcr), 1u);
  EXPECT_EQ(r.Burst(FloodAddress(0).c_str(), 0, 20), 10);  // forgotten: a whole minute again
  EXPECT_EQ(r.Burst(FloodAddress(7).c_str(), 0, 20), 2);   // the others keep theirs
  EXPECT_EQ(r.Burst(FloodAddress(6).c_str(), 0, 20), 3);
}

// Threads admitting at one moment: each client gets exactly its burst, while
// a refresh builds and drops rate objects over the same table.
TEST(ConnRate, ConcurrentUseCountsExactly) {
  Rates r({"default=100"});
  constexpr int kThreads = 8;
  const char* const apszIPs[] = {"10.0.0.1", "10.0.0.2", "2001:db8::1"};
  std::atomic<int> anIn[3] = {0, 0, 0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < kThreads; ++t) {
    vThreads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int n = (t + i) % 3;
        if (ConnRate_Admit(r.pcr, apszIPs[n], kT0, nullptr) != 0) anIn[n].fetch_add(1);
      }
    });
  }
  vThreads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      const char* apsz[] = {"default=100", nullptr};
      ConnRate* pcr = ConnRate_New(apsz, nullptr, 64, r.pcr);
      ConnRate_Admit(pcr, "192.0.2.200", kT0, nullptr);
      ConnRate_Release(pcr);
    }
  });
  for (std::thread& th : vThreads) th.join();
  for (const std::atomic<int>& n : anIn) EXPECT_EQ(n.load(), 100);
}

}  // namespace
