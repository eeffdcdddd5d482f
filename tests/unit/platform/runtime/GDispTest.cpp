#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/GDisp.h"
#include "platform/runtime/GDispOps.h"
#include "GDispTestUtil.h"

using gdisptest::RunUntilStopped;
using gdisptest::StopCx;

namespace {

// ---- frames and exceptions (driven from the test thread, the context idle) ----

struct FrameLog {
  GDisp* pgd = nullptr;
  std::vector<std::string> v;
  int nTake = 0;  // exception number the middle frame takes
};

struct TestFrame {
  FrameLog* pLog;
  char name;
  char pad[60];
};

void RecordReturn(void* p) {
  auto* pLog = static_cast<std::pair<FrameLog*, char>*>(p);
  pLog->first->v.push_back(std::string("return ") + pLog->second);
}

int CleanupPassing(void* pFrame, int nWhy) {
  auto* pf = static_cast<TestFrame*>(pFrame);
  pf->pLog->v.push_back(std::string("cleanup ") + pf->name + (nWhy ? " exc" : " 0"));
  return 0;
}

void AfterTaken(void* p) {
  auto* pLog = static_cast<FrameLog*>(p);
  pLog->v.push_back("resumed");
  GDisp_Leave(pLog->pgd);
}

int CleanupTaking(void* pFrame, int nWhy) {
  auto* pf = static_cast<TestFrame*>(pFrame);
  if (nWhy != pf->pLog->nTake) return CleanupPassing(pFrame, nWhy);
  pf->pLog->v.push_back(std::string("taken by ") + pf->name);
  GDisp_Resume(pf->pLog->pgd, AfterTaken, pf->pLog);
  return 1;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pgdc = GDispCx_New(1);
    log.pgd = GDisp_New(pgdc);
  }
  void TearDown() override {
    GDisp_Delete(log.pgd);
    GDispCx_RunReady(pgdc);
    GDispCx_Delete(pgdc);
  }
  TestFrame* Enter(char name, GDispCleanupFn cleanup) {
    rets.push_back(new std::pair<FrameLog*, char>(&log, name));
    auto* pf = static_cast<TestFrame*>(GDisp_Enter(log.pgd, sizeof(TestFrame), RecordReturn, rets.back(), cleanup));
    for (char c : pf->pad) EXPECT_EQ(c, 0);
    pf->pLog = &log;
    pf->name = name;
    return pf;
  }
  ~FrameTest() override {
    for (auto* p : rets) delete p;
  }
  GDispCx* pgdc = nullptr;
  FrameLog log;
  std::vector<std::pair<FrameLog*, char>*> rets;
};

TEST_F(FrameTest, ExceptionStopsAtTheFrameThatTakesIt) {
  int nExc = GDisp_GetException(log.pgd);
  log.nTake = nExc;
  TestFrame* pfA = Enter('A', CleanupPassing);
  TestFrame* pfB = Enter('B', CleanupTaking);
  Enter('C', CleanupPassing);
  GDisp_Exception(log.pgd, nExc);
  EXPECT_EQ(log.v, (std::vector<std::string>{"cleanup C exc", "taken by B"}));
  EXPECT_EQ(GDisp_GetFrame(log.pgd), pfB);  // the taking frame stays

  GDispCx_RunReady(pgdc);  // B goes on where its cleanup resumed, then leaves
  EXPECT_EQ(log.v, (std::vector<std::string>{"cleanup C exc", "taken by B", "resumed", "return B"}));
  EXPECT_EQ(GDisp_GetFrame(log.pgd), pfA);  // the outer frame is untouched
  GDisp_Leave(log.pgd);
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(log.v.back(), "return A");
  EXPECT_EQ(GDisp_GetFrame(log.pgd), nullptr);
}

TEST_F(FrameTest, UntakenExceptionUnwindsEveryFrameWithoutReturning) {
  log.nTake = GDisp_GetException(log.pgd);
  Enter('A', CleanupPassing);
  Enter('B', CleanupTaking);  // takes only its own number
  Enter('C', nullptr);        // no cleanup: simply popped
  Enter('D', CleanupPassing);
  GDisp_Exception(log.pgd, GDisp_GetException(log.pgd));
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(log.v, (std::vector<std::string>{"cleanup D exc", "cleanup B exc", "cleanup A exc"}));
  EXPECT_EQ(GDisp_GetFrame(log.pgd), nullptr);
}

