/*
 * Checks a badness score kept per address: each offence adds a fixed penalty up to a cap, and each
 * full period halves the score or takes off a fixed step. Tests make their lists through the
 * fixture, which swaps in a clock moved by hand, so periods pass without waiting. A list goes on
 * using the fixture's clock, so every test releases its list before it ends.
 */
#include "platform/BadGuysList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/site/BadGuysListClock.h"

namespace {

// The time is atomic because the threads of ConcurrentOffences may read it at once through the
// list.
struct FakeClock {
  std::atomic<int64_t> tNow{1000000};
  static int64_t Now(void* cx) { return static_cast<FakeClock*>(cx)->tNow.load(); }
};

class BadGuys : public ::testing::Test {
 protected:
  BadGuysList* Make(unsigned uMax, unsigned uPenalty, unsigned uCap, unsigned uDecay, bool bLinear,
                    const char* const* apszExcluded = nullptr) {
    BadGuysListNewInfo info{uMax, uPenalty, uCap, uDecay, bLinear ? 1 : 0, apszExcluded};
    BadGuysList* p = BadGuysList_New(&info);
    BadGuysList_SetClock(p, &FakeClock::Now, &clock_);
    return p;
  }
  void Advance(int64_t n) { clock_.tNow += n; }
  FakeClock clock_;
};

TEST_F(BadGuys, PenaltyUpToTheCap) {
  BadGuysList* p = Make(100, 2, 5, 900, false);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 0u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 2u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 4u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 5u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 5u);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 5u);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.2"), 0u);
  BadGuysList_MakeGood(p, "10.0.0.1");
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 0u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 2u);  // starts afresh
  BadGuysList_Release(p);
}

TEST_F(BadGuys, HalvingDecay) {
  BadGuysList* p = Make(100, 40, 60, 900, false);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 40u);
  Advance(899);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 40u);
  // The read at 899 did not restart the period, so one more tick completes it and halves 40 to 20.
  Advance(1);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 20u);
  Advance(1800);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 5u);
  // A new offence adds to the decayed badness and starts a new period.
  Advance(450);
  // 5 + 40. The half period already run is dropped: the next halving comes 900 after this offence.
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 45u);
  Advance(899);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 45u);
  Advance(1);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 22u);
  // Five halvings already take 22 to 0 (11, 5, 2, 1, 0). The count of 40 matters because a plain
  // shift by it would be undefined for a 32-bit unsigned.
  Advance(900 * 40);  // many periods at once
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 0u);
  BadGuysList_Release(p);
}

TEST_F(BadGuys, LinearDecay) {
  BadGuysList* p = Make(100, 2, 60, 900, true);
  for (int i = 0; i < 3; ++i) BadGuysList_MakeWorse(p, "10.0.0.1");
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 6u);
  Advance(900);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 4u);
  // Now 2699 after the last offence, which is two full periods: 6 - 2 * 2 = 2. The next tick
  // completes the third.
  Advance(1799);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 2u);
  Advance(1);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 0u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 2u);  // gone, so afresh
  BadGuysList_Release(p);
}

TEST_F(BadGuys, NoDecayWithZeroTime) {
  BadGuysList* p = Make(100, 3, 60, 0, false);
  BadGuysList_MakeWorse(p, "10.0.0.1");
  Advance(1000000);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 3u);
  BadGuysList_Release(p);
}

TEST_F(BadGuys, ExcludedAddressesNeverGetWorse) {
  // A whole address, a network with a leading blank and a leading part ending in a dot all match;
  // the unreadable entry does not spoil the others.
  const char* apsz[] = {"10.0.0.1", " 192.168.0.0/16", "172.16.", "garbage", nullptr};
  BadGuysList* p = Make(100, 2, 60, 900, false, apsz);
  for (const char* psz : {"10.0.0.1", "192.168.44.1", "172.16.0.9"}) {
    EXPECT_EQ(BadGuysList_MakeWorse(p, psz), 0u) << psz;
    EXPECT_EQ(BadGuysList_HowBad(p, psz), 0u) << psz;
  }
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.2"), 2u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "172.17.0.9"), 2u);
  BadGuysList_Release(p);
}

// IPv6 clients by their text: excluded by an IPv6 prefix, each address
// kept on its own.
TEST_F(BadGuys, Ipv6AddressesAndPrefixes) {
  const char* apsz[] = {"2001:db8:1::/48", nullptr};
  BadGuysList* p = Make(100, 2, 60, 900, false, apsz);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "2001:db8:1::9"), 0u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "2001:db8:2::9"), 2u);
  EXPECT_EQ(BadGuysList_MakeWorse(p, "2001:db8:2::9"), 4u);
  EXPECT_EQ(BadGuysList_HowBad(p, "2001:db8:2::a"), 0u);
  BadGuysList_Release(p);
}

TEST_F(BadGuys, FullTableDropsTheLeastRecentlyRaised) {
  BadGuysList* p = Make(2, 5, 60, 900, false);
  BadGuysList_MakeWorse(p, "10.0.0.1");
  BadGuysList_MakeWorse(p, "10.0.0.2");
  BadGuysList_MakeWorse(p, "10.0.0.1");  // 10.0.0.2 is now the oldest
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.3"), 5u);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.2"), 0u);
  // Two raises of 5. The second saved it from eviction although it was entered first.
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 10u);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.3"), 5u);
  BadGuysList_Release(p);

  p = Make(0, 5, 60, 900, false);  // no room at all
  // The result is the score kept, not the penalty, so it is 0 when nothing can be stored.
  EXPECT_EQ(BadGuysList_MakeWorse(p, "10.0.0.1"), 0u);
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), 0u);
  BadGuysList_Release(p);
}

TEST_F(BadGuys, ConcurrentOffences) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  // The cap equals the number of offences, 8 * 500 = 4000, and the clock stands still, so neither
  // clipping nor decay can hide a lost update.
  BadGuysList* p = Make(16, 1, kThreads * kRounds, 900, false);
  std::vector<std::thread> v;
  for (int t = 0; t < kThreads; ++t) {
    v.emplace_back([&, t] {
      BadGuysList_AddRef(p);
      for (int i = 0; i < kRounds; ++i) {
        BadGuysList_MakeWorse(p, "10.0.0.1");
        BadGuysList_HowBad(p, t % 2 ? "10.0.0.2" : "10.0.0.1");
        if (i % 50 == 0) BadGuysList_MakeGood(p, "10.0.0.3");
      }
      BadGuysList_Release(p);
    });
  }
  for (std::thread& th : v) th.join();
  EXPECT_EQ(BadGuysList_HowBad(p, "10.0.0.1"), unsigned{kThreads * kRounds});
  BadGuysList_Release(p);
}

}  // namespace
