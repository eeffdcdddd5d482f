// The client side of TLS on connected sockets, against Python's ssl module as
// the server.
#include <cert.h>
#include <gtest/gtest.h>
#include <nss.h>
#include <ssl.h>

#include <memory>

#include "platform/ASockSSL.h"
#include "TlsHelpers.h"

using namespace tlstest;

namespace {

// Runs a test against one Python server child and one client socket. StartServer, Connect and
// StartTls build on each other in that order: Connect needs the port the first returns, and
// StartTls works on the m_pas that Connect creates. NSS is opened before the runtime and closed
// after it, so the socket is gone before the library is.
class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs::Get().Ok());
    // No server certificates: the client side works without them.
    ASSERT_NE(ASockSSL_Init(Certs::Get().Path("db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                            Certs::Get().Path("").c_str(), Warnings::Fn, &m_warn),
              0);
    EXPECT_TRUE(m_warn.v.empty()) << m_warn.All();
    m_rt = std::make_unique<Runtime>();
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp has failed, so m_rt may still be null
    // here.
    if (m_rt) Delete(*m_rt, m_pas);
    m_rt.reset();
    ASockSSL_Cleanup();
  }
  // The Python server with this certificate (a fixture name) and extra
  // arguments; its port once it listens.
  int StartServer(const std::string& sCert, std::vector<std::string> vArgs = {}) {
    const Certs& c = Certs::Get();
    std::vector<std::string> v = {"server", "--cert", c.Path(sCert + ".pem"), "--key", c.Path(sCert + ".key")};
    v.insert(v.end(), vArgs.begin(), vArgs.end());
    m_peer = std::make_unique<Child>(PeerArgs(v));
    auto sPort = m_peer->Expect("PORT ");
    return sPort ? std::stoi(*sPort) : -1;
  }
  // Connects to 127.0.0.1:nPort (by name when pszHost is set): the status.
  int Connect(int nPort, const char* pszHost = nullptr) {
    Op op(m_rt->Disp());
    m_rt->Call([&] {
      m_pas = ASock_New();
      if (pszHost) {
        ASock_ConnectByName(m_pas, pszHost, -1, nPort, &op.nStatus, m_rt->Disp(), Op::Fn, &op);
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(nPort));
        ASock_Connect(m_pas, reinterpret_cast<sockaddr*>(&a), sizeof a, m_rt->Disp(), Op::Fn, &op);
      }
    });
    if (!op.Wait()) return -1;
    // The two calls report differently: by name the result lands in the status slot, by address it
    // is the asynchronous error. A continuation that did not come in time gives -1 in both cases.
    return pszHost ? op.nStatus : op.nErr;
  }
  // TLS on as a relay connection does it, then the first line written.
  int StartTls(BadCert* pbc, void* fnAuth = nullptr, void* cxAuth = nullptr) {
    int nEnable = -1;
    m_rt->Call([&] {
      nEnable = ASockSSL_Enable(m_pas, 0);
      if (pbc) ASockSSL_SetBadCertHook(m_pas, BadCert::Fn, pbc);
      ASockSSL_SetClientAuthDataHook(m_pas, fnAuth, cxAuth);
    });
    EXPECT_EQ(nEnable, 0);
    // The line can only go out once the handshake is done, so the result of the write doubles as
    // that of the handshake: 0 for success, -2 for failure.
    return Write(*m_rt, m_pas, "hello\r\n");
  }

  Warnings m_warn;
  std::unique_ptr<Runtime> m_rt;
  std::unique_ptr<Child> m_peer;
  ASock* m_pas = nullptr;
  BadCert m_bad;
};

TEST_F(TlsClient, VerifiedServerThenDataBothWays) {
  int nPort = StartServer("server");
  ASSERT_GT(nPort, 0);
  ASSERT_EQ(Connect(nPort), 0);
  ASSERT_EQ(StartTls(&m_bad), 0);
  EXPECT_EQ(m_bad.nCalls, 0);
  EXPECT_EQ(m_peer->Expect("PEER "), "none");  // no client certificate offered
  EXPECT_EQ(m_peer->Expect("GOT "), "hello");
  EXPECT_EQ(GetLine(*m_rt, m_pas), "ECHO hello");
  int nOn = 0, nKeySize = 0;
  char* pszCipher = nullptr;
  CERTCertificate* pCert = nullptr;
  m_rt->Call([&] { ASockSSL_SecurityStatus(m_pas, &nOn, &pszCipher, &nKeySize, nullptr, &pCert); });
  EXPECT_NE(nOn, 0);
  EXPECT_NE(pszCipher, nullptr);
  EXPECT_GE(nKeySize, 128);
  ASSERT_NE(pCert, nullptr);
  EXPECT_NE(std::string(pCert->subjectName).find("CN=localhost"), std::string::npos);
}

struct NameCase {
  const char* pszName;
  const char* pszCert;
  bool bByName;  // ASock_ConnectByName("localhost"), else by address
  // What StartTls must return. The expected number of hook calls is derived from it: none for 0,
  // one for -2.
  int nRv;
};
// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.pszName; }


class TlsClientName : public TlsClient, public ::testing::WithParamInterface<NameCase> {};

