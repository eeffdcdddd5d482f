// The interface the socket, TLS and resolver layers complete operations with.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/GDisp.h"
#include "platform/runtime/GDispOps.h"
#include "GDispTestUtil.h"

using gdisptest::RunUntilStopped;

namespace {

struct Slot {
  GDisp* pgd = nullptr;
  std::vector<std::string> v;
  int nErrSeen = -1;
};

void Continue(void* p) {
  auto* ps = static_cast<Slot*>(p);
  ps->v.push_back("continue");
  ps->nErrSeen = GDisp_GetAsyncError(ps->pgd);
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pgdc = GDispCx_New(1);
    slot.pgd = GDisp_New(pgdc);
  }
  void TearDown() override {
    if (slot.pgd) GDisp_Delete(slot.pgd);
    GDispCx_RunReady(pgdc);
    GDispCx_Delete(pgdc);
  }
  GDispCx* pgdc = nullptr;
  Slot slot;
};

TEST_F(OpsTest, PostCompleteDeliversThenContinuesWithTheError) {
  gdisp::OpRef op = gdisp::BeginOp(slot.pgd);
  EXPECT_TRUE(gdisp::IsCurrent(op));
  gdisp::PostComplete(op, 104, Continue, &slot, [this] { slot.v.push_back("deliver"); });
  EXPECT_TRUE(slot.v.empty());
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(slot.v, (std::vector<std::string>{"deliver", "continue"}));
  EXPECT_EQ(slot.nErrSeen, 104);
  EXPECT_FALSE(gdisp::IsCurrent(op));
}

TEST_F(OpsTest, CancelRunsOnCancelBeforeReturningAndDropsTheCompletion) {
  for (int nWay = 0; nWay < 3; ++nWay) {
    SCOPED_TRACE(nWay);
    int nCancels = 0;
    gdisp::OpRef op = gdisp::BeginOp(slot.pgd, [&nCancels] { ++nCancels; });
    if (nWay == 0) GDisp_Cancel(slot.pgd);
    if (nWay == 1) GDisp_Exception(slot.pgd, GDisp_GetException(slot.pgd));
    if (nWay == 2) {
      GDisp_Delete(slot.pgd);
      slot.pgd = nullptr;
    }
    EXPECT_EQ(nCancels, 1);
    // The layer may still report its wait; nothing of it reaches the caller,
    // and the OpRef keeps the state valid even past the deletion.
    EXPECT_FALSE(gdisp::IsCurrent(op));
    gdisp::PostComplete(op, 5, Continue, &slot, [this] { slot.v.push_back("deliver"); });
    GDispCx_RunReady(pgdc);
    EXPECT_TRUE(slot.v.empty());
    EXPECT_EQ(nCancels, 1);
  }
}

TEST_F(OpsTest, StaleOpRefDoesNotCompleteItsSuccessor) {
  gdisp::OpRef opOld = gdisp::BeginOp(slot.pgd);
  GDisp_Cancel(slot.pgd);
  gdisp::OpRef opNew = gdisp::BeginOp(slot.pgd);
  gdisp::PostComplete(opOld, 1, Continue, &slot);
  GDispCx_RunReady(pgdc);
  EXPECT_TRUE(slot.v.empty());
  EXPECT_TRUE(gdisp::IsCurrent(opNew));
  gdisp::PostComplete(opNew, 0, Continue, &slot);
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(slot.v, std::vector<std::string>{"continue"});
}

TEST_F(OpsTest, ExceptionOnTheGroupCancelsAnotherMembersOperation) {
  GDisp* pgdOther = GDisp_New(pgdc);
  GDisp_Group(slot.pgd, pgdOther);
  int nCancels = 0;
  gdisp::OpRef op = gdisp::BeginOp(pgdOther, [&nCancels] { ++nCancels; });
  GDisp_Exception(slot.pgd, GDisp_GetException(slot.pgd));
  EXPECT_EQ(nCancels, 1);
  EXPECT_FALSE(gdisp::IsCurrent(op));
  GDisp_Delete(pgdOther);
}

TEST_F(OpsTest, UngroupedDispatcherKeepsItsOperation) {
  GDisp* pgdOther = GDisp_New(pgdc);
  gdisp::OpRef op = gdisp::BeginOp(pgdOther);
  GDisp_Exception(slot.pgd, GDisp_GetException(slot.pgd));
  EXPECT_TRUE(gdisp::IsCurrent(op));
  GDisp_Cancel(pgdOther);
  GDisp_Delete(pgdOther);
}

