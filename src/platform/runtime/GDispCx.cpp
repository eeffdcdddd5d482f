// The dispatcher context: one io_context per thread. Every dispatcher group
// lives on one of them (the one with the fewest live groups when its first
// dispatcher is made), so a group's handlers are serial without a strand, and
// completions queued from the group's own thread never wake another thread.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CpuBudget.h"
#include "GDispState.h"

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
};

GDispCx* GDispCx_New(int nThreads) {
  auto* pgdc = new GDispCx;
  if (nThreads <= 0) nThreads = CpuBudget_Threads();
  for (int i = 0; i < nThreads; ++i) pgdc->vCx.push_back(std::make_unique<ThreadCx>());
  return pgdc;
}

void GDispCx_Run(GDispCx* pgdc) {
  std::vector<std::thread> vThreads;
  vThreads.reserve(pgdc->vCx.size() - 1);
  for (size_t i = 1; i < pgdc->vCx.size(); ++i) vThreads.emplace_back([pcx = pgdc->vCx[i].get()] { pcx->io.run(); });
  pgdc->vCx[0]->io.run();
  for (auto& t : vThreads) t.join();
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
      if (pcx->io.poll() > 0) bRan = true;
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
