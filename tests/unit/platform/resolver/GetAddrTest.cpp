// GDisp_GetAddr and GDisp_GetSockAddr: dotted and IPv6 addresses, names of
// the test zone, /etc/hosts.
#include <arpa/inet.h>
#include <ares.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/ASRes.h"
#include "ResolverTestSupport.h"

using namespace resolver_test;

namespace {

std::string Dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// State of one GDisp_GetAddr call, shared by the test thread and the callbacks. nErr starts at -1
// so that an unset result does not look like success.
struct Lookup {
  GDisp* pgd = nullptr;
  std::string sName;
  in_addr addr{};
  bool bReturned = false;
  bool bInline = false;
  int nErr = -1;
  Signal done;
};

void Lookup_Done(void* pv) {
  auto* l = static_cast<Lookup*>(pv);
  // bReturned is set only after GDisp_GetAddr has come back, so a continuation that finds it false
  // was called from inside that call.
  l->bInline = !l->bReturned;
  l->nErr = GDisp_GetAsyncError(l->pgd);
  l->done.Set();
}

void Lookup_Start(void* pv) {
  auto* l = static_cast<Lookup*>(pv);
  GDisp_GetAddr(l->pgd, l->sName.c_str(), &l->addr, Lookup_Done, l);
  l->bReturned = true;
}

// The zone server and the silent socket serve the whole suite, while each test gets its own
// dispatcher context and dispatcher.
class GetAddrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zone_ = std::make_unique<DnsServer>(std::vector<std::string>{
        "host5.example.test A 127.0.0.5", "multi.example.test A 192.0.2.7", "multi.example.test A 127.0.0.5",
        "v6.example.test AAAA 2001:db8::9", "mapped.example.test AAAA ::ffff:192.0.2.9"});
    ASSERT_GT(zone_->port(), 0);
    // A bound UDP socket that is never read: queries sent to it are accepted by the kernel and go
    // unanswered, whereas an unbound port could be reported as unreachable at once.
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t n = sizeof sin;
    getsockname(silent_, reinterpret_cast<sockaddr*>(&sin), &n);
    silentAddr_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  }
  static void TearDownTestSuite() {
    zone_.reset();
    close(silent_);
  }
  void SetUp() override {
    // The server setting takes no context and carries over between tests. Some tests point it
    // elsewhere, so it is set back to the zone before each one.
    ASSERT_EQ(ASRes_SetServers(zone_->address().c_str()), ARES_SUCCESS);
    pgd_ = GDisp_New(cx_.get());
  }
  void TearDown() override { GDisp_Delete(pgd_); }

  // The Lookup usually lives on the test's stack, so this waits for the continuation before giving
  // it back.
  void Run(Lookup& l) {
    l.pgd = pgd_;
    RunOn(pgd_, Lookup_Start, &l);
    ASSERT_TRUE(l.done.Wait());
  }

  static std::unique_ptr<DnsServer> zone_;
  static int silent_;
  static std::string silentAddr_;
  Context cx_;
  GDisp* pgd_ = nullptr;
};

std::unique_ptr<DnsServer> GetAddrTest::zone_;
int GetAddrTest::silent_ = -1;
std::string GetAddrTest::silentAddr_;

