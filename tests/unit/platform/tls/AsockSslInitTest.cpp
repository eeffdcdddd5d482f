// ASockSSL_Init, ASockSSL_Cleanup, ASockSSL_RequestClientCert and
// ASockSSL_ServerReady against the databases of the certificate fixture.
#include <gtest/gtest.h>
#include <nss.h>

#include <fstream>
#include <memory>

#include "platform/ASockSSL.h"
#include "TlsHelpers.h"

using namespace tlstest;

namespace {

// One set of arguments for ASockSSL_Init and what must follow from it. nRc, nRequest and nServer
// are compared as zero or nonzero, so a 1 in the table stands for any nonzero result.
struct InitCase {
  const char* pszName;
  const char* pszDb;          // under the fixture directory; null: no directory
  std::vector<const char*> vNicks;  // empty: null nicknames
  const char* pszPassFile;    // under the fixture directory
  int nRc;                    // whether usable
  std::vector<std::string> vWarn;   // each must be among the warnings
  // Not the same as an empty vWarn, which checks nothing: vWarn lists texts that must appear and
  // allows others beside them.
  bool bNoWarnings;
  int nRequest;               // ASockSSL_RequestClientCert afterwards
  int nServer;                // ASockSSL_ServerReady afterwards
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.pszName; }

class TlsInit : public ::testing::TestWithParam<InitCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs::Get().Ok());
    // KeyPasswordWrong needs a file that can be read but holds the wrong password. The temporary
    // stream closes at the end of the statement, so the text is written out before ASockSSL_Init
    // reads it.
    std::ofstream(Certs::Get().Path("wrong.pass")) << "not-the-password-8271\n";
  }
  void TearDown() override { ASockSSL_Cleanup(); }
};

TEST_P(TlsInit, OpensTheDatabaseAndTellsWhatIsMissing) {
  const InitCase& c = GetParam();
  const Certs& certs = Certs::Get();
  // The names go in as an array of non-const pointers ended by a null. A case without nicknames
  // passes a null array instead of one that holds just the terminator.
  std::vector<char*> vNicks;
  for (const char* p : c.vNicks) vNicks.push_back(const_cast<char*>(p));
  vNicks.push_back(nullptr);
  std::string sDb = c.pszDb ? certs.Path(c.pszDb) : "";
  std::string sPass = c.pszPassFile ? certs.Path(c.pszPassFile) : "";
  Warnings w;
  int nRc = ASockSSL_Init(c.pszDb ? sDb.c_str() : nullptr, nullptr, nullptr, nullptr,
                          c.pszPassFile ? sPass.c_str() : nullptr, c.vNicks.empty() ? nullptr : vNicks.data(),
                          certs.Path("").c_str(), Warnings::Fn, &w);
  EXPECT_EQ(nRc != 0, c.nRc != 0);
  for (const auto& s : c.vWarn) EXPECT_TRUE(w.Has(s)) << "missing \"" << s << "\" in:\n" << w.All();
  if (c.bNoWarnings) {
    EXPECT_TRUE(w.v.empty()) << w.All();
  }
  // The key password never shows in a warning.
  EXPECT_FALSE(w.Has("not-the-password-8271")) << w.All();
  EXPECT_FALSE(w.Has("correct horse")) << w.All();
  EXPECT_EQ(ASockSSL_RequestClientCert() != 0, c.nRequest != 0);
  EXPECT_EQ(ASockSSL_ServerReady() != 0, c.nServer != 0);
}

// Client and server side are judged separately. With nosuch and server given, Init warns about the
// first and the server is still ready; with nosuch alone, Init still succeeds but
// ASockSSL_ServerReady gives 0. CaNotTrustedForClients is the reverse: the server is ready while
// no client certificate is requested. In the last two cases no database opens, so the three
// results are 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsInit,
    ::testing::Values(
        InitCase{"ServerCertificate", "db", {"server"}, nullptr, 1, {}, true, 1, 1},
        InitCase{"NoNicknamesClientSideOnly", "db", {}, nullptr, 1, {}, true, 1, 0},
        InitCase{"OneOfTwoNicknamesMissing", "db", {"nosuch", "server"}, nullptr, 1, {"\"nosuch\""}, false, 1, 1},
        InitCase{"NoNicknameFound", "db", {"nosuch"}, nullptr, 1, {"\"nosuch\"", "no server certificate"}, false, 1,
                 0},
        InitCase{"CertificateWithoutKey", "db", {"Test CA"}, nullptr, 1, {"no private key"}, false, 1, 0},
        InitCase{"KeyPasswordGiven", "db-pw", {"server"}, "db-pw.pass", 1, {}, true, 1, 1},
        InitCase{"KeyPasswordMissing", "db-pw", {"server"}, nullptr, 1, {"key password", "no server certificate"},
                 false, 1, 0},
        InitCase{"KeyPasswordWrong", "db-pw", {"server"}, "wrong.pass", 1, {"key password"}, false, 1, 0},
        InitCase{"PasswordFileUnreadable", "db-pw", {"server"}, "no-such.pass", 1,
                 {"cannot read the key password file"}, false, 1, 0},
        InitCase{"CaNotTrustedForClients", "db-noclientca", {"server"}, nullptr, 1, {}, true, 0, 1},
        InitCase{"NoDatabase", "no-such-db", {"server"}, nullptr, 0, {"cannot open the certificate database"},
                 false, 0, 0},
        InitCase{"NoDirectoryConfigured", nullptr, {"server"}, nullptr, 0, {"no certificate database"}, false, 0, 0}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.pszName); });

