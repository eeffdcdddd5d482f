// The authenticated-client list: registration and release, expiry and purge,
// the per-IP rings and both queries.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clients/AuthList.h"

namespace {

// What a query reported: "clientport serverport uid" per entry.
struct Seen {
  std::vector<std::string> v;
  int nGoOn = 1;  // the callback's answer
  static int Fn(void* p, char* pszClientPort, char* pszServerPort, char* pszUid, AuthStat*) {
    auto* s = static_cast<Seen*>(p);
    s->v.push_back(std::string(pszClientPort) + " " + (pszServerPort ? pszServerPort : "-") + " " +
                   (pszUid ? pszUid : "-"));
    return s->nGoOn;
  }
};

StatHolder* HolderOf(AuthStat* pas) {
  return reinterpret_cast<StatHolder*>(reinterpret_cast<char*>(pas) - offsetof(StatHolder, as));
}

// The entries of a list (current or expiring) from its sentinel, in order.
std::vector<StatHolder*> ListOf(StatHolder* psh) {
  std::vector<StatHolder*> v;
  for (StatHolder* p = psh->StatHolderList.__dbllNext; p != psh; p = p->StatHolderList.__dbllNext) v.push_back(p);
  return v;
}

class Auth : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_pal) AuthList_Release(m_pal);
  }
  void New(int nTTL) { m_pal = AuthList_New(nTTL); }

  AuthStat* Authed(std::string sClient, std::string sServer = "192.168.1.1:25", std::string sUid = "alice") {
    return AuthList_Authed(m_pal, sClient.data(), sServer.data(), sUid.data());
  }
  void Closed(std::string sClient) { AuthList_Closed(m_pal, sClient.data()); }
  std::vector<std::string> Query(std::string s, int nGoOn = 1) {
    Seen seen;
    seen.nGoOn = nGoOn;
    AuthList_QueryByClientPort(m_pal, s.data(), Seen::Fn, &seen);
    return seen.v;
  }
  std::vector<std::string> All(int nGoOn = 1) {
    Seen seen;
    seen.nGoOn = nGoOn;
    AuthList_AllByClientPort(m_pal, Seen::Fn, &seen);
    return seen.v;
  }
  int Nodes() { return SbbTree_Count(m_pal->ptByClientIP); }

  AuthList* m_pal = nullptr;
};

using V = std::vector<std::string>;

// Each IPv6 address is its own key: one client's POP login never answers
// for another IPv6 client (as text they are all no IPv4 address).
TEST_F(Auth, Ipv6AddressesAreKeptApart) {
  New(60);
  Authed("[2001:db8::1]:1025", "[2001:db8::25]:110", "alice");
  Authed("[2001:db8::2]:1026", "[2001:db8::25]:110", "bob");
  Authed("10.0.0.1:1025");
  EXPECT_EQ(Nodes(), 3);
  EXPECT_EQ(Query("2001:db8::1"), V{"[2001:db8::1]:1025 [2001:db8::25]:110 alice"});
  EXPECT_EQ(Query("[2001:db8::2]"), V{"[2001:db8::2]:1026 [2001:db8::25]:110 bob"});
  EXPECT_EQ(Query("[2001:db8::2]:1026"), V{"[2001:db8::2]:1026 [2001:db8::25]:110 bob"});
  EXPECT_EQ(Query("[2001:db8::2]:1025"), V{});
  EXPECT_EQ(Query("2001:db8::3"), V{});
  EXPECT_EQ(Query("not-an-address"), V{});
  Closed("[2001:db8::1]:1025");
  Closed("[2001:db8::2]:1026");
  Closed("10.0.0.1:1025");
}

TEST_F(Auth, WithTtlZeroTheCloseItselfPurgesAndTheNextRegistrationStartsAfresh) {
  New(0);
  Authed("10.0.0.1:1025");
  EXPECT_EQ(Query("10.0.0.1"), V{"10.0.0.1:1025 192.168.1.1:25 alice"});
  Closed("10.0.0.1:1025");
  EXPECT_EQ(Query("10.0.0.1"), V{});
  EXPECT_EQ(Nodes(), 0);
  EXPECT_TRUE(ListOf(&m_pal->shExpiring).empty());

  AuthStat* pas = Authed("10.0.0.1:1030", "192.168.1.1:25", "bob");
  EXPECT_EQ(Nodes(), 1);
  StatHolder* pHead = HolderOf(pas)->__dbllNext;
  EXPECT_STREQ(pHead->pszClientPort, "10.0.0.1");
  EXPECT_EQ(pHead->nRefs, 0);
  EXPECT_EQ(Query("10.0.0.1"), V{"10.0.0.1:1030 192.168.1.1:25 bob"});
}

