// The server side of TLS on accepted sockets, against Python's ssl module as
// the client.
#include <cert.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ASockSSL.h"
#include "platform/ASockSSLEngine.h"
#include "TlsHelpers.h"

using namespace tlstest;

namespace {

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs::Get().Ok());
    Init("db", nullptr);
    m_rt = std::make_unique<Runtime>();
  }
  void TearDown() override {
    if (m_rt) Delete(*m_rt, m_pas);
    m_rt.reset();  // every socket is gone before NSS goes
    ASockSSL_Cleanup();
  }
  void Init(const char* pszDb, const char* pszPass, const char* pszNick = "server") {
    const Certs& c = Certs::Get();
    char* apsz[] = {const_cast<char*>(pszNick), nullptr};
    std::string sPass = pszPass ? c.Path(pszPass) : "";
    // ctest's unit_tls.openssl runs these on the OpenSSL engine.
    const char* pszEngine = std::getenv("SMTPPROXY_TLS_ENGINE");
    ASockSSL_SetEngine(pszEngine && std::strcmp(pszEngine, "openssl") == 0 ? ASOCKSSL_ENGINE_OPENSSL
                                                                          : ASOCKSSL_ENGINE_NSS);
    ASSERT_NE(ASockSSL_Init(c.Path(pszDb).c_str(), nullptr, nullptr, nullptr, pszPass ? sPass.c_str() : nullptr,
                            apsz, c.Path("").c_str(), Warnings::Fn, &m_warn),
              0);
    m_nRequest = ASockSSL_RequestClientCert();
  }
  // The Python client with these extra arguments, connected and accepted.
  std::unique_ptr<Child> StartClient(std::vector<std::string> vArgs) {
    auto p = StartPeerClient(m_l, vArgs);
    int fd = m_l.Accept();
    EXPECT_GE(fd, 0);
    m_pas = fd >= 0 ? ASock_SockNew(fd) : nullptr;
    return p;
  }
  std::vector<std::string> ClientCert(const char* pszName) {
    const Certs& c = Certs::Get();
    return {"--cert", c.Path(std::string(pszName) + ".pem"), "--key", c.Path(std::string(pszName) + ".key")};
  }

  Warnings m_warn;
  int m_nRequest = 0;
  std::unique_ptr<Runtime> m_rt;
  Listener m_l;
  ASock* m_pas = nullptr;
  BadCert m_bad;
};

class TlsServerVersion : public TlsServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsServerVersion, HandshakeThenDataBothWaysWithTheClientCertificate) {
  const std::string sVersion = GetParam();
  EXPECT_NE(m_nRequest, 0);  // the fixture's CA is trusted for clients
  std::vector<std::string> vArgs = ClientCert("client");
  vArgs.insert(vArgs.end(), {"--max-version", sVersion});
  auto peer = StartClient(vArgs);
  ASSERT_NE(m_pas, nullptr);

  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  auto sHs = peer->Expect("HANDSHAKE ");
  ASSERT_TRUE(sHs) << peer->Skipped();
  EXPECT_EQ(sHs->substr(0, sHs->find(' ')), "TLSv" + sVersion);
  EXPECT_EQ(m_bad.nCalls, 0);  // the client certificate verified

  int nOn = 0, nKeySize = 0, nSecret = 0, nPending = -1;
  char* pszCipher = nullptr;
  CERTCertificate* pCert = nullptr;
  char* pszCipher2 = nullptr;
  CERTCertificate* pCert2 = nullptr;
  m_rt->Call([&] {
    ASockSSL_SecurityStatus(m_pas, &nOn, &pszCipher, &nKeySize, &nSecret, &pCert);
    ASockSSL_SecurityStatus(m_pas, nullptr, &pszCipher2, nullptr, nullptr, &pCert2);
    nPending = ASockSSL_Pending(m_pas);
  });
  EXPECT_NE(nOn, 0);
  ASSERT_NE(pszCipher, nullptr);
  EXPECT_NE(std::string(pszCipher).find("AES"), std::string::npos) << pszCipher;
  EXPECT_GE(nKeySize, 128);
  EXPECT_GE(nSecret, 128);
  ASSERT_NE(pCert, nullptr);
  EXPECT_NE(std::string(pCert->subjectName).find("CN=Test Client"), std::string::npos) << pCert->subjectName;
  // Both belong to the socket: asking again hands out the same ones.
  EXPECT_EQ(pszCipher2, pszCipher);
  EXPECT_EQ(pCert2, pCert);
  EXPECT_EQ(nPending, 0);

