// A directory that cannot be used: refused, silent, stopped and back, several
// hosts with a dead first one, and connections replaced after their time.
#include <gtest/gtest.h>
#include <ldap.h>

#include "LdapTestSupport.h"

using namespace ldap_test;

namespace {

const std::string kBase = "o=internet";

class LPoolFailover : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool_) lpool_release(pool_);
  }
  // Before the runtime: its threads may still log while a released pool's
  // connections close.
  CaptureLog log_;
  Runtime rt_;
  lpool_ctx* pool_ = nullptr;
};

TEST_F(LPoolFailover, RefusedConnectionIsAConnectError) {
  pool_ = NewPool("127.0.0.1:" + std::to_string(RefusingPort()), log_.Lcx());
  Search s(rt_.Cx());
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=alice)"), 91);
  auto st = Stats(pool_);
  EXPECT_EQ(st.connect_failures, 1u);
  EXPECT_EQ(st.hosts_down, 1);
  EXPECT_TRUE(log_.Contains("marked down for 60 seconds")) << log_.Text();
}

TEST_F(LPoolFailover, UnknownHostIsAConnectError) {
  pool_ = NewPool("no-such-host.invalid", log_.Lcx());
  Search s(rt_.Cx());
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=alice)"), 91);
  EXPECT_TRUE(log_.Contains("name lookup failed")) << log_.Text();
}

TEST_F(LPoolFailover, EmptyHostListFailsAtOnce) {
  pool_ = NewPool("", log_.Lcx());
  ASSERT_NE(pool_, nullptr);
  Search s(rt_.Cx());
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=alice)"), 91);
  EXPECT_EQ(Stats(pool_).open_conns, 0);
}

TEST_F(LPoolFailover, UnreadableHostTextIsRefusedAtCreation) {
  lpool_ctx* pool = reinterpret_cast<lpool_ctx*>(1);
  EXPECT_NE(lpool_new(&pool, "ldap.example.test:99999", "", "", nullptr, nullptr), 0);
  EXPECT_EQ(pool, nullptr);
}

TEST_F(LPoolFailover, SilentDirectoryTimesOut) {
  SilentListener silent;
  pool_ = NewPool("127.0.0.1:" + std::to_string(silent.Port()), log_.Lcx(), [](lpool_conf& c) { c.op_timeout = 1; });
  Search s(rt_.Cx());
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=alice)"), 85);
}

TEST_F(LPoolFailover, DeadFirstHostIsSkippedWhileMarkedDown) {
  Slapd* slapd = Slapd::Fixture();
  ASSERT_NE(slapd, nullptr);
  const std::string sHosts = "127.0.0.1:" + std::to_string(RefusingPort()) + ", " + slapd->Host();
  pool_ = NewPool(sHosts, log_.Lcx(), [](lpool_conf& c) { c.connfail_timeout = 1; });
  lpool_conf conf{};
  lpool_getconfig(pool_, &conf, LPOOL_CONF_VERSION);

  Search s1(rt_.Cx());
  ASSERT_EQ(s1.Run(pool_, kBase, 2, "(uid=alice)"), 0);
  auto st = Stats(pool_);
  EXPECT_EQ(st.connect_failures, 1u);
  EXPECT_EQ(st.hosts_down, 1);
  EXPECT_EQ(st.connects, 1u);

  // A new connection (the settings were written again) while the first host
  // is down goes straight to the second.
  lpool_setconfig(pool_, &conf, LPOOL_CONF_VERSION);
  Search s2(rt_.Cx());
  ASSERT_EQ(s2.Run(pool_, kBase, 2, "(uid=alice)"), 0);
  st = Stats(pool_);
  EXPECT_EQ(st.connects, 2u);
  EXPECT_EQ(st.connect_failures, 1u);

  // Once its down time is over the first host is tried again.
  ASSERT_TRUE(WaitUntil([&] { return Stats(pool_).hosts_down == 0; }, 5s));
  lpool_setconfig(pool_, &conf, LPOOL_CONF_VERSION);
  Search s3(rt_.Cx());
  ASSERT_EQ(s3.Run(pool_, kBase, 2, "(uid=alice)"), 0);
  st = Stats(pool_);
  EXPECT_EQ(st.connects, 3u);
  EXPECT_EQ(st.connect_failures, 2u);
}

TEST_F(LPoolFailover, ConnectionIsReplacedAfterItsTimeToLive) {
  Slapd* slapd = Slapd::Fixture();
  ASSERT_NE(slapd, nullptr);
  pool_ = NewPool(slapd->Host(), log_.Lcx(), [](lpool_conf& c) { c.conn_ttl = 1; });
  Search s1(rt_.Cx());
  ASSERT_EQ(s1.Run(pool_, kBase, 2, "(uid=alice)"), 0);
  EXPECT_EQ(Stats(pool_).connects, 1u);
  // The idle connection closes when its time is up ...
  ASSERT_TRUE(WaitUntil([&] { return Stats(pool_).open_conns == 0; }, 5s));
  // ... and the next search makes a new one.
  Search s2(rt_.Cx());
  ASSERT_EQ(s2.Run(pool_, kBase, 2, "(uid=alice)"), 0);
  EXPECT_EQ(Stats(pool_).connects, 2u);
}

TEST_F(LPoolFailover, StoppedDirectoryIsTemporaryAndThePoolRecovers) {
  Slapd own;
  ASSERT_TRUE(own.Start());
  pool_ = NewPool(own.Host(), log_.Lcx());
  Search s1(rt_.Cx());
  ASSERT_EQ(s1.Run(pool_, kBase, 2, "(uid=alice)"), 0);

  // The directory goes while the connection is idle: the pool notices and
  // drops the connection without any search.
  ASSERT_TRUE(own.Stop());
  ASSERT_TRUE(WaitUntil([&] { return Stats(pool_).open_conns == 0; }, 10s));
  EXPECT_TRUE(log_.Contains("lost")) << log_.Text();

  Search s2(rt_.Cx());
  EXPECT_EQ(s2.Run(pool_, kBase, 2, "(uid=alice)"), 91);
  EXPECT_EQ(Stats(pool_).hosts_down, 1);

  // Back again: the only host is tried although it is marked down.
  ASSERT_TRUE(own.Start());
  Search s3(rt_.Cx());
  EXPECT_EQ(s3.Run(pool_, kBase, 2, "(uid=alice)"), 0) << log_.Text();
  EXPECT_EQ(s3.DNs().size(), 1u);
  EXPECT_EQ(Stats(pool_).hosts_down, 0);
}

TEST_F(LPoolFailover, ConnectionLostDuringASearchIsServerDown) {
  ClosingListener closing;
  pool_ = NewPool("127.0.0.1:" + std::to_string(closing.Port()), log_.Lcx(), {}, "", "");
  Search s(rt_.Cx());
  EXPECT_EQ(s.Run(pool_, kBase, 2, "(uid=alice)"), 81);
  EXPECT_EQ(Stats(pool_).searches, 1u);
}

}  // namespace
