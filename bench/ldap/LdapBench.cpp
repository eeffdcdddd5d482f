// Directory searches per second against the test directory:
//   - the pool, without its cache, with several callers and with one,
//   - the pool with its cache (the same few searches, answered from it),
//   - and, in the same run, the same searches back to back with the
//     synchronous OpenLDAP API on one connection, as the baseline.
//
//   bench_ldap [--searches N] [--callers C] [--max-conn M] [--threads T]
//              [--host HOST:PORT --bind-dn DN --bind-pass PASSWORD]
//
// Without --host it starts a test directory of its own (tests/fixtures/slapd)
// and stops it at the end. Every search must find its one entry; any failure
// makes the exit status nonzero.
#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/GDisp.h"
#include "platform/LPool.h"
#include "platform/MemCx.h"

namespace {

using Clock = std::chrono::steady_clock;

// Caller_Start and RunSync index this table with a literal 4, so adding or dropping a filter means
// changing both moduli.
const char* const kFilters[] = {"(uid=alice)", "(uid=bob)", "(uid=carol)", "(uid=dave)"};
// The null pointer ends the list; the LDAP API gets no count and reads up to it.
const char* const kAttrs[] = {"mailHost", "mailAllowedServiceAccess", nullptr};
const char* const kBase = "o=internet";

struct Options {
  int nSearches = 20000;
  int nCallers = 8;
  int nMaxConn = 4;
  int nThreads = 2;  // dispatcher threads; 0: one per CPU the process may use
  std::string sHost;  // empty: a directory of our own
  std::string sBindDN = "cn=proxy,o=internet";
  std::string sBindPass = "proxy-secret";
};

// Each option takes a value, so a last word without one is refused before its name is looked at.
// atoi gives 0 for text that is not a number, and the final check turns that into a usage error
// for the searches, the callers and the connections. The thread count is not checked, since 0 has
// a meaning there.
bool ParseArgs(int argc, char** argv, Options* po) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) return false;
    if (a == "--searches")
      po->nSearches = std::atoi(v);
    else if (a == "--callers")
      po->nCallers = std::atoi(v);
    else if (a == "--max-conn")
      po->nMaxConn = std::atoi(v);
    else if (a == "--threads")
      po->nThreads = std::atoi(v);
    else if (a == "--host")
      po->sHost = v;
    else if (a == "--bind-dn")
      po->sBindDN = v;
    else if (a == "--bind-pass")
      po->sBindPass = v;
    else
      return false;
    // Steps over the value; the loop's own increment then steps to the next option.
    ++i;
  }
  return po->nSearches > 0 && po->nCallers > 0 && po->nMaxConn > 0;
}

// ---- a test directory of our own ----

std::string ScriptDir() {
  const char* p = getenv("SMTPPROXY_SOURCE_DIR");
  return std::string(p ? p : SMTPPROXY_SOURCE_DIR_FALLBACK) + "/tests/fixtures/slapd/";
}

// True only when the shell ran and exited by itself with status 0. A failed system call (-1) and
// death by a signal both count as failure.
bool Run(const std::string& sCmd) {
  int rc = std::system(sCmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Owns the temporary directory and the server running in it. The destructor undoes just as much as
// Start got done, so a Start that fails halfway needs no cleanup by its caller.
struct OwnDirectory {
  std::string sDir;
  bool bStarted = false;
  bool Start(std::string* psHost) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char acTemplate[] = "/tmp/bench-ldap-XXXXXX";
    if (!mkdtemp(acTemplate)) return false;
    sDir = acTemplate;
    if (!Run("'" + ScriptDir() + "start-slapd.sh' '" + sDir + "'")) return false;
    bStarted = true;
    std::ifstream in(sDir + "/port");
    // Stays 0 when the port file is missing or holds no number, which makes Start return false.
    int nPort = 0;
    in >> nPort;
    *psHost = "127.0.0.1:" + std::to_string(nPort);
    return nPort > 0;
  }
  ~OwnDirectory() {
    // The server is stopped before its directory is removed, as it may still be using the files
    // there.
    if (bStarted) Run("'" + ScriptDir() + "stop-slapd.sh' '" + sDir + "'");
    if (!sDir.empty()) Run("rm -rf '" + sDir + "'");
  }
};

// ---- the pool ----

struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  int nRunning = 0;
  int nErrors = 0;
};

// One chain of searches with at most one outstanding. Caller_Start and Caller_Done take turns on
// it, so its fields need no lock; only the totals in Batch do. It must keep its address during the
// run, because the pool is given pointers to it and to its result.
struct Caller {
  lpool_ctx* pool = nullptr;
  const lpool_searchconf* psc = nullptr;
  GDisp* pgd = nullptr;
  MemCx* pmcx = nullptr;
  lpool_result* result = nullptr;
  int nLeft = 0;
  int nNext = 0;
  int nErrors = 0;
  Batch* batch = nullptr;
};