  EXPECT_EQ(GetLine(*m_rt, m_pas), "hello");
  EXPECT_EQ(Write(*m_rt, m_pas, "250 over TLS\r\n"), 0);
  EXPECT_EQ(peer->Expect("GOT "), "250 over TLS");
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsServerVersion, ::testing::Values("1.3", "1.2"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string("TLS") + (i.param[2] == '3' ? "13" : "12");
                         });

TEST_F(TlsServer, ClientWithoutCertificateHasNoPeerCertificate) {
  auto peer = StartClient({});
  ASSERT_NE(m_pas, nullptr);
  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  int nOn = 0;
  CERTCertificate* pCert = reinterpret_cast<CERTCertificate*>(1);
  m_rt->Call([&] { ASockSSL_SecurityStatus(m_pas, &nOn, nullptr, nullptr, nullptr, &pCert); });
  EXPECT_NE(nOn, 0);
  EXPECT_EQ(pCert, nullptr);
  EXPECT_EQ(GetLine(*m_rt, m_pas), "hello");
}

struct BadClientCase {
  const char* pszName;
  bool bHook;
  int nAnswer;
  int nRv;
};
void PrintTo(const BadClientCase& c, std::ostream* os) { *os << c.pszName; }


class TlsServerBadClientCert : public TlsServer, public ::testing::WithParamInterface<BadClientCase> {};

// A client certificate from a CA the database does not trust goes to the
// hook: 0 accepts it (the certificate is still seen), anything else, or no
// hook, fails the handshake.
TEST_P(TlsServerBadClientCert, HookDecides) {
  const BadClientCase& c = GetParam();
  auto peer = StartClient(ClientCert("other-client"));
  ASSERT_NE(m_pas, nullptr);
  m_bad.nAnswer = c.nAnswer;
  EXPECT_EQ(ServerHandshake(*m_rt, m_pas, c.bHook ? &m_bad : nullptr), c.nRv);
  EXPECT_EQ(m_bad.nCalls, c.bHook ? 1 : 0);
  int nOn = 0;
  CERTCertificate* pCert = nullptr;
  m_rt->Call([&] { ASockSSL_SecurityStatus(m_pas, &nOn, nullptr, nullptr, nullptr, &pCert); });
  if (c.nRv == 0) {
    EXPECT_NE(nOn, 0);
    ASSERT_NE(pCert, nullptr);
    EXPECT_NE(std::string(pCert->subjectName).find("CN=Stranger"), std::string::npos);
    EXPECT_EQ(GetLine(*m_rt, m_pas), "hello");
  } else {
    EXPECT_EQ(pCert, nullptr);
    EXPECT_FALSE(peer->Expect("GOT "));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsServerBadClientCert,
                         ::testing::Values(BadClientCase{"HookAccepts", true, 0, 0},
                                           BadClientCase{"HookRejects", true, 1, -2},
                                           BadClientCase{"NoHook", false, 0, -2}),
                         [](const ::testing::TestParamInfo<BadClientCase>& i) { return std::string(i.param.pszName); });

TEST_F(TlsServer, PlainTextPeerFailsTheHandshake) {
  int fdPeer = m_l.Connect();
  ASSERT_GE(fdPeer, 0);
  ASSERT_EQ(write(fdPeer, "EHLO plain.example\r\n", 20), 20);
  m_pas = ASock_SockNew(m_l.Accept());
  int nErr = 0;
  EXPECT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad, nullptr, &nErr), -2);
  EXPECT_NE(nErr, 0);
  close(fdPeer);
}

