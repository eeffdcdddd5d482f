// WaitingFor_AsyncWait on descriptors the test owns (socket pairs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ResolverTestSupport.h"

using namespace resolver_test;

namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    close(a);
    close(b);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct Wait {
  GDisp* pgd = nullptr;
  WaitingFor wf{};
  bool bReturned = false;
  bool bInline = false;
  int nErr = -1;
  Signal done;
};

void Wait_Done(void* pv) {
  auto* w = static_cast<Wait*>(pv);
  w->bInline = !w->bReturned;
  w->nErr = GDisp_GetAsyncError(w->pgd);
  w->done.Set();
}

void Wait_Start(void* pv) {
  auto* w = static_cast<Wait*>(pv);
  WaitingFor_AsyncWait(w->pgd, &w->wf, Wait_Done, w);
  w->bReturned = true;
}

class WaitingForTest : public ::testing::Test {
 protected:
  void SetUp() override { pgd_ = GDisp_New(cx_.get()); }
  void TearDown() override { GDisp_Delete(pgd_); }

  int RunWait(const WaitingFor& wf, bool* pbInline = nullptr) {
    Wait w;
    w.pgd = pgd_;
    w.wf = wf;
    RunOn(pgd_, Wait_Start, &w);
    EXPECT_TRUE(w.done.Wait());
    if (pbInline) *pbInline = w.bInline;
    return w.nErr;
  }

  Context cx_;
  GDisp* pgd_ = nullptr;
};

TEST_F(WaitingForTest, FirstEventEndsTheWait) {
  Pair p1, p2, p3;
  ASSERT_EQ(write(p3.b, "x", 1), 1);  // only p3.a is readable
  const struct {
    const char* pszLabel;
    WaitingFor wf;
    int nErr;
  } cases[] = {
      {"readable", {1, {{p3.a, WF_READ}}, -1}, 0},
      {"third of three readable", {3, {{p1.a, WF_READ}, {p2.a, WF_READ}, {p3.a, WF_READ}}, 5000}, 0},
      {"writable", {1, {{p1.a, WF_WRITE}}, 5000}, 0},
      {"read or write, writable", {1, {{p2.a, WF_READ | WF_WRITE}}, 5000}, 0},
      {"nothing ready", {2, {{p1.a, WF_READ}, {p2.a, WF_READ}}, 30}, ETIMEDOUT},
      {"no descriptor", {0, {}, 0}, ETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszLabel);
    bool bInline = true;
    EXPECT_EQ(RunWait(c.wf, &bInline), c.nErr);
    EXPECT_FALSE(bInline);
  }
  // The descriptors are still the test's: open, and free to be waited on
  // again (the reactor would refuse one it still held).
  for (int fd : {p1.a, p2.a, p3.a}) EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(RunWait({1, {{p3.a, WF_READ}}, -1}), 0);
  char c;
  EXPECT_EQ(read(p3.a, &c, 1), 1);
}

// ---- cancelling ----

struct Pending {
  GDisp* pgd = nullptr;
  GDisp* pgdOther = nullptr;
  WaitingFor wf{};
  bool bContinued = false;
  Signal waiting;
  Signal checked;
};

void Pending_Continue(void* pv) { static_cast<Pending*>(pv)->bContinued = true; }

void Pending_Start(void* pv) {
  auto* p = static_cast<Pending*>(pv);
  GDisp_Enter(p->pgd, 8, nullptr, nullptr, nullptr);
  WaitingFor_AsyncWait(p->pgd, &p->wf, Pending_Continue, p);
  p->waiting.Set();
}

void Pending_Checked(void* pv) { static_cast<Pending*>(pv)->checked.Set(); }

void Pending_Raise(void* pv) {
  auto* p = static_cast<Pending*>(pv);
  GDisp_Exception(p->pgd, GDisp_GetException(p->pgd));
  // Past the cancelled wait's 100 ms: it would have fired before this.
  GDisp_Timer(p->pgdOther, 400, Pending_Checked, p);
}

TEST_F(WaitingForTest, ExceptionOnTheGroupCancelsAndLetsTheDescriptorsGo) {
  Pair pr;
  GDisp* pgdOther = GDisp_New(cx_.get());
  GDisp_Group(pgd_, pgdOther);
  Pending p;
  p.pgd = pgd_;
  p.pgdOther = pgdOther;
  p.wf = {1, {{pr.a, WF_READ}}, 100};
  RunOn(pgd_, Pending_Start, &p);
  ASSERT_TRUE(p.waiting.Wait());
  RunOn(pgdOther, Pending_Raise, &p);
  ASSERT_TRUE(p.checked.Wait());
  EXPECT_FALSE(p.bContinued);
  EXPECT_EQ(GDisp_GetFrame(pgd_), nullptr);
  // Not closed, no longer in the reactor: a new wait on it works.
  EXPECT_TRUE(IsOpen(pr.a));
  ASSERT_EQ(write(pr.b, "x", 1), 1);
  EXPECT_EQ(RunWait({1, {{pr.a, WF_READ}}, -1}), 0);
  GDisp_Delete(pgdOther);
}

TEST_F(WaitingForTest, DeletingTheDispatcherDropsThePendingWait) {
  Pair pr;
  GDisp* pgd = GDisp_New(cx_.get());
  Pending p;
  p.pgd = pgd;
  p.wf = {1, {{pr.a, WF_READ}}, -1};
  RunOn(pgd, Pending_Start, &p);
  ASSERT_TRUE(p.waiting.Wait());
  GDisp_Delete(pgd);  // from the test's thread, while the wait is pending
  EXPECT_TRUE(IsOpen(pr.a));
  ASSERT_EQ(write(pr.b, "x", 1), 1);
  EXPECT_EQ(RunWait({1, {{pr.a, WF_READ}}, -1}), 0);
  EXPECT_FALSE(p.bContinued);
}

}  // namespace
