// The dispatcher context: one io_context per thread. Every dispatcher group
// lives on one of them (the one with the fewest live groups when its first
// dispatcher is made), so a group's handlers are serial without a strand, and
// completions queued from the group's own thread never wake another thread.
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <prinit.h>

#include "platform/CpuBudget.h"
#include "platform/runtime/GDispState.h"
#include "platform/LogCx.h"

namespace {

struct ThreadCx {
  ThreadCx() { ready.pio = &io; }
  // Completions this context's thread queued for itself. Declared before io:
  // it goes after the handlers queued in io (a drain handler points to it).
  gdisp::ReadyQueue ready;
  // Hint 1: run by one thread, so Asio skips the locking of the private
  // queue; other threads (the listener, resolver and directory threads)
  // still post to it.
  asio::io_context io{1};
  // Keeps run from returning while nothing is queued; declared after io so
  // it goes first.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Groups living here. Counting live groups, not handing out places in turn:
  // a session makes several dispatchers and groups most of them at once, so
  // places in turn would put every session on the same few threads.
  std::shared_ptr<std::atomic<int>> pnLiveGroups = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

struct GDispCx {
  std::vector<std::unique_ptr<ThreadCx>> vCx;
  std::atomic<unsigned> uNext{0};  // where the search for the fewest starts
  // Set before the threads start (GDispCx_SetLog), only read by them.
  LogCx* plcx = nullptr;
};

void gdisp::ReportFault(GDispCx* pgdc, const char* pszWhat, const char* pszWhy) {
  LogCx_Printf(pgdc ? pgdc->plcx : nullptr, LOG_FAILURE, "dispatcher thread: %s: %s; its session is ended\n", pszWhat,
               pszWhy);
}

void GDispCx_SetLog(GDispCx* pgdc, LogCx* plcx) { pgdc->plcx = plcx; }

namespace {

// Runs one thread's context until it is stopped. An exception out of a
// handler (a continuation's own is caught closer, in gdisp::Complete) costs
// that handler's work only: the context runs on.
void ThreadCx_Run(GDispCx* pgdc, ThreadCx& cx) {
  for (;;) {
    try {
      cx.io.run();
      return;
    } catch (const std::exception& e) {
      LogCx_Printf(pgdc->plcx, LOG_FAILURE, "dispatcher thread: a handler failed: %s; going on\n", e.what());
    }
  }
}

}  // namespace

gdisp::ContextStartFn gdisp::pfnContextStart = nullptr;

namespace {

// Makes the context's reactor (its epoll set and wake-up descriptor) and its
// poller now: made on first use instead, they would come with the first
// session placed on the context, where a failure (no descriptor left) is an
// exception out of a dispatcher thread. 0, or the error number.
int ThreadCx_Start(ThreadCx& cx) {
  try {
    asio::use_service<asio::detail::reactor>(cx.io);
    if (gdisp::pfnContextStart != nullptr) return gdisp::pfnContextStart(cx.io);
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : EMFILE;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

}  // namespace

GDispCx* GDispCx_New(int nThreads) {
  // NSPR sets itself up on its first use, and two threads that get there at
  // once each build its global state (the hash contexts of the keyed digest
  // allocate through it, with no TLS set up before). Set it up here, before
  // any thread of the runtime starts.
  if (!PR_Initialized()) PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
  if (nThreads <= 0) nThreads = CpuBudget_Threads();
  auto* pgdc = new (std::nothrow) GDispCx;
  int nErr = pgdc ? 0 : ENOMEM;
  try {
    for (int i = 0; i < nThreads && nErr == 0; ++i) {
      pgdc->vCx.push_back(std::make_unique<ThreadCx>());
      nErr = ThreadCx_Start(*pgdc->vCx.back());
    }
  } catch (const std::system_error& e) {
    nErr = e.code().value() ? e.code().value() : ENOMEM;
  } catch (const std::bad_alloc&) {
    nErr = ENOMEM;
  }
  if (nErr != 0) {
    delete pgdc;
    errno = nErr;
    return nullptr;
  }
  return pgdc;
}

bool GDispCx_Run(GDispCx* pgdc) {
  std::vector<std::thread> vThreads;
  int nErr = 0;
  try {
    vThreads.reserve(pgdc->vCx.size() - 1);
    for (size_t i = 1; i < pgdc->vCx.size(); ++i) vThreads.emplace_back([pgdc, pcx = pgdc->vCx[i].get()] { ThreadCx_Run(pgdc, *pcx); });
  } catch (const std::system_error& e) {
    nErr = e.code().value() ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    nErr = ENOMEM;
  }
  if (nErr != 0) {
    // Not every context has a thread: none runs, and the threads started
    // stop before they have taken a session (the first context, which
    // accepts, has not run).
    GDispCx_Stop(pgdc);
    for (auto& t : vThreads) t.join();
    errno = nErr;
    return false;
  }
  ThreadCx_Run(pgdc, *pgdc->vCx[0]);
  for (auto& t : vThreads) t.join();
  return true;
}

void GDispCx_Stop(GDispCx* pgdc) {
  for (auto& pcx : pgdc->vCx) pcx->io.stop();
}

void GDispCx_RunReady(GDispCx* pgdc) {
  // Until nothing is ready anywhere: a handler of one context may queue work
  // on another.
  for (bool bRan = true; bRan;) {
    bRan = false;
    for (auto& pcx : pgdc->vCx) {
      pcx->io.restart();
      try {
        if (pcx->io.poll() > 0) bRan = true;
      } catch (const std::exception& e) {
        LogCx_Printf(pgdc->plcx, LOG_FAILURE, "dispatcher thread: a handler failed: %s; going on\n", e.what());
        bRan = true;
      }
    }
  }
}

// Handlers still queued are destroyed with the io_contexts, and with them the
// last references to dispatchers deleted meanwhile. Dispatchers not deleted by
// now would keep the executor of a dead context: the host deletes them first.
void GDispCx_Delete(GDispCx* pgdc) { delete pgdc; }

int GDispCx_ThreadCount(GDispCx* pgdc) { return static_cast<int>(pgdc->vCx.size()); }

asio::io_context& gdisp::IoContext(GDispCx* pgdc) { return pgdc->vCx[0]->io; }

gdisp::GroupPlace gdisp::PlaceGroup(GDispCx* pgdc) {
  // Threads that place groups at the same time may both pick one context; the
  // balance only needs to be close.
  const size_t n = pgdc->vCx.size();
  const size_t uStart = pgdc->uNext.fetch_add(1, std::memory_order_relaxed) % n;
  ThreadCx* pBest = nullptr;
  int nBest = 0;
  for (size_t i = 0; i < n; ++i) {
    ThreadCx* p = pgdc->vCx[(uStart + i) % n].get();
    int nLive = p->pnLiveGroups->load(std::memory_order_relaxed);
    if (!pBest || nLive < nBest) {
      pBest = p;
      nBest = nLive;
    }
  }
  pBest->pnLiveGroups->fetch_add(1, std::memory_order_relaxed);
  return GroupPlace{&pBest->io, &pBest->ready, pBest->pnLiveGroups};
}
