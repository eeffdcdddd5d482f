// The asynchronous access-check driver on its own: a real connection from a
// 127.0.0.N address (or ::1), the test DNS server and a loopback ident service.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ASIdent.h"
#include "platform/ASRes.h"
#include "AccessTestSupport.h"
#include "platform/GDisp.h"
#include "platform/MemCx.h"
#include "session/ErSteps.h"
#include "platform/Wrap.h"
#include "session/WrapAsyncCheckRequest.h"

using namespace access_test;

namespace {

// The server side is always 127.0.0.1; each client address has a story.
const std::vector<std::string> kZone = {
    "1.0.0.127.in-addr.arpa PTR mail.test",  "mail.test A 127.0.0.1",
    "2.0.0.127.in-addr.arpa PTR good.test",  "good.test A 127.0.0.2",
    "3.0.0.127.in-addr.arpa PTR second.test", "second.test A 10.0.0.9", "second.test A 127.0.0.3",
    "4.0.0.127.in-addr.arpa PTR spoof.test",  "spoof.test A 10.0.0.9",
    // 127.0.0.5 has no PTR record.
    // 127.0.0.6 claims a name whose forward zone has nothing for it.
    "6.0.0.127.in-addr.arpa PTR trusted.test",
};

struct CheckRun {
  GDisp* pgd = nullptr;
  MemCx* pmcx = nullptr;
  Wrap* pw = nullptr;
  WrapRequest* pwr = nullptr;
  int nResult = 1;  // no answer yet
  int nCalls = 0;
  Signal done;
};

void Run_Done(void* p) {
  auto* pr = static_cast<CheckRun*>(p);
  pr->nResult = GDisp_GetAsyncError(pr->pgd);
  ++pr->nCalls;
  pr->done.Set();
}

void Run_Start(void* p) {
  auto* pr = static_cast<CheckRun*>(p);
  Wrap_AsyncCheckRequest(pr->pw, pr->pwr, pr->pmcx, pr->pgd, Run_Done, pr);
}

// A frame around the check, as the session's own frame is: it takes the
// exception, so the unwinding stops there.
struct Outer {
  int nWhy = 0;
  int nCalls = 0;
};
int Outer_Cleanup(void* pFrame, int nWhy) {
  auto* po = *static_cast<Outer**>(pFrame);
  po->nWhy = nWhy;
  ++po->nCalls;
  return 1;
}

class DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new DnsServer(kZone);
    ASRes_SetServers(dns_->address().c_str());
  }
  static void TearDownTestSuite() {
    ASRes_SetServers(nullptr);
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dns_->port(), 0) << "test DNS server did not start";
    pgd_ = GDisp_New(cx_.get());
    pmcx_ = DbllMemCx_New(nullptr, 0);
  }
  void TearDown() override {
    for (Wrap* pw : vRules_) Wrap_Release(pw);
    GDisp_Delete(pgd_);
    pmcx_->Delete(pmcx_);
    ASIdent_SetPort(113);
    ASIdent_SetTimeout(10000);
  }

  Wrap* Rules(std::initializer_list<const char*> texts) {
    Wrap* pw = Wrap_New();
    for (const char* psz : texts) EXPECT_EQ(Wrap_AddFilter(pw, -1, psz), 0) << psz;
    vRules_.push_back(pw);
    return pw;
  }

  static WrapRequest Request(const Connection& c) {
    WrapRequest wr{};
    wr.s = c.fdServer;
    wr.pszDaemon = "smtp";
    return wr;
  }

  // One check on the dispatcher; its answer.
  int Check(Wrap* pw, WrapRequest* pwr) {
    CheckRun r;
    r.pgd = pgd_;
    r.pmcx = pmcx_;
    r.pw = pw;
    r.pwr = pwr;
    GDisp_Resume(pgd_, Run_Start, &r);
    EXPECT_TRUE(r.done.Wait()) << "the check never answered";
    EXPECT_EQ(r.nCalls, 1);
    return r.nResult;
  }

  // Starts a check inside an outer frame, lets waitPending say when the
  // query is out, raises an exception from a dispatcher of the group and
  // checks that the query's descriptor is gone and the check never answers.
  void CancelWhilePending(Wrap* pw, const Connection& c, const std::function<void()>& waitPending) {
    WrapRequest wr = Request(c);
    resolver_test::WarmUp(pgd_);
    GDisp* pgdRaise = GDisp_New(cx_.get());
    GDisp_Group(pgd_, pgdRaise);
    ASSERT_TRUE(OnDispatcher(pgdRaise, [] {}));  // its own descriptors, if any, before the count
    const int nFds = resolver_test::CountOpenFds();

    Outer outer;
    void* pOuterFrame = nullptr;
    CheckRun r;
    r.pgd = pgd_;
    r.pmcx = pmcx_;
    r.pw = pw;
    r.pwr = &wr;
    ASSERT_TRUE(OnDispatcher(pgd_, [&] {
      pOuterFrame = GDisp_Enter(pgd_, sizeof(Outer*), nullptr, nullptr, Outer_Cleanup);
      *static_cast<Outer**>(pOuterFrame) = &outer;
      Run_Start(&r);
    }));
    waitPending();
    EXPECT_GT(resolver_test::CountOpenFds(), nFds) << "no query was pending";

    const int nException = GDisp_GetException(pgd_);
    void* pFrameAfter = nullptr;
    ASSERT_TRUE(OnDispatcher(pgdRaise, [&] {
      GDisp_Exception(pgd_, nException);
      pFrameAfter = GDisp_GetFrame(pgd_);
    }));
    EXPECT_EQ(outer.nCalls, 1);
    EXPECT_EQ(outer.nWhy, nException);
    EXPECT_EQ(pFrameAfter, pOuterFrame) << "the check's frame was not unwound";
    EXPECT_EQ(resolver_test::CountOpenFds(), nFds) << "the pending query was not released";

    // The dispatcher goes on; the cancelled check never delivers.
    ASSERT_TRUE(OnDispatcher(pgd_, [&] { GDisp_Leave(pgd_); }));
    EXPECT_EQ(r.nCalls, 0);
    GDisp_Delete(pgdRaise);
  }

  static DnsServer* dns_;
  Context cx_;
  GDisp* pgd_ = nullptr;
  MemCx* pmcx_ = nullptr;
  std::vector<Wrap*> vRules_;
};

