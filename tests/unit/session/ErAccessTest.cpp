// The session's side of access control: rule texts into a rule set, the
// daemon name, and the connection-time check with its denial reply. The
// lifecycle steps it hands over to are stand-ins here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/ASock.h"
#include "AccessTestSupport.h"
#include "session/Er.h"
#include "platform/MemCx.h"
#include "session/ErSteps.h"
#include "session/ProxyMetrics.h"
#include "platform/Wrap.h"

using namespace access_test;

namespace {

// What the stand-ins and the check's continuation report to the test; one
// run at a time. Written on the dispatcher before done is set.
struct Outcome {
  std::string sReached;  // "started" or "close"
  int nResult = 1;
  int nCalls = 0;
  int nRv = 1;
  int nRefusedBy = -1;  // what Er_Refused was told
  Signal done;
};
std::unique_ptr<Outcome> g_pOutcome;

void Checked(void* p) {
  g_pOutcome->nResult = GDisp_GetAsyncError(static_cast<Er*>(p)->pgd);
  ++g_pOutcome->nCalls;
  g_pOutcome->done.Set();
}

}  // namespace

// Stand-ins for the lifecycle's steps.
void Er_Started(void* /*p*/) {
  g_pOutcome->sReached = "started";
  g_pOutcome->done.Set();
}
void Er_Refused(Er* /*me*/, int nBy) { g_pOutcome->nRefusedBy = nBy; }
void Er_Close(void* p) {
  g_pOutcome->sReached = "close";
  g_pOutcome->nRv = static_cast<Er*>(p)->nRv;
  g_pOutcome->done.Set();
}

namespace {

class ErAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pgd_ = GDisp_New(cx_.get());
    conn_ = std::make_unique<Connection>("127.0.0.2");
    ASSERT_GE(conn_->fdServer, 0);
    er_.pgd = pgd_;
    er_.pmcx = DbllMemCx_New(nullptr, 0);
    er_.pst = &st_;
    er_.plcx = log_.Lcx();
    er_.pasC = ASock_SockNew(conn_->fdServer);
    conn_->fdServer = -1;  // the socket owns it now
    g_pOutcome = std::make_unique<Outcome>();
  }
  void TearDown() override {
    OnDispatcher(pgd_, [this] { ASock_Delete(er_.pasC, 0); });
    if (er_.pw != nullptr) Wrap_Release(er_.pw);
    GDisp_Delete(pgd_);
    er_.pmcx->Delete(er_.pmcx);
    g_pOutcome.reset();
  }

  // Er_AccessCheck with copies of texts that are gone once it returns.
  int AccessCheck(const std::vector<std::string>& vTexts, const char* pszFrom = "configuration key TCPAccess") {
    g_pOutcome = std::make_unique<Outcome>();
    EXPECT_TRUE(OnDispatcher(pgd_, [&] {
      std::vector<std::string> vCopies(vTexts);
      std::vector<char*> vp;
      for (auto& s : vCopies) vp.push_back(s.data());
      vp.push_back(nullptr);
      Er_AccessCheck(&er_, vp.data(), pszFrom, Checked);
    }));
    EXPECT_TRUE(g_pOutcome->done.Wait());
    EXPECT_EQ(g_pOutcome->nCalls, 1);
    return g_pOutcome->nResult;
  }

  // Er_DoAccessCheck with pszTCPAccess; the lifecycle step it reached.
  std::string DoAccessCheck(const char* pszTCPAccess) {
    g_pOutcome = std::make_unique<Outcome>();
    er_.pst->pszTCPAccess = MemCx_PszDup(er_.pmcx, pszTCPAccess);
    EXPECT_TRUE(OnDispatcher(pgd_, [this] { Er_DoAccessCheck(&er_); }));
    EXPECT_TRUE(g_pOutcome->done.Wait());
    return g_pOutcome->sReached;
  }

  std::string Sid() const {
    char sz[64];
    snprintf(sz, sizeof sz, "(sid 0x%" PRIx64 ") ", er_.ullSid);
    return sz;
  }

  // What the client end has received until the server's side closed or
  // nBytes arrived.
  std::string ClientReads(size_t nBytes) {
    std::string s;
    char buf[256];
    while (s.size() < nBytes) {
      pollfd p{conn_->fdClient, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) != 1) break;
      ssize_t k = recv(conn_->fdClient, buf, sizeof buf, 0);
      if (k <= 0) break;
      s.append(buf, static_cast<size_t>(k));
    }
    return s;
  }

  Context cx_;
  GDisp* pgd_ = nullptr;
  std::unique_ptr<Connection> conn_;
  CaptureLog log_;
  ErSettings st_{};  // the session's settings
  Er er_{};
};

