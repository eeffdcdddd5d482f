// The TLS policy's names against NSS, and the reload of the server
// certificates while other threads set server sockets up from the model.
#include <gtest/gtest.h>
#include <ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ASockSSL.h"
#include "TlsHelpers.h"
#include "platform/TlsPolicy.h"
#include "platform/tls/NssTransport.h"
#include "platform/ASockSSLEngine.h"
#include "platform/tls/OpenSslTransport.h"

using namespace tlstest;

namespace {

// Covers how policy names map to protocol numbers and how a certificate reload behaves while
// server sockets are being set up. Fixture tests that need TLS running call Init with a database
// and its nicknames, and TearDown puts the process-wide state back for the next test. The two
// reload tests follow one pattern: four threads import server sockets in a loop, the main thread
// reloads twenty times, and the sides share only atomic counters and a stop flag.
class TlsPolicyNss : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Certs::Get().Ok()); }
  void TearDown() override {
    ASockSSL_Cleanup();
    ASockSSL_SetPolicy(tls::Policy());
    // Init here picks no engine, so without this the OpenSSL choice of one test would carry over
    // to the next.
    ASockSSL_SetEngine(ASOCKSSL_ENGINE_NSS);
  }
  int Init(const char* pszDb, std::vector<const char*> vNicks, Warnings* pw) {
    std::vector<char*> v;
    for (const char* p : vNicks) v.push_back(const_cast<char*>(p));
    // The null ends the nickname list: two nicknames give three pointers.
    v.push_back(nullptr);
    const std::string sDb = Certs::Get().Path(pszDb);
    return ASockSSL_Init(sDb.c_str(), nullptr, nullptr, nullptr, nullptr, v.data(), sDb.c_str(), Warnings::Fn, pw);
  }
};

// A wrong code point in the table would enable another suite than the one
// the operator named.
TEST_F(TlsPolicyNss, EverySuiteOfTheTableIsNssOwnTls12SuiteOfThatName) {
  Warnings w;
  ASSERT_TRUE(Init("db", {"server"}, &w)) << w.All();
  for (uint16_t n : tls::KnownCiphers()) {
    SSLCipherSuiteInfo info;
    // Must stop on failure, since the checks below read info.
    ASSERT_EQ(SSL_GetCipherSuiteInfo(n, &info, sizeof info), SECSuccess) << std::hex << n;
    EXPECT_EQ(std::string(info.cipherSuiteName), tls::CipherName(n));
    // TLS 1.3 suites carry 0x13 in the high byte (0x1301 >> 8 is 0x13), while a TLS 1.2 suite such
    // as 0xC02F gives 0xC0.
    EXPECT_NE(n >> 8, 0x13) << info.cipherSuiteName;
    uint16_t nParsed = 0;
    EXPECT_TRUE(tls::ParseCipher(info.cipherSuiteName, &nParsed));
    EXPECT_EQ(nParsed, n);
  }
}

TEST(TlsPolicyNames, VersionsAndGroups) {
  struct {
    const char* psz;
    bool bOk;
    uint16_t n;
  } const aVersions[] = {{"TLSv1.2", true, 0x0303}, {"tlsv1.3", true, 0x0304}, {"TLSv1.1", false, 0},
                         {"TLSv1.0", false, 0},     {"1.2", false, 0},         {"", false, 0}};
  for (const auto& c : aVersions) {
    uint16_t n = 0;
    EXPECT_EQ(tls::ParseMinVersion(c.psz, &n), c.bOk) << c.psz;
    // The output number is compared only for accepted names; for a refused one just the return
    // value counts.
    if (c.bOk) {
      EXPECT_EQ(n, c.n) << c.psz;
    }
  }
  uint16_t n = 0;
  EXPECT_FALSE(tls::ParseMinVersion(nullptr, &n));
  // The numbers are the TLS registry's group numbers; -1 marks a name that must be refused, which
  // is why the type is int and not uint16_t.
  const std::pair<const char*, int> aGroups[] = {{"X25519", 29},     {"p-256", 23},     {"secp384r1", 24},
                                                 {"P-521", 25},      {"ffdhe2048", 256}, {"ffdhe8192", 260},
                                                 {"X448", -1},       {"P-192", -1},      {"", -1}};
  for (const auto& [psz, nWant] : aGroups) {
    uint16_t nGroup = 0;
    EXPECT_EQ(tls::ParseGroup(psz, &nGroup), nWant >= 0) << psz;
    if (nWant >= 0) {
      EXPECT_EQ(nGroup, nWant) << psz;
    }
  }
  EXPECT_EQ(tls::DefaultGroups().front(), 29);  // X25519 first
  EXPECT_EQ(tls::GroupName(23), "P-256");
}