DnsServer* DriverTest::dns_ = nullptr;

TEST_F(DriverTest, ClientNameNeedsReverseAndForwardLookup) {
  Wrap* pw = Rules({"+ALL: good.test second.test spoof.test trusted.test"});
  const struct {
    const char* pszClient;
    const char* pszName;
    int nResult;
  } cases[] = {
      {"127.0.0.2", "good.test", 0},
      {"127.0.0.3", "second.test", 0},          // its address is the second of the answer
      {"127.0.0.4", "DNSSPOOFER", WRAP_DENY},   // the answer lacks its address
      {"127.0.0.5", "UNKNOWN", WRAP_DENY},      // no reverse name
      {"127.0.0.6", "UNKNOWN", WRAP_DENY},      // forward lookup fails: the claim alone counts for nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszClient);
    Connection conn(c.pszClient);
    ASSERT_GE(conn.fdServer, 0);
    WrapRequest wr = Request(conn);
    EXPECT_EQ(Check(pw, &wr), c.nResult);
    ASSERT_NE(wr.hiClient.pszName, nullptr);
    EXPECT_STREQ(wr.hiClient.pszName, c.pszName);
    EXPECT_EQ(wr.hiServer.pszName, nullptr);  // nothing asked for it
    EXPECT_EQ(wr.pszIdent, nullptr);
  }
}

TEST_F(DriverTest, ServerNameForDaemonAtServerRule) {
  Wrap* pw = Rules({"+smtp@mail.test: ALL"});
  Connection conn("127.0.0.2");
  WrapRequest wr = Request(conn);
  EXPECT_EQ(Check(pw, &wr), 0);
  ASSERT_NE(wr.hiServer.pszName, nullptr);
  EXPECT_STREQ(wr.hiServer.pszName, "mail.test");
  EXPECT_EQ(wr.hiClient.pszName, nullptr);
}

// The query goes to the client's own address in its family: an IPv6 client
// is asked on [::1] as an IPv4 client is on 127.0.0.2.
TEST_F(DriverTest, IdentUser) {
  Wrap* pw = Rules({"+ALL: alice@ALL"});
  const struct {
    const char* pszClient;
    const char* pszAnswer;  // null: no ident service at all
    const char* pszIdent;
    int nResult;
  } cases[] = {
      {"127.0.0.2", " : USERID : UNIX : alice", "alice", 0},
      {"127.0.0.2", " : USERID : UNIX :", "UNKNOWN", WRAP_DENY},      // an answer that names no user
      {"127.0.0.2", " : ERROR : NO-USER", "UNKNOWN", WRAP_DENY},
      {"127.0.0.2", nullptr, "UNKNOWN", WRAP_DENY},
      {"::1", " : USERID : UNIX : alice", "alice", 0},
      {"::1", " : ERROR : NO-USER", "UNKNOWN", WRAP_DENY},
      {"::1", nullptr, "UNKNOWN", WRAP_DENY},
  };
  const bool bV6 = HasIpv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszClient) + " " + (c.pszAnswer ? c.pszAnswer : "(no service)"));
    if (IsV6Text(c.pszClient) && !bV6) continue;  // no IPv6 loopback on this machine
    Connection conn(c.pszClient);
    ASSERT_GE(conn.fdServer, 0);
    std::optional<IdentService> svc;
    std::optional<Listener> closed;
    if (c.pszAnswer) {
      svc.emplace(c.pszClient, c.pszAnswer);
      ASIdent_SetPort(svc->port());
    } else {
      closed.emplace(c.pszClient, false);  // bound, not listening: refused
      ASIdent_SetPort(closed->nPort);
    }
    WrapRequest wr = Request(conn);
    EXPECT_EQ(Check(pw, &wr), c.nResult);
    ASSERT_NE(wr.pszIdent, nullptr);
    EXPECT_STREQ(wr.pszIdent, c.pszIdent);
    EXPECT_EQ(wr.hiClient.pszName, nullptr);  // "ALL" needs no name
    if (svc) {
      EXPECT_EQ(svc->queries(), 1);  // the answer, whatever it was, is final
    }
  }
}