// Frames of sizes that fit in the room of the first one's block and sizes
// that do not, entered in turn: each block is zero-filled (also where an
// earlier frame at that place wrote), aligned for any type, apart from every
// other frame's, and left innermost first.
TEST(Frames, MixedSizesStayApartAndLeaveInnermostFirst) {
  const std::vector<std::vector<size_t>> vCases = {
      {1400, 200, 40},        // a session's record, then the pump's and a small one
      {1, 0, 3},              // tiny ones, a zero size among them
      {64, 5000, 16, 300},    // one larger than the room between ones that fit
      {20000, 100, 100, 100}, // a large first frame
      {100, 400, 400, 400, 9000, 8},
  };
  GDispCx* pgdc = GDispCx_New(1);
  for (const auto& vSizes : vCases) {
    SCOPED_TRACE(::testing::PrintToString(vSizes));
    GDisp* pgd = GDisp_New(pgdc);
    for (int nRound = 0; nRound < 2; ++nRound) {  // the second reuses the places the first wrote
      std::vector<std::pair<unsigned char*, size_t>> vBlocks;
      for (size_t n : vSizes) {
        auto* p = static_cast<unsigned char*>(GDisp_Enter(pgd, n, nullptr, nullptr, nullptr));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_TRUE(std::all_of(p, p + n, [](unsigned char c) { return c == 0; }));
        std::fill(p, p + n, static_cast<unsigned char>(0xA0 + vBlocks.size()));
        vBlocks.emplace_back(p, n);
        EXPECT_EQ(GDisp_GetFrame(pgd), p);
      }
      while (!vBlocks.empty()) {
        auto [p, n] = vBlocks.back();
        EXPECT_EQ(GDisp_GetFrame(pgd), p);
        const auto c = static_cast<unsigned char>(0xA0 + vBlocks.size() - 1);
        EXPECT_TRUE(std::all_of(p, p + n, [c](unsigned char b) { return b == c; })) << "frame of " << n << " bytes";
        GDisp_Leave(pgd);
        vBlocks.pop_back();
      }
      EXPECT_EQ(GDisp_GetFrame(pgd), nullptr);
    }
    GDisp_Delete(pgd);
  }
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
}

// A cleanup that leaves its own frame and enters another one in its place
// (at the same address, in the first frame's block): the unwinding goes on
// with the new frame, whose cleanup takes the exception, and leaves it there.
int CleanupTakingAny(void*, int) { return 1; }

int CleanupReplacingItself(void* pFrame, int) {
  GDisp* pgd = *static_cast<GDisp**>(pFrame);
  GDisp_Leave(pgd);
  *static_cast<GDisp**>(GDisp_Enter(pgd, sizeof(GDisp*), nullptr, nullptr, CleanupTakingAny)) = pgd;
  return 0;
}

TEST(Frames, UnwindingGoesOnWithAFrameEnteredByACleanup) {
  GDispCx* pgdc = GDispCx_New(1);
  GDisp* pgd = GDisp_New(pgdc);
  void* pOuter = GDisp_Enter(pgd, 1000, nullptr, nullptr, nullptr);
  auto* ppgd = static_cast<GDisp**>(GDisp_Enter(pgd, sizeof(GDisp*), nullptr, nullptr, CleanupReplacingItself));
  *ppgd = pgd;
  GDisp_Exception(pgd, GDisp_GetException(pgd));
  void* pNew = GDisp_GetFrame(pgd);
  EXPECT_EQ(pNew, ppgd);  // the place of the frame it replaced
  GDisp_Leave(pgd);
  EXPECT_EQ(GDisp_GetFrame(pgd), pOuter);
  GDisp_Leave(pgd);
  GDisp_Delete(pgd);
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
}

void RecordError(void* p) {
  auto* pp = static_cast<std::pair<GDisp*, std::vector<int>*>*>(p);
  pp->second->push_back(GDisp_GetAsyncError(pp->first));
}

int CleanupRecordingReason(void* pFrame, int nWhy) {
  static_cast<std::vector<int>*>(*static_cast<void**>(pFrame))->push_back(nWhy);
  return 0;
}

