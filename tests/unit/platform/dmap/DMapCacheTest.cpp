// The answers the map keeps: found and missing names for their times,
// directory failures never, and one search for concurrent lookups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "DMapTestSupport.h"

using namespace dmap_test;

namespace {

class DMapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DIRECTORY(host);
    pool_ = NewPool(host, log_.Lcx());
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    if (map_) dmap_dispose_domain_map(map_, nullptr);
    if (pool_) lpool_release(pool_);
  }
  unsigned long Searches() { return Stats(pool_).searches; }

  CaptureLog log_;  // outlives the runtime's threads, which write to it
  Runtime rt_;
  lpool_ctx* pool_ = nullptr;
  dmap_domain_map* map_ = nullptr;
};

TEST_F(DMapCacheTest, SecondLookupIsAnsweredWithoutSearch) {
  map_ = NewMap(pool_, {}, log_.Lcx());
  Locate a(rt_.Cx()), b(rt_.Cx());
  ASSERT_EQ(a.Run(map_, "values.test"), DMAP_FOUND);
  const unsigned long n = Searches();
  // Another spelling of the same name.
  ASSERT_EQ(b.Run(map_, "VALUES.Test."), DMAP_FOUND);
  EXPECT_EQ(Searches(), n);
  EXPECT_FALSE(b.CalledInline());
  EXPECT_EQ(b.AsyncError(), DMAP_FOUND);
  // One record, a reference for each holder.
  EXPECT_EQ(a.Domain(), b.Domain());
  a.ReleaseDomain();
  EXPECT_EQ(Values(b.Domain(), "inetDomainStatus"), std::vector<std::string>{"Active"});
}

