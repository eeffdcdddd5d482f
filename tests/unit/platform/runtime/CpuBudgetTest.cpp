// The default thread count: cgroup quotas read from fixture trees of
// /proc/self/cgroup and /sys/fs/cgroup, and the affinity mask of a thread
// pinned to one CPU.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/CpuBudget.h"

namespace {

namespace fs = std::filesystem;

// Each case is a small file tree with the results expected from it. The fixture writes the tree
// under a fresh temporary directory, the test passes that directory as the root for both lookups,
// and the directory is removed afterwards, so the machine's own cgroups do not matter there. The
// affinity count is also handed in as a number in those cases. Only the last test uses real thread
// masks and the real root.
struct BudgetCase {
  const char* pszName;
  std::vector<std::pair<std::string, std::string>> vFiles;  // path under the root, text
  int nAffinity;
  int nQuota;    // CpuBudget_QuotaCpus: 0 for none
  // The smaller of nQuota and nAffinity, or nAffinity alone when nQuota is 0, and at least 1: 16
  // and 4 give 4, 0 and 8 give 8, 0 and 0 give 1.
  int nThreads;  // CpuBudget_ThreadsUnder
};

// These strings must stay above kCases: objects in one file are initialised in order of
// definition, and kCases is built from them.
const std::string kV2 = "0::/system.slice/smtp.service\n";
const std::string kV2Dir = "sys/fs/cgroup/system.slice/smtp.service/";
const std::string kV1 = "5:cpu,cpuacct:/smtp\n4:memory:/smtp\n0::/smtp\n";
const std::string kV1Dir = "sys/fs/cgroup/cpu,cpuacct/smtp/";

// A quota is divided by its period and rounded up: 250000/100000 gives 3, 5000/100000 gives 1.
// With a parent, 100000/50000 = 2 beats 600000/100000 = 6.
const BudgetCase kCases[] = {
    {"v2 quota of 2.5 CPUs rounds up", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "250000 100000\n"}}, 8, 3, 3},
    {"v2 quota of exactly 2 CPUs", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "200000 100000\n"}}, 8, 2, 2},
    {"v2 max is no quota", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "max 100000\n"}}, 8, 0, 8},
    {"v2 quota below one CPU gives 1", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "5000 100000\n"}}, 8, 1, 1},
    {"v2 quota above the affinity count", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "1600000 100000\n"}}, 4, 16, 4},
    {"v2 parent's quota binds a child without one",
     {{"proc/self/cgroup", kV2},
      {kV2Dir + "cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"}},
     8, 3, 3},
    {"v2 smaller quota of child and parent counts",
     {{"proc/self/cgroup", kV2},
      {kV2Dir + "cpu.max", "100000 50000\n"},
      {"sys/fs/cgroup/system.slice/cpu.max", "600000 100000\n"}},
     8, 2, 2},
    {"v2 in a container: the path is the host's, the mount root the container's",
     {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"}, {"sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 8, 2, 2},
    {"v2 beside v1 hierarchies, under unified/",
     {{"proc/self/cgroup", "3:memory:/x\n0::/x\n"}, {"sys/fs/cgroup/unified/x/cpu.max", "200000 100000\n"}}, 8, 2, 2},
    {"v2 malformed cpu.max is no quota", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "lots 100000\n"}}, 8, 0, 8},
    {"v2 zero period is no quota", {{"proc/self/cgroup", kV2}, {kV2Dir + "cpu.max", "100000 0\n"}}, 8, 0, 8},
    {"v1 quota",
     {{"proc/self/cgroup", kV1}, {kV1Dir + "cpu.cfs_quota_us", "150000\n"}, {kV1Dir + "cpu.cfs_period_us", "100000\n"}},
     8, 2, 2},
    {"v1 -1 is no quota",
     {{"proc/self/cgroup", kV1}, {kV1Dir + "cpu.cfs_quota_us", "-1\n"}, {kV1Dir + "cpu.cfs_period_us", "100000\n"}},
     8, 0, 8},
    {"v1 mounted as cpu/",
     {{"proc/self/cgroup", "2:cpuacct,cpu:/smtp\n"},
      {"sys/fs/cgroup/cpu/smtp/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu/smtp/cpu.cfs_period_us", "100000\n"}},
     8, 4, 4},
    {"v1 cpuset hierarchy is not the cpu controller",
     {{"proc/self/cgroup", "2:cpuset:/smtp\n"},
      {"sys/fs/cgroup/cpuset/smtp/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpuset/smtp/cpu.cfs_period_us", "100000\n"}},
     8, 0, 8},
    {"v1 without a period is no quota", {{"proc/self/cgroup", kV1}, {kV1Dir + "cpu.cfs_quota_us", "100000\n"}}, 8, 0, 8},
    {"cgroup named, no cgroup files", {{"proc/self/cgroup", kV1}}, 6, 0, 6},
    {"no cgroup files at all", {}, 6, 0, 6},
    {"an unknown affinity count still gives 1", {}, 0, 0, 1},
};

class CpuBudgetQuota : public ::testing::TestWithParam<BudgetCase> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char acTemplate[] = "/tmp/cpubudget-XXXXXX";
    // Stops before root_ is left empty, which would put the tree in the working directory.
    ASSERT_NE(mkdtemp(acTemplate), nullptr);
    root_ = acTemplate;
    for (const auto& [sPath, sText] : GetParam().vFiles) {
      // The paths in vFiles must be relative, because appending an absolute path would discard
      // root_.
      fs::path p = root_ / sPath;
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of the statement, so the text is on file before the
      // test reads it.
      std::ofstream(p) << sText;
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(CpuBudgetQuota, Tree) {
  const BudgetCase& c = GetParam();
  EXPECT_EQ(CpuBudget_QuotaCpus(root_.c_str()), c.nQuota);
  EXPECT_EQ(CpuBudget_ThreadsUnder(root_.c_str(), c.nAffinity), c.nThreads);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuBudgetQuota, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                           // googletest wants unique names of letters, digits and underscores; "v1
                           // -1 is no quota" becomes v1__1_is_no_quota.
                           std::string s;
                           for (const char* p = info.param.pszName; *p; ++p)
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

// The count comes from the calling thread's mask, not from the CPUs online;
// a thread of its own is pinned so that the test's other threads keep theirs.
TEST(CpuBudget, FollowsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(CpuBudget_AffinityCpus(), CPU_COUNT(&set));
  // CPU 0 may be outside the mask: with CPUs 4 to 7 allowed, this ends at 4.
  int nFirst = 0;
  while (!CPU_ISSET(nFirst, &set)) ++nFirst;
  // Both stay -1 if pinning fails, so the checks after the join fail too.
  int nPinned = -1, nThreads = -1;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(nFirst, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    nPinned = CpuBudget_AffinityCpus();
    nThreads = CpuBudget_Threads();
  }).join();
  EXPECT_EQ(nPinned, 1);
  EXPECT_EQ(nThreads, 1);
  // The real root may carry a quota, so only the range is certain here.
  int n = CpuBudget_Threads();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, CPU_COUNT(&set));
}

}  // namespace
