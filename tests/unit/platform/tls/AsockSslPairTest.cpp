// Both sides of TLS in this process at once: several sessions handshake in
// parallel, each side on a dispatcher of its own, all set up from the same
// process-wide state.
#include <cert.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/ASockSSL.h"
#include "TlsHelpers.h"

using namespace tlstest;

namespace {

struct Pair {
  GDisp* pgdClient = nullptr;
  GDisp* pgdServer = nullptr;
  ASock* pasClient = nullptr;
  ASock* pasServer = nullptr;
  Listener l;
  BadCert bad;
};

TEST(TlsPairs, ParallelHandshakesBetweenOurOwnClientAndServer) {
  ASSERT_TRUE(Certs::Get().Ok());
  Warnings w;
  ASSERT_NE(InitServer(&w), 0);
  auto rt = std::make_unique<Runtime>();
  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<Pair>> v;
  std::vector<std::unique_ptr<Op>> vConnect;
  for (int i = 0; i < kPairs; ++i) {
    auto p = std::make_unique<Pair>();
    p->pgdClient = rt->NewDisp();
    p->pgdServer = rt->NewDisp();
    auto op = std::make_unique<Op>(p->pgdClient);
    rt->Call(p->pgdClient, [&] {
      p->pasClient = ASock_New();
      sockaddr_in a = p->l.Addr();
      ASock_Connect(p->pasClient, reinterpret_cast<sockaddr*>(&a), sizeof a, p->pgdClient, Op::Fn, op.get());
    });
    int fd = p->l.Accept();
    ASSERT_GE(fd, 0);
    p->pasServer = ASock_SockNew(fd);
    vConnect.push_back(std::move(op));
    v.push_back(std::move(p));
  }
  for (auto& op : vConnect) {
    ASSERT_TRUE(op->Wait());
    ASSERT_EQ(op->nErr, 0);
  }

  // All handshakes under way at once.
  std::vector<std::unique_ptr<Op>> vServer, vClient;
  std::vector<std::string> vPing;
  for (int i = 0; i < kPairs; ++i) vPing.push_back("ping " + std::to_string(i) + "\r\n");
  for (int i = 0; i < kPairs; ++i) {
    Pair& p = *v[i];
    vServer.push_back(std::make_unique<Op>(p.pgdServer));
    vClient.push_back(std::make_unique<Op>(p.pgdClient));
    Op* pos = vServer.back().get();
    Op* poc = vClient.back().get();
    rt->Call(p.pgdServer, [&] {
      ASockSSL_Enable(p.pasServer, 0);
      ASockSSL_ResetHandshake(p.pasServer, 1);
      ASock_AsyncWrite(p.pasServer, nullptr, 0, &pos->nRv, p.pgdServer, Op::Fn, pos);
    });
    rt->Call(p.pgdClient, [&] {
      ASockSSL_Enable(p.pasClient, 0);
      ASockSSL_SetBadCertHook(p.pasClient, BadCert::Fn, &p.bad);
      ASockSSL_SetClientAuthDataHook(p.pasClient, nullptr, nullptr);
      ASock_AsyncWrite(p.pasClient, vPing[i].data(), static_cast<int>(vPing[i].size()), &poc->nRv, p.pgdClient, Op::Fn,
                       poc);
    });
  }
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(vServer[i]->Wait());
    ASSERT_TRUE(vClient[i]->Wait());
    EXPECT_EQ(vServer[i]->nRv, 0) << i;
    EXPECT_EQ(vClient[i]->nRv, 0) << i;
  }

  for (int i = 0; i < kPairs; ++i) {
    Pair& p = *v[i];
    EXPECT_EQ(GetLine(*rt, p.pasServer, p.pgdServer), "ping " + std::to_string(i));
    std::string sPong = "pong " + std::to_string(i) + "\r\n";
    EXPECT_EQ(Write(*rt, p.pasServer, sPong.c_str(), nullptr, p.pgdServer), 0);
    EXPECT_EQ(GetLine(*rt, p.pasClient, p.pgdClient), "pong " + std::to_string(i));
    int nOnServer = 0, nOnClient = 0;
    CERTCertificate* pServerSeen = nullptr;
    CERTCertificate* pClientSeen = reinterpret_cast<CERTCertificate*>(1);
    rt->Call(p.pgdServer,
             [&] { ASockSSL_SecurityStatus(p.pasServer, &nOnServer, nullptr, nullptr, nullptr, &pClientSeen); });
    rt->Call(p.pgdClient,
             [&] { ASockSSL_SecurityStatus(p.pasClient, &nOnClient, nullptr, nullptr, nullptr, &pServerSeen); });
    EXPECT_NE(nOnServer, 0);
    EXPECT_NE(nOnClient, 0);
    EXPECT_EQ(pClientSeen, nullptr);  // the client offered none
    ASSERT_NE(pServerSeen, nullptr);
    EXPECT_NE(std::string(pServerSeen->subjectName).find("CN=localhost"), std::string::npos);
    EXPECT_EQ(p.bad.nCalls, 0);
  }