TEST_F(ErAccessTest, DaemonIsSmtpOnAPlainSocket) {
  const struct {
    const char* pszRule;
    int nResult;
  } cases[] = {
      {"+smtp: ALL", 0},
      {"+smtps: ALL", WRAP_DENY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszRule);
    EXPECT_EQ(AccessCheck({c.pszRule}), c.nResult);
    ASSERT_NE(er_.wr.pszDaemon, nullptr);
    EXPECT_STREQ(er_.wr.pszDaemon, "smtp");
    EXPECT_EQ(er_.wr.s, ASock_GetSocket(er_.pasC));
  }
}

// A text that cannot be read, wherever it came from, leaves the check without
// an answer: the other texts never admit on their own. The line names the
// text and its source, escaped (directory values are anyone's texts).
TEST_F(ErAccessTest, UnreadableRuleTextAnswersUnreadable) {
  const std::string sBad = "-ALL: 127.0.0.2, 10.0.0.0/33";
  const struct {
    std::vector<std::string> vTexts;
    const char* pszFrom;
    std::string sWantLine;  // after the session id
  } cases[] = {
      {{"+ALL: 127.0.0.2", sBad}, "configuration key TCPAccess",
       "TCP Access filter syntax error on \"" + sBad + "\" in configuration key TCPAccess\n"},
      {{sBad, "+ALL: 127.0.0.2"}, "virtual domain dom2 key TCPAccess",
       "TCP Access filter syntax error on \"" + sBad + "\" in virtual domain dom2 key TCPAccess\n"},
      {{"+smtp: ALL", "+ALL: ALL\r\n-ALL: x\x01"},
       "user entry uid=a\nb,o=internet attribute mailAllowedServiceAccess",
       "TCP Access filter syntax error on \"+ALL: ALL\\x0d\\x0a-ALL: x\\x01\" in user entry uid=a\\x0ab,o=internet "
       "attribute mailAllowedServiceAccess\n"},
      {{"no colon here"}, "domain entry example.test attribute inetDomainAllowedServiceAccess",
       "TCP Access filter syntax error on \"no colon here\" in domain entry example.test attribute "
       "inetDomainAllowedServiceAccess\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszFrom);
    log_.Clear();
    EXPECT_EQ(AccessCheck(c.vTexts, c.pszFrom), WRAP_UNREADABLE);
    auto vLines = log_.Entries();
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(vLines[0].nLevel, LOG_FAILURE);
    EXPECT_EQ(vLines[0].sText, Sid() + c.sWantLine);
  }
  // The next check, with readable texts, answers again.
  EXPECT_EQ(AccessCheck({"+ALL: 127.0.0.2"}), 0);
}

// A TCPAccess that cannot be read puts the client off with the temporary
// failure, so that its mail is tried again once the rules are mended.
TEST_F(ErAccessTest, UnreadableTCPAccessRepliesTemporaryFailureAndCloses) {
  const struct {
    const char* pszFrom;  // where the session was told its TCPAccess came from
    const char* pszAccess;
    const char* pszWantLine;
  } cases[] = {
      {nullptr, "-ALL: 10.0.0.0/33; +ALL: 127.0.0.2",
       "TCP Access filter syntax error on \"-ALL: 10.0.0.0/33; +ALL: 127.0.0.2\" in configuration key TCPAccess\n"},
      {"virtual domain dom2 key TCPAccess", "smtp ALL",
       "TCP Access filter syntax error on \"smtp ALL\" in virtual domain dom2 key TCPAccess\n"},
  };
  const std::string sReply = "421 4.3.0 Service not available now.\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszAccess);
    log_.Clear();
    er_.pst->pszTCPAccessFrom = c.pszFrom != nullptr ? MemCx_PszDup(er_.pmcx, c.pszFrom) : nullptr;
    EXPECT_EQ(DoAccessCheck(c.pszAccess), "close");
    EXPECT_EQ(g_pOutcome->nRv, 0);  // the reply was written
    EXPECT_EQ(g_pOutcome->nRefusedBy, ER_REFUSED_ACCESS);
    EXPECT_EQ(ClientReads(sReply.size()), sReply);
    auto vLines = log_.Entries();
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(vLines[0].sText, Sid() + c.pszWantLine);
  }
}

