// ASIdent against a tiny ident service on 127.0.0.1 or [::1], driven like the access
// check drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/ASIdent.h"
#include "ResolverTestSupport.h"

using namespace resolver_test;

namespace {

// The address text of a socket address, without its port.
std::string TextOf(const sockaddr_storage& ss) {
  char sz[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, sz, sizeof sz);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, sz, sizeof sz);
  return sz;
}

// A TCP socket on pszIp with a port the system chose; listening or not.
struct Listener {
  int fd = -1;
  int nPort = 0;
  explicit Listener(bool bListen, const char* pszIp = "127.0.0.1") {
    sockaddr_storage ss = Addr(pszIp, 0);
    fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&ss), LenOf(ss));
    if (bListen) listen(fd, 4);
    socklen_t n = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
    nPort = ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);  // sin_port and sin6_port lie at one place
  }
  ~Listener() { close(fd); }
};

// Accepts one query, records its line, answers with sReply and ends its
// side, then waits for the client to close.
class IdentService {
 public:
  explicit IdentService(std::string sReply, const char* pszIp = "127.0.0.1")
      : l_(true, pszIp), reply_(std::move(sReply)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~IdentService() { Stop(); }
  // Ends a wait for a query that never comes.
  void Stop() {
    shutdown(l_.fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return l_.nPort; }
  // Valid once the client has closed (after ASIdent_Delete).
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  // The address the query came from; valid as request().
  const std::string& from() {
    if (thread_.joinable()) thread_.join();
    return from_;
  }

 private:
  void Serve() {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    int c = accept(l_.fd, reinterpret_cast<sockaddr*>(&ss), &n);
    if (c < 0) return;
    from_ = TextOf(ss);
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
  std::string from_;
  std::thread thread_;
};

struct Query {
  GDisp* pgd = nullptr;
  sockaddr_storage client{};
  sockaddr_storage server{};
  ASIdent* pai = nullptr;
  int nResult = -1;
  bool bNullUser = false;
  std::string sUser;
  Signal done;
};

void Query_Work(void* pv) {
  auto* q = static_cast<Query*>(pv);
  if (!q->pai) q->pai = ASIdent_New(reinterpret_cast<sockaddr*>(&q->client), reinterpret_cast<sockaddr*>(&q->server));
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
  void Run(Query& q, int nIdentPort, const char* pszClient = "127.0.0.1", const char* pszServer = "127.0.0.1") {
    ASIdent_SetPort(nIdentPort);
    q.pgd = pgd_;
    q.client = Addr(pszClient, 40000);
    q.server = Addr(pszServer, 25);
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

// The query goes to the client's address in the connection's family, from
// the address the client reached us on (127.0.0.3 here, so that the bind
// shows). A connection whose ends differ in family is no connection to ask
// about.
TEST_F(IdentTest, AsksInTheConnectionsFamilyFromOurAddress) {
  const struct {
    const char* pszClient;
    const char* pszServer;
    bool bV6;
    int nResult;
    const char* pszFrom;  // null: no query reaches the service
  } cases[] = {
      {"127.0.0.1", "127.0.0.3", false, 0, "127.0.0.3"},
      {"::1", "::1", true, 0, "::1"},
      {"::1", "127.0.0.1", true, 1, nullptr},
      {"127.0.0.1", "::1", false, 1, nullptr},
  };
  const bool bV6 = HasIpv6Loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszClient) + " -> " + c.pszServer);
    if (c.bV6 && !bV6) continue;  // no IPv6 loopback on this machine
    IdentService svc("40000 , 25 : USERID : UNIX : alice\r\n", c.pszClient);
    Query q;
    Run(q, svc.port(), c.pszClient, c.pszServer);
    EXPECT_EQ(q.nResult, c.nResult);
    if (c.pszFrom == nullptr) {
      EXPECT_TRUE(q.bNullUser);
      svc.Stop();
      EXPECT_EQ(svc.from(), "") << "a query was sent";
      continue;
    }
    EXPECT_EQ(q.sUser, "alice");
    EXPECT_EQ(svc.request(), "40000 , 25\r\n");
    EXPECT_EQ(svc.from(), c.pszFrom);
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
