/*
 * Runs pool searches for a test thread, starts and stops directory servers through shell scripts,
 * and opens loopback sockets that fail in chosen ways. A search goes from Search::Start through
 * lpool_search to Search::Done, which counts the call under the mutex and wakes Wait; DNs and
 * Values then walk the finished result. Slapd learns its ports from files in its directory once
 * the start script has run. The listeners get their sockets from BoundSocket, and the two with a
 * thread shut the sockets down, join the thread and then close the descriptors.
 */
#include "LdapTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ldap_test {

namespace {

// libldap writes with plain send(); the host ignores SIGPIPE, and so do the
// tests, so that a directory that goes away is an error and not a signal.
const bool gIgnorePipe = (signal(SIGPIPE, SIG_IGN), true);

std::string SourceDir() {
  if (const char* p = getenv("SMTPPROXY_SOURCE_DIR")) return p;
#ifdef SMTPPROXY_SOURCE_DIR_FALLBACK
  return SMTPPROXY_SOURCE_DIR_FALLBACK;
#else
  return ".";
#endif
}

std::string Script(const char* pszName) { return SourceDir() + "/tests/fixtures/slapd/" + pszName; }

// True when the shell ran and exited with status 0; a failed launch (-1), death by a signal and a
// nonzero status all count as failure.
bool RunScript(const std::string& sCmd) {
  int rc = std::system(sCmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

// ---- Search ----

Search::Search(GDispCx* pgdc) : m_pgd(GDisp_New(pgdc)), m_pmcx(DbllMemCx_New(nullptr, 0)) {}

Search::~Search() {
  GDisp_Delete(m_pgd);
  m_pmcx->Delete(m_pmcx);
}

// Runs as the pool's continuation, with the Search itself as pv. The count and the error change
// under one lock, so a woken waiter sees both.
void Search::Done(void* pv) {
  auto* s = static_cast<Search*>(pv);
  std::lock_guard<std::mutex> lock(s->m_mu);
  ++s->m_nCalls;
  s->m_nAsyncError = GDisp_GetAsyncError(s->m_pgd);
  s->m_cv.notify_all();
}

int Search::Start(lpool_ctx* pool, const std::string& sBase, int nScope, const char* pszFilter,
                  const std::vector<std::string>& vAttrs, const lpool_searchconf* psc) {
  {
    // Clears the count so that Wait cannot be satisfied by an earlier search on the same object.
    // The lock ends with this block because Done takes it too.
    std::lock_guard<std::mutex> lock(m_mu);
    m_nCalls = 0;
  }
  // The strings are copied into the object and the pointers are taken from the copies, so they
  // stay valid after Start has returned and the caller's list is gone. Two names give three
  // pointers, the last one null.
  m_vAttrs = vAttrs;
  m_vAttrPtrs.clear();
  for (auto& a : m_vAttrs) m_vAttrPtrs.push_back(a.c_str());
  m_vAttrPtrs.push_back(nullptr);
  return lpool_search(pool, &m_result, 0, sBase.c_str(), nScope, pszFilter, vAttrs.empty() ? nullptr : m_vAttrPtrs.data(),
                      psc, m_pmcx, m_pgd, &Search::Done, this);
}

bool Search::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mu);
  // The predicate makes the order irrelevant: a continuation that ran before Wait was called is
  // still seen.
  return m_cv.wait_for(lock, limit, [this] { return m_nCalls > 0; });
}

int Search::Run(lpool_ctx* pool, const std::string& sBase, int nScope, const char* pszFilter,
                const std::vector<std::string>& vAttrs, const lpool_searchconf* psc) {
  // -2000 means lpool_search refused to start, -1000 that no continuation came in time; otherwise
  // the value is the result's own code.
  if (Start(pool, sBase, nScope, pszFilter, vAttrs, psc) != 0) return -2000;
  if (!Wait()) return -1000;
  return lpool_result_info(m_result, 0, nullptr, nullptr, nullptr, nullptr);
}

int Search::Calls() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nCalls;
}

int Search::AsyncError() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nAsyncError;
}