TEST_F(ErAccessTest, EachCheckUsesOnlyItsOwnRules) {
  EXPECT_EQ(AccessCheck({"-ALL: ALL"}), WRAP_DENY);
  Wrap* pwFirst = er_.pw;
  EXPECT_EQ(AccessCheck({"+ALL: 127.0.0.2"}), 0);
  EXPECT_EQ(er_.pw, pwFirst);  // one rule set per session, emptied for each check
}

TEST_F(ErAccessTest, NoTCPAccessGoesStraightOn) {
  for (const char* psz : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(psz ? "empty" : "null");
    EXPECT_EQ(DoAccessCheck(psz), "started");
    EXPECT_EQ(er_.pw, nullptr);  // no check was made
  }
}

TEST_F(ErAccessTest, GrantedGoesOn) {
  // The whole value is one rule text, however many rules it holds.
  EXPECT_EQ(DoAccessCheck("+ALL: 10.0.0.0/8; +ALL: 127.0.0.2"), "started");
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ErAccessTest, DeniedRepliesAndCloses) {
  EXPECT_EQ(DoAccessCheck("-ALL: 127.0.0.2"), "close");
  EXPECT_EQ(g_pOutcome->nRv, 0);  // the reply was written
  EXPECT_EQ(g_pOutcome->nRefusedBy, ER_REFUSED_ACCESS);  // counted as refused by a rule
  const std::string sReply = "550 5.7.1 Access denied\r\n";
  EXPECT_EQ(ClientReads(sReply.size()), sReply);
  auto vLines = log_.Entries();
  ASSERT_EQ(vLines.size(), 1u);
  EXPECT_EQ(vLines[0].nLevel, 1);
  EXPECT_EQ(vLines[0].sText, Sid() + "TCP Access denied by \"-ALL: 127.0.0.2\" in configuration key TCPAccess\n");
  EXPECT_EQ(vLines[0].sText.rfind("(sid 0x", 0), 0u);
  EXPECT_EQ(vLines[0].sText.find("0x0x"), std::string::npos);
}

// The client reset the connection before its address could be read: one
// line that says so, no denial, and the session ends without a reply.
TEST_F(ErAccessTest, ClientGoneIsLoggedNotDenied) {
  er_.pszClientIP = MemCx_PszDup(er_.pmcx, "127.0.0.2");
  ASSERT_TRUE(ResetByClient(&conn_->fdClient, ASock_GetSocket(er_.pasC)));
  er_.nRv = 7;  // a reply's write would overwrite it
  EXPECT_EQ(DoAccessCheck("+ALL: 127.0.0.2"), "close");
  EXPECT_EQ(g_pOutcome->nRv, 7) << "a reply was written";
  EXPECT_EQ(g_pOutcome->nRefusedBy, -1) << "counted as refused";
  auto vLines = log_.Entries();
  ASSERT_EQ(vLines.size(), 1u);
  EXPECT_EQ(vLines[0].nLevel, LOG_SESSION);
  EXPECT_EQ(vLines[0].sText, Sid() + "client 127.0.0.2 went away during the TCP access check\n");
}

}  // namespace
