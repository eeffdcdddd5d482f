// ASRes against the test DNS server, driven the way the access check drives
// it: GetResult, and on -1 a WaitingFor_AsyncWait on what ASRes_WaitingFor
// names, continuing in the same function.
#include <arpa/inet.h>
#include <ares.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ASRes.h"
#include "ResolverTestSupport.h"

using namespace resolver_test;

namespace {

const std::vector<std::string> kZone = {
    "host5.example.test A 127.0.0.5",
    "5.0.0.127.in-addr.arpa PTR host5.example.test",
    // Reverse name whose addresses do not include the address looked up.
    "6.0.0.127.in-addr.arpa PTR spoof.example.test",
    "spoof.example.test A 127.0.0.66",
    // Deliberately not in any sorted order.
    "multi.example.test A 192.0.2.7",
    "multi.example.test A 127.0.0.5",
    "multi.example.test A 10.9.8.7",
    // A name that exists, without an address.
    "noaddr.example.test PTR elsewhere.example.test",
};

std::string Dotted(const void* p, int nFamily = AF_INET) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(nFamily, p, buf, sizeof buf);
  return buf;
}

in_addr Addr(const char* psz) {
  in_addr a{};
  inet_pton(AF_INET, psz, &a);
  return a;
}

// One query, start to end, on a dispatcher.
struct Query {
  GDisp* pgd = nullptr;
  bool bByAddr = false;
  std::string sArg;
  int nFamily = AF_INET;
  ASRes* par = nullptr;
  int nWaits = 0;
  int nResult = -1;
  std::string sName;
  std::vector<std::string> vAddrs;
  Signal done;
};

void Query_Work(void* pv) {
  auto* q = static_cast<Query*>(pv);
  if (!q->par) {
    in_addr a = Addr(q->sArg.c_str());
    in6_addr a6{};
    inet_pton(AF_INET6, q->sArg.c_str(), &a6);
    if (!q->bByAddr)
      q->par = ASRes_GetHostByNameFamily(q->sArg.c_str(), q->nFamily);
    else
      q->par = q->nFamily == AF_INET6 ? ASRes_GetHostByAddr6(&a6) : ASRes_GetHostByAddr(&a);
  }
  hostent* phe = nullptr;
  int r = ASRes_GetResult(q->par, &phe);
  if (r == -1) {
    ++q->nWaits;
    WaitingFor_AsyncWait(q->pgd, ASRes_WaitingFor(q->par), Query_Work, q);
    return;
  }
  q->nResult = r;
  if (r == 0) {
    q->sName = phe->h_name;
    for (char** pp = phe->h_addr_list; *pp; ++pp) q->vAddrs.push_back(Dotted(*pp, q->nFamily));
  }
  ASRes_Delete(q->par);
  q->par = nullptr;
  q->done.Set();
}

// The access check's reverse-then-forward step for one address.
struct Check {
  GDisp* pgd = nullptr;
  in_addr addr{};
  ASRes* par = nullptr;
  int nState = 0;
  int nWaits = 0;
  std::string sName;
  Signal done;
};