TEST_F(Auth, TwoHoldsShareOneEntryUntilBothAreReleased) {
  New(300);
  AuthStat* pas1 = Authed("10.0.0.1:1025", "192.168.1.1:25", "alice");
  AuthStat* pas2 = Authed("10.0.0.1:1025", "192.168.1.1:587", "bob");
  ASSERT_EQ(pas1, pas2);
  StatHolder* p = HolderOf(pas1);
  EXPECT_EQ(p->nRefs, 2);
  EXPECT_STREQ(p->pszUid, "alice");  // a second hold changes nothing else
  EXPECT_STREQ(p->pszServerPort, "192.168.1.1:25");

  Closed("10.0.0.1:1025");
  EXPECT_EQ(p->nRefs, 1);
  EXPECT_EQ(p->as.tExpires, 0);
  EXPECT_EQ(ListOf(&m_pal->shCurrent), std::vector<StatHolder*>{p});

  const time_t t0 = time(nullptr);
  Closed("10.0.0.1:1025");
  const time_t t1 = time(nullptr);
  EXPECT_EQ(p->nRefs, 0);
  EXPECT_GE(p->as.tExpires, t0 + 300);
  EXPECT_LE(p->as.tExpires, t1 + 300);
  EXPECT_TRUE(ListOf(&m_pal->shCurrent).empty());
  EXPECT_EQ(ListOf(&m_pal->shExpiring), std::vector<StatHolder*>{p});
  EXPECT_EQ(Query("10.0.0.1:1025"), V{"10.0.0.1:1025 192.168.1.1:25 alice"});  // still live
}

TEST_F(Auth, RegisteringAnExpiringEntryBringsItBackRenewed) {
  New(300);
  AuthStat* pasA = Authed("10.0.0.1:1025", "192.168.1.1:25", "alice");
  AuthStat* pasB = Authed("10.0.0.1:1026", "192.168.1.1:25", "bob");
  Closed("10.0.0.1:1025");
  StatHolder* pA = HolderOf(pasA);
  StatHolder* pB = HolderOf(pasB);
  pA->as.tAuthed = 1;  // to see it renewed

  EXPECT_EQ(Authed("10.0.0.1:1025", "192.168.1.2:465", "carol"), pasA);
  EXPECT_EQ(pA->nRefs, 1);
  EXPECT_EQ(pA->as.tExpires, 0);
  EXPECT_GT(pA->as.tAuthed, 1);
  EXPECT_STREQ(pA->pszServerPort, "192.168.1.2:465");
  EXPECT_STREQ(pA->pszUid, "carol");
  EXPECT_TRUE(ListOf(&m_pal->shExpiring).empty());
  // Appended to the current list, but its place in the ring stays.
  EXPECT_EQ(ListOf(&m_pal->shCurrent), (std::vector<StatHolder*>{pB, pA}));
  EXPECT_EQ(Query("10.0.0.1"), (V{"10.0.0.1:1025 192.168.1.2:465 carol", "10.0.0.1:1026 192.168.1.1:25 bob"}));
}

TEST_F(Auth, PortsOfOneAddressShareANodeAndAnswerByAddressOrByPort) {
  New(300);
  char szFirst[] = "10.0.0.1:1025";
  Authed(szFirst, "192.168.1.1:25", "alice");
  EXPECT_STREQ(szFirst, "10.0.0.1:1025");  // the key is cut from a copy
  Authed("10.0.0.1:1026", "192.168.1.1:25", "bob");
  Authed("10.0.0.2:1025", "192.168.1.1:25", "dave");
  EXPECT_EQ(Nodes(), 2);

  const V vBoth = {"10.0.0.1:1025 192.168.1.1:25 alice", "10.0.0.1:1026 192.168.1.1:25 bob"};
  EXPECT_EQ(Query("10.0.0.1"), vBoth);
  EXPECT_EQ(Query("10.0.0.1", 0), V{vBoth[0]});  // a 0 stops the walk
  EXPECT_EQ(Query("10.0.0.1:1026"), V{vBoth[1]});
  EXPECT_EQ(Query("10.0.0.1:1026", 0), V{vBoth[1]});
  EXPECT_EQ(Query("10.0.0.1:9"), V{});
  EXPECT_EQ(Query("10.0.0.3"), V{});
  EXPECT_EQ(Query("10.0.0.3:1025"), V{});
}

// Past its expiry but not yet purged (nothing registered or released since):
// invisible to both queries; the next update purges it with its node.
TEST_F(Auth, AnExpiredEntryIsInvisibleBeforeThePurgeAndGoneAfterIt) {
  New(300);
  AuthStat* pas = Authed("10.0.0.1:1025");
  Closed("10.0.0.1:1025");
  pas->tExpires = time(nullptr) - 1;  // as if the time to live had run out
  EXPECT_EQ(Query("10.0.0.1"), V{});
  EXPECT_EQ(Query("10.0.0.1:1025"), V{});
  EXPECT_EQ(All(), V{});
  EXPECT_EQ(Nodes(), 1);

  Authed("10.0.0.9:1");
  EXPECT_EQ(Nodes(), 1);
  EXPECT_EQ(All(), V{"10.0.0.9:1 192.168.1.1:25 alice"});
}

