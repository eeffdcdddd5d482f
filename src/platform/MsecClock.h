// Deadlines on the millisecond clock of GetNowMsecs (GDisp.h). The clock is
// 32 bits wide and wraps every 49.7 days, so a deadline is never compared
// with "<": the unsigned difference tells the two apart across the wrap, as
// long as the deadline lies less than 2^31 ms from now.
#pragma once
#include <cstdint>

// Whether uDeadline has come at uNow.
inline bool MsecDeadline_Passed(uint32_t uNow, uint32_t uDeadline) { return uNow - uDeadline < 0x7fffffffu; }

// For a deadline that has not come yet: the milliseconds to set a timer for
// before looking again, one less than what is left.
inline uint32_t MsecDeadline_Wait(uint32_t uNow, uint32_t uDeadline) { return (0u - (uNow - uDeadline)) - 1u; }

// The milliseconds left until uDeadline, 0 once it has come: a wait's time
// limit, which a negative value would make endless.
inline int32_t MsecDeadline_Left(uint32_t uNow, uint32_t uDeadline) {
  const int32_t nLeft = static_cast<int32_t>(uDeadline - uNow);
  return nLeft > 0 ? nLeft : 0;
}