// Both leave the frame and post the return function (never call it inline);
// only CleanupAndLeave runs the cleanup, with reason 0. The procedure's result
// reaches the return function unchanged.
TEST(Leave, CleanupAndLeaveVersusLeave) {
  for (bool bCleanup : {false, true}) {
    SCOPED_TRACE(bCleanup ? "CleanupAndLeave" : "Leave");
    GDispCx* pgdc = GDispCx_New(1);
    GDisp* pgd = GDisp_New(pgdc);
    std::vector<int> vReasons, vReturnErrors;
    std::pair<GDisp*, std::vector<int>*> ret{pgd, &vReturnErrors};
    auto* ppv = static_cast<void**>(GDisp_Enter(pgd, sizeof(void*), RecordError, &ret, CleanupRecordingReason));
    *ppv = &vReasons;
    GDisp_SetAsyncError(pgd, 42);
    if (bCleanup)
      GDisp_CleanupAndLeave(pgd);
    else
      GDisp_Leave(pgd);
    EXPECT_EQ(GDisp_GetFrame(pgd), nullptr);
    EXPECT_TRUE(vReturnErrors.empty());  // posted, not called
    EXPECT_EQ(vReasons, bCleanup ? std::vector<int>{0} : std::vector<int>{});
    GDispCx_RunReady(pgdc);
    EXPECT_EQ(vReturnErrors, std::vector<int>{42});
    GDisp_Delete(pgd);
    GDispCx_Delete(pgdc);
  }
}

void MustNotRun(void* p) { ADD_FAILURE() << "cancelled continuation ran: " << static_cast<const char*>(p); }

TEST(Leave, PostedReturnIsCancelledByALaterException) {
  GDispCx* pgdc = GDispCx_New(1);
  GDisp* pgd = GDisp_New(pgdc);
  GDisp_Enter(pgd, 8, nullptr, nullptr, nullptr);
  GDisp_Enter(pgd, 8, MustNotRun, const_cast<char*>("return of inner frame"), nullptr);
  GDisp_Leave(pgd);
  GDisp_Exception(pgd, GDisp_GetException(pgd));
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(GDisp_GetFrame(pgd), nullptr);
  GDisp_Delete(pgd);
  GDispCx_Delete(pgdc);
}

TEST(Exception, NumbersAreFreshAndNeverZero) {
  GDispCx* pgdc = GDispCx_New(1);
  GDisp* pgd = GDisp_New(pgdc);
  std::set<int> seen;
  for (int i = 0; i < 10000; ++i) {
    int n = GDisp_GetException(pgd);
    EXPECT_NE(n, 0);
    EXPECT_TRUE(seen.insert(n).second);
  }
  GDisp_Delete(pgd);
  GDispCx_Delete(pgdc);
}

// ---- cancellation through the group ----

struct Session {
  GDispCx* pgdc;
  GDisp* pgd;      // carries the frame
  GDisp* pgdT;     // the timer's dispatcher, grouped
  GDisp* pgdX;     // raises the exception, grouped
  int nExc;
  int nTaken = 0;
  bool bFinished = false;
};

int SessionCleanup(void* pFrame, int nWhy) {
  auto* ps = *static_cast<Session**>(pFrame);
  if (nWhy == ps->nExc) ++ps->nTaken;
  return nWhy == ps->nExc;
}

void SessionFinish(void* p) {
  auto* ps = static_cast<Session*>(p);
  ps->bFinished = true;
  GDispCx_Stop(ps->pgdc);
}

void SessionRaise(void* p) {
  auto* ps = static_cast<Session*>(p);
  GDisp_Exception(ps->pgd, ps->nExc);
  // Queued behind the cancelled completion: it has had its turn when this runs.
  GDisp_Resume(ps->pgdX, SessionFinish, ps);
}

class GroupCancel : public ::testing::Test {
 protected:
  void Make(int nThreads) {
    s.pgdc = GDispCx_New(nThreads);
    s.pgd = GDisp_New(s.pgdc);
    s.pgdT = GDisp_New(s.pgdc);
    s.pgdX = GDisp_New(s.pgdc);
    GDisp_Group(s.pgd, s.pgdT);
    GDisp_Group(s.pgd, s.pgdX);
    s.nExc = GDisp_GetException(s.pgd);
    *static_cast<Session**>(GDisp_Enter(s.pgd, sizeof(Session*), nullptr, nullptr, SessionCleanup)) = &s;
  }
  void TearDown() override {
    EXPECT_TRUE(s.bFinished);
    EXPECT_EQ(s.nTaken, 1);
    EXPECT_NE(GDisp_GetFrame(s.pgd), nullptr);
    GDisp_Delete(s.pgdX);
    GDisp_Delete(s.pgdT);
    GDisp_Delete(s.pgd);  // with its frame, freed without the cleanup
    GDispCx_RunReady(s.pgdc);
    GDispCx_Delete(s.pgdc);
  }
  Session s;
};