TEST_F(TlsServer, PeerClosingBeforeTheHandshakeFailsIt) {
  int fdPeer = m_l.Connect();
  ASSERT_GE(fdPeer, 0);
  m_pas = ASock_SockNew(m_l.Accept());
  close(fdPeer);
  EXPECT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), -2);
}

// STARTTLS: a plain dialogue first, then TLS on the same socket.
TEST_F(TlsServer, TlsOnAPlainSocketAfterAPlainDialogue) {
  auto peer = StartClient({"--starttls"});
  ASSERT_NE(m_pas, nullptr);
  EXPECT_EQ(GetLine(*m_rt, m_pas), "STARTTLS");
  int nOn = 1;
  m_rt->Call([&] {
    ASockSSL_SecurityStatus(m_pas, &nOn, nullptr, nullptr, nullptr, nullptr);
    ASock_Printf(m_pas, "220 2.5.0 Go ahead with TLS negotiation.\r\n");
  });
  EXPECT_EQ(nOn, 0);
  EXPECT_EQ(Write(*m_rt, m_pas, nullptr), 0);
  EXPECT_EQ(peer->Expect("PLAIN "), "220 2.5.0 Go ahead with TLS negotiation.");

  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  int nAgain = 0;
  m_rt->Call([&] {
    ASockSSL_SecurityStatus(m_pas, &nOn, nullptr, nullptr, nullptr, nullptr);
    nAgain = ASockSSL_Enable(m_pas, 0);  // TLS is on already
  });
  EXPECT_NE(nOn, 0);
  EXPECT_NE(nAgain, 0);
  EXPECT_EQ(GetLine(*m_rt, m_pas), "hello");
  EXPECT_EQ(Write(*m_rt, m_pas, "250 still one layer\r\n"), 0);
  EXPECT_EQ(peer->Expect("GOT "), "250 still one layer");
}

// Plain text sent right behind STARTTLS (before the handshake) must never
// read as if it came over TLS: it is dropped, and Pending tells of it.
TEST_F(TlsServer, PlainTextBehindStartTlsIsNotReadAsTls) {
  auto peer = StartClient({"--starttls", "--inject", "RCPT TO:<injected@example>"});
  ASSERT_NE(m_pas, nullptr);
  EXPECT_EQ(GetLine(*m_rt, m_pas), "STARTTLS");
  EXPECT_EQ(Write(*m_rt, m_pas, "220 2.5.0 Go ahead with TLS negotiation.\r\n"), 0);
  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  int nPending = 0;
  m_rt->Call([&] { nPending = ASockSSL_Pending(m_pas); });
  EXPECT_GT(nPending, 0);
  EXPECT_EQ(GetLine(*m_rt, m_pas), "hello");
}

// A long write against a slow reader, then an orderly close: every byte
// arrives, including what TLS still held back when the write completed.
TEST_F(TlsServer, LongWriteThenOrderlyCloseArrivesWhole) {
  auto peer = StartClient({"--count"});
  ASSERT_NE(m_pas, nullptr);
  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  std::string sData(4 << 20, 'x');
  for (size_t i = 0; i < sData.size(); i += 1000) sData[i] = static_cast<char>('a' + i % 26);
  Op op(m_rt->Disp());
  m_rt->Call([&] {
    ASock_AsyncWrite(m_pas, sData.data(), static_cast<int>(sData.size()), &op.nRv, m_rt->Disp(), Op::Fn, &op);
  });
  ASSERT_TRUE(op.Wait());
  EXPECT_EQ(op.nRv, 0);
  m_rt->Call([&] { ASock_Delete(m_pas, 1); });
  m_pas = nullptr;
  EXPECT_EQ(peer->Expect("COUNT "), std::to_string(sData.size())) << peer->Skipped();
  EXPECT_EQ(peer->Expect("END "), "clean") << "no close_notify before the end of stream";
}