void Caller_Done(void* pv);

void Caller_Start(Caller* c) {
  // Callers begin at different filters and go round: the one with nNext 2 asks for entries 2, 3,
  // 0, 1 and so on.
  const char* pszFilter = kFilters[c->nNext++ % 4];
  lpool_search(c->pool, &c->result, 0, kBase, 2, pszFilter, kAttrs, c->psc, c->pmcx, c->pgd, Caller_Done, c);
}

// Each caller issues its next search from the continuation of the last one.
void Caller_Done(void* pv) {
  // A search counts as good only with status 0 and exactly one entry. The result is released
  // before the next search reuses the same pointer.
  auto* c = static_cast<Caller*>(pv);
  int n = 0;
  if (lpool_result_info(c->result, 0, nullptr, &n, nullptr, nullptr) != 0 || n != 1) ++c->nErrors;
  lpool_result_release(c->pool, c->result);
  c->result = nullptr;
  if (--c->nLeft > 0) {
    Caller_Start(c);
    return;
  }
  // Only a caller with nothing left gets here, so the shared lock is taken once per caller and not
  // once per search. Notifying under the lock keeps the waiter in RunPool from going on, and Batch
  // from going away, before notify_all has returned.
  std::lock_guard<std::mutex> lock(c->batch->mu);
  c->batch->nErrors += c->nErrors;
  if (--c->batch->nRunning == 0) c->batch->cv.notify_all();
}

// nSearches spread over nCallers callers; the seconds it took, or -1.
double RunPool(GDispCx* pgdc, lpool_ctx* pool, const lpool_searchconf* psc, int nCallers, int nSearches,
               int* pnErrors) {
  Batch batch;
  // Sized once and never grown, since the searches hold pointers to its elements.
  std::vector<Caller> v(static_cast<size_t>(nCallers));
  int nGiven = 0;
  for (int i = 0; i < nCallers; ++i) {
    Caller& c = v[i];
    c.pool = pool;
    c.psc = psc;
    c.pgd = GDisp_New(pgdc);
    c.pmcx = DbllMemCx_New(nullptr, 0);
    // The first callers take the remainder: 10 searches over 4 callers become 3, 3, 2 and 2.
    c.nLeft = nSearches / nCallers + (i < nSearches % nCallers ? 1 : 0);
    c.nNext = i;
    c.batch = &batch;
    nGiven += c.nLeft;
  }
  auto t0 = Clock::now();
  {
    // All callers are counted before the first one starts. Otherwise an early finisher could bring
    // nRunning to 0 while others had yet to begin. Callers without a share are left out here and
    // below, as they would never report back.
    std::lock_guard<std::mutex> lock(batch.mu);
    for (auto& c : v)
      if (c.nLeft > 0) ++batch.nRunning;
  }
  for (auto& c : v)
    if (c.nLeft > 0) Caller_Start(&c);
  bool bDone;
  {
    std::unique_lock<std::mutex> lock(batch.mu);
    bDone = batch.cv.wait_for(lock, std::chrono::minutes(10), [&] { return batch.nRunning == 0; });
  }
  // Taken before the cleanup, so that only the searches are timed.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : v) {
    GDisp_Delete(c.pgd);
    c.pmcx->Delete(c.pmcx);
  }
  *pnErrors = batch.nErrors + (nGiven == nSearches ? 0 : 1);
  return bDone ? secs : -1;
}

// ---- the synchronous baseline ----

double RunSync(const Options& o, const std::string& sHost, int* pnErrors) {
  LDAP* ld = nullptr;
  std::string sUrl = "ldap://" + sHost + "/";
  *pnErrors = 0;
  if (ldap_initialize(&ld, sUrl.c_str()) != LDAP_SUCCESS) return -1;
  // Set before the bind, which is the first request sent and carries the protocol version. With
  // referrals off the library does not follow them to other servers, which would add their time to
  // the measurement.
  int nVersion = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &nVersion);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  berval cred{static_cast<ber_len_t>(o.sBindPass.size()), const_cast<char*>(o.sBindPass.c_str())};
  if (ldap_sasl_bind_s(ld, o.sBindDN.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return -1;
  }
  auto t0 = Clock::now();
  for (int i = 0; i < o.nSearches; ++i) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, kFilters[i % 4], const_cast<char**>(kAttrs), 0,
                               nullptr, nullptr, nullptr, 0, &res);
    if (rc != LDAP_SUCCESS || ldap_count_entries(ld, res) != 1) ++*pnErrors;
    // Freed whatever the search returned, because a failed search can leave a message too.
    ldap_msgfree(res);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return secs;
}