void Check_Work(void* pv) {
  auto* c = static_cast<Check*>(pv);
  for (;;) {
    hostent* phe = nullptr;
    int r;
    switch (c->nState) {
      case 0:
        c->par = ASRes_GetHostByAddr(&c->addr);
        c->nState = 1;
        break;
      case 1:
        r = ASRes_GetResult(c->par, &phe);
        if (r == -1) {
          ++c->nWaits;
          WaitingFor_AsyncWait(c->pgd, ASRes_WaitingFor(c->par), Check_Work, c);
          return;
        }
        if (r != 0) {
          c->sName = "UNKNOWN";
          ASRes_Delete(c->par);
          c->par = nullptr;
          c->nState = 9;
          break;
        }
        c->sName = phe->h_name;
        ASRes_Delete(c->par);
        c->par = ASRes_GetHostByName(c->sName.c_str());
        c->nState = 3;
        break;
      case 3: {
        r = ASRes_GetResult(c->par, &phe);
        if (r == -1) {
          ++c->nWaits;
          WaitingFor_AsyncWait(c->pgd, ASRes_WaitingFor(c->par), Check_Work, c);
          return;
        }
        if (r == 0) {
          bool bConfirmed = false;
          for (char** pp = phe->h_addr_list; *pp && !bConfirmed; ++pp)
            bConfirmed = std::memcmp(*pp, &c->addr, 4) == 0;
          if (!bConfirmed) c->sName = "DNSSPOOFER";
        }
        ASRes_Delete(c->par);
        c->par = nullptr;
        c->nState = 9;
        break;
      }
      default:
        c->done.Set();
        return;
    }
  }
}

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zone_ = std::make_unique<DnsServer>(kZone);
    ASSERT_GT(zone_->port(), 0) << "test DNS server did not start";
    // A server that never answers: a bound UDP socket nobody reads.
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = Addr("127.0.0.1");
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
    ASSERT_EQ(ASRes_SetServers(zone_->address().c_str()), ARES_SUCCESS);
    pgd_ = GDisp_New(cx_.get());
  }
  void TearDown() override { GDisp_Delete(pgd_); }

  void Run(Query& q) {
    q.pgd = pgd_;
    RunOn(pgd_, Query_Work, &q);
    ASSERT_TRUE(q.done.Wait());
  }

  static std::unique_ptr<DnsServer> zone_;
  static int silent_;
  static std::string silentAddr_;
  Context cx_;
  GDisp* pgd_ = nullptr;
};

std::unique_ptr<DnsServer> ResolverTest::zone_;
int ResolverTest::silent_ = -1;
std::string ResolverTest::silentAddr_;

struct LookupCase {
  const char* pszLabel;
  bool bByAddr;
  const char* pszArg;
  int nResult;
  const char* pszName;
  std::vector<std::string> vAddrs;
};

TEST_F(ResolverTest, LookupsGiveTheZonesAnswers) {
  const LookupCase cases[] = {
      {"reverse", true, "127.0.0.5", 0, "host5.example.test", {"127.0.0.5"}},
      {"forward", false, "host5.example.test", 0, "host5.example.test", {"127.0.0.5"}},
      {"forward, several addresses in the answer's order", false, "multi.example.test", 0, "multi.example.test",
       {"192.0.2.7", "127.0.0.5", "10.9.8.7"}},
      {"forward, case does not matter", false, "HOST5.Example.TEST", 0, nullptr, {"127.0.0.5"}},
      {"forward, NXDOMAIN", false, "missing.example.test", ARES_ENOTFOUND, nullptr, {}},
      {"forward, name without address", false, "noaddr.example.test", ARES_ENODATA, nullptr, {}},
      {"reverse, NXDOMAIN", true, "127.0.0.99", ARES_ENOTFOUND, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszLabel);
    Query q;
    q.bByAddr = c.bByAddr;
    q.sArg = c.pszArg;
    Run(q);
    EXPECT_EQ(q.nResult, c.nResult);
    if (c.pszName) {
      EXPECT_EQ(q.sName, c.pszName);
    }
    EXPECT_EQ(q.vAddrs, c.vAddrs);
  }
}

