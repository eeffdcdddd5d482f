// The process_* series, as the Prometheus client libraries define them, and
// smtpproxy_build_info.
//
// Each value is read from /proc/self when a scrape renders it (read
// functions, Metrics.h): nothing is kept between scrapes and no lock is
// taken. A figure that cannot be read is NaN, which the format allows.
#include "ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Metrics.h"

#ifndef ASERVICE_HOST_VERSION
#define ASERVICE_HOST_VERSION ""
#endif
#ifndef ASERVICE_HOST_COMMIT
#define ASERVICE_HOST_COMMIT ""
#endif

namespace {

// The fields of /proc/self/stat by their number in proc(5), from 3 (state)
// on: the command name before them is in parentheses and may hold spaces.
enum StatField { kUtime = 14, kStime = 15, kStartTime = 22, kVsize = 23, kRss = 24 };

std::string ReadWhole(const char* pszPath) {
  std::ifstream f(pszPath);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Field nField of /proc/self/stat, or NaN.
double StatField(int nField) {
  const std::string str = ReadWhole("/proc/self/stat");
  const size_t nParen = str.rfind(')');
  if (nParen == std::string::npos) return NAN;
  std::istringstream in(str.substr(nParen + 1));
  std::string strWord;
  for (int i = 3; in >> strWord; ++i) {
    if (i == nField) return std::strtod(strWord.c_str(), nullptr);
  }
  return NAN;
}

double ReadCpuSeconds(const void*) {
  return (StatField(kUtime) + StatField(kStime)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ReadResident(const void*) { return StatField(kRss) * static_cast<double>(sysconf(_SC_PAGESIZE)); }

double ReadVirtual(const void*) { return StatField(kVsize); }

// The boot time (/proc/stat "btime") plus the start's ticks since boot.
double ReadStartTime(const void*) {
  std::istringstream in(ReadWhole("/proc/stat"));
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.compare(0, 6, "btime ") == 0)
      return std::strtod(strLine.c_str() + 6, nullptr) +
             StatField(kStartTime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return NAN;
}

double ReadOpenFds(const void*) {
  DIR* pd = opendir("/proc/self/fd");
  if (pd == nullptr) return NAN;
  double n = 0;
  while (const dirent* pe = readdir(pd)) {
    if (pe->d_name[0] != '.') ++n;
  }
  closedir(pd);
  return n - 1;  // the directory's own descriptor, open while it is read
}

double ReadMaxFds(const void*) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return NAN;
  return rl.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(rl.rlim_cur);
}

const uint64_t kOne = 1;

}  // namespace

MetricsGroup* ProcessMetrics_Publish(void) {
  MetricsGroup* pmg = Metrics_NewGroup();
  MetricsGroup_AddRead(pmg, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                       METRIC_COUNTER, nullptr, ReadCpuSeconds, nullptr);
  MetricsGroup_AddRead(pmg, "process_resident_memory_bytes", "Resident memory size in bytes.", METRIC_GAUGE,
                       nullptr, ReadResident, nullptr);
  MetricsGroup_AddRead(pmg, "process_virtual_memory_bytes", "Virtual memory size in bytes.", METRIC_GAUGE, nullptr,
                       ReadVirtual, nullptr);
  MetricsGroup_AddRead(pmg, "process_open_fds", "Number of open file descriptors.", METRIC_GAUGE, nullptr,
                       ReadOpenFds, nullptr);
  MetricsGroup_AddRead(pmg, "process_max_fds", "Maximum number of open file descriptors.", METRIC_GAUGE, nullptr,
                       ReadMaxFds, nullptr);
  MetricsGroup_AddRead(pmg, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                       METRIC_GAUGE, nullptr, ReadStartTime, nullptr);
  const char* apsz[] = {"version", ASERVICE_HOST_VERSION, "commit", ASERVICE_HOST_COMMIT, nullptr};
  MetricsGroup_Add(pmg, "smtpproxy_build_info", "The build: its version and the commit it was built from.",
                   METRIC_GAUGE, apsz, &kOne);
  return pmg;
}
