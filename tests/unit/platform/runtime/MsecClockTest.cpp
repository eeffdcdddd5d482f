// Deadlines on the wrapping millisecond clock: the same answers on either
// side of the wrap, and a timer that never overshoots the deadline.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/MsecClock.h"

namespace {

struct DeadlineCase {
  uint32_t uNow;
  uint32_t uDeadline;
  bool bPassed;
  uint32_t uWait;  // when not passed
};

TEST(MsecDeadline, AcrossTheWrap) {
  const DeadlineCase aCases[] = {
      {1000, 1000, true, 0},                 // at the deadline
      {1001, 1000, true, 0},                 // just past
      {999, 1000, false, 0},                 // one short: look again at once
      {0, 5000, false, 4999},                // ahead
      {0xfffffc18u, 1000, false, 1999},      // now before the wrap, the deadline after it
      {500, 0xfffffe0cu, true, 0},           // the deadline before the wrap, now after it
      {0x7ffffffeu, 0, true, 0},             // the farthest past that still counts as passed
      {0x7fffffffu, 0, false, 0x80000000u},  // beyond that: taken as ahead
  };
  for (const DeadlineCase& c : aCases) {
    SCOPED_TRACE(::testing::Message() << "now " << c.uNow << " deadline " << c.uDeadline);
    EXPECT_EQ(MsecDeadline_Passed(c.uNow, c.uDeadline), c.bPassed);
    if (!c.bPassed) {
      EXPECT_EQ(MsecDeadline_Wait(c.uNow, c.uDeadline), c.uWait);
    }
  }
}

// What a wait is given: never negative, also across the wrap.
TEST(MsecDeadline, Left) {
  const struct {
    uint32_t uNow;
    uint32_t uDeadline;
    int32_t nLeft;
  } aCases[] = {
      {1000, 1000, 0},            // at the deadline
      {1001, 1000, 0},            // past it
      {0, 5000, 5000},            // ahead
      {0xfffffc18u, 1000, 2000},  // the deadline after the wrap
      {500, 0xfffffe0cu, 0},      // the deadline before the wrap, now after it
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(::testing::Message() << "now " << c.uNow << " deadline " << c.uDeadline);
    EXPECT_EQ(MsecDeadline_Left(c.uNow, c.uDeadline), c.nLeft);
  }
}

}  // namespace