// ASockSSL_RequestClientCert tells the two databases apart: it gives 0 with db-noclientca and
// nonzero with db. The 0 after the second Init shows that its directory was ignored, although that
// call reports success as well.
TEST(TlsInitOnce, ASecondInitKeepsTheFirstSettings) {
  ASSERT_TRUE(Certs::Get().Ok());
  const Certs& certs = Certs::Get();
  char* apsz[] = {const_cast<char*>("server"), nullptr};
  Warnings w;
  ASSERT_NE(ASockSSL_Init(certs.Path("db-noclientca").c_str(), nullptr, nullptr, nullptr, nullptr, apsz,
                          certs.Path("").c_str(), Warnings::Fn, &w),
            0);
  EXPECT_NE(ASockSSL_Init(certs.Path("db").c_str(), nullptr, nullptr, nullptr, nullptr, apsz,
                          certs.Path("").c_str(), Warnings::Fn, &w),
            0);
  EXPECT_TRUE(w.Has("already")) << w.All();
  EXPECT_EQ(ASockSSL_RequestClientCert(), 0);  // still the first database
  ASockSSL_Cleanup();
}

// Cleanup runs here before this test has opened anything, and later twice in a row. After it the
// queries must give 0, and the next Init must bring the nonzero answer back, so nothing from the
// first round may linger.
TEST(TlsInitOnce, CleanupIsSafeAnyTimeAndInitWorksAgain) {
  ASSERT_TRUE(Certs::Get().Ok());
  const Certs& certs = Certs::Get();
  ASockSSL_Cleanup();
  EXPECT_EQ(ASockSSL_RequestClientCert(), 0);
  ASSERT_NE(ASockSSL_Init(certs.Path("db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          certs.Path("").c_str(), nullptr, nullptr),
            0);
  EXPECT_NE(ASockSSL_RequestClientCert(), 0);
  ASockSSL_Cleanup();
  ASockSSL_Cleanup();
  EXPECT_EQ(ASockSSL_RequestClientCert(), 0);
  EXPECT_EQ(ASockSSL_ServerReady(), 0);
  ASSERT_NE(ASockSSL_Init(certs.Path("db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          certs.Path("").c_str(), nullptr, nullptr),
            0);
  EXPECT_NE(ASockSSL_RequestClientCert(), 0);
  ASockSSL_Cleanup();
}

// Another part of the process (the HMAC digest) may open NSS first, without
// a database: ours then opens beside it and its certificates are still found.
TEST(TlsInitOnce, DatabaseOpensBesideAnEarlierNssUser) {
  ASSERT_TRUE(Certs::Get().Ok());
  // This context is opened without a certificate or module database, so it cannot supply the
  // server certificate looked up below. It is closed through its own handle.
  NSSInitContext* pOther =
      NSS_InitContext("", "", "", "", nullptr,
                      NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                          NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE);
  ASSERT_NE(pOther, nullptr);
  const Certs& certs = Certs::Get();
  char* apsz[] = {const_cast<char*>("server"), nullptr};
  std::string sPass = certs.Path("db-pw.pass");
  Warnings w;
  EXPECT_NE(ASockSSL_Init(certs.Path("db-pw").c_str(), nullptr, nullptr, nullptr, sPass.c_str(), apsz,
                          certs.Path("").c_str(), Warnings::Fn, &w),
            0);
  // No warning means that the nickname was found and its key opened with the password from the
  // file, although NSS was already running without a database.
  EXPECT_TRUE(w.v.empty()) << w.All();
  EXPECT_NE(ASockSSL_RequestClientCert(), 0);
  ASockSSL_Cleanup();
  EXPECT_TRUE(NSS_IsInitialized());  // the other user's NSS stays open
  // NSS fails a final shutdown while certificates or keys are still referenced, so success here
  // also shows that ASockSSL_Cleanup released its own.
  EXPECT_EQ(NSS_ShutdownContext(pOther), SECSuccess);
}

// A socket meant for TLS whose TLS cannot start must fail, not go on in plain
// text: the data written after the failed enable never reaches the peer.
TEST(TlsUnusable, SocketMeantForTlsNeverTalksPlainText) {
  ASSERT_TRUE(Certs::Get().Ok());
  Warnings w;
  ASSERT_EQ(ASockSSL_Init(Certs::Get().Path("no-such-db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, Warnings::Fn, &w),
            0);
  auto rt = std::make_unique<Runtime>();
  Listener l;
  int fdPeer = l.Connect();
  ASSERT_GE(fdPeer, 0);
  ASock* pas = ASock_SockNew(l.Accept());
  // Starts at 0, the success value, so that the check below passes only if the failed enable was
  // really reported. nOn starts at 1 for the same reason.
  int nEnable = 0;
  EXPECT_EQ(ServerHandshake(*rt, pas, nullptr, &nEnable), -2);
  EXPECT_NE(nEnable, 0);
  // The failure has to stick: a write after the failed handshake gets -2 as well, instead of going
  // out unencrypted.
  EXPECT_EQ(Write(*rt, pas, "secret data\r\n"), -2);
  int nOn = 1;
  rt->Call([&] { ASockSSL_SecurityStatus(pas, &nOn, nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(nOn, 0);
  Delete(*rt, pas);
  // The peer reads after the socket is gone, so bytes sent at any earlier point would show up
  // here.
  EXPECT_EQ(ReadAll(fdPeer), "");
  close(fdPeer);
  rt.reset();
}

}  // namespace