TEST_F(DriverTest, OneCheckGathersSeveralFacts) {
  Wrap* pw = Rules({"+ALL: alice@good.test"});
  Connection conn("127.0.0.2");
  IdentService svc("127.0.0.2", " : USERID : UNIX : alice");
  ASIdent_SetPort(svc.port());
  WrapRequest wr = Request(conn);
  EXPECT_EQ(Check(pw, &wr), 0);
  EXPECT_STREQ(wr.hiClient.pszName, "good.test");
  EXPECT_STREQ(wr.pszIdent, "alice");
}

TEST_F(DriverTest, WithoutRulesOnlyTheClientNameIsFilled) {
  Connection conn("127.0.0.2");
  WrapRequest wr = Request(conn);
  Check(nullptr, &wr);  // the answer means nothing here
  ASSERT_NE(wr.hiClient.pszName, nullptr);
  EXPECT_STREQ(wr.hiClient.pszName, "good.test");
  EXPECT_EQ(wr.hiServer.pszName, nullptr);
  EXPECT_EQ(wr.pszIdent, nullptr);

  // A name already there is kept: nothing is looked up again.
  WrapRequest wr2 = Request(conn);
  wr2.hiClient.pszName = "preset.test";
  Check(nullptr, &wr2);
  EXPECT_STREQ(wr2.hiClient.pszName, "preset.test");
}

// A client that reset the connection before the check: the socket has no
// peer address left, which must not read as a client that no rule grants
// (nor make the lookup ask for the name of 0.0.0.0).
TEST_F(DriverTest, ClientGoneBeforeTheCheckIsNoAnswer) {
  const struct {
    const char* pszRules;  // null: the lookup without rules
  } cases[] = {
      {"+ALL: 127.0.0.2"},            // would fall through to the default: deny
      {"-ALL: 10.0.0.0/8; +ALL: ALL"},
      {"+ALL: good.test"},            // would look up a name
      {nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszRules ? c.pszRules : "(no rules)");
    Connection conn("127.0.0.2");
    ASSERT_TRUE(ResetByClient(&conn.fdClient, conn.fdServer));
    WrapRequest wr = Request(conn);
    EXPECT_EQ(Check(c.pszRules ? Rules({c.pszRules}) : nullptr, &wr), WRAP_CLIENT_GONE);
    EXPECT_EQ(wr.hiClient.pszName, nullptr) << "a name was looked up";
    EXPECT_STREQ(wr.hiClient.szAddr, "");
  }
}

// The reset comes while the ident query runs: the client's ident service
// then knows no such connection, which says nothing about the client. A
// client that is still there keeps its "UNKNOWN" (IdentUser).
TEST_F(DriverTest, ClientGoneDuringTheIdentQueryIsNoAnswer) {
  Wrap* pw = Rules({"+ALL: alice@ALL"});
  Connection conn("127.0.0.2");
  const int fdServer = conn.fdServer;
  int fdClient = std::exchange(conn.fdClient, -1);  // the service's thread closes it
  std::atomic<bool> bReset{false};
  IdentService svc("127.0.0.2", " : ERROR : NO-USER", [&] { bReset = ResetByClient(&fdClient, fdServer); });
  ASIdent_SetPort(svc.port());
  WrapRequest wr = Request(conn);
  EXPECT_EQ(Check(pw, &wr), WRAP_CLIENT_GONE);
  EXPECT_EQ(svc.queries(), 1);
  EXPECT_TRUE(bReset.load());
  EXPECT_STREQ(wr.hiClient.szAddr, "127.0.0.2");  // read before the reset
}

TEST_F(DriverTest, ExceptionWhileIdentPendingReleasesTheQuery) {
  Wrap* pw = Rules({"+ALL: alice@ALL"});
  Connection conn("127.0.0.2");
  Listener silent("127.0.0.2", true);  // takes the connection, never answers
  ASIdent_SetPort(silent.nPort);
  ASIdent_SetTimeout(60000);
  CancelWhilePending(pw, conn, [&] { ASSERT_TRUE(silent.WaitPending()); });
}

TEST_F(DriverTest, ExceptionWhileLookupPendingReleasesTheQuery) {
  Wrap* pw = Rules({"+ALL: good.test"});
  DnsServer deaf({"--drop", "1000"});
  ASSERT_NE(deaf.port(), 0);
  ASRes_SetServers(deaf.address().c_str());
  Connection conn("127.0.0.2");
  // The query is sent before the start returns and is never answered.
  CancelWhilePending(pw, conn, [] {});
  ASRes_SetServers(dns_->address().c_str());
}

}  // namespace
