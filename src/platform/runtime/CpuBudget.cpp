// The thread budget of CpuBudget.h: the affinity mask, capped by the cgroup
// CPU quota. std::thread::hardware_concurrency counts the CPUs online, which
// under taskset or a container's limits is far more than the process gets.
#include "platform/CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string FirstLine(const std::string& sPath) {
  std::ifstream in(sPath);
  std::string sLine;
  if (in) std::getline(in, sLine);
  return sLine;
}

// A decimal number that is the whole of sv, blanks around it aside.
bool ParseNumber(std::string_view sv, long long& n) {
  size_t nFirst = sv.find_first_not_of(" \t\r\n");
  if (nFirst == std::string_view::npos) return false;
  sv = sv.substr(nFirst, sv.find_last_not_of(" \t\r\n") - nFirst + 1);
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
  return ec == std::errc() && p == sv.data() + sv.size();
}

// Whole CPUs for nQuota microseconds of CPU time per nPeriod, rounded up so
// that a fraction of a CPU still gets a thread; 0: no quota (v1 writes -1).
long long QuotaToCpus(long long nQuota, long long nPeriod) {
  if (nQuota <= 0 || nPeriod <= 0) return 0;
  return nQuota / nPeriod + (nQuota % nPeriod != 0 ? 1 : 0);
}

// cgroup v2: cpu.max holds "QUOTA PERIOD", QUOTA "max" for none.
long long V2Cpus(const std::string& sDir) {
  std::istringstream in(FirstLine(sDir + "/cpu.max"));
  std::string sQuota, sPeriod;
  in >> sQuota >> sPeriod;
  long long nQuota = 0, nPeriod = 0;
  if (sQuota == "max" || !ParseNumber(sQuota, nQuota) || !ParseNumber(sPeriod, nPeriod)) return 0;
  return QuotaToCpus(nQuota, nPeriod);
}

// cgroup v1: the cpu controller's cfs_quota_us (-1 for none) and cfs_period_us.
long long V1Cpus(const std::string& sDir) {
  long long nQuota = 0, nPeriod = 0;
  if (!ParseNumber(FirstLine(sDir + "/cpu.cfs_quota_us"), nQuota) ||
      !ParseNumber(FirstLine(sDir + "/cpu.cfs_period_us"), nPeriod))
    return 0;
  return QuotaToCpus(nQuota, nPeriod);
}

// The smallest quota from the cgroup at sPath ("/a/b") up to the root of the
// hierarchy mounted at sMount, 0 if none. A parent's quota binds its children
// too; and in a container without its own cgroup namespace sPath names the
// host's view, which does not exist under the container's mount, while the
// mount's root is the container's cgroup itself.
long long SmallestOnPath(const std::string& sMount, std::string sPath, long long (*fnCpus)(const std::string&)) {
  long long nBest = 0;
  for (;;) {
    long long n = fnCpus(sMount + sPath);
    if (n > 0 && (nBest == 0 || n < nBest)) nBest = n;
    if (sPath.empty() || sPath == "/") break;
    size_t nSlash = sPath.rfind('/');
    sPath.resize(nSlash == std::string::npos ? 0 : nSlash);
  }
  return nBest;
}

bool NamesCpuController(std::string_view svControllers) {
  while (!svControllers.empty()) {
    size_t nComma = svControllers.find(',');
    if (svControllers.substr(0, nComma) == "cpu") return true;
    if (nComma == std::string_view::npos) break;
    svControllers.remove_prefix(nComma + 1);
  }
  return false;
}

}  // namespace

int CpuBudget_AffinityCpus() {
  // A mask wider than cpu_set_t's 1024 CPUs makes the call fail with EINVAL:
  // it is asked again with room for twice as many.
  for (int nCpus = CPU_SETSIZE; nCpus <= (1 << 22); nCpus *= 2) {
    cpu_set_t* pSet = CPU_ALLOC(nCpus);
    if (!pSet) return 0;
    size_t nSize = CPU_ALLOC_SIZE(nCpus);
    CPU_ZERO_S(nSize, pSet);
    int rc = sched_getaffinity(0, nSize, pSet);
    int nErr = errno;
    int nCount = rc == 0 ? CPU_COUNT_S(nSize, pSet) : 0;
    CPU_FREE(pSet);
    if (rc == 0) return nCount;
    if (nErr != EINVAL) return 0;
  }
  return 0;
}

int CpuBudget_QuotaCpus(const char* pszRoot) {
  std::string sRoot = pszRoot ? pszRoot : "";
  std::string sFs = sRoot + "/sys/fs/cgroup";
  std::ifstream in(sRoot + "/proc/self/cgroup");
  long long nBest = 0;
  auto take = [&](long long n) {
    if (n > 0 && (nBest == 0 || n < nBest)) nBest = n;
  };
  // Each line: "ID:CONTROLLERS:PATH"; the v2 hierarchy is "0::PATH".
  for (std::string sLine; std::getline(in, sLine);) {
    size_t nFirst = sLine.find(':');
    size_t nSecond = nFirst == std::string::npos ? nFirst : sLine.find(':', nFirst + 1);
    if (nSecond == std::string::npos) continue;
    std::string_view svId = std::string_view(sLine).substr(0, nFirst);
    std::string_view svControllers = std::string_view(sLine).substr(nFirst + 1, nSecond - nFirst - 1);
    std::string sPath = sLine.substr(nSecond + 1);
    if (svId == "0" && svControllers.empty()) {
      // Mounted at /sys/fs/cgroup alone, or at unified/ beside v1 hierarchies.
      take(SmallestOnPath(sFs, sPath, V2Cpus));
      take(SmallestOnPath(sFs + "/unified", sPath, V2Cpus));
    } else if (NamesCpuController(svControllers)) {
      // Mounted under the controllers' names ("cpu,cpuacct"), often with a
      // "cpu" link to it.
      std::string sMount = sFs + "/" + std::string(svControllers);
      take(SmallestOnPath(sMount, sPath, V1Cpus));
      if (svControllers != "cpu") take(SmallestOnPath(sFs + "/cpu", sPath, V1Cpus));
    }
  }
  return static_cast<int>(std::min<long long>(nBest, INT_MAX));
}

int CpuBudget_ThreadsUnder(const char* pszRoot, int nAffinity) {
  int n = std::max(1, nAffinity);
  int nQuota = CpuBudget_QuotaCpus(pszRoot);
  return nQuota > 0 ? std::min(n, nQuota) : n;
}

int CpuBudget_Threads() {
  int nAffinity = CpuBudget_AffinityCpus();
  if (nAffinity <= 0) nAffinity = static_cast<int>(std::thread::hardware_concurrency());
  return CpuBudget_ThreadsUnder("", nAffinity);
}
