// A dispatcher context takes every descriptor of its own when it is made: a
// session placed on any of its threads later (a timer, a socket registered
// with the poller) costs no descriptor but its sockets', and a limit too low
// for the threads fails GDispCx_New, leaving nothing open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/GDisp.h"
#include "platform/runtime/GDispOps.h"
#include "platform/socket/FdWatch.h"

namespace {

// The descriptors open now, by number.
std::set<int> OpenFds() {
  std::set<int> s;
  DIR* pd = opendir("/proc/self/fd");
  if (!pd) return s;
  while (dirent* pe = readdir(pd))
    if (pe->d_name[0] != '.') s.insert(atoi(pe->d_name));
  s.erase(dirfd(pd));
  closedir(pd);
  return s;
}

// Lowers the soft descriptor limit for the scope.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t n) {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit r = old_;
    r.rlim_cur = n;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

struct Fired {
  std::mutex mt;  // guards n
  std::condition_variable cv;
  int n = 0;
  static void Fn(void* p) {
    auto* pf = static_cast<Fired*>(p);
    std::lock_guard<std::mutex> g(pf->mt);
    ++pf->n;
    pf->cv.notify_all();
  }
  bool WaitFor(int nWant) {
    std::unique_lock<std::mutex> g(mt);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return n >= nWant; });
  }
};

class CxDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(CxDescriptors, EveryThreadsDescriptorsAreTakenWhenTheContextIsMade) {
  const int nThreads = GetParam();
  const std::set<int> sBase = OpenFds();
  GDispCx* pgdc = GDispCx_New(nThreads);
  ASSERT_NE(pgdc, nullptr);
  std::set<int> sCx = OpenFds();
  for (int fd : sBase) sCx.erase(fd);
  EXPECT_GE(sCx.size(), 2u * nThreads);  // at least a reactor and a poller each

  std::thread runner([pgdc] { EXPECT_TRUE(GDispCx_Run(pgdc)); });
  // One dispatcher per thread (each goes to the context with the fewest
  // groups), each with a timer and a socket registered with its poller.
  std::vector<GDisp*> vpgd;
  std::vector<std::unique_ptr<FdWatch>> vWatch;
  std::vector<int> vFds;
  Fired fired;
  for (int i = 0; i < nThreads; ++i) {
    GDisp* pgd = GDisp_New(pgdc);
    vpgd.push_back(pgd);
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    vFds.insert(vFds.end(), {fd[0], fd[1]});
    vWatch.push_back(std::make_unique<FdWatch>());
    ASSERT_TRUE(vWatch.back()->Attach(gdisp::IoContext(pgd), fd[0]));
    asio::post(gdisp::Executor(pgd), [pgd, &fired] { GDisp_Timer(pgd, 1, Fired::Fn, &fired); });
  }
  ASSERT_TRUE(fired.WaitFor(nThreads));
  EXPECT_EQ(OpenFds().size(), sBase.size() + sCx.size() + 2 * nThreads);

  GDispCx_Stop(pgdc);
  runner.join();
  for (auto& pw : vWatch) pw->Release();
  for (int fd : vFds) close(fd);
  for (GDisp* pgd : vpgd) GDisp_Delete(pgd);
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
  EXPECT_EQ(OpenFds(), sBase);

  // One descriptor short (the limit bounds the numbers, and the context's
  // numbers are the lowest free ones): no context, nothing left open, and
  // the reason.
  {
    SoftLimit limit(static_cast<rlim_t>(*sCx.rbegin()));
    errno = 0;
    EXPECT_EQ(GDispCx_New(nThreads), nullptr);
    EXPECT_EQ(errno, EMFILE);
  }
  EXPECT_EQ(OpenFds(), sBase);  // counted with the limit back: counting takes one
}

INSTANTIATE_TEST_SUITE_P(Threads, CxDescriptors, ::testing::Values(1, 3, 8));

}  // namespace
