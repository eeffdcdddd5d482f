// The relay checks' rules apart from the network: the run of probe results
// that marks a relay down or up (fall, rise, and a mark a session made), the
// greeting lines a probe accepts, and the down relay's probe interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/RelayCheck.h"
#include "smtp/RelayDialect.h"

namespace {

struct CountCase {
  const char* pszName;
  bool bUp;                 // the checks' view at the start
  std::string sResults;     // per probe: '+' good, '-' failed, 'm' a session's mark then a good probe
  std::vector<int> vChanges;  // what each probe changes
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.pszName; }

class CheckCount : public ::testing::TestWithParam<CountCase> {};

constexpr unsigned kRise = 2;
constexpr unsigned kFall = 3;
constexpr int S = RELAYCHECK_SAME, U = RELAYCHECK_UP, D = RELAYCHECK_DOWN;

TEST_P(CheckCount, Changes) {
  const CountCase& c = GetParam();
  RelayCheckCount count{c.bUp, 0, 0};
  bool bMarked = !c.bUp;  // the list's mark, as the probes leave it
  std::vector<int> v;
  for (char r : c.sResults) {
    if (r == 'm') bMarked = true;
    const int n = RelayCheckCount_Add(&count, bMarked, r != '-', kRise, kFall);
    if (n == U) bMarked = false;
    if (n == D) bMarked = true;
    v.push_back(n);
  }
  EXPECT_EQ(v, c.vChanges);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckCount,
    ::testing::Values(
        CountCase{"FallFailuresInARowMarkDown", true, "---", {S, S, D}},
        CountCase{"AGoodProbeStartsTheFallAgain", true, "--+---", {S, S, S, S, S, D}},
        CountCase{"RiseGoodProbesInARowBringUp", false, "++", {S, U}},
        CountCase{"AFailureStartsTheRiseAgain", false, "+-++", {S, S, S, U}},
        CountCase{"DownAndUpAgain", true, "---++", {S, S, D, S, U}},
        CountCase{"ASessionsMarkIsLiftedByRiseGoodProbes", true, "+m+", {S, S, U}},
        // A mark the checks did not make: an up relay's failures count
        // from nothing once it is up again.
        CountCase{"AfterASessionsMarkTheFallCountsAnew", true, "--m+---", {S, S, S, U, S, S, D}}));

struct GreetingCase {
  const char* pszLine;
  int nKind;
};

TEST(CheckGreeting, Lines) {
  const GreetingCase aCases[] = {
      {"220 relay.test ESMTP", GREETING_OK},
      {"220", GREETING_OK},
      {"250 odd but 2xx", GREETING_OK},
      {"220-relay.test first line", GREETING_MORE},
      {"421 4.3.2 busy", GREETING_REFUSED},
      {"554 no service", GREETING_REFUSED},
      {"220relay", GREETING_REFUSED},
      {"22 short", GREETING_REFUSED},
      {"SSH-2.0-OpenSSH", GREETING_REFUSED},
      {"", GREETING_REFUSED},
  };
  for (const GreetingCase& c : aCases) EXPECT_EQ(RelayCheck_GreetingLine(c.pszLine), c.nKind) << c.pszLine;
}

TEST(CheckInterval, ADownRelayIsProbedAFifthOfTheIntervalApartAtLeastEverySecond) {
  const unsigned aCases[][2] = {{1, 1}, {4, 1}, {5, 1}, {9, 1}, {10, 2}, {30, 6}, {3600, 720}};
  for (const auto& c : aCases) EXPECT_EQ(RelayCheck_DownIntervalSecs(c[0]), c[1]) << c[0];
}

TEST(CheckHeader, LocalIsVersion2WithTheLocalCommandAndNoAddresses) {
  const std::string sSig("\r\n\r\n\0\r\nQUIT\n", 12);
  EXPECT_EQ(proxyv2_local_header(), sSig + std::string("\x20\x00\x00\x00", 4));
}

}  // namespace