// One thread: the raise is queued before the timer dispatcher's completion, so
// that completion is already waiting when the exception cancels it.
TEST_F(GroupCancel, QueuedCompletionOfGroupedDispatcherIsDropped) {
  Make(1);
  GDisp_Resume(s.pgdX, SessionRaise, &s);
  GDisp_Resume(s.pgdT, MustNotRun, const_cast<char*>("queued resume"));
  ASSERT_TRUE(RunUntilStopped(s.pgdc));
}

// While this continuation runs on the group's thread, another thread (as a
// resolver or directory thread does) queues the completion of the grouped
// dispatcher's operation behind it. The exception must still drop it.
void PostFromAnotherThreadAndRaise(void* p) {
  auto* ps = static_cast<Session*>(p);
  gdisp::OpRef op = gdisp::BeginOp(ps->pgdT);
  std::thread t([op] { gdisp::PostComplete(op, 0, MustNotRun, const_cast<char*>("posted completion")); });
  t.join();
  SessionRaise(ps);
}

TEST_F(GroupCancel, CompletionQueuedByAnotherThreadIsDropped) {
  Make(2);
  GDisp_Resume(s.pgdX, PostFromAnotherThreadAndRaise, &s);
  ASSERT_TRUE(RunUntilStopped(s.pgdc));
}

// The finish comes well after the cancelled timer would have fired; the timer
// dispatcher must be free for a new operation at once.
void RaiseOnPendingTimer(void* p) {
  auto* ps = static_cast<Session*>(p);
  GDisp_Timer(ps->pgdT, 5, MustNotRun, const_cast<char*>("pending timer"));
  GDisp_Exception(ps->pgd, ps->nExc);
  GDisp_Timer(ps->pgdT, 60, SessionFinish, ps);
}

TEST_F(GroupCancel, PendingTimerOfGroupedDispatcherIsCancelled) {
  Make(4);
  GDisp_Resume(s.pgdX, RaiseOnPendingTimer, &s);
  ASSERT_TRUE(RunUntilStopped(s.pgdc));
}

TEST(Cancel, CancelledTimerDoesNotRunAndTheDispatcherTakesANewOperation) {
  GDispCx* pgdc = GDispCx_New(2);
  GDisp* pgd = GDisp_New(pgdc);
  GDisp_Timer(pgd, 1, MustNotRun, const_cast<char*>("cancelled timer"));
  GDisp_Cancel(pgd);
  GDisp_Cancel(pgd);  // nothing pending: no effect
  GDisp_Timer(pgd, 5, StopCx, pgdc);
  EXPECT_TRUE(RunUntilStopped(pgdc));
  GDisp_Delete(pgd);
  GDispCx_Delete(pgdc);
}

// ---- serialisation ----

struct Serial {
  GDispCx* pgdc;
  std::vector<GDisp*> vpgd;
  std::atomic<int> nInside{0};
  std::atomic<int> nMaxInside{0};
  long nPlain = 0;  // unsynchronised on purpose: only the group's thread protects it
  std::atomic<int> nDone{0};
  int nSteps;
};

struct Member {
  Serial* ps;
  GDisp* pgd;
  int nLeft;
};

void SerialStep(void* p) {
  auto* pm = static_cast<Member*>(p);
  Serial* ps = pm->ps;
  int nNow = ++ps->nInside;
  int nMax = ps->nMaxInside;
  while (nNow > nMax && !ps->nMaxInside.compare_exchange_weak(nMax, nNow)) {
  }
  for (int i = 0; i < 50; ++i) ++ps->nPlain;
  --ps->nInside;
  if (--pm->nLeft == 0) {
    if (++ps->nDone == static_cast<int>(ps->vpgd.size())) GDispCx_Stop(ps->pgdc);
    return;
  }
  // Completions come both from the group's thread (resume) and from timer threads.
  if (pm->nLeft % 4 == 0)
    GDisp_Timer(pm->pgd, 0, SerialStep, pm);
  else
    GDisp_Resume(pm->pgd, SerialStep, pm);
}

TEST(Group, GroupedDispatchersNeverRunAtOnce) {
  Serial s;
  s.pgdc = GDispCx_New(8);
  s.nSteps = 3000;
  for (int i = 0; i < 6; ++i) s.vpgd.push_back(GDisp_New(s.pgdc));
  for (size_t i = 1; i < s.vpgd.size(); ++i) GDisp_Group(s.vpgd[0], s.vpgd[i]);
  std::vector<Member> vm;
  for (GDisp* pgd : s.vpgd) vm.push_back(Member{&s, pgd, s.nSteps});
  for (auto& m : vm) GDisp_Resume(m.pgd, SerialStep, &m);
  ASSERT_TRUE(RunUntilStopped(s.pgdc));
  EXPECT_EQ(s.nMaxInside.load(), 1);
  EXPECT_EQ(s.nPlain, 50L * s.nSteps * static_cast<long>(s.vpgd.size()));
  for (GDisp* pgd : s.vpgd) GDisp_Delete(pgd);
  GDispCx_Delete(s.pgdc);
}

