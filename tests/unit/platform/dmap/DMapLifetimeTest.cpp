// How long maps and domains live: a replaced map serves its holders until
// the last domain goes, and a cancelled lookup calls nobody back and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DMapTestSupport.h"

using namespace dmap_test;

namespace {

class DMapLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DIRECTORY(host);
    pool_ = NewPool(host, log_.Lcx());
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    if (pool_) {
      // Every reference the maps took has come back.
      EXPECT_TRUE(WaitUntil([&] { return PoolRefs(pool_) == 1; })) << PoolRefs(pool_);
      lpool_release(pool_);
    }
  }
  bool PoolRefsAre(int n) {
    return WaitUntil([&] { return PoolRefs(pool_) == n; });
  }

  CaptureLog log_;  // outlives the runtime's threads, which write to it
  Runtime rt_;
  lpool_ctx* pool_ = nullptr;
};

// A refresh: the service replaces the map and disposes of the old one while
// a session still holds a domain from it.
TEST_F(DMapLifetimeTest, ReplacedMapStaysUsableByHolderUntilReleased) {
  dmap_domain_map* oldMap = NewMap(pool_, {}, log_.Lcx());
  Locate session(rt_.Cx());
  ASSERT_EQ(session.Run(oldMap, "values.test"), DMAP_FOUND);
  ASSERT_TRUE(PoolRefsAre(2));

  dmap_domain_map* newMap = NewMap(pool_, {}, log_.Lcx());
  dmap_dispose_domain_map(oldMap, log_.Lcx());
  EXPECT_TRUE(PoolRefsAre(3));  // the old map's reference is still out

  // The holder reads on.
  dmap_domain* d = session.Domain();
  EXPECT_EQ(Values(d, "inetDomainAllowedServiceAccess"), (std::vector<std::string>{"+smtp:ALL", "-imap:ALL"}));
  EXPECT_STREQ(dmap_get_base_dn(d, 0), "ou=people,cn=values,ou=dmap,o=internet");
  EXPECT_EQ(Values(d, "description", DMAP_VALUES_TEXT | DMAP_VALUES_SINGLE), std::vector<std::string>{"first"});

  // New lookups go to the new map, which has its own answers.
  Locate other(rt_.Cx());
  ASSERT_EQ(other.Run(newMap, "values.test"), DMAP_FOUND);
  EXPECT_NE(other.Domain(), d);

  session.ReleaseDomain();  // the old map goes, and its pool reference
  EXPECT_TRUE(PoolRefsAre(2));
  other.ReleaseDomain();
  dmap_dispose_domain_map(newMap, log_.Lcx());
}

// A session that took the map without a reference and still holds a domain
// may locate again on the disposed map: it works, without a cache.
TEST_F(DMapLifetimeTest, DisposedMapHeldByDomainStillLocatesWithoutCache) {
  dmap_domain_map* map = NewMap(pool_, {}, log_.Lcx());
  Locate held(rt_.Cx()), again(rt_.Cx());
  ASSERT_EQ(held.Run(map, "values.test"), DMAP_FOUND);
  dmap_dispose_domain_map(map, nullptr);
  const unsigned long n = Stats(pool_).searches;
  ASSERT_EQ(again.Run(map, "values.test"), DMAP_FOUND);
  EXPECT_EQ(Stats(pool_).searches, n + 1);
  EXPECT_NE(again.Domain(), held.Domain());
  again.ReleaseDomain();
  held.ReleaseDomain();
}

TEST_F(DMapLifetimeTest, AddRefKeepsTheCacheUntilTheLastHolder) {
  dmap_domain_map* map = NewMap(pool_, {}, log_.Lcx());
  dmap_addref_domain_map(map);
  Locate l(rt_.Cx());
  ASSERT_EQ(l.Run(map, "values.test"), DMAP_FOUND);
  l.ReleaseDomain();
  dmap_dispose_domain_map(map, nullptr);  // the creator's
  const unsigned long n = Stats(pool_).searches;
  ASSERT_EQ(l.Run(map, "values.test"), DMAP_FOUND);
  EXPECT_EQ(Stats(pool_).searches, n);
  l.ReleaseDomain();
  dmap_dispose_domain_map(map, nullptr);
}