TEST_F(TlsPolicyNss, ReloadWithoutTlsReadsNothing) {
  Warnings w;
  // No Init came before, so the count of certificates is 0 and no warning is due.
  EXPECT_EQ(ASockSSL_ReloadServerCerts(Warnings::Fn, &w), 0);
  EXPECT_TRUE(w.v.empty()) << w.All();
}

// The model is swapped under the state's lock while sockets are imported
// from it on other threads (run under the thread sanitizer).
TEST_F(TlsPolicyNss, ReloadWhileServerSocketsAreSetUp) {
  Warnings w;
  ASSERT_TRUE(Init("db-dual", {"server", "server-ec"}, &w)) << w.All();
  std::atomic<bool> bStop{false};
  std::atomic<int> nImported{0}, nFailed{0};
  std::vector<std::thread> vThreads;
  for (int i = 0; i < 4; ++i) {
    vThreads.emplace_back([&] {
      while (!bStop) {
        // The socket is never connected: only the setup from the model is under test, not a
        // handshake.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int nErr = 0;
        std::unique_ptr<NssTransport> pt = NssTransport::Import(fd, true, nullptr, &nErr);
        (nErr == 0 ? nImported : nFailed)++;
      }
    });
  }
  Warnings wReload;
  // Each reload should report 2, one for each nickname given to Init. EXPECT, not ASSERT:
  // returning early would destroy joinable threads and terminate the process.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ASockSSL_ReloadServerCerts(Warnings::Fn, &wReload), 2);
  while (nImported < 100 && nFailed == 0) std::this_thread::yield();
  // Reached after 100 imports or the first failure, so a failing import ends the test instead of
  // hanging it.
  bStop = true;
  for (auto& t : vThreads) t.join();
  EXPECT_EQ(nFailed, 0);
  EXPECT_TRUE(wReload.v.empty()) << wReload.All();
  EXPECT_TRUE(ASockSSL_ServerReady());
}

// The same on the OpenSSL engine: its newest context is swapped while other
// threads make SSLs on it, and a context swapped out lives on under them.
TEST_F(TlsPolicyNss, ReloadWhileOpenSslServerSocketsAreSetUp) {
  ASockSSL_SetEngine(ASOCKSSL_ENGINE_OPENSSL);
  Warnings w;
  ASSERT_TRUE(Init("db-dual", {"server", "server-ec"}, &w)) << w.All();
  std::atomic<bool> bStop{false};
  std::atomic<int> nImported{0}, nFailed{0};
  std::vector<std::thread> vThreads;
  std::vector<std::unique_ptr<OpenSslTransport>> vKept;  // made before the reloads, freed after
  for (int i = 0; i < 4; ++i) {
    int nErr = 0;
    vKept.push_back(OpenSslTransport::ImportServer(socket(AF_INET, SOCK_STREAM, 0), &nErr));
    // ASSERT may return here because no thread has started yet.
    ASSERT_EQ(nErr, 0);
  }
  for (int i = 0; i < 4; ++i) {
    vThreads.emplace_back([&] {
      while (!bStop) {
        int nErr = 0;
        std::unique_ptr<OpenSslTransport> pt = OpenSslTransport::ImportServer(socket(AF_INET, SOCK_STREAM, 0), &nErr);
        (nErr == 0 ? nImported : nFailed)++;
      }
    });
  }
  Warnings wReload;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ASockSSL_ReloadServerCerts(Warnings::Fn, &wReload), 2);
  while (nImported < 100 && nFailed == 0) std::this_thread::yield();
  bStop = true;
  for (auto& t : vThreads) t.join();
  // These four were made before the twenty reloads, so freeing them now exercises releasing SSLs
  // whose context has since been replaced.
  vKept.clear();
  EXPECT_EQ(nFailed, 0);
  EXPECT_TRUE(wReload.v.empty()) << wReload.All();
  EXPECT_TRUE(ASockSSL_ServerReady());
}

}  // namespace