// ---- no inline completion ----

struct Chain {
  GDispCx* pgdc;
  GDisp* pgd;
  int nLeft;
  bool bStarting = false;
  uintptr_t uLow = UINTPTR_MAX, uHigh = 0;
  bool bInline = false;
};

void ChainStep(void* p) {
  auto* pc = static_cast<Chain*>(p);
  // The frame address, not a local's: AddressSanitizer may keep locals on a
  // heap-allocated fake stack.
  auto u = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  pc->uLow = std::min(pc->uLow, u);
  pc->uHigh = std::max(pc->uHigh, u);
  if (pc->bStarting) pc->bInline = true;
  if (--pc->nLeft == 0) {
    GDispCx_Stop(pc->pgdc);
    return;
  }
  pc->bStarting = true;
  if (pc->nLeft % 1000 == 0)
    GDisp_Timer(pc->pgd, 0, ChainStep, pc);
  else
    GDisp_Resume(pc->pgd, ChainStep, pc);
  pc->bStarting = false;
}

TEST(NoInline, LongChainOfImmediateCompletionsKeepsTheStackFlat) {
  Chain c;
  c.pgdc = GDispCx_New(1);
  c.pgd = GDisp_New(c.pgdc);
  c.nLeft = 100000;
  GDisp_Resume(c.pgd, ChainStep, &c);
  ASSERT_TRUE(RunUntilStopped(c.pgdc));
  EXPECT_EQ(c.nLeft, 0);
  EXPECT_FALSE(c.bInline);
  // Had each completion run inside its predecessor, 100000 frames would lie
  // between the lowest and highest address seen.
  EXPECT_LT(c.uHigh - c.uLow, 64u * 1024u);
  GDisp_Delete(c.pgd);
  GDispCx_Delete(c.pgdc);
}

// ---- deletion ----

struct Doomed {
  GDispCx* pgdc;
  GDisp* pgd;
  GDisp* pgdOther;
  bool bCleanupRan = false;
};

int DoomedCleanup(void* pFrame, int) {
  (*static_cast<Doomed**>(pFrame))->bCleanupRan = true;
  return 0;
}

void DeleteSelf(void* p) {
  auto* pd = static_cast<Doomed*>(p);
  GDisp_SetAsyncError(pd->pgd, 3);
  GDisp_Delete(pd->pgd);
  // Still this dispatcher's continuation: its state lives until we return.
  EXPECT_EQ(GDisp_GetAsyncError(pd->pgd), 3);
  GDisp_Resume(pd->pgdOther, StopCx, pd->pgdc);
}

TEST(Delete, FromItsOwnContinuationWithAFrameLeft) {
  Doomed d;
  d.pgdc = GDispCx_New(3);
  d.pgd = GDisp_New(d.pgdc);
  d.pgdOther = GDisp_New(d.pgdc);
  *static_cast<Doomed**>(GDisp_Enter(d.pgd, sizeof(Doomed*), MustNotRun, const_cast<char*>("return"), DoomedCleanup)) =
      &d;
  GDisp_Resume(d.pgd, DeleteSelf, &d);
  ASSERT_TRUE(RunUntilStopped(d.pgdc));
  EXPECT_FALSE(d.bCleanupRan);
  GDisp_Delete(d.pgdOther);
  GDispCx_Delete(d.pgdc);
}

void DeleteOther(void* p) {
  auto* pd = static_cast<Doomed*>(p);
  GDisp_Delete(pd->pgdOther);  // its completion is queued right behind us
  GDisp_Resume(pd->pgd, StopCx, pd->pgdc);
}

TEST(Delete, FromAGroupedContinuationDropsWhatIsQueued) {
  Doomed d;
  d.pgdc = GDispCx_New(1);
  d.pgd = GDisp_New(d.pgdc);
  d.pgdOther = GDisp_New(d.pgdc);
  GDisp_Group(d.pgd, d.pgdOther);
  GDisp_Resume(d.pgd, DeleteOther, &d);
  GDisp_Resume(d.pgdOther, MustNotRun, const_cast<char*>("deleted dispatcher"));
  ASSERT_TRUE(RunUntilStopped(d.pgdc));
  GDisp_Delete(d.pgd);
  GDispCx_Delete(d.pgdc);
}