// Disposed while its search is under way: the caller still gets its domain.
TEST_F(DMapLifetimeTest, DisposeWhileLookupIsUnderWay) {
  dmap_domain_map* map = NewMap(pool_, {}, log_.Lcx());
  Locate l(rt_.Cx());
  l.Start(map, "values.test", -1, [map](Locate*) { dmap_dispose_domain_map(map, nullptr); });
  ASSERT_TRUE(l.Wait());
  EXPECT_EQ(l.AsyncError(), DMAP_FOUND);
  ASSERT_NE(l.Domain(), nullptr);
  EXPECT_STREQ(dmap_get_dn(l.Domain()), "cn=values,ou=dmap,o=internet");
  l.ReleaseDomain();
}

enum class Cancel { Exception, Cancel, Delete };

class DMapCancelTest : public DMapLifetimeTest, public ::testing::WithParamInterface<Cancel> {};

// The caller's dispatcher cancels right after the lookup started. A second
// caller of the same name shows when the search is over; by then the first
// would have been called back.
TEST_P(DMapCancelTest, CancelledLookupCallsNobodyBack) {
  const Cancel how = GetParam();
  dmap_domain_map* map = NewMap(pool_, {}, log_.Lcx());
  Locate first(rt_.Cx()), second(rt_.Cx());
  first.Start(map, "lit-one.test", -1, [how](Locate* l) {
    switch (how) {
      case Cancel::Exception: GDisp_Exception(l->Disp(), GDisp_GetException(l->Disp())); break;
      case Cancel::Cancel: GDisp_Cancel(l->Disp()); break;
      case Cancel::Delete: GDisp_Delete(l->Disp()); break;
    }
  });
  second.Start(map, "lit-one.test");
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.AsyncError(), DMAP_FOUND);
  if (how == Cancel::Delete) {
    first.DropDisp();
  } else {
    first.Sync();  // whatever was queued on it has run
    // The dispatcher is free for a new lookup, answered once.
    EXPECT_EQ(first.Calls(), 0);
    EXPECT_EQ(first.Domain(), nullptr);
    ASSERT_EQ(first.Run(map, "lit-one.test"), DMAP_FOUND);
    EXPECT_EQ(first.Calls(), 1);
    EXPECT_EQ(first.Domain(), second.Domain());
  }
  EXPECT_EQ(first.Calls(), how == Cancel::Delete ? 0 : 1);
  first.ReleaseDomain();
  second.ReleaseDomain();
  dmap_dispose_domain_map(map, nullptr);
}

// Cancelled while it is the only caller: the search ends unseen and the map
// with its pool reference is freed all the same.
TEST_P(DMapCancelTest, CancelledOnlyCallerLeavesNothing) {
  const Cancel how = GetParam();
  dmap_domain_map* map = NewMap(pool_, {}, log_.Lcx());
  Locate l(rt_.Cx());
  l.Start(map, "lit-two.test", -1, [how, map](Locate* pl) {
    switch (how) {
      case Cancel::Exception: GDisp_Exception(pl->Disp(), GDisp_GetException(pl->Disp())); break;
      case Cancel::Cancel: GDisp_Cancel(pl->Disp()); break;
      case Cancel::Delete: GDisp_Delete(pl->Disp()); break;
    }
    dmap_dispose_domain_map(map, nullptr);
  });
  // The search's end frees the map: the pool gets its reference back.
  EXPECT_TRUE(PoolRefsAre(1));
  if (how == Cancel::Delete) {
    l.DropDisp();
  } else {
    l.Sync();
  }
  EXPECT_EQ(l.Calls(), 0);
  EXPECT_EQ(l.Domain(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DMapCancelTest, ::testing::Values(Cancel::Exception, Cancel::Cancel, Cancel::Delete),
                         [](const auto& info) {
                           switch (info.param) {
                             case Cancel::Exception: return std::string("Exception");
                             case Cancel::Cancel: return std::string("Cancel");
                             default: return std::string("Delete");
                           }
                         });

}  // namespace