std::vector<std::string> Search::DNs() {
  std::vector<std::string> v;
  lpool_entry* e = nullptr;
  lpool_result_info(m_result, 0, &e, nullptr, nullptr, nullptr);
  for (; e; e = lpool_next_entry(e)) {
    char* pszDN = nullptr;
    lpool_entry_info(e, &pszDN, nullptr, nullptr, nullptr, nullptr);
    // An entry without a DN adds an empty string, so the list keeps one element per entry.
    v.emplace_back(pszDN ? pszDN : "");
  }
  return v;
}

std::vector<std::string> Search::Values(const std::string& sDN, const std::string& sAttr) {
  std::vector<std::string> v;
  lpool_entry* e = nullptr;
  lpool_result_info(m_result, 0, &e, nullptr, nullptr, nullptr);
  for (; e; e = lpool_next_entry(e)) {
    char* pszDN = nullptr;
    lpool_entry_info(e, &pszDN, nullptr, nullptr, nullptr, nullptr);
    if (sDN != pszDN) continue;
    char** apsz = nullptr;
    lpool_find_attr(e, sAttr.c_str(), &apsz, nullptr);
    // An attribute that is not found leaves apsz null, and the entry adds nothing.
    for (char** pp = apsz; pp && *pp; ++pp) v.emplace_back(*pp);
  }
  return v;
}

// ---- Slapd ----

Slapd* Slapd::Fixture() {
  // The initializer runs once per process and its outcome is kept, null included: after a failed
  // start, later calls return null without another attempt.
  static Slapd* gFixture = [] {
    Slapd* s = nullptr;
    const char* pszDir = getenv("SMTPPROXY_SLAPD_DIR");
    if (pszDir && *pszDir) {
      s = new Slapd(pszDir, false);
      s->ReadPorts();
    } else {
      // Outside ctest: a server of this process's own, stopped at exit.
      s = new Slapd();
      if (!s->Start()) {
        delete s;
        return static_cast<Slapd*>(nullptr);
      }
      // Fixture is already initialized when the exit handler runs, so the call just returns the
      // stored pointer. The destructor then stops the server and removes its directory.
      std::atexit([] { delete Slapd::Fixture(); });
    }
    // Read by libldap when it first sets itself up.
    setenv("LDAPTLS_CACERT", (s->m_sDir + "/ca.pem").c_str(), 0);
    return s;
  }();
  return gFixture;
}

Slapd::Slapd(std::string sDir, bool bOwned) : m_sDir(std::move(sDir)), m_bOwned(bOwned) {}

Slapd::Slapd() : m_bOwned(true) {
  char acTemplate[] = "/tmp/lpool-slapd-XXXXXX";
  if (mkdtemp(acTemplate)) m_sDir = acTemplate;
}

Slapd::~Slapd() {
  // A server that came from the environment belongs to whoever started it, so neither its process
  // nor its directory is touched.
  if (!m_bOwned) return;
  Stop();
  if (!m_sDir.empty()) RunScript("rm -rf '" + m_sDir + "'");
}

void Slapd::ReadPorts() {
  // A missing file reads as an empty string, which atoi turns into 0; Start reports that as
  // failure.
  m_nPort = std::atoi(ReadFile("port").c_str());
  m_nSslPort = std::atoi(ReadFile("sslport").c_str());
}

bool Slapd::Start() {
  if (m_sDir.empty()) return false;
  std::string sCmd = "'" + Script("start-slapd.sh") + "' '" + m_sDir + "'";
  // On a restart the earlier ports are passed along, so that host strings already given to a pool
  // can stay valid. The first start names the directory alone.
  if (m_nPort) sCmd += " " + std::to_string(m_nPort) + " " + std::to_string(m_nSslPort);
  if (!RunScript(sCmd)) return false;
  ReadPorts();
  // Set before the port is checked, so that Stop still runs the stop script when the server
  // started but left no usable port.
  m_bRunning = true;
  return m_nPort > 0;
}

bool Slapd::Stop() {
  if (!m_bRunning) return true;
  // Cleared before the script runs: a second Stop, such as the destructor's, returns true without
  // running it again.
  m_bRunning = false;
  return RunScript("'" + Script("stop-slapd.sh") + "' '" + m_sDir + "'");
}