TEST(Delete, WithPendingTimerFromTheMainThread) {
  GDispCx* pgdc = GDispCx_New(1);
  GDisp* pgd = GDisp_New(pgdc);
  GDisp_Timer(pgd, 1, MustNotRun, const_cast<char*>("timer of deleted dispatcher"));
  GDisp_Delete(pgd);
  GDisp* pgd2 = GDisp_New(pgdc);
  GDisp_Timer(pgd2, 20, StopCx, pgdc);
  EXPECT_TRUE(RunUntilStopped(pgdc));
  GDisp_Delete(pgd2);
  GDispCx_Delete(pgdc);
}

// Completions still queued when the context goes are dropped with it, and so
// are the dispatchers they kept alive.
TEST(Delete, ContextDeletedWithCompletionsQueued) {
  GDispCx* pgdc = GDispCx_New(2);
  GDisp* pgd = GDisp_New(pgdc);
  GDisp* pgdGrouped = GDisp_New(pgdc);
  GDisp_Group(pgd, pgdGrouped);
  GDisp_Resume(pgd, MustNotRun, const_cast<char*>("resume queued at context end"));
  GDisp_Timer(pgdGrouped, 1, MustNotRun, const_cast<char*>("timer queued at context end"));
  GDisp_Enter(pgd, 100, nullptr, nullptr, nullptr);
  GDisp_Delete(pgdGrouped);
  GDisp_Delete(pgd);
  GDispCx_Delete(pgdc);
}

// The end of a session as the session engine runs it: its timer dispatcher's
// continuation raises the session's own exception, leaves the session frame
// (whose cleanup deletes that timer dispatcher, i.e. the one running), and
// the session's return function deletes the session's dispatcher.
struct Er {
  GDispCx* pgdc;
  GDisp* pgd;
  GDisp* pgdTimeout;
  int nExc;
  int nCleanups = 0;
  bool bEnded = false;
};

int ErCleanup(void* pFrame, int nWhy) {
  Er* me = *static_cast<Er**>(pFrame);
  if (nWhy == me->nExc) return 1;
  ++me->nCleanups;
  GDisp_Delete(me->pgdTimeout);
  me->pgdTimeout = nullptr;
  return 0;
}

void ErTimeout(void* p) {
  Er* me = static_cast<Er*>(p);
  GDisp_Exception(me->pgd, me->nExc);
  GDisp_CleanupAndLeave(me->pgd);
}

void ErHostDone(void* p) {
  Er* me = static_cast<Er*>(p);
  me->bEnded = true;
  GDisp_Delete(me->pgd);
  GDispCx_Stop(me->pgdc);
}

TEST(Delete, SessionEndsFromItsTimer) {
  Er er;
  er.pgdc = GDispCx_New(4);
  er.pgd = GDisp_New(er.pgdc);
  er.pgdTimeout = GDisp_New(er.pgdc);
  GDisp_Group(er.pgd, er.pgdTimeout);
  er.nExc = GDisp_GetException(er.pgd);
  *static_cast<Er**>(GDisp_Enter(er.pgd, sizeof(Er*), ErHostDone, &er, ErCleanup)) = &er;
  GDisp_Timer(er.pgd, 60000, MustNotRun, const_cast<char*>("session's read"));  // something pending
  GDisp_Timer(er.pgdTimeout, 2, ErTimeout, &er);
  ASSERT_TRUE(RunUntilStopped(er.pgdc));
  EXPECT_TRUE(er.bEnded);
  EXPECT_EQ(er.nCleanups, 1);
  EXPECT_EQ(er.pgdTimeout, nullptr);
  GDispCx_Delete(er.pgdc);
}

// ---- timers, errors, context ----

struct Clocked {
  GDispCx* pgdc;
  GDisp* pgd;
  uint32_t tStart;
  uint32_t tFired;
  int nErrAtFire;
};

void ClockedFire(void* p) {
  auto* pc = static_cast<Clocked*>(p);
  pc->tFired = GetNowMsecs();
  pc->nErrAtFire = GDisp_GetAsyncError(pc->pgd);
  GDispCx_Stop(pc->pgdc);
}