// A negative time marks a run that did not finish. Otherwise 20000 searches in 2.5 seconds print
// as 8000 searches/s and 2500.0 ms.
void Report(const char* pszWhat, int nSearches, double secs, const std::string& sExtra = "") {
  if (secs < 0) {
    std::printf("%-36s did not finish\n", pszWhat);
    return;
  }
  std::printf("%-36s %10.0f searches/s  (%d in %.1f ms)%s\n", pszWhat, nSearches / secs, nSearches, secs * 1000,
              sExtra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: bench_ldap [--searches N] [--callers C] [--max-conn M] [--threads T] "
                 "[--host HOST:PORT --bind-dn DN --bind-pass PASSWORD]\n");
    return 2;
  }
  // Writing to a connection the server has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Declared ahead of the pool and the dispatcher threads, so at the normal end its destructor
  // stops the server after they have gone.
  OwnDirectory own;
  std::string sHost = o.sHost;
  if (sHost.empty() && !own.Start(&sHost)) {
    std::fprintf(stderr, "bench_ldap: the test directory did not start\n");
    return 1;
  }

  GDispCx* pgdc = GDispCx_New(o.nThreads);
  // GDispCx_Run gets a thread of its own because this one blocks in RunPool until the callers are
  // done.
  std::thread runner([pgdc] { GDispCx_Run(pgdc); });

  lpool_ctx* pool = nullptr;
  int nErrors = 0;
  if (lpool_new(&pool, sHost.c_str(), o.sBindDN.c_str(), o.sBindPass.c_str(), nullptr, nullptr) != 0) {
    std::fprintf(stderr, "bench_ldap: lpool_new failed\n");
    return 1;
  }
  lpool_conf conf{};
  // Read first, so that the fields not set below go back as the pool reported them.
  lpool_getconfig(pool, &conf, LPOOL_CONF_VERSION);
  conf.max_conn = o.nMaxConn;
  conf.cache_size = 1000;
  conf.cache_ttl = 600;
  lpool_setconfig(pool, &conf, LPOOL_CONF_VERSION);
  // The two search configurations differ in use_cache alone, so the cached and uncached runs are
  // otherwise alike.
  lpool_searchconf scNoCache = conf.sconf;
  scNoCache.use_cache = 0;
  lpool_searchconf scCache = conf.sconf;
  scCache.use_cache = 1;

  std::printf("directory %s, %d searches per run, %d threads\n", sHost.c_str(), o.nSearches,
              GDispCx_ThreadCount(pgdc));
  int n = 0;
  // Connections are made before the clock starts, as for the baseline.
  RunPool(pgdc, pool, &scNoCache, o.nMaxConn, o.nMaxConn, &n);
  nErrors += n;

  char acWhat[80];
  std::snprintf(acWhat, sizeof acWhat, "pool, no cache, %d callers:", o.nCallers);
  double s = RunPool(pgdc, pool, &scNoCache, o.nCallers, o.nSearches, &n);
  // An unfinished run adds one error, so it makes the exit status nonzero even if no single search
  // was counted as failed.
  nErrors += n + (s < 0);
  Report(acWhat, o.nSearches, s);

  s = RunPool(pgdc, pool, &scNoCache, 1, o.nSearches, &n);
  nErrors += n + (s < 0);
  Report("pool, no cache, 1 caller:", o.nSearches, s);

  lpool_stats before{}, after{};
  // The pool's counters also cover the earlier runs; the difference between the two readings
  // belongs to this run.
  lpool_getstats(pool, &before);
  std::snprintf(acWhat, sizeof acWhat, "pool, cache, %d callers:", o.nCallers);
  s = RunPool(pgdc, pool, &scCache, o.nCallers, o.nSearches, &n);
  nErrors += n + (s < 0);
  lpool_getstats(pool, &after);
  Report(acWhat, o.nSearches, s,
         "  cache hits " + std::to_string(after.cache_hits - before.cache_hits) + ", sent " +
             std::to_string(after.searches - before.searches));

  s = RunSync(o, sHost, &n);
  nErrors += n + (s < 0);
  Report("sync API, one connection:", o.nSearches, s);

  lpool_release(pool);
  // The runner uses pgdc until GDispCx_Run returns, so stop and join must come before the delete.
  GDispCx_Stop(pgdc);
  runner.join();
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
  if (nErrors) std::printf("%d searches failed\n", nErrors);
  // Not the count itself: an exit status keeps only 8 bits, and 256 failures would look like
  // success.
  return nErrors ? 1 : 0;
}
