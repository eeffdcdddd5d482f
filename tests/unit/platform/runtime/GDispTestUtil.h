// Helpers for the dispatcher tests: running a context until a continuation
// stops it, with a watchdog so that a lost continuation fails the test
// instead of hanging it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>

#include "platform/GDisp.h"

namespace gdisptest {

struct Watchdog {
  GDispCx* pgdc;
  std::atomic<bool> bFired{false};
};

inline void Watchdog_Fire(void* p) {
  auto* pw = static_cast<Watchdog*>(p);
  pw->bFired = true;
  GDispCx_Stop(pw->pgdc);
}

// Runs pgdc until a continuation calls GDispCx_Stop; false when the watchdog
// had to stop it.
inline bool RunUntilStopped(GDispCx* pgdc, unsigned nLimitMsecs = 20000) {
  Watchdog w{pgdc};
  GDisp* pgdWatch = GDisp_New(pgdc);
  GDisp_Timer(pgdWatch, nLimitMsecs, Watchdog_Fire, &w);
  GDispCx_Run(pgdc);
  GDisp_Delete(pgdWatch);
  GDispCx_RunReady(pgdc);  // lets the cancelled watchdog's handler go
  return !w.bFired;
}

inline void StopCx(void* p) { GDispCx_Stop(static_cast<GDispCx*>(p)); }

}  // namespace gdisptest
