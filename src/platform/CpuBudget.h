// How many threads the CPUs this process may use can keep busy: the CPUs of
// its affinity mask (taskset, cpuset), capped by its cgroup's CPU quota
// (a container's --cpus, systemd's CPUQuota=). The default thread count of
// the host's dispatcher and of relay-sink's event loops.
//
// Depends on nothing but the C and C++ libraries, so that relay-sink can
// compile it in without the rest of the platform library.
#pragma once

// The smaller of CpuBudget_AffinityCpus and CpuBudget_QuotaCpus (where there
// is a quota), at least 1.
int CpuBudget_Threads();

// CPUs in the calling thread's affinity mask (sched_getaffinity), or 0 when
// the mask cannot be read. Called before any thread is started, that is the
// process's mask.
int CpuBudget_AffinityCpus();

// The CPU quota of the process's cgroup in whole CPUs, rounded up and at
// least 1, or 0 when no cgroup sets one. The smallest quota found on the
// path from the process's cgroup up to its hierarchy's root counts, in the
// v2 hierarchy (cpu.max) and in a v1 cpu hierarchy (cpu.cfs_quota_us and
// cpu.cfs_period_us). pszRoot is put before /proc/self/cgroup and
// /sys/fs/cgroup: "" for the real ones, a fixture tree's directory in tests.
int CpuBudget_QuotaCpus(const char* pszRoot);

// nAffinity capped by the quota under pszRoot (as CpuBudget_QuotaCpus), at
// least 1.
int CpuBudget_ThreadsUnder(const char* pszRoot, int nAffinity);