// Without servers of its own the resolver reads the hosts file first, as the
// C library does; with them, only they answer. DNS for these names would go to
// the configuration's 127.0.0.1, where nothing answers: an answer is the file's.
TEST_F(ResolverTest, HostsFileAnswersFirstUnlessServersAreSet) {
  char szDir[] = "/tmp/resolver-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(szDir), nullptr);
  const std::string sHosts = std::string(szDir) + "/hosts", sConf = std::string(szDir) + "/resolv.conf";
  {
    std::ofstream(sHosts) << "# a comment line\n"
                             "192.0.2.55\tfromfile.example.test fromfile  # and a trailing one\n"
                             "not-an-address ignored.example.test\n"
                             "2001:db8::55 fromfile6.example.test\n"
                             "192.0.2.56 FromFile.example.test\n"
                             "192.0.2.55 second.example.test\n";
    std::ofstream(sConf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  ASSERT_EQ(ASRes_SetSystemFiles(sHosts.c_str(), sConf.c_str()), ARES_SUCCESS);
  struct FileCase {
    const char* pszLabel;
    bool bServers;
    bool bByAddr;
    int nFamily;
    const char* pszArg;
    int nResult;
    const char* pszName;
    std::vector<std::string> vAddrs;
  };
  const FileCase cases[] = {
      {"reverse: the first line with the address", false, true, AF_INET, "192.0.2.55", 0, "fromfile.example.test",
       {"192.0.2.55"}},
      {"forward by alias, case ignored: every line's address", false, false, AF_INET, "FROMFILE.example.test", 0,
       "fromfile.example.test", {"192.0.2.55", "192.0.2.56"}},
      {"reverse IPv6", false, true, AF_INET6, "2001:db8::55", 0, "fromfile6.example.test", {"2001:db8::55"}},
      {"forward IPv6 leaves the IPv4 lines", false, false, AF_INET6, "fromfile6.example.test", 0,
       "fromfile6.example.test", {"2001:db8::55"}},
      {"with servers, the file is not read", true, true, AF_INET, "192.0.2.55", ARES_ENOTFOUND, nullptr, {}},
      {"with servers, the zone answers", true, true, AF_INET, "127.0.0.5", 0, "host5.example.test", {"127.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszLabel);
    ASSERT_EQ(ASRes_SetServers(c.bServers ? zone_->address().c_str() : nullptr), ARES_SUCCESS);
    Query q;
    q.bByAddr = c.bByAddr;
    q.nFamily = c.nFamily;
    q.sArg = c.pszArg;
    Run(q);
    EXPECT_EQ(q.nResult, c.nResult);
    if (c.pszName) {
      EXPECT_EQ(q.sName, c.pszName);
    }
    EXPECT_EQ(q.vAddrs, c.vAddrs);
  }
  EXPECT_EQ(ASRes_SetSystemFiles(nullptr, nullptr), ARES_SUCCESS);
  unlink(sHosts.c_str());
  unlink(sConf.c_str());
  rmdir(szDir);
}

TEST_F(ResolverTest, AccessCheckDriverNamesTheClient) {
  const struct {
    const char* pszAddr;
    const char* pszName;
  } cases[] = {
      {"127.0.0.5", "host5.example.test"},
      {"127.0.0.6", "DNSSPOOFER"},
      {"127.0.0.99", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszAddr);
    Check k;
    k.pgd = pgd_;
    k.addr = Addr(c.pszAddr);
    RunOn(pgd_, Check_Work, &k);
    ASSERT_TRUE(k.done.Wait());
    EXPECT_EQ(k.sName, c.pszName);
  }
}

TEST_F(ResolverTest, UnansweredQueryFailsAfterTheConfiguredRetries) {
  ASSERT_EQ(ASRes_SetServers(silentAddr_.c_str()), ARES_SUCCESS);
  Query q;
  q.sArg = "host5.example.test";
  auto t0 = std::chrono::steady_clock::now();
  Run(q);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(q.nResult, ARES_ETIMEOUT);
  // 500 ms and 1000 ms for the two tries; c-ares's own defaults would take
  // over half a minute.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_GE(q.nWaits, 2) << "the retry is driven by the wait's time limit";
}

TEST_F(ResolverTest, LostAnswerIsRetried) {
  DnsServer dropping(std::vector<std::string>{"--drop", "1", "host5.example.test A 127.0.0.5"});
  ASSERT_GT(dropping.port(), 0);
  ASSERT_EQ(ASRes_SetServers(dropping.address().c_str()), ARES_SUCCESS);
  Query q;
  q.sArg = "host5.example.test";
  Run(q);
  EXPECT_EQ(q.nResult, 0);
  EXPECT_EQ(q.vAddrs, std::vector<std::string>{"127.0.0.5"});
}

TEST_F(ResolverTest, BadServerListKeepsThePreviousServers) {
  EXPECT_NE(ASRes_SetServers("not-an-address"), ARES_SUCCESS);
  Query q;
  q.sArg = "host5.example.test";
  Run(q);
  EXPECT_EQ(q.nResult, 0);
}

TEST_F(ResolverTest, QueryDeletedWhilePendingLeavesNothing) {
  ASSERT_EQ(ASRes_SetServers(silentAddr_.c_str()), ARES_SUCCESS);
  const int nFds = CountOpenFds();
  ASRes* par = ASRes_GetHostByName("host5.example.test");
  EXPECT_EQ(ASRes_GetResult(par, nullptr), -1);
  const WaitingFor* pwf = ASRes_WaitingFor(par);
  EXPECT_GE(pwf->nFds, 1);
  EXPECT_GT(pwf->nMsecs, 0);
  EXPECT_LE(pwf->nMsecs, 500);
  ASRes_Delete(par);
  EXPECT_EQ(CountOpenFds(), nFds);
}

// ---- cancelling a wait that is pending on a query ----

struct Pending {
  GDisp* pgd = nullptr;
  GDisp* pgdOther = nullptr;  // grouped with pgd; raises and checks
  bool bUseException = true;
  ASRes* par = nullptr;
  bool bContinued = false;
  bool bCleaned = false;
  Signal waiting;
  Signal checked;
};

int Pending_Cleanup(void* pFrame, int /*nWhy*/) {
  Pending* p = *static_cast<Pending**>(pFrame);
  ASRes_Delete(p->par);
  p->par = nullptr;
  p->bCleaned = true;
  return 0;
}

void Pending_Continue(void* pv) { static_cast<Pending*>(pv)->bContinued = true; }

void Pending_Start(void* pv) {
  auto* p = static_cast<Pending*>(pv);
  auto** frame = static_cast<Pending**>(GDisp_Enter(p->pgd, sizeof(Pending*), nullptr, nullptr, Pending_Cleanup));
  *frame = p;
  p->par = ASRes_GetHostByName("host5.example.test");
  ASSERT_EQ(ASRes_GetResult(p->par, nullptr), -1);
  WaitingFor_AsyncWait(p->pgd, ASRes_WaitingFor(p->par), Pending_Continue, p);
  p->waiting.Set();
}

void Pending_Checked(void* pv) { static_cast<Pending*>(pv)->checked.Set(); }

void Pending_Raise(void* pv) {
  auto* p = static_cast<Pending*>(pv);
  if (p->bUseException) {
    GDisp_Exception(p->pgd, GDisp_GetException(p->pgd));
  } else {
    GDisp_Cancel(p->pgd);
    // Cancelled alone, the frame stays; its owner gives the query up.
    Pending_Cleanup(GDisp_GetFrame(p->pgd), 0);
  }
  // Later than the cancelled wait's limit (at most 500 ms): had the wait
  // survived, its continuation would have run before this timer.
  GDisp_Timer(p->pgdOther, 1200, Pending_Checked, p);
}

TEST_F(ResolverTest, CancelledWaitLeavesNothingAndNeverContinues) {
  for (bool bUseException : {true, false}) {
    SCOPED_TRACE(bUseException ? "GDisp_Exception" : "GDisp_Cancel");
    ASSERT_EQ(ASRes_SetServers(silentAddr_.c_str()), ARES_SUCCESS);
    GDisp* pgd = GDisp_New(cx_.get());
    GDisp* pgdOther = GDisp_New(cx_.get());
    GDisp_Group(pgd, pgdOther);
    WarmUp(pgdOther);
    const int nFds = CountOpenFds();
    Pending p;
    p.pgd = pgd;
    p.pgdOther = pgdOther;
    p.bUseException = bUseException;
    RunOn(pgd, Pending_Start, &p);
    ASSERT_TRUE(p.waiting.Wait());
    RunOn(pgdOther, Pending_Raise, &p);
    ASSERT_TRUE(p.checked.Wait());
    EXPECT_TRUE(p.bCleaned);
    EXPECT_FALSE(p.bContinued);
    EXPECT_EQ(CountOpenFds(), nFds);
    GDisp_Delete(pgdOther);
    GDisp_Delete(pgd);
  }
}

}  // namespace