std::string Slapd::ReadFile(const std::string& sName) const {
  std::ifstream in(m_sDir + "/" + sName, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- sockets ----

namespace {

// Binds to port 0 on loopback, so the kernel picks a free port, and getsockname reads it back. On
// failure it returns -1 and leaves *pnPort as it was. SOCK_CLOEXEC keeps the socket out of the
// scripts started by RunScript.
int BoundSocket(int* pnPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *pnPort = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

int RefusingPort() {
  // Bound but not listening: the kernel refuses connections to it for as
  // long as this process keeps it, so no one else takes the port meanwhile.
  static int gPort = [] {
    int nPort = 0;
    BoundSocket(&nPort);  // kept open until exit on purpose
    return nPort;
  }();
  return gPort;
}

SilentListener::SilentListener() {
  m_fd = BoundSocket(&m_nPort);
  // The kernel completes handshakes for queued connections by itself, so clients connect although
  // nothing calls accept.
  if (m_fd >= 0) listen(m_fd, 16);
}

SilentListener::~SilentListener() {
  if (m_fd >= 0) close(m_fd);
}

StallingListener::StallingListener() {
  m_fd = BoundSocket(&m_nPort);
  if (m_fd < 0) return;
  listen(m_fd, 4);
  m_thread = std::thread([this] {
    int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      // Published under the lock so that the destructor can shut this connection down and end a
      // blocked recv.
      m_nConn = c;
    }
    char acBuf[4096];
    bool bFirst = true;
    // Reads until the client closes; answers nothing.
    while (recv(c, acBuf, sizeof acBuf, 0) > 0) {
      if (bFirst) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_bFirstBytes = true;
        m_cv.notify_all();
        bFirst = false;
      }
    }
    // Reached when recv returns 0 or an error, so the destructor's own shutdown also sets the
    // flag.
    std::lock_guard<std::mutex> lock(m_mu);
    m_bClosed = true;
    m_cv.notify_all();
  });
}

StallingListener::~StallingListener() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);  // ends an accept still waiting
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_nConn >= 0) shutdown(m_nConn, SHUT_RDWR);  // and a read
  }
  // Joined before the closes: a descriptor closed earlier could be reused while the thread still
  // works with its number. After the join m_nConn needs no lock.
  if (m_thread.joinable()) m_thread.join();
  if (m_nConn >= 0) close(m_nConn);
  if (m_fd >= 0) close(m_fd);
}

bool StallingListener::WaitFirstBytes(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_cv.wait_for(lock, limit, [this] { return m_bFirstBytes; });
}

bool StallingListener::WaitClosed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_cv.wait_for(lock, limit, [this] { return m_bClosed; });
}

ClosingListener::ClosingListener() {
  m_fd = BoundSocket(&m_nPort);
  if (m_fd < 0) return;
  listen(m_fd, 4);
  m_thread = std::thread([fd = m_fd] {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // One recv is enough: it waits until some of the request has arrived, so the close falls after
    // the client has sent.
    char acBuf[4096];
    (void)recv(c, acBuf, sizeof acBuf, 0);
    close(c);
  });
}

ClosingListener::~ClosingListener() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);  // ends an accept still waiting
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) close(m_fd);
}

// ---- helpers ----

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a zero limit tries it once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

lpool_stats Stats(lpool_ctx* pool) {
  lpool_stats s{};
  lpool_getstats(pool, &s);
  return s;
}

lpool_ctx* NewPool(const std::string& sHosts, LogCx* plcx, const std::function<void(lpool_conf&)>& adjust,
                   const char* pszBindDN, const char* pszPassword) {
  lpool_ctx* pool = nullptr;
  if (lpool_new(&pool, sHosts.c_str(), pszBindDN, pszPassword, plcx, nullptr) != 0) return nullptr;
  lpool_conf conf{};
  lpool_getconfig(pool, &conf, LPOOL_CONF_VERSION);
  // Set before adjust runs, so a test can override it. Settings that neither touches keep the
  // values lpool_getconfig returned.
  conf.op_timeout = 5;
  if (adjust) adjust(conf);
  lpool_setconfig(pool, &conf, LPOOL_CONF_VERSION);
  return pool;
}

}  // namespace ldap_test
