// An exception out of a dispatcher thread's work ends that work only: a
// continuation's ends its own session (its frames unwind with a fresh
// exception number), any other handler's is logged, and the context goes on.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/GDisp.h"
#include "CaptureLog.h"
#include "GDispTestUtil.h"
#include "platform/runtime/GDispOps.h"

using gdisptest::RunUntilStopped;
using gdisptest::StopCx;

namespace {

struct Session {
  GDisp* pgd = nullptr;
  std::function<void()> fnThrow;
  std::vector<int> vWhy;  // the reasons its frame's cleanup was called with
  bool bReturned = false;
};

int Session_Cleanup(void* pFrame, int nWhy) {
  (*static_cast<Session**>(pFrame))->vWhy.push_back(nWhy);
  return 0;
}

void Session_Return(void* p) { static_cast<Session*>(p)->bReturned = true; }

void Session_Throw(void* p) { static_cast<Session*>(p)->fnThrow(); }

struct Case {
  const char* pszName;
  std::function<void()> fnThrow;
  const char* pszWhat;
};

class Faults : public ::testing::TestWithParam<Case> {};

TEST_P(Faults, AThrowingContinuationEndsItsSessionAndTheContextGoesOn) {
  GDispCx* pgdc = GDispCx_New(1);
  testsupport::CaptureLog log;
  GDispCx_SetLog(pgdc, log.Lcx());
  Session s;
  s.fnThrow = GetParam().fnThrow;
  s.pgd = GDisp_New(pgdc);
  *static_cast<Session**>(GDisp_Enter(s.pgd, sizeof(Session*), Session_Return, &s, Session_Cleanup)) = &s;
  GDisp_Resume(s.pgd, Session_Throw, &s);
  // Another session's timer stops the context: it still runs after the throw.
  GDisp* pgdOther = GDisp_New(pgdc);
  GDisp_Timer(pgdOther, 20, StopCx, pgdc);

  EXPECT_TRUE(RunUntilStopped(pgdc));
  ASSERT_EQ(s.vWhy.size(), 1u);
  EXPECT_NE(s.vWhy[0], 0);  // unwound as by an exception, not left
  EXPECT_EQ(GDisp_GetFrame(s.pgd), nullptr);
  EXPECT_FALSE(s.bReturned);
  EXPECT_NE(log.WithLevels().find(std::string("1 dispatcher thread: a continuation failed: ") + GetParam().pszWhat),
            std::string::npos)
      << log.WithLevels();

  GDisp_Delete(s.pgd);
  GDisp_Delete(pgdOther);
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
}

INSTANTIATE_TEST_SUITE_P(
    Thrown, Faults,
    ::testing::Values(Case{"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                      Case{"system_error",
                           [] { throw std::system_error(EMFILE, std::system_category(), "epoll"); },
                           "epoll: Too many open files"},
                      Case{"runtime_error", [] { throw std::runtime_error("odd"); }, "odd"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.pszName); });

TEST(Faults, AThrowingHandlerIsLoggedAndTheContextGoesOn) {
  GDispCx* pgdc = GDispCx_New(1);
  testsupport::CaptureLog log;
  GDispCx_SetLog(pgdc, log.Lcx());
  GDisp* pgd = GDisp_New(pgdc);
  asio::post(gdisp::Executor(pgd), [] { throw std::system_error(EMFILE, std::system_category(), "eventfd"); });
  GDisp_Timer(pgd, 20, StopCx, pgdc);

  EXPECT_TRUE(RunUntilStopped(pgdc));
  EXPECT_NE(log.WithLevels().find("1 dispatcher thread: a handler failed: eventfd: Too many open files; going on"),
            std::string::npos)
      << log.WithLevels();

  GDisp_Delete(pgd);
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
}

}  // namespace
