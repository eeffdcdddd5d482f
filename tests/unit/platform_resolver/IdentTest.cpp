// ASIdent against a tiny ident service on 127.0.0.1, driven like the access
// check drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ASIdent.h"
#include "ResolverTestSupport.h"

using namespace resolver_test;

namespace {

sockaddr_in Loopback(int nPort) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(nPort));
  return sin;
}

// A TCP socket on 127.0.0.1 with a port the system chose; listening or not.
struct Listener {
  int fd = -1;
  int nPort = 0;
  explicit Listener(bool bListen) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (bListen) listen(fd, 4);
    socklen_t n = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &n);
    nPort = ntohs(sin.sin_port);
  }
  ~Listener() { close(fd); }
};

// Accepts one query, records its line, answers with sReply and ends its
// side, then waits for the client to close.
class IdentService {
 public:
  explicit IdentService(std::string sReply) : l_(true), reply_(std::move(sReply)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~IdentService() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return l_.nPort; }
  // Valid once the client has closed (after ASIdent_Delete).
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    int c = accept(l_.fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[256];
    while (request_.find("\r\n") == std::string::npos) {
      ssize_t k = recv(c, buf, sizeof buf, 0);
      if (k <= 0) break;
      request_.append(buf, static_cast<size_t>(k));
    }
    send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_WR);
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }

  Listener l_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

struct Query {
  GDisp* pgd = nullptr;
  sockaddr_in client{};
  sockaddr_in server{};
  ASIdent* pai = nullptr;
  int nResult = -1;
  bool bNullUser = false;
  std::string sUser;
  Signal done;
};

void Query_Work(void* pv) {
  auto* q = static_cast<Query*>(pv);
  if (!q->pai) q->pai = ASIdent_New(&q->client, &q->server);
  char* pszUser = nullptr;
  int r = ASIdent_GetResult(q->pai, &pszUser);
  if (r == -1) {
    WaitingFor_AsyncWait(q->pgd, ASIdent_WaitingFor(q->pai), Query_Work, q);
    return;
  }
  q->nResult = r;
  q->bNullUser = pszUser == nullptr;
  if (pszUser) q->sUser = pszUser;
  ASIdent_Delete(q->pai);
  q->pai = nullptr;
  q->done.Set();
}

class IdentTest : public ::testing::Test {
 protected:
  void SetUp() override { pgd_ = GDisp_New(cx_.get()); }
  void TearDown() override {
    GDisp_Delete(pgd_);
    ASIdent_SetPort(113);
    ASIdent_SetTimeout(10000);
  }

  // The connection asked about: client port 40000, our port 25.
  void Run(Query& q, int nIdentPort) {
    ASIdent_SetPort(nIdentPort);
    q.pgd = pgd_;
    q.client = Loopback(40000);
    q.server = Loopback(25);
    RunOn(pgd_, Query_Work, &q);
    ASSERT_TRUE(q.done.Wait());
  }

  Context cx_;
  GDisp* pgd_ = nullptr;
};

TEST_F(IdentTest, Replies) {
  const struct {
    const char* pszReply;
    int nResult;
    const char* pszUser;  // null: none named
  } cases[] = {
      {"40000 , 25 : USERID : UNIX : alice\r\n", 0, "alice"},
      {"40000,25:USERID:UNIX,UTF-8: bob smith \r\n", 0, "bob smith"},
      {"40000 , 25 : USERID : OTHER : a:b\r\n", 0, "a:b"},
      {"40000 , 25 : USERID : UNIX :\r\n", 0, nullptr},
      {"40000 , 25 : USERID : UNIX : carol", 0, "carol"},  // closed without line end
      {"40000 , 25 : ERROR : NO-USER\r\n", 1, nullptr},
      {"40001 , 25 : USERID : UNIX : mallory\r\n", 1, nullptr},  // another connection
      {"hello\r\n", 1, nullptr},
      {"", 1, nullptr},  // closed at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszReply);
    IdentService svc(c.pszReply);
    Query q;
    Run(q, svc.port());
    EXPECT_EQ(svc.request(), "40000 , 25\r\n");
    EXPECT_EQ(q.nResult, c.nResult);
    if (c.pszUser) {
      EXPECT_EQ(q.sUser, c.pszUser);
    } else {
      EXPECT_TRUE(q.bNullUser);
    }
  }
}

TEST_F(IdentTest, NoServiceFails) {
  Listener closed(false);  // bound, not listening: connections are refused
  Query q;
  Run(q, closed.nPort);
  EXPECT_EQ(q.nResult, 1);
}

TEST_F(IdentTest, SilentServiceTimesOut) {
  Listener silent(true);  // the connection is queued and never answered
  ASIdent_SetTimeout(300);
  Query q;
  Run(q, silent.nPort);
  EXPECT_EQ(q.nResult, 1);
}

}  // namespace
