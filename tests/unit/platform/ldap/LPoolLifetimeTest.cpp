// Searches and pools that end early: cancelled searches, pools released with
// searches under way or after the dispatcher threads have stopped, and many
// callers at once.
#include <gtest/gtest.h>
#include <ldap.h>

#include <atomic>
#include <memory>

#include "LdapTestSupport.h"

using namespace ldap_test;

namespace {

const std::string kBase = "o=internet";

class LPoolLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = Slapd::Fixture();
    ASSERT_NE(slapd_, nullptr);
  }
  Slapd* slapd_ = nullptr;
  // Before the runtime: its threads may still log while a released pool's
  // connections close.
  CaptureLog log_;
  Runtime rt_;
};

TEST_F(LPoolLifetime, CancelledSearchNeverCallsBack) {
  lpool_ctx* pool = NewPool(slapd_->Host(), log_.Lcx());
  Search warm(rt_.Cx());
  ASSERT_EQ(warm.Run(pool, kBase, 2, "(uid=bob)"), 0);  // a bound connection is ready

  Search s(rt_.Cx());
  ASSERT_EQ(s.Start(pool, kBase, 2, "(uid=alice)"), 0);
  GDisp_Cancel(s.Disp());
  // A later search on the same dispatcher and connection is answered after
  // anything the first could still have brought.
  ASSERT_EQ(s.Run(pool, kBase, 2, "(uid=carol)"), 0);
  EXPECT_EQ(s.Calls(), 1);
  EXPECT_EQ(s.DNs().size(), 1u);
  lpool_release(pool);
}

// A session-like frame on the caller's dispatcher: it starts a search and is
// then unwound by an exception.
struct Session {
  lpool_ctx* pool = nullptr;
  GDisp* pgd = nullptr;
  MemCx* pmcx = nullptr;
  lpool_result* result = nullptr;
  std::atomic<int> nSearchDone{0};
  std::atomic<int> nCleanupWhy{-1};
  std::atomic<bool> bUnwound{false};
  int nException = 0;
};

struct SessionFrame {
  Session* s;
};

int Session_Cleanup(void* pFrame, int nWhy) {
  auto* f = static_cast<SessionFrame*>(pFrame);
  f->s->nCleanupWhy = nWhy;
  return 0;  // let the unwinding go on
}

void Session_SearchDone(void* pv) { static_cast<Session*>(pv)->nSearchDone++; }

void Session_Return(void*) {}

void Session_Run(void* pv) {
  auto* s = static_cast<Session*>(pv);
  auto* f = static_cast<SessionFrame*>(GDisp_Enter(s->pgd, sizeof(SessionFrame), Session_Return, s, Session_Cleanup));
  f->s = s;
  lpool_search(s->pool, &s->result, 0, "o=internet", 2, "(uid=alice)", nullptr, nullptr, s->pmcx, s->pgd,
               Session_SearchDone, s);
  s->nException = GDisp_GetException(s->pgd);
  GDisp_Exception(s->pgd, s->nException);
  s->bUnwound = true;
}

TEST_F(LPoolLifetime, ExceptionOnTheCallersDispatcherCancelsASearchUnderWay) {
  // A directory that never answers keeps the search pending for sure.
  SilentListener silent;
  lpool_ctx* pool = NewPool("127.0.0.1:" + std::to_string(silent.Port()), log_.Lcx());
  Session s;
  s.pool = pool;
  s.pgd = GDisp_New(rt_.Cx());
  s.pmcx = DbllMemCx_New(nullptr, 0);
  GDisp_Resume(s.pgd, Session_Run, &s);
  ASSERT_TRUE(WaitUntil([&] { return s.bUnwound.load(); }));
  EXPECT_EQ(s.nCleanupWhy.load(), s.nException);
  // The pool lets go of the search: released now, it closes its connection
  // that is still binding, and nothing of the search is left (the sanitizer
  // build checks).
  lpool_release(pool);
  EXPECT_EQ(s.nSearchDone.load(), 0);
  GDisp_Delete(s.pgd);
  s.pmcx->Delete(s.pmcx);
}