TEST(Timer, FiresNoEarlierThanAskedAndReportsSuccess) {
  Clocked c;
  c.pgdc = GDispCx_New(2);
  c.pgd = GDisp_New(c.pgdc);
  GDisp_SetAsyncError(c.pgd, 9);
  c.tStart = GetNowMsecs();
  GDisp_Timer(c.pgd, 40, ClockedFire, &c);
  ASSERT_TRUE(RunUntilStopped(c.pgdc));
  // GetNowMsecs reads the coarse clock: each reading may lag by its
  // resolution (a tick, 4 ms at 250 Hz).
  timespec tsRes{};
  clock_getres(CLOCK_MONOTONIC_COARSE, &tsRes);
  const auto uSlack = static_cast<uint32_t>(tsRes.tv_nsec / 1000000) + 1u;
  EXPECT_GE(c.tFired - c.tStart, 40u - uSlack);
  EXPECT_EQ(c.nErrAtFire, 0);
  GDisp_Delete(c.pgd);
  GDispCx_Delete(c.pgdc);
}

// Timers of one group, armed in an order unlike the one they are due in
// (later ones first, so the context's wait has to move earlier), some
// cancelled and one re-armed from its own continuation: they fire in the
// order they are due, none early, the cancelled ones never.
struct QueuedTimer {
  struct TimerRun* pRun;
  GDisp* pgd;
  int nId;
  unsigned nMsecs;
  uint32_t tArmed;
  int nRearms;  // times it arms itself again when it fires
};

struct TimerRun {
  GDispCx* pgdc;
  std::vector<std::pair<uint32_t, int>> vFired;  // (when due, id); the group's thread only
  int nLeft;
};

void QueuedTimerFire(void* p) {
  auto* pt = static_cast<QueuedTimer*>(p);
  const uint32_t tNow = GetNowMsecs();
  pt->pRun->vFired.emplace_back(pt->tArmed + pt->nMsecs, pt->nId);
  EXPECT_GE(tNow - pt->tArmed + 5, pt->nMsecs) << "timer " << pt->nId << " fired early";
  if (pt->nRearms-- > 0) {
    pt->tArmed = tNow;
    GDisp_Timer(pt->pgd, pt->nMsecs, QueuedTimerFire, pt);
    return;
  }
  if (--pt->pRun->nLeft == 0) GDispCx_Stop(pt->pRun->pgdc);
}

TEST(Timer, QueuedTimersFireInTheOrderTheyAreDue) {
  const std::vector<unsigned> vMsecs = {120, 90, 15, 60, 200, 30, 45, 150, 75, 105, 5, 180};
  const std::set<int> setCancelled = {1, 4, 9};
  TimerRun run{GDispCx_New(2), {}, 0};
  std::vector<QueuedTimer> v(vMsecs.size());
  GDisp* pgdFirst = nullptr;
  for (size_t i = 0; i < vMsecs.size(); ++i) {
    v[i] = QueuedTimer{&run, GDisp_New(run.pgdc), static_cast<int>(i), vMsecs[i], 0, i == 2 ? 2 : 0};
    if (pgdFirst) GDisp_Group(pgdFirst, v[i].pgd);
    else pgdFirst = v[i].pgd;
  }
  for (auto& t : v) {  // armed from this thread, before the context runs
    t.tArmed = GetNowMsecs();
    GDisp_Timer(t.pgd, t.nMsecs, QueuedTimerFire, &t);
  }
  for (int i : setCancelled) GDisp_Cancel(v[static_cast<size_t>(i)].pgd);
  run.nLeft = static_cast<int>(v.size() - setCancelled.size());
  ASSERT_TRUE(gdisptest::RunUntilStopped(run.pgdc));

  std::vector<int> vIds;
  for (auto [t, n] : run.vFired) vIds.push_back(n);
  for (size_t i = 1; i < run.vFired.size(); ++i)
    EXPECT_LE(run.vFired[i - 1].first, run.vFired[i].first + 5) << ::testing::PrintToString(vIds);
  EXPECT_EQ(std::count(vIds.begin(), vIds.end(), 2), 3);  // 15 ms, then twice more
  for (int i : setCancelled) EXPECT_EQ(std::count(vIds.begin(), vIds.end(), i), 0) << "cancelled timer " << i;
  EXPECT_EQ(vIds.size(), v.size() - setCancelled.size() + 2);
  for (auto& t : v) GDisp_Delete(t.pgd);
  GDispCx_RunReady(run.pgdc);
  GDispCx_Delete(run.pgdc);
}

