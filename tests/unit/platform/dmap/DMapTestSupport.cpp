/*
 * Sets up the LDAP directory, pools and maps for the tests and drives lookups to their end.
 * Locate::Start queues StartOn on its dispatcher, which calls dmap_locate_domain; Done records the
 * answer under m_mu and wakes Wait, so Run gives a test thread a blocking call. Counts and
 * references that change on other threads can be polled with WaitUntil.
 */
#include "DMapTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/ldap/LPoolTypes.h"

namespace dmap_test {

namespace {

// A directory that goes away is an error for libldap, not a signal.
const bool gIgnorePipe = (signal(SIGPIPE, SIG_IGN), true);

bool RunScript(const std::string& sCmd) {
  int rc = std::system(sCmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string gOwnDir;

// The files are removed only if the stop succeeded. gOwnDir was constructed before this was
// registered with atexit, so it is still alive when this runs.
void StopOwnDirectory() {
  RunScript("'" DMAP_SLAPD_SCRIPT "' stop '" + gOwnDir + "/slapd' && rm -rf '" + gOwnDir + "'");
}

}  // namespace

// The directory is set up at the first call only, and a failure is remembered too, as an empty
// host. One named by the environment variable is used as it is and neither stopped nor removed
// here.
std::string DirectoryHost() {
  static const std::string gHost = [] {
    std::string sDir;
    if (const char* p = getenv("SMTPPROXY_DMAP_SLAPD_DIR")) {
      sDir = p;
    } else {
      char acTemplate[] = "/tmp/dmap-slapd-XXXXXX";
      if (!mkdtemp(acTemplate)) return std::string();
      gOwnDir = acTemplate;
      sDir = gOwnDir + "/slapd";
      if (!RunScript("'" DMAP_SLAPD_SCRIPT "' start '" + sDir + "' >&2")) return std::string();
      std::atexit(StopOwnDirectory);
    }
    std::ifstream f(sDir + "/port");
    int nPort = 0;
    if (!(f >> nPort) || nPort <= 0) return std::string();
    return "127.0.0.1:" + std::to_string(nPort);
  }();
  return gHost;
}

lpool_ctx* NewPool(const std::string& sHost, LogCx* plcx) {
  lpool_ctx* pool = nullptr;
  if (lpool_new(&pool, sHost.c_str(), "cn=proxy,o=internet", "proxy-secret", plcx, nullptr) != 0) return nullptr;
  lpool_conf conf{};
  lpool_getconfig(pool, &conf, LPOOL_CONF_VERSION);
  conf.op_timeout = 10;
  conf.connfail_timeout = 0;  // a refused host is tried again at once
  lpool_setconfig(pool, &conf, LPOOL_CONF_VERSION);
  return pool;
}

int PoolRefs(lpool_ctx* pool) { return pool->nRefs.load(); }

lpool_stats Stats(lpool_ctx* pool) {
  lpool_stats s{};
  lpool_getstats(pool, &s);
  return s;
}

dmap_domain_map* NewMap(lpool_ctx* pool, const MapSettings& s, LogCx* plcx) {
  void** p = dmap_initialize_parameters();
  p[DMAP_PARAM_DEBUG_ROUTINE] = reinterpret_cast<void*>(s.fnDebug);
  p[DMAP_PARAM_DEBUG_LEVEL] = reinterpret_cast<void*>(static_cast<intptr_t>(s.nDebugLevel));
  p[DMAP_PARAM_SCHEMA_LEVEL] = reinterpret_cast<void*>(static_cast<intptr_t>(s.nLevel));
  // This reference is for the map; the caller keeps its own.
  lpool_addref(pool);
  p[DMAP_PARAM_POOL] = pool;
  p[DMAP_PARAM_SOCKET_GLUE] = ASock_AsyncGlue();
  // The map keeps copies: these texts go away when this returns.
  std::vector<std::string> vTexts;
  // The extra one is for the base DN: five texts need room for six. Growing the vector would move
  // the strings, and short ones usually hold their characters inside the object, so slots set
  // earlier would dangle.
  vTexts.reserve(s.mTexts.size() + 1);  // the slots point into it
  vTexts.push_back(s.sBaseDN);
  p[DMAP_PARAM_BASE_DN] = vTexts.back().data();
  for (const auto& [nSlot, sText] : s.mTexts) {
    vTexts.push_back(sText);
    p[nSlot] = vTexts.back().data();
  }
  p[DMAP_PARAM_CACHE_TTL_MS] = reinterpret_cast<void*>(s.nTtlMs);
  p[DMAP_PARAM_NEGATIVE_TTL_MS] = reinterpret_cast<void*>(s.nNegativeTtlMs);
  p[DMAP_PARAM_CACHE_SIZE] = reinterpret_cast<void*>(s.nCacheSize);
  dmap_domain_map* map = dmap_initialize_domain_map(p, plcx);
  // Overwritten while still allocated, so a map that kept the pointers would read '#' instead of
  // working by chance.
  for (auto& t : vTexts) t.assign(t.size(), '#');
  return map;
}

Locate::Locate(GDispCx* pgdc) : m_pgd(GDisp_New(pgdc)) {}

Locate::~Locate() {
  if (m_pgd) GDisp_Delete(m_pgd);
  ReleaseDomain();
}

void Locate::ReleaseDomain() {
  if (m_domain) dmap_release_domain(m_domain, nullptr);
  m_domain = nullptr;
}

void Locate::StartOn(void* pv) {
  auto* l = static_cast<Locate*>(pv);
  l->m_bReturned = false;
  l->m_nStartRc = dmap_locate_domain(l->m_map, l->m_sName.data(), l->m_nLength, &l->m_domain, nullptr, l->m_pgd,
                                     &Locate::Done, l, &l->m_nRv);
  l->m_bReturned = true;
  // Runs on the dispatcher straight after the start, which lets a test cancel or dispose while the
  // lookup is under way.
  if (l->m_after) l->m_after(l);
}

void Locate::Done(void* pv) {
  auto* l = static_cast<Locate*>(pv);
  // m_bReturned is still false if the callback came from inside dmap_locate_domain.
  l->m_bInline = !l->m_bReturned;
  std::lock_guard<std::mutex> lock(l->m_mu);
  ++l->m_nCalls;
  l->m_nAsyncError = GDisp_GetAsyncError(l->m_pgd);
  l->m_cv.notify_all();
}

void Locate::Start(dmap_domain_map* map, std::string sName, int nLength, std::function<void(Locate*)> after) {
  ReleaseDomain();
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_nCalls = 0;
  }
  m_map = map;
  m_sName = std::move(sName);
  m_nLength = nLength;
  m_after = std::move(after);
  m_nRv = -1;
  // Comes last because StartOn may run on another thread at once and reads the fields set above.
  GDisp_Resume(m_pgd, &Locate::StartOn, this);
}

bool Locate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_cv.wait_for(lock, limit, [this] { return m_nCalls > 0; });
}

int Locate::Run(dmap_domain_map* map, std::string sName, int nLength) {
  Start(map, std::move(sName), nLength);
  // -1000 means that no callback came within the limit.
  if (!Wait()) return -1000;
  return m_nRv;
}

void Locate::Sync(const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn;
    std::mutex mu;
    std::condition_variable cv;
    bool bDone = false;
  } job{&fn};
  GDisp_Resume(
      m_pgd,
      [](void* pv) {
        auto* j = static_cast<Job*>(pv);
        if (*j->fn) (*j->fn)();
        std::lock_guard<std::mutex> lock(j->mu);
        j->bDone = true;
        // Notified under the lock: job lives on the waiter's stack and may be gone once the waiter
        // sees bDone.
        j->cv.notify_all();
      },
      &job);
  std::unique_lock<std::mutex> lock(job.mu);
  job.cv.wait_for(lock, kWait, [&] { return job.bDone; });
}

int Locate::Calls() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nCalls;
}

int Locate::AsyncError() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_nAsyncError;
}

// Also checks the returned count against the null-terminated array. A null array gives an empty
// vector.
std::vector<std::string> Values(dmap_domain* d, const char* pszAttr, int nFlags) {
  std::vector<std::string> v;
  char** apsz = nullptr;
  int n = dmap_get_values(d, pszAttr, &apsz, nFlags, nullptr);
  for (char** pp = apsz; pp && *pp; ++pp) v.emplace_back(*pp);
  EXPECT_EQ(n, static_cast<int>(v.size())) << pszAttr;
  return v;
}

// Tries cond at least once and sleeps 10 ms between tries, so cond must bear being run many times.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace dmap_test