// The purge stops at the first entry not yet due, and takes an address's
// node only with its last entry.
TEST_F(Auth, PurgeTakesWhatIsDueInReleaseOrder) {
  New(300);
  AuthStat* pas1 = Authed("10.0.0.1:1");
  AuthStat* pas2 = Authed("10.0.0.1:2");
  AuthStat* pas3 = Authed("10.0.0.2:1");
  Closed("10.0.0.1:1");
  Closed("10.0.0.2:1");
  pas1->tExpires = time(nullptr) - 1;
  Authed("10.0.0.3:1");  // purges 10.0.0.1:1 only: 10.0.0.2:1 is not due
  EXPECT_EQ(Nodes(), 3);
  EXPECT_EQ(ListOf(&m_pal->shExpiring), std::vector<StatHolder*>{HolderOf(pas3)});
  EXPECT_EQ(Query("10.0.0.1"), V{"10.0.0.1:2 192.168.1.1:25 alice"});
  StatHolder* p2 = HolderOf(pas2);
  EXPECT_EQ(p2->__dbllNext, p2->__dbllPrev);  // alone with its head now
}

TEST_F(Auth, AllReportsAddressByAddressAndAZeroEndsOnlyThatAddress) {
  New(300);
  Authed("10.0.0.1:1");
  Authed("10.0.0.1:2");
  AuthStat* pas = Authed("10.0.0.2:1");
  Authed("10.0.0.2:2");
  Authed("10.0.0.3:1");
  Closed("10.0.0.2:1");
  pas->tExpires = time(nullptr) - 1;  // 10.0.0.2's first entry is no longer live
  auto Ports = [](const V& v) {
    V r;
    for (const auto& s : v) r.push_back(s.substr(0, s.find(' ')));
    return r;
  };
  EXPECT_EQ(Ports(All()), (V{"10.0.0.1:1", "10.0.0.1:2", "10.0.0.2:2", "10.0.0.3:1"}));
  EXPECT_EQ(Ports(All(0)), (V{"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:1"}));
}

TEST_F(Auth, ReleaseOfWhatNobodyHoldsChangesNothing) {
  New(300);
  AuthStat* pas = Authed("10.0.0.1:1025");
  Closed("10.0.0.1:1025");
  const time_t tExpires = pas->tExpires;
  Closed("10.0.0.1:1025");  // already released
  Closed("10.0.0.1:9999");  // no such port
  Closed("10.9.9.9:1025");  // no such address
  StatHolder* p = HolderOf(pas);
  EXPECT_EQ(p->nRefs, 0);
  EXPECT_EQ(pas->tExpires, tExpires);
  EXPECT_EQ(Nodes(), 1);
  Authed("10.0.0.1:1025");
  EXPECT_EQ(p->nRefs, 1);
}

TEST_F(Auth, TextThatIsNoAddressKeysLikeAllOnes) {
  New(300);
  Authed("not-an-address:1");
  Authed("255.255.255.255:2");
  EXPECT_EQ(Nodes(), 1);
  EXPECT_EQ(Query("255.255.255.255").size(), 2u);
}

TEST_F(Auth, NullCallbackReturnsWithoutTakingTheLock) {
  New(300);
  Authed("10.0.0.1:1025");
  m_pal->prlByClientIP.lock();
  auto f = std::async(std::launch::async, [&] {
    char sz[] = "10.0.0.1";
    AuthList_QueryByClientPort(m_pal, sz, nullptr, nullptr);
    AuthList_AllByClientPort(m_pal, nullptr, nullptr);
  });
  const bool bReturned = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  m_pal->prlByClientIP.unlock();
  EXPECT_TRUE(bReturned);
}

// Sessions of several threads register, query and release at once, and
// write their statistics into their entries while others read them.
TEST_F(Auth, ConcurrentSessionsLeaveNothingBehind) {
  New(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> v;
  for (int t = 0; t < kThreads; ++t) {
    v.emplace_back([this, t] {
      AuthList_AddRef(m_pal);
      for (int i = 0; i < kRounds; ++i) {
        std::string sClient = "10.0." + std::to_string(i % 3) + ".1:" + std::to_string(1000 + t);
        AuthStat* pas = Authed(sClient);
        __atomic_fetch_add(&pas->ss.ulRecvd, 1ul, __ATOMIC_RELAXED);
        unsigned long ulSeen = 0;
        AuthList_AllByClientPort(
            m_pal,
            [](void* p, char*, char*, char*, AuthStat* pas) {
              *static_cast<unsigned long*>(p) += __atomic_load_n(&pas->ss.ulRecvd, __ATOMIC_RELAXED);
              return 1;
            },
            &ulSeen);
        EXPECT_FALSE(Query(sClient).empty());
        Closed(sClient);
      }
      AuthList_Release(m_pal);
    });
  }
  for (auto& t : v) t.join();
  EXPECT_EQ(Nodes(), 0);
  EXPECT_TRUE(ListOf(&m_pal->shCurrent).empty());
  EXPECT_TRUE(ListOf(&m_pal->shExpiring).empty());
  EXPECT_EQ(m_pal->__nRefCount, 1);
}

}  // namespace