// New groups are spread over the context's threads; a grouped dispatcher
// moves to its group's thread, and its timers and descriptors go there too.
TEST(OpsGroups, NewGroupsSpreadAndGroupedDispatchersShareOneThread) {
  GDispCx* pgdcTwo = GDispCx_New(2);
  GDisp* pgdA = GDisp_New(pgdcTwo);
  GDisp* pgdB = GDisp_New(pgdcTwo);
  EXPECT_NE(gdisp::Executor(pgdA), gdisp::Executor(pgdB));
  EXPECT_NE(&gdisp::IoContext(pgdA), &gdisp::IoContext(pgdB));
  GDisp_Group(pgdA, pgdB);
  EXPECT_EQ(gdisp::Executor(pgdA), gdisp::Executor(pgdB));
  EXPECT_EQ(&gdisp::IoContext(pgdA), &gdisp::IoContext(pgdB));
  GDisp_Delete(pgdB);
  GDisp_Delete(pgdA);
  GDispCx_RunReady(pgdcTwo);
  GDispCx_Delete(pgdcTwo);
}

// Sessions that each make several dispatchers and group all but the first
// still spread evenly over the threads (placing groups in turn would put them
// all on one thread when the count per session equals the thread count).
TEST(OpsGroups, SessionsOfSeveralDispatchersSpreadEvenly) {
  constexpr int kThreads = 4, kSessions = 8;
  GDispCx* pgdcFour = GDispCx_New(kThreads);
  std::vector<std::vector<GDisp*>> vSessions;
  std::map<asio::io_context*, int> mPerContext;
  for (int i = 0; i < kSessions; ++i) {
    std::vector<GDisp*> v{GDisp_New(pgdcFour)};
    for (int k = 1; k < kThreads; ++k) {
      v.push_back(GDisp_New(pgdcFour));
      GDisp_Group(v[0], v.back());
    }
    ++mPerContext[&gdisp::IoContext(v[0])];
    vSessions.push_back(v);
  }
  EXPECT_EQ(mPerContext.size(), size_t(kThreads));
  for (const auto& [pio, n] : mPerContext) EXPECT_EQ(n, kSessions / kThreads);
  for (auto& v : vSessions)
    for (GDisp* pgd : v) GDisp_Delete(pgd);
  GDispCx_RunReady(pgdcFour);
  GDispCx_Delete(pgdcFour);
}

TEST_F(OpsTest, SecondPendingOperationIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gdisp::OpRef op = gdisp::BeginOp(slot.pgd);
  EXPECT_DEATH(GDisp_Resume(slot.pgd, Continue, &slot), "at most one pending operation");
  GDisp_Cancel(slot.pgd);
}

// A layer completing from its own threads: PostComplete from foreign threads
// lands on the dispatcher's thread, one completion per operation.
struct Relay {
  GDispCx* pgdc;
  GDisp* pgd;
  int nLeft;
  std::vector<std::thread>* pvThreads;
};

void RelayStep(void* p) {
  auto* pr = static_cast<Relay*>(p);
  if (--pr->nLeft == 0) {
    GDispCx_Stop(pr->pgdc);
    return;
  }
  gdisp::OpRef op = gdisp::BeginOp(pr->pgd);
  pr->pvThreads->emplace_back([op, pr] { gdisp::PostComplete(op, 0, RelayStep, pr); });
}

TEST(OpsThreads, CompletionsPostedFromOtherThreads) {
  std::vector<std::thread> vThreads;
  Relay r{GDispCx_New(4), nullptr, 200, &vThreads};
  r.pgd = GDisp_New(r.pgdc);
  GDisp_Resume(r.pgd, RelayStep, &r);
  ASSERT_TRUE(RunUntilStopped(r.pgdc));
  EXPECT_EQ(r.nLeft, 0);
  for (auto& t : vThreads) t.join();
  GDisp_Delete(r.pgd);
  GDispCx_Delete(r.pgdc);
}

}  // namespace

namespace {

TEST_F(OpsTest, AbandonFreesTheDispatcherAndDropsTheOldCompletion) {
  int nCancels = 0;
  gdisp::OpRef op = gdisp::BeginOp(slot.pgd, [&nCancels] { ++nCancels; });
  asio::post(gdisp::Executor(op), [op] { gdisp::Abandon(op); });
  gdisp::PostComplete(op, 0, Continue, &slot);
  GDispCx_RunReady(pgdc);
  EXPECT_FALSE(gdisp::IsCurrent(op));
  // The old completion, queued after the abandon, never continues, and the
  // abandoned wait is not "cancelled" either: its socket is gone.
  EXPECT_TRUE(slot.v.empty());
  EXPECT_EQ(nCancels, 0);
  // A new operation may start at once.
  gdisp::OpRef op2 = gdisp::BeginOp(slot.pgd);
  gdisp::PostComplete(op2, 7, Continue, &slot);
  GDispCx_RunReady(pgdc);
  EXPECT_EQ(slot.v, (std::vector<std::string>{"continue"}));
  EXPECT_EQ(slot.nErrSeen, 7);
}

}  // namespace
