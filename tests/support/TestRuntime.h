// A dispatcher context of two threads, running for the life of the object,
// with the dispatchers a test makes on it and a way to run code as one of
// their continuations.
#pragma once
#include <functional>
#include <thread>
#include <vector>

#include "platform/GDisp.h"

namespace testsupport {

class Runtime {
 public:
  Runtime();
  // Deletes the dispatchers made here, stops the threads, runs what their
  // shutdown left ready and deletes the context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  GDispCx* Cx() const { return m_pgdc; }
  // The runtime's first dispatcher, made on first use.
  GDisp* Disp();
  // One more dispatcher, deleted with the runtime.
  GDisp* NewDisp();
  // Stops the threads early (GDispCx_Stop); the destructor then only runs
  // what is ready and deletes the context.
  void StopThreads();

  // Runs f as a continuation of pgd (the first dispatcher when null), which
  // must have nothing pending, and waits until it has run: socket calls
  // belong there.
  void Call(GDisp* pgd, const std::function<void()>& f);
  void Call(const std::function<void()>& f) { Call(nullptr, f); }

 private:
  GDispCx* m_pgdc;
  GDisp* m_pgd = nullptr;
  std::vector<GDisp*> m_vDisps;  // every dispatcher made here, m_pgd too
  std::thread m_thread;
  bool m_bRunning = true;
};

}  // namespace testsupport