TEST_F(LPoolLifetime, ReleasedPoolFinishesTheSearchesUnderWay) {
  lpool_ctx* pool = NewPool(slapd_->Host(), log_.Lcx());
  Search s(rt_.Cx());
  ASSERT_EQ(s.Start(pool, kBase, 2, "(uid=alice)"), 0);
  lpool_release(pool);  // the caller's reference; the search holds its own
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(lpool_result_info(s.Result(), 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(s.DNs().size(), 1u);
}

TEST_F(LPoolLifetime, ReleaseAfterTheDispatcherThreadsStopped) {
  // As at the host's shutdown: the threads stop first, then the module lets
  // go of its pool; its idle connection is closed there and then.
  lpool_ctx* pool = NewPool(slapd_->Host(), log_.Lcx());
  {
    Search s(rt_.Cx());
    ASSERT_EQ(s.Run(pool, kBase, 2, "(uid=alice)"), 0);
  }
  EXPECT_EQ(Stats(pool).open_conns, 1);
  rt_.StopThreads();
  lpool_release(pool);
}

// A directory whose TLS handshake stalls, with an operation timeout far
// beyond any wait of the test: the handshake must end when what it serves
// ends, not when it would time out.
lpool_ctx* StalledTlsPool(const StallingListener& stall, LogCx* plcx) {
  return NewPool("127.0.0.1:" + std::to_string(stall.Port()), plcx, [](lpool_conf& c) {
    c.require_ssl = 1;
    c.op_timeout = 3600;
  });
}

TEST_F(LPoolLifetime, ASessionEndAndARefreshDuringAStalledTlsHandshakeCloseItAtOnce) {
  StallingListener stall;
  lpool_ctx* pool = StalledTlsPool(stall, log_.Lcx());
  {
    Search s(rt_.Cx());
    ASSERT_EQ(s.Start(pool, kBase, 2, "(uid=alice)"), 0);
    ASSERT_TRUE(stall.WaitFirstBytes());  // the handshake is under way
    GDisp_Cancel(s.Disp());                // the session ends
    EXPECT_EQ(s.Calls(), 0);
  }
  lpool_release(pool);  // the refresh lets go of the old pool
  EXPECT_TRUE(stall.WaitClosed());
}

// At the host's exit: the threads stop, the session's search is cancelled,
// and the module's pool and the dispatcher context go, in either order. The
// handshake's thread ends with them and leaves nothing behind (the sanitizer
// builds check).
TEST_F(LPoolLifetime, AnExitDuringAStalledTlsHandshakeEndsIt) {
  for (bool bPoolFirst : {true, false}) {
    SCOPED_TRACE(bPoolFirst ? "pool, then context" : "context, then pool");
    StallingListener stall;
    auto rt = std::make_unique<Runtime>();
    lpool_ctx* pool = StalledTlsPool(stall, log_.Lcx());
    auto s = std::make_unique<Search>(rt->Cx());
    ASSERT_EQ(s->Start(pool, kBase, 2, "(uid=alice)"), 0);
    ASSERT_TRUE(stall.WaitFirstBytes());
    rt->StopThreads();
    EXPECT_EQ(s->Calls(), 0);
    s.reset();
    if (bPoolFirst) lpool_release(pool);
    rt.reset();
    if (!bPoolFirst) lpool_release(pool);
    EXPECT_TRUE(stall.WaitClosed());
  }
}

TEST_F(LPoolLifetime, ManyCallersOnManyThreads) {
  lpool_ctx* pool = NewPool(slapd_->Host(), log_.Lcx(), [](lpool_conf& c) {
    c.max_conn = 3;
    c.cache_size = 100;
    c.cache_ttl = 60;
  });
  lpool_conf conf{};
  lpool_getconfig(pool, &conf, LPOOL_CONF_VERSION);
  lpool_searchconf cached = conf.sconf;
  cached.use_cache = 1;
  constexpr int kCallers = 6, kRounds = 20;
  std::atomic<int> nGood{0};
  std::vector<std::thread> v;
  for (int t = 0; t < kCallers; ++t) {
    v.emplace_back([&, t] {
      const char* apszFilter[] = {"(uid=alice)", "(uid=bob)", "(uid=carol)"};
      for (int i = 0; i < kRounds; ++i) {
        Search s(rt_.Cx());
        const char* pszFilter = apszFilter[(t + i) % 3];
        if (s.Run(pool, kBase, 2, pszFilter, {"mailHost"}, (i % 2) ? &cached : nullptr) == 0 && s.DNs().size() == 1)
          ++nGood;
      }
    });
  }
  for (auto& th : v) th.join();
  EXPECT_EQ(nGood.load(), kCallers * kRounds);
  auto st = Stats(pool);
  EXPECT_LE(st.open_conns, 3);
  EXPECT_EQ(st.searches + st.cache_hits, static_cast<unsigned long>(kCallers * kRounds));
  lpool_release(pool);
}

}  // namespace
