// Support for the domain map's tests: a running dispatcher context, the test
// directory, a log that keeps its lines, maps built from slot settings, and
// a lookup that the test thread waits for.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DMap.h"
#include "platform/GDisp.h"
#include "platform/LPool.h"
#include "platform/LogCx.h"

#include "CaptureLog.h"
#include "TestRuntime.h"

namespace dmap_test {

using namespace std::chrono_literals;

// Only reached when something that should happen never does.
constexpr auto kWait = 30s;

using testsupport::CaptureLog;
using testsupport::Runtime;

// The test directory: the ctest fixture's (SMTPPROXY_DMAP_SLAPD_DIR), or,
// outside ctest, one started for this process and stopped at its exit.
// Empty when none could be had.
std::string DirectoryHost();

// A pool on the directory's proxy account.
lpool_ctx* NewPool(const std::string& sHost, LogCx* plcx);
int PoolRefs(lpool_ctx* pool);
lpool_stats Stats(lpool_ctx* pool);

struct MapSettings {
  int nLevel = 1;
  std::string sBaseDN = "o=internet";
  std::map<int, std::string> mTexts;  // further text slots
  intptr_t nTtlMs = 0;
  intptr_t nNegativeTtlMs = 0;
  intptr_t nCacheSize = 0;
  int nDebugLevel = 3;
  dmap_debug_routine fnDebug = nullptr;
};

// A map over the pool (it takes a pool reference of its own).
dmap_domain_map* NewMap(lpool_ctx* pool, const MapSettings& s, LogCx* plcx);

// One dmap_locate_domain on a dispatcher of its own; the test waits for it.
class Locate {
 public:
  explicit Locate(GDispCx* pgdc);
  ~Locate();  // releases the domain it got
  Locate(const Locate&) = delete;
  Locate& operator=(const Locate&) = delete;

  // Starts the lookup from a continuation of the dispatcher; then runs
  // after(this) in that same continuation when given.
  void Start(dmap_domain_map* map, std::string sName, int nLength = -1,
             std::function<void(Locate*)> after = {});
  bool Wait(std::chrono::milliseconds limit = kWait);
  // Start and Wait: the result slot, or -1000 when no answer came.
  int Run(dmap_domain_map* map, std::string sName, int nLength = -1);
  // Runs fn on the dispatcher and waits for it: everything queued on the
  // dispatcher before has run by then.
  void Sync(const std::function<void()>& fn = {});

  GDisp* Disp() const { return m_pgd; }
  dmap_domain* Domain() const { return m_domain; }
  int Calls();
  int AsyncError();
  int StartRc() const { return m_nStartRc; }
  bool CalledInline() const { return m_bInline; }
  void ReleaseDomain();
  // Forgets the dispatcher (the test deleted it).
  void DropDisp() { m_pgd = nullptr; }

 private:
  static void StartOn(void* pv);
  static void Done(void* pv);
  GDisp* m_pgd;
  dmap_domain_map* m_map = nullptr;
  std::string m_sName;
  int m_nLength = -1;
  std::function<void(Locate*)> m_after;
  dmap_domain* m_domain = nullptr;
  int m_nRv = -1;
  int m_nStartRc = -1;
  bool m_bReturned = false;
  bool m_bInline = false;
  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_nCalls = 0;
  int m_nAsyncError = -1;
};

// The text values of an attribute, in order.
std::vector<std::string> Values(dmap_domain* d, const char* pszAttr, int nFlags = DMAP_VALUES_TEXT);

// Polls cond every 10 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWait);

#define REQUIRE_DIRECTORY(host)  \
  const std::string host = DirectoryHost(); \
  ASSERT_FALSE(host.empty()) << "no test directory: see dmap-slapd.sh"

}  // namespace dmap_test
