// The dispatcher context: one io_context run by a fixed number of threads.
#include <algorithm>
#include <thread>
#include <vector>

#include "GDispOps.h"

struct GDispCx {
  asio::io_context io;
  // Keeps Run from returning while nothing is queued; declared after io so it
  // goes first.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  int nThreads = 1;
};

GDispCx* GDispCx_New(int nThreads) {
  auto* pgdc = new GDispCx;
  if (nThreads <= 0) nThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  pgdc->nThreads = nThreads;
  return pgdc;
}

void GDispCx_Run(GDispCx* pgdc) {
  std::vector<std::thread> vThreads;
  vThreads.reserve(static_cast<size_t>(pgdc->nThreads - 1));
  for (int i = 1; i < pgdc->nThreads; ++i) vThreads.emplace_back([pgdc] { pgdc->io.run(); });
  pgdc->io.run();
  for (auto& t : vThreads) t.join();
}

void GDispCx_Stop(GDispCx* pgdc) { pgdc->io.stop(); }

void GDispCx_RunReady(GDispCx* pgdc) {
  pgdc->io.restart();
  pgdc->io.poll();
}

// Handlers still queued are destroyed with the io_context, and with them the
// last references to dispatchers deleted meanwhile. Dispatchers not deleted by
// now would keep a strand of a dead context: the host deletes them first.
void GDispCx_Delete(GDispCx* pgdc) { delete pgdc; }

int GDispCx_ThreadCount(GDispCx* pgdc) { return pgdc->nThreads; }

asio::io_context& gdisp::IoContext(GDispCx* pgdc) { return pgdc->io; }
