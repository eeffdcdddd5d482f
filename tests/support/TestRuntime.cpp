/*
 * Runs dispatcher continuations in the background while the test thread makes dispatchers and
 * waits for work handed over through Call. Shutdown keeps a fixed order: dispatchers, threads,
 * leftover ready work, then the context.
 */
#include "TestRuntime.h"

#include <condition_variable>
#include <mutex>

namespace testsupport {

Runtime::Runtime() : m_pgdc(GDispCx_New(2)) {
  m_thread = std::thread([pgdc = m_pgdc] { GDispCx_Run(pgdc); });
}

Runtime::~Runtime() {
  for (GDisp* p : m_vDisps) GDisp_Delete(p);
  StopThreads();
  GDispCx_RunReady(m_pgdc);
  GDispCx_Delete(m_pgdc);
}

GDisp* Runtime::Disp() {
  if (m_pgd == nullptr) m_pgd = NewDisp();
  return m_pgd;
}

GDisp* Runtime::NewDisp() {
  m_vDisps.push_back(GDisp_New(m_pgdc));
  return m_vDisps.back();
}

void Runtime::StopThreads() {
  // A second call returns here, so the destructor can follow an early stop without joining twice.
  if (!m_bRunning) return;
  m_bRunning = false;
  GDispCx_Stop(m_pgdc);
  m_thread.join();
}

void Runtime::Call(GDisp* pgd, const std::function<void()>& f) {
  struct Ctx {
    const std::function<void()>* pf;
    std::mutex m;  // guards bDone
    std::condition_variable cv;
    bool bDone = false;
  } ctx{&f};
  GDisp_Resume(
      pgd != nullptr ? pgd : Disp(),
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        (*c->pf)();
        // Notifying with the mutex held keeps ctx alive for notify_all, as the waiting caller
        // cannot return before it is released.
        std::lock_guard lk(c->m);
        c->bDone = true;
        c->cv.notify_all();
      },
      &ctx);
  std::unique_lock lk(ctx.m);
  ctx.cv.wait(lk, [&] { return ctx.bDone; });
}

}  // namespace testsupport