// The server certificate must name the host the socket was connected by, or
// its address when it was connected by address.
TEST_P(TlsClientName, CertificateMustNameThePeer) {
  const NameCase& c = GetParam();
  int nPort = StartServer(c.pszCert);
  ASSERT_GT(nPort, 0);
  ASSERT_EQ(Connect(nPort, c.bByName ? "localhost" : nullptr), 0);
  // m_bad keeps its default answer here, which has to refuse the certificate for -2 to come out.
  EXPECT_EQ(StartTls(&m_bad), c.nRv);
  EXPECT_EQ(m_bad.nCalls, c.nRv == 0 ? 0 : 1);
  if (c.nRv == 0) {
    EXPECT_EQ(GetLine(*m_rt, m_pas), "ECHO hello");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsClientName,
                         ::testing::Values(NameCase{"ByNameNameOnly", "nameonly", true, 0},
                                           NameCase{"ByAddressNameOnly", "nameonly", false, -2},
                                           NameCase{"ByAddressAddressNamed", "server", false, 0},
                                           NameCase{"ByNameOtherName", "wrongname", true, -2}),
                         [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.pszName); });

struct UnknownCaCase {
  const char* pszName;
  bool bHook;
  // What the hook returns: 0 accepts the certificate, 1 refuses it. It has no effect when bHook is
  // false.
  int nAnswer;
  int nRv;
};
void PrintTo(const UnknownCaCase& c, std::ostream* os) { *os << c.pszName; }


class TlsClientUnknownCa : public TlsClient, public ::testing::WithParamInterface<UnknownCaCase> {};

TEST_P(TlsClientUnknownCa, HookDecides) {
  const UnknownCaCase& c = GetParam();
  int nPort = StartServer("other-server");
  ASSERT_GT(nPort, 0);
  ASSERT_EQ(Connect(nPort), 0);
  m_bad.nAnswer = c.nAnswer;
  EXPECT_EQ(StartTls(c.bHook ? &m_bad : nullptr), c.nRv);
  EXPECT_EQ(m_bad.nCalls, c.bHook ? 1 : 0);
  if (c.nRv == 0) {
    EXPECT_EQ(GetLine(*m_rt, m_pas), "ECHO hello");
  } else {
    // The write result alone would not show that the line stayed here, so the server is asked too:
    // it must not have received it.
    EXPECT_FALSE(m_peer->Expect("GOT "));
  }
}

// NoHook has the accepting answer 0 and still expects -2: with no hook installed, that answer is
// not consulted and the unknown issuer is refused.
INSTANTIATE_TEST_SUITE_P(Cases, TlsClientUnknownCa,
                         ::testing::Values(UnknownCaCase{"HookAccepts", true, 0, 0},
                                           UnknownCaCase{"HookRejects", true, 1, -2},
                                           UnknownCaCase{"NoHook", false, 0, -2}),
                         [](const ::testing::TestParamInfo<UnknownCaCase>& i) { return std::string(i.param.pszName); });

// NSS's own client-certificate chooser with a nickname serves as the hook.
TEST_F(TlsClient, ClientCertificateByNickname) {
  int nPort = StartServer("server", {"--ca", Certs::Get().Path("ca.pem"), "--require-cert"});
  ASSERT_GT(nPort, 0);
  ASSERT_EQ(Connect(nPort), 0);
  // The hook argument is a non-const void pointer, and the socket lives until TearDown, after the
  // test body has returned; static storage keeps the name valid that long.
  static char szNick[] = "client";
  ASSERT_EQ(StartTls(&m_bad, reinterpret_cast<void*>(&NSS_GetClientAuthData), szNick), 0);
  auto sPeer = m_peer->Expect("PEER ");
  ASSERT_TRUE(sPeer) << m_peer->Skipped();
  EXPECT_NE(sPeer->find("commonName=Test Client"), std::string::npos) << *sPeer;
  EXPECT_EQ(GetLine(*m_rt, m_pas), "ECHO hello");
}

TEST_F(TlsClient, PlainTextServerFailsTheHandshake) {
  Listener l;
  Op op(m_rt->Disp());
  m_rt->Call([&] {
    m_pas = ASock_New();
    sockaddr_in a = l.Addr();
    ASock_Connect(m_pas, reinterpret_cast<sockaddr*>(&a), sizeof a, m_rt->Disp(), Op::Fn, &op);
  });
  int fdPeer = l.Accept();
  ASSERT_GE(fdPeer, 0);
  ASSERT_TRUE(op.Wait());
  ASSERT_EQ(op.nErr, 0);
  // A TLS record header is five bytes long with the length in the last two. Here those are a space
  // and a p, 0x2070, so 8304 bytes are announced while the banner has 64.
  const char kBanner[] = "220 plain.example ESMTP ready to talk in plain text, at length\r\n";
  // Banner and hang-up are both queued before StartTls, so one thread can play server and client
  // in turn.
  ASSERT_EQ(write(fdPeer, kBanner, sizeof kBanner - 1), static_cast<ssize_t>(sizeof kBanner - 1));
  // The banner's first bytes read as the header of a long record; the
  // server hanging up ends it.
  close(fdPeer);
  EXPECT_EQ(StartTls(&m_bad), -2);
  EXPECT_EQ(m_bad.nCalls, 0);
}

}  // namespace
