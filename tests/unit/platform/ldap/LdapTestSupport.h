// Support for the directory pool's tests: a running dispatcher context, a
// search that the test thread waits for, a log that keeps its lines, test
// directory servers (the ctest fixture's, or one of a test's own) and
// sockets that refuse or never answer.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/GDisp.h"
#include "platform/LPool.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"

#include "CaptureLog.h"
#include "TestRuntime.h"

namespace ldap_test {

using namespace std::chrono_literals;

// Long enough for the sanitizer builds; nothing waits for it to pass.
constexpr auto kWait = 30s;

using testsupport::CaptureLog;
using testsupport::Runtime;

// One search on a dispatcher of its own, in an arena of its own.
class Search {
 public:
  explicit Search(GDispCx* pgdc);
  ~Search();
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Starts lpool_search; the attribute list may be empty (all attributes).
  int Start(lpool_ctx* pool, const std::string& sBase, int nScope, const char* pszFilter,
            const std::vector<std::string>& vAttrs = {}, const lpool_searchconf* psc = nullptr);
  // Waits for the continuation; false when it did not run in time.
  bool Wait(std::chrono::milliseconds limit = kWait);
  // Start and Wait; the result code, or -1000 when no answer came.
  int Run(lpool_ctx* pool, const std::string& sBase, int nScope, const char* pszFilter,
          const std::vector<std::string>& vAttrs = {}, const lpool_searchconf* psc = nullptr);

  GDisp* Disp() const { return m_pgd; }
  lpool_result* Result() const { return m_result; }
  int Calls();
  int AsyncError();
  // The DNs of the entries, in order.
  std::vector<std::string> DNs();
  // The values of an attribute of the entry with that DN (text).
  std::vector<std::string> Values(const std::string& sDN, const std::string& sAttr);

 private:
  static void Done(void* pv);
  GDisp* m_pgd;
  MemCx* m_pmcx;
  lpool_result* m_result = nullptr;
  std::vector<std::string> m_vAttrs;
  std::vector<const char*> m_vAttrPtrs;
  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_nCalls = 0;
  int m_nAsyncError = 0;
};

// A test directory server (tests/fixtures/slapd).
class Slapd {
 public:
  // The one the ctest fixture started (SMTPPROXY_SLAPD_DIR), or null when
  // this test runs outside ctest.
  static Slapd* Fixture();
  // One of the test's own in a fresh temporary directory.
  Slapd();
  ~Slapd();
  bool Start();
  bool Stop();
  int Port() const { return m_nPort; }
  int SslPort() const { return m_nSslPort; }
  const std::string& Dir() const { return m_sDir; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  std::string SslHost() const { return "127.0.0.1:" + std::to_string(m_nSslPort); }
  std::string ReadFile(const std::string& sName) const;

 private:
  explicit Slapd(std::string sDir, bool bOwned);
  void ReadPorts();
  std::string m_sDir;
  bool m_bOwned;
  bool m_bRunning = false;
  int m_nPort = 0;
  int m_nSslPort = 0;
};

// A loopback port on which nothing listens (connections are refused).
int RefusingPort();

// A listening socket that never accepts: connections complete, requests are
// never answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int Port() const { return m_nPort; }

 private:
  int m_fd = -1;
  int m_nPort = 0;
};

// Accepts one connection, reads what arrives first, then closes it: a
// directory that dies while a request is under way.
class ClosingListener {
 public:
  ClosingListener();
  ~ClosingListener();
  int Port() const { return m_nPort; }

 private:
  int m_fd = -1;
  int m_nPort = 0;
  std::thread m_thread;
};

// Accepts one connection, reads the first bytes (a TLS client's hello) and
// then never answers: a TLS handshake that stalls. Tells when the client's
// first bytes came and when the client closed the connection.
class StallingListener {
 public:
  StallingListener();
  ~StallingListener();
  int Port() const { return m_nPort; }
  bool WaitFirstBytes(std::chrono::milliseconds limit = kWait);
  bool WaitClosed(std::chrono::milliseconds limit = kWait);

 private:
  int m_fd = -1;
  int m_nConn = -1;
  int m_nPort = 0;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bFirstBytes = false;
  bool m_bClosed = false;
  std::thread m_thread;
};

// Polls cond every 10 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWait);

lpool_stats Stats(lpool_ctx* pool);

// A pool on the fixture's proxy account with the given settings applied.
lpool_ctx* NewPool(const std::string& sHosts, LogCx* plcx, const std::function<void(lpool_conf&)>& adjust = {},
                   const char* pszBindDN = "cn=proxy,o=internet", const char* pszPassword = "proxy-secret");

#define REQUIRE_FIXTURE(slapd)                                                         \
  Slapd* slapd = Slapd::Fixture();                                                     \
  if (!slapd) GTEST_SKIP() << "no test directory (run through ctest for the fixture)"

}  // namespace ldap_test