// Polls lookups of the name until one makes a search; the time from t0
// until then.
std::chrono::milliseconds UntilSearched(Locate& l, dmap_domain_map* map, const char* pszName, lpool_ctx* pool,
                                        std::chrono::steady_clock::time_point t0) {
  const unsigned long n = Stats(pool).searches;
  bool bSearched = WaitUntil([&] {
    l.Run(map, pszName);
    return Stats(pool).searches > n;
  });
  EXPECT_TRUE(bSearched) << pszName << " never looked up again";
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST_F(DMapCacheTest, FoundDomainExpires) {
  map_ = NewMap(pool_, {.nTtlMs = 1000}, log_.Lcx());
  Locate holder(rt_.Cx()), l(rt_.Cx());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(holder.Run(map_, "values.test"), DMAP_FOUND);
  const unsigned long n = Searches();
  ASSERT_EQ(l.Run(map_, "values.test"), DMAP_FOUND);
  EXPECT_EQ(Searches(), n);
  EXPECT_GE(UntilSearched(l, map_, "values.test", pool_, t0), 1000ms);
  ASSERT_EQ(l.AsyncError(), DMAP_FOUND);
  // A new record; the expired one stays readable while it is held.
  EXPECT_NE(l.Domain(), holder.Domain());
  EXPECT_STREQ(dmap_get_dn(holder.Domain()), "cn=values,ou=dmap,o=internet");
}

TEST_F(DMapCacheTest, MissingNameIsKeptForTheShorterTime) {
  map_ = NewMap(pool_, {.nTtlMs = 60000, .nNegativeTtlMs = 1000}, log_.Lcx());
  Locate l(rt_.Cx());
  ASSERT_EQ(l.Run(map_, "values.test"), DMAP_FOUND);
  const auto t0 = std::chrono::steady_clock::now();
  const unsigned long n0 = Searches();
  ASSERT_EQ(l.Run(map_, "nowhere.test"), DMAP_NOT_FOUND);
  // The filter search and the domain-tree entry.
  EXPECT_EQ(Searches(), n0 + 2);
  ASSERT_EQ(l.Run(map_, "nowhere.test"), DMAP_NOT_FOUND);
  ASSERT_EQ(l.Run(map_, "twin.test"), DMAP_AMBIGUOUS);
  const unsigned long n1 = Searches();
  ASSERT_EQ(l.Run(map_, "twin.test"), DMAP_AMBIGUOUS);
  EXPECT_EQ(Searches(), n1);
  EXPECT_EQ(n1, n0 + 3);

  EXPECT_GE(UntilSearched(l, map_, "nowhere.test", pool_, t0), 1000ms);
  EXPECT_EQ(l.AsyncError(), DMAP_NOT_FOUND);
  // The found domain is still kept.
  const unsigned long n2 = Searches();
  ASSERT_EQ(l.Run(map_, "values.test"), DMAP_FOUND);
  EXPECT_EQ(Searches(), n2);
}

TEST_F(DMapCacheTest, NegativeTtlSlotKeepsNothing) {
  map_ = NewMap(pool_, {.nTtlMs = -1, .nNegativeTtlMs = -1}, log_.Lcx());
  Locate l(rt_.Cx());
  ASSERT_EQ(l.Run(map_, "values.test"), DMAP_FOUND);
  ASSERT_EQ(l.Run(map_, "twin.test"), DMAP_AMBIGUOUS);
  const unsigned long n = Searches();
  ASSERT_EQ(l.Run(map_, "values.test"), DMAP_FOUND);
  ASSERT_EQ(l.Run(map_, "twin.test"), DMAP_AMBIGUOUS);
  EXPECT_EQ(Searches(), n + 2);
}

TEST_F(DMapCacheTest, CacheSizeBoundsTheNamesKept) {
  map_ = NewMap(pool_, {.nCacheSize = 2}, log_.Lcx());
  Locate l(rt_.Cx());
  for (const char* psz : {"lit-one.test", "lit-two.test", "values.test"}) ASSERT_EQ(l.Run(map_, psz), DMAP_FOUND);
  // The oldest answer made room.
  const unsigned long n = Searches();
  ASSERT_EQ(l.Run(map_, "values.test"), DMAP_FOUND);
  EXPECT_EQ(Searches(), n);
  ASSERT_EQ(l.Run(map_, "lit-one.test"), DMAP_FOUND);
  EXPECT_EQ(Searches(), n + 1);
}

// A directory that cannot be reached: the caller gets the temporary code,
// distinct from "not found", and the next lookup asks again.
TEST_F(DMapCacheTest, DirectoryFailureIsTemporaryAndNotKept) {
  // A port nothing listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  const std::string sHost = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  close(fd);

  lpool_ctx* down = NewPool(sHost, log_.Lcx());
  ASSERT_NE(down, nullptr);
  dmap_domain_map* map = NewMap(down, {}, log_.Lcx());
  Locate l(rt_.Cx());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(l.Run(map, "values.test"), 91);  // LDAP_CONNECT_ERROR
    EXPECT_EQ(l.AsyncError(), 91);
    EXPECT_EQ(l.Domain(), nullptr);
  }
  EXPECT_EQ(log_.Count("domain values.test: search base"), 2);
  dmap_dispose_domain_map(map, nullptr);
  lpool_release(down);
}

// Lookups of one name from many dispatchers at once share one search.
TEST_F(DMapCacheTest, ConcurrentLookupsShareOneSearch) {
  map_ = NewMap(pool_, {}, log_.Lcx());
  const unsigned long n = Searches();
  std::vector<std::unique_ptr<Locate>> v;
  for (int i = 0; i < 8; ++i) v.push_back(std::make_unique<Locate>(rt_.Cx()));
  for (auto& l : v) l->Start(map_, "lit-two.test");
  for (auto& l : v) {
    ASSERT_TRUE(l->Wait());
    EXPECT_EQ(l->AsyncError(), DMAP_FOUND);
    EXPECT_EQ(l->Domain(), v[0]->Domain());
  }
  EXPECT_EQ(Searches(), n + 1);
}

}  // namespace