  for (auto& p : v) {
    Delete(*rt, p->pasClient, p->pgdClient);
    Delete(*rt, p->pasServer, p->pgdServer);
  }
  rt.reset();
  ASockSSL_Cleanup();
}

// Segments the descriptor has sent that its peer has not acknowledged yet.
unsigned Unacked(int fd) {
  tcp_info ti{};
  socklen_t n = sizeof ti;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) == 0 ? ti.tcpi_unacked : 99;
}

// A TLS 1.3 server's handshake ends on the client's Finished (NSS's range here
// tops at TLS 1.3, and both sides are ours), and the server sends nothing
// after it. Left to the delayed ACK (40 ms), that Finished stays
// unacknowledged, and a client with Nagle's algorithm on (most are) holds its
// next short write, the EHLO after STARTTLS, back until then. Once the
// server's handshake is done, nothing either side sent may wait for an ACK: a
// few milliseconds on loopback against the 40 ms timer tell the two apart.
class TlsPairAck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs::Get().Ok());
    ASSERT_NE(InitServer(&m_warn), 0);
    m_rt = std::make_unique<Runtime>();
  }
  void TearDown() override {
    if (m_rt) {
      Delete(*m_rt, m_p.pasClient, m_p.pgdClient);
      Delete(*m_rt, m_p.pasServer, m_p.pgdServer);
    }
    m_rt.reset();  // every socket is gone before NSS goes
    ASockSSL_Cleanup();
  }

  Warnings m_warn;
  std::unique_ptr<Runtime> m_rt;
  Pair m_p;
};

TEST_F(TlsPairAck, ServerAcknowledgesTheClientsFinishedAtOnce) {
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    Pair& p = m_p;
    p.pgdClient = m_rt->NewDisp();
    p.pgdServer = m_rt->NewDisp();
    Op connect(p.pgdClient);
    m_rt->Call(p.pgdClient, [&] {
      p.pasClient = ASock_New();
      sockaddr_in a = p.l.Addr();
      ASock_Connect(p.pasClient, reinterpret_cast<sockaddr*>(&a), sizeof a, p.pgdClient, Op::Fn, &connect);
    });
    int fd = p.l.Accept();
    ASSERT_GE(fd, 0);
    p.pasServer = ASock_SockNew(fd);
    ASSERT_TRUE(connect.Wait());
    ASSERT_EQ(connect.nErr, 0);

    Op server(p.pgdServer), client(p.pgdClient);
    m_rt->Call(p.pgdServer, [&] {
      ASockSSL_Enable(p.pasServer, 0);
      ASockSSL_ResetHandshake(p.pasServer, 1);
      ASock_AsyncWrite(p.pasServer, nullptr, 0, &server.nRv, p.pgdServer, Op::Fn, &server);
    });
    m_rt->Call(p.pgdClient, [&] {
      ASockSSL_Enable(p.pasClient, 0);
      ASockSSL_SetBadCertHook(p.pasClient, BadCert::Fn, &p.bad);
      ASockSSL_SetClientAuthDataHook(p.pasClient, nullptr, nullptr);
      ASock_AsyncWrite(p.pasClient, nullptr, 0, &client.nRv, p.pgdClient, Op::Fn, &client);
    });
    ASSERT_TRUE(client.Wait());
    ASSERT_TRUE(server.Wait());
    ASSERT_EQ(client.nRv, 0);
    ASSERT_EQ(server.nRv, 0);

    const int fdClient = ASock_GetSocket(p.pasClient);
    const int fdServer = ASock_GetSocket(p.pasServer);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (Unacked(fdClient) != 0 && std::chrono::steady_clock::now() < tEnd)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(Unacked(fdClient), 0u) << "round " << i << ": the client's Finished waits for a delayed ACK";
    // The server's last bytes are its session ticket, sent after the
    // handshake to a client that reads nothing yet: the client's kernel may
    // take its delayed-ACK time (40 ms at most) for those, which stalls no one.
    tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (Unacked(fdServer) != 0 && std::chrono::steady_clock::now() < tEnd)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(Unacked(fdServer), 0u) << "round " << i;

    Delete(*m_rt, p.pasClient, p.pgdClient);
    Delete(*m_rt, p.pasServer, p.pgdServer);
  }
}

}  // namespace