// Deleting dispatchers whose timers are pending (some of them on a context
// that never runs again) and the context itself leaves nothing behind: the
// sanitizer builds check that every dispatcher's state is freed.
TEST(Timer, PendingTimersGoWithTheirDispatchersAndTheContext) {
  for (bool bDeleteFirst : {true, false}) {
    SCOPED_TRACE(bDeleteFirst ? "dispatchers deleted first" : "context deleted with timers pending");
    GDispCx* pgdc = GDispCx_New(2);
    std::vector<GDisp*> v;
    for (int i = 0; i < 6; ++i) {
      v.push_back(GDisp_New(pgdc));
      GDisp_Timer(v.back(), 60000 + 1000 * i, MustNotRun, const_cast<char*>("timer of a deleted dispatcher"));
    }
    if (bDeleteFirst) {
      for (GDisp* pgd : v) GDisp_Delete(pgd);
      GDispCx_RunReady(pgdc);
      GDispCx_Delete(pgdc);
    } else {
      GDispCx_RunReady(pgdc);
      GDispCx_Delete(pgdc);  // the queues drop their entries with the contexts
      for (GDisp* pgd : v) GDisp_Delete(pgd);
    }
  }
}

void ResumeSeesError(void* p) {
  auto* pc = static_cast<Clocked*>(p);
  pc->nErrAtFire = GDisp_GetAsyncError(pc->pgd);
}

TEST(Resume, CarriesTheAsynchronousErrorOn) {
  Clocked c;
  c.pgdc = GDispCx_New(1);
  c.pgd = GDisp_New(c.pgdc);
  GDisp_SetAsyncError(c.pgd, 17);
  GDisp_Resume(c.pgd, ResumeSeesError, &c);
  GDispCx_RunReady(c.pgdc);
  EXPECT_EQ(c.nErrAtFire, 17);
  GDisp_Delete(c.pgd);
  GDispCx_Delete(c.pgdc);
}

void RecordThread(void* p) { *static_cast<std::thread::id*>(p) = std::this_thread::get_id(); }

TEST(Context, RunUntilStopThenRunReadyOnTheCallingThread) {
  GDispCx* pgdc = GDispCx_New(3);
  EXPECT_EQ(GDispCx_ThreadCount(pgdc), 3);
  GDisp* pgd = GDisp_New(pgdc);
  GDisp_Resume(pgd, StopCx, pgdc);
  ASSERT_TRUE(RunUntilStopped(pgdc));

  // After Run: what a synchronous shutdown posts runs here, on this thread.
  std::thread::id idRan;
  GDisp_Resume(pgd, RecordThread, &idRan);
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(idRan, std::this_thread::get_id());
  GDisp_Delete(pgd);
  GDispCx_Delete(pgdc);
  GDispCx* pgdcDefault = GDispCx_New(0);  // one thread per core
  EXPECT_GE(GDispCx_ThreadCount(pgdcDefault), 1);
  GDispCx_Delete(pgdcDefault);
}

}  // namespace

namespace {

// Completions queued from a context thread run in a loop after the step that
// queued them; the loop must still let other work of the context in, and
// must stop when the context is stopped.
struct ResumeChain {
  GDispCx* pgdc = nullptr;
  GDisp* pgd = nullptr;
  int nSteps = 0;
  int nStopAt = 0;
  int nStepsWhenMarkerRan = -1;
};

void ResumeChainStep(void* p) {
  auto* pc = static_cast<ResumeChain*>(p);
  ++pc->nSteps;
  if (pc->nSteps == 1) {
    asio::post(gdisp::IoContext(pc->pgd), [pc] { pc->nStepsWhenMarkerRan = pc->nSteps; });
  }
  if (pc->nSteps == pc->nStopAt) GDispCx_Stop(pc->pgdc);
  GDisp_Resume(pc->pgd, ResumeChainStep, pc);  // one more, also after the stop
}

TEST(CompletionLoop, LongChainLetsOtherWorkInAndEndsWithTheContext) {
  ResumeChain c;
  c.pgdc = GDispCx_New(1);
  c.pgd = GDisp_New(c.pgdc);
  c.nStopAt = 1000;
  GDisp_Resume(c.pgd, ResumeChainStep, &c);
  GDispCx_Run(c.pgdc);
  EXPECT_EQ(c.nSteps, 1000) << "a step ran after the context was stopped";
  EXPECT_GT(c.nStepsWhenMarkerRan, 0);
  EXPECT_LT(c.nStepsWhenMarkerRan, 200) << "the chain kept the context's queue waiting";
  GDisp_Delete(c.pgd);  // the step queued after the stop is dropped
  GDispCx_RunReady(c.pgdc);
  EXPECT_EQ(c.nSteps, 1000);
  GDispCx_Delete(c.pgdc);
}

}  // namespace
