// Relays spoken to over TLS from the first byte: the handshake belongs to the
// connect, certificates are verified, and a certificate that does not verify
// is refused unless the list was told to accept it. The relays are the TLS
// unit tests' Python peer with the certificates of the test fixture.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <prerror.h>
#include <secerr.h>
#include <ssl.h>

#include <atomic>

#include "platform/ASockSSL.h"
#include "RelayTestUtil.h"
#include "TlsTestSupport.h"

using namespace pumptest;

// Stands in for NSS's in this test program: fails as NSS does when it cannot
// allocate, while a case asks it to; otherwise NSS's own runs.
std::atomic<bool> g_bImportFails{false};

extern "C" PRFileDesc* SSL_ImportFD(PRFileDesc* model, PRFileDesc* fd) {
  static auto real = reinterpret_cast<PRFileDesc* (*)(PRFileDesc*, PRFileDesc*)>(dlsym(RTLD_NEXT, "SSL_ImportFD"));
  if (g_bImportFails) {
    PR_SetError(SEC_ERROR_NO_MEMORY, 0);
    return nullptr;
  }
  return real(model, fd);
}

namespace {

class TlsRelays : public RelayList {
 protected:
  // TLS is set up once per process, as the module does: a clean-up while a
  // socket of an earlier case still closes in the background would keep NSS
  // from starting again.
  static void SetUpTestSuite() {
    if (!tlstest::Certs::Get().Ok()) return;
    s_bTls = ASockSSL_Init(tlstest::Certs::Get().Path("db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                           tlstest::Certs::Get().Path("").c_str(), nullptr, nullptr) != 0;
  }
  static void TearDownTestSuite() { ASockSSL_Cleanup(); }
  void SetUp() override {
    ASSERT_TRUE(tlstest::Certs::Get().Ok());
    ASSERT_TRUE(s_bTls);
  }
  static inline bool s_bTls = false;
  // The Python TLS server with a fixture certificate; its port.
  int StartServer(const std::string& sCert) {
    const tlstest::Certs& c = tlstest::Certs::Get();
    m_peer = std::make_unique<tlstest::Child>(
        tlstest::PeerArgs({"server", "--cert", c.Path(sCert + ".pem"), "--key", c.Path(sCert + ".key")}));
    auto sPort = m_peer->Expect("PORT ");
    return sPort ? std::stoi(*sPort) : -1;
  }
  std::unique_ptr<tlstest::Child> m_peer;
};

struct CertCase {
  const char* pszName;
  const char* pszCert;
  bool bAccept;
  int nStatus;
  int nLogLevel;            // of the bad-certificate line, 0 for none
  const char* pszLogTail;   // of that line, after the relay's name
};

class TlsRelayCert : public TlsRelays, public ::testing::WithParamInterface<CertCase> {};

TEST_P(TlsRelayCert, CertificateDecidesTheConnect) {
  const CertCase c = GetParam();
  const int nPort = StartServer(c.pszCert);
  ASSERT_GT(nPort, 0);
  ASSERT_EQ(Init({"smtps://127.0.0.1:" + std::to_string(nPort)}), 0);
  const std::string sRelay = "127.0.0.1:" + std::to_string(nPort);
  loadbalance_set_accept_bad_certs(&m_lb, c.bAccept);
  RelaySession s;
  EXPECT_EQ(Connect(s), c.nStatus) << m_log.WithLevels();
  if (c.nLogLevel)
    EXPECT_EQ(m_log.Count("Bad server certificate on host " + sRelay + c.pszLogTail, c.nLogLevel), 1)
        << m_log.WithLevels();
  else
    EXPECT_EQ(m_log.Count("Bad server certificate", 1) + m_log.Count("Bad server certificate", 3), 0)
        << m_log.WithLevels();
  const lbhostcounters& pc = Entries()[0]->counters;
  uint64_t nTimed = 0;
  for (uint64_t n : pc.tlstime.anBucket) nTimed += n;
  // The handshake is timed when it succeeds; a failed one is the list's TLS error.
  EXPECT_EQ(nTimed, c.nStatus == 0 ? 1u : 0u);
  EXPECT_EQ(m_lb.counters.tlsfails, c.nStatus == 0 ? 0u : 1u);
  EXPECT_EQ(m_lb.counters.timeouts, 0u);
  EXPECT_EQ(lbhost_up(Entries()[0], time(nullptr)), c.nStatus == 0);
  if (c.nStatus == 0) {
    EXPECT_NE(s.pasS, nullptr);
    EXPECT_TRUE(m_peer->Expect("HANDSHAKE ")) << m_peer->Skipped();
  } else {
    EXPECT_EQ(s.pasS, nullptr);
    // The failure is the handshake's, and the line says so.
    EXPECT_EQ(m_log.Count("load balance note: TLS handshake with host " + sRelay + " failed: ", 2), 1)
        << m_log.WithLevels();
    // With NSS's reason: the certificate's issuer is unknown.
    EXPECT_EQ(m_log.Count(": SEC_ERROR_UNKNOWN_ISSUER (", 2), 1) << m_log.WithLevels();
    EXPECT_EQ(m_log.Count("all connections failed\n", 1), 1) << m_log.WithLevels();
    EXPECT_NE(Entries()[0]->downuntil, 0);
  }
  // At once rather than in orderly mode: the TLS state is shut down right
  // after the test, and a socket still closing in the background would
  // hold it.
  if (s.pasS) m_rt.Call(s.pgd, [&] { ASock_Delete(s.pasS, 0); });
}

INSTANTIATE_TEST_SUITE_P(
    Certs, TlsRelayCert,
    ::testing::Values(CertCase{"Trusted", "server", false, 0, 0, nullptr},
                      CertCase{"UnknownIssuerRefused", "other-server", false, 4, 1, ", refusing\n"},
                      CertCase{"UnknownIssuerAccepted", "other-server", true, 0, 3, ", continuing anyway.\n"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A relay that takes the TCP connection but never answers the handshake is
// abandoned after FailoverTimeout like one that never answers at all.
TEST_F(TlsRelays, SilentHandshakeTimesOut) {
  Listener lMute;  // the kernel completes the connect; nobody ever speaks
  ASSERT_EQ(Init({"smtps://127.0.0.1:" + std::to_string(lMute.Port())}), 0);
  RelaySession s;
  EXPECT_EQ(Connect(s, 1), 4);
  EXPECT_EQ(s.pasS, nullptr);
  EXPECT_EQ(m_log.Count("load balance note: TLS handshake with host 127.0.0.1:" + std::to_string(lMute.Port()) +
                               " timed out\n", 2),
            1)
      << m_log.WithLevels();
  EXPECT_EQ(m_log.Count("all connections failed\n", 1), 1) << m_log.WithLevels();
  // A timeout, not a TLS error; the TCP connect before it was timed.
  EXPECT_EQ(m_lb.counters.timeouts, 1u);
  EXPECT_EQ(m_lb.counters.tlsfails, 0u);
  uint64_t nTimed = 0;
  for (uint64_t n : Entries()[0]->counters.connecttime.anBucket) nTimed += n;
  EXPECT_EQ(nTimed, 1u);
}

// TLS that cannot be set up for lack of memory is the proxy's failure, not
// the relay's: the relay is not marked down nor counted as failed.
TEST_F(TlsRelays, TlsSetupOutOfMemoryLeavesTheRelayAsItWas) {
  Listener lRelay;
  const std::string sRelay = "127.0.0.1:" + std::to_string(lRelay.Port());
  ASSERT_EQ(Init({"smtps://" + sRelay}), 0);
  g_bImportFails = true;
  RelaySession s;
  const int nStatus = Connect(s);
  g_bImportFails = false;
  EXPECT_EQ(nStatus, LB_LOCAL_FAILED) << m_log.WithLevels();
  EXPECT_EQ(s.pasS, nullptr);
  EXPECT_EQ(m_log.Count("Cannot connect to relay " + sRelay + ": local failure: Cannot allocate memory (12)\n", 1), 1)
      << m_log.WithLevels();
  lbhost* h = Entries()[0];
  EXPECT_EQ(h->downuntil, 0);
  EXPECT_EQ(h->counters.connectfails, 0u);
  EXPECT_EQ(h->counters.tlsfails, 0u);
  EXPECT_EQ(h->counters.localfails, 1u);
}

}  // namespace