TEST_F(GetAddrTest, NamesAndAddresses) {
  const struct {
    const char* pszName;
    int nErr;
    const char* pszAddr;
  } cases[] = {
      {"127.0.0.1", 0, "127.0.0.1"},
      {"10.20.30.40", 0, "10.20.30.40"},
      {"host5.example.test", 0, "127.0.0.5"},
      {"multi.example.test", 0, "192.0.2.7"},  // the first of the answer
      {"missing.example.test", ENOENT, nullptr},
      {"", ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    Lookup l;
    l.sName = c.pszName;
    Run(l);
    EXPECT_EQ(l.nErr, c.nErr);
    // Holds for the dotted addresses and the empty name too: even a lookup that needs no query
    // must not continue from inside the call.
    EXPECT_FALSE(l.bInline);
    if (c.pszAddr) {
      EXPECT_EQ(Dotted(l.addr), c.pszAddr);
    }
  }
}

// Like Lookup, but with room for either address family and without the check for inline calls.
struct SockLookup {
  GDisp* pgd = nullptr;
  std::string sName;
  sockaddr_storage ss{};
  int nErr = -1;
  Signal done;
};

void SockLookup_Done(void* pv) {
  auto* l = static_cast<SockLookup*>(pv);
  l->nErr = GDisp_GetAsyncError(l->pgd);
  l->done.Set();
}

void SockLookup_Start(void* pv) {
  auto* l = static_cast<SockLookup*>(pv);
  GDisp_GetSockAddr(l->pgd, l->sName.c_str(), &l->ss, SockLookup_Done, l);
}

// An IPv4-mapped address, written or answered, comes back as IPv4; other
// IPv6 addresses stay IPv6.
TEST_F(GetAddrTest, SockAddrGivesAMappedAddressAsIPv4) {
  const struct {
    const char* pszName;
    int nFamily;
    const char* pszAddr;
  } cases[] = {
      {"::ffff:192.0.2.9", AF_INET, "192.0.2.9"},
      {"mapped.example.test", AF_INET, "192.0.2.9"},
      {"2001:db8::9", AF_INET6, "2001:db8::9"},
      {"v6.example.test", AF_INET6, "2001:db8::9"},
      {"host5.example.test", AF_INET, "127.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    SockLookup l;
    l.pgd = pgd_;
    l.sName = c.pszName;
    RunOn(pgd_, SockLookup_Start, &l);
    ASSERT_TRUE(l.done.Wait());
    ASSERT_EQ(l.nErr, 0);
    ASSERT_EQ(l.ss.ss_family, c.nFamily);
    char sz[INET6_ADDRSTRLEN];
    // The address sits in a different structure for each family. The cast gives both branches the
    // common type const void*.
    const void* pAddr = c.nFamily == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(l.ss).sin_addr)
                            : &reinterpret_cast<const sockaddr_in6&>(l.ss).sin6_addr;
    EXPECT_STREQ(inet_ntop(c.nFamily, pAddr, sz, sizeof sz), c.pszAddr);
  }
}

// The name exists in the zone, but the only server asked stays silent. The error is EHOSTUNREACH,
// distinct from the ENOENT of a name that the server denies.
TEST_F(GetAddrTest, UnansweredLookupFails) {
  ASSERT_EQ(ASRes_SetServers(silentAddr_.c_str()), ARES_SUCCESS);
  Lookup l;
  l.sName = "host5.example.test";
  Run(l);
  EXPECT_EQ(l.nErr, EHOSTUNREACH);
}

TEST_F(GetAddrTest, SystemConfigurationReadsTheHostsFile) {
  // A null list selects the system's own configuration in place of the test zone.
  ASSERT_EQ(ASRes_SetServers(nullptr), ARES_SUCCESS);
  Lookup l;
  l.sName = "localhost";
  Run(l);
  EXPECT_EQ(l.nErr, 0);
  EXPECT_EQ(Dotted(l.addr), "127.0.0.1");
  EXPECT_FALSE(l.bInline);
}

// bContinued tells whether the cancelled lookup came back after all; checked is set from the
// second dispatcher, which the exception on the first does not stop.
struct Pending {
  GDisp* pgd = nullptr;
  GDisp* pgdOther = nullptr;
  in_addr addr{};
  bool bContinued = false;
  Signal checked;
};

void Pending_Continue(void* pv) { static_cast<Pending*>(pv)->bContinued = true; }
void Pending_Checked(void* pv) { static_cast<Pending*>(pv)->checked.Set(); }

// Starts the lookup and raises the exception in the same callback, so the wait is cancelled before
// an answer could be handled. The timer runs on the other dispatcher, outside the frame being
// abandoned.
void Pending_StartAndRaise(void* pv) {
  auto* p = static_cast<Pending*>(pv);
  GDisp_Enter(p->pgd, 8, nullptr, nullptr, nullptr);
  GDisp_GetAddr(p->pgd, "host5.example.test", &p->addr, Pending_Continue, p);
  GDisp_Exception(p->pgd, GDisp_GetException(p->pgd));
  // Past the lookup's first try (500 ms): a surviving wait would fire first.
  GDisp_Timer(p->pgdOther, 1200, Pending_Checked, p);
}

// The lookup's own state and query must go with the cancelled wait (the
// AddressSanitizer build reports them otherwise).
TEST_F(GetAddrTest, CancelledLookupLeavesNothing) {
  ASSERT_EQ(ASRes_SetServers(silentAddr_.c_str()), ARES_SUCCESS);
  GDisp* pgdOther = GDisp_New(cx_.get());
  GDisp_Group(pgd_, pgdOther);
  WarmUp(pgdOther);
  // Counted after WarmUp, so descriptors opened by it are in both counts and a difference points
  // to the lookup.
  const int nFds = CountOpenFds();
  Pending p;
  p.pgd = pgd_;
  p.pgdOther = pgdOther;
  RunOn(pgd_, Pending_StartAndRaise, &p);
  ASSERT_TRUE(p.checked.Wait());
  // No continuation, no address written and no descriptor left open, checked once the timer has
  // allowed a surviving query time to act.
  EXPECT_FALSE(p.bContinued);
  EXPECT_EQ(p.addr.s_addr, 0u);
  EXPECT_EQ(CountOpenFds(), nFds);
  GDisp_Delete(pgdOther);
}

}  // namespace