// A half-close under TLS: what is queued, then the close_notify alert, then
// the FIN; the peer can still answer, and the socket reads the answer.
TEST_F(TlsServer, SendShutdownEndsCleanlyAndReadingGoesOn) {
  auto peer = StartClient({"--count", "--answer", "--send", "after the end"});
  ASSERT_NE(m_pas, nullptr);
  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  Op op(m_rt->Disp());
  m_rt->Call([&] {
    ASock_Printf(m_pas, "221 bye\r\n");
    ASock_AsyncShutdownSend(m_pas, &op.nRv, m_rt->Disp(), Op::Fn, &op);
  });
  ASSERT_TRUE(op.Wait());
  EXPECT_EQ(op.nRv, 0);
  EXPECT_EQ(peer->Expect("COUNT "), "9");
  EXPECT_EQ(peer->Expect("END "), "clean");
  EXPECT_EQ(GetLine(*m_rt, m_pas), "after the end");
}

TEST_F(TlsServer, PlainSocketReportsNoTls) {
  int fdPeer = m_l.Connect();
  m_pas = ASock_SockNew(m_l.Accept());
  int nOn = 7, nKeySize = 7, nSecret = 7, nPending = 7, nReset = 0, nHook = 0, nAuth = 0;
  char* pszCipher = reinterpret_cast<char*>(1);
  CERTCertificate* pCert = reinterpret_cast<CERTCertificate*>(1);
  m_rt->Call([&] {
    ASockSSL_SecurityStatus(m_pas, &nOn, &pszCipher, &nKeySize, &nSecret, &pCert);
    ASockSSL_SecurityStatus(m_pas, nullptr, nullptr, nullptr, nullptr, nullptr);
    nPending = ASockSSL_Pending(m_pas);
    nReset = ASockSSL_ResetHandshake(m_pas, 1);
    nHook = ASockSSL_SetBadCertHook(m_pas, BadCert::Fn, &m_bad);
    nAuth = ASockSSL_SetClientAuthDataHook(m_pas, nullptr, nullptr);
  });
  EXPECT_EQ(nOn, 0);
  EXPECT_EQ(pszCipher, nullptr);
  EXPECT_EQ(nKeySize, 0);
  EXPECT_EQ(nSecret, 0);
  EXPECT_EQ(pCert, nullptr);
  EXPECT_EQ(nPending, 0);
  EXPECT_NE(nReset, 0);
  EXPECT_NE(nHook, 0);
  EXPECT_NE(nAuth, 0);
  close(fdPeer);
}

// The key of a password-protected database serves once the password file
// opened it.
TEST_F(TlsServer, KeyBehindAPasswordServes) {
  ASockSSL_Cleanup();
  m_warn.v.clear();
  Init("db-pw", "db-pw.pass");
  EXPECT_TRUE(m_warn.v.empty()) << m_warn.All();
  auto peer = StartClient({});
  ASSERT_NE(m_pas, nullptr);
  ASSERT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad), 0);
  EXPECT_EQ(GetLine(*m_rt, m_pas), "hello");
}

// Without a usable server certificate the enable says so and the client gets
// a failed handshake, never plain text.
TEST_F(TlsServer, NoServerCertificateFailsTheHandshake) {
  ASockSSL_Cleanup();
  m_warn.v.clear();
  Init("db", nullptr, "nosuch");
  auto peer = StartClient({});
  ASSERT_NE(m_pas, nullptr);
  int nEnable = 0;
  EXPECT_EQ(ServerHandshake(*m_rt, m_pas, &m_bad, &nEnable), -2);
  EXPECT_NE(nEnable, 0);
  EXPECT_FALSE(peer->Expect("HANDSHAKE "));
}

}  // namespace
