// Waiting on descriptors that belong to an asynchronous client library
// (c-ares, the ident client): one pending operation on the dispatcher that
// ends at the first descriptor ready or at the time limit.
#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/resolver/AsyncWait.h"
#include "platform/runtime/GDispOps.h"

namespace {

struct Wait {
  explicit Wait(asio::io_context& io) : timer(io) {}
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // Reached unfinished when the context dropped the waits without running
  // them, or for a wait with nothing to wait on: the descriptors must still
  // be let go, not closed.
  ~Wait() {
    if (!bFinished) {
      bFinished = true;
      StopLocked();
      Drop();
    }
  }

  // Set before any wait starts, read only by the handlers.
  gdisp::OpRef op;
  GDispCallbackFn fn = nullptr;
  void* cx = nullptr;
  std::function<void()> onDropped;

  // Guards bFinished, fds and timer: the handlers run on the group's
  // executor, a cancel may come from any thread. Never held while calling
  // into the dispatcher (gdisp::Complete), which may be what cancels.
  std::mutex mu;
  bool bFinished = false;
  std::vector<asio::posix::stream_descriptor> fds;
  asio::steady_timer timer;

  // Under mu. release() gives the descriptor back without closing it (it is
  // the library's) and takes it out of the reactor, aborting its waits.
  void StopLocked() {
    for (auto& d : fds)
      if (d.is_open()) d.release();
    timer.cancel();
  }

  void Drop() {
    auto f = std::move(onDropped);
    onDropped = nullptr;
    if (f) f();
  }

  // On the executor: the first event ends the wait.
  void Fire(int nErr) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (bFinished) return;
      bFinished = true;
      StopLocked();
    }
    if (!gdisp::Complete(op, nErr, fn, cx)) Drop();
  }

  // The runtime's cancel hook, inside GDisp_Cancel / GDisp_Exception /
  // GDisp_Delete on the cancelling thread: by the time it returns, no
  // descriptor of the caller is in the reactor any more, so the caller may
  // close them at once.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (bFinished) return;
      bFinished = true;
      StopLocked();
    }
    Drop();
  }
};

}  // namespace

namespace resolver {

void AsyncWait(GDisp* pgd, const WaitingFor* pwf, GDispCallbackFn fn, void* cx, std::function<void()> onDropped) {
  asio::io_context& io = gdisp::IoContext(pgd);
  auto w = std::make_shared<Wait>(io);
  w->fn = fn;
  w->cx = cx;
  w->onDropped = std::move(onDropped);
  // The hook holds the wait weakly: the handlers own it, and a wait with
  // nothing left to fire has nothing to stop.
  std::weak_ptr<Wait> weak = w;
  w->op = gdisp::BeginOp(pgd, [weak] {
    if (auto p = weak.lock()) p->Cancel();
  });
  auto ex = gdisp::Executor(w->op);

  std::lock_guard<std::mutex> lock(w->mu);
  if (w->bFinished) return;  // cancelled already, from another thread
  const int nFds = pwf ? std::min(std::max(pwf->nFds, 0), 4) : 0;
  w->fds.reserve(nFds);
  for (int i = 0; i < nFds; ++i) {
    asio::posix::stream_descriptor d(io);
    std::error_code ec;
    d.assign(pwf->aFds[i].fd, ec);
    if (ec) {
      // Not a descriptor the reactor can watch: report it rather than wait
      // for nothing (what was set up so far is released by Fire).
      asio::post(ex, [w, n = ec.value()] { w->Fire(n ? n : EBADF); });
      return;
    }
    w->fds.push_back(std::move(d));
  }
  auto onReady = [w](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // our own release
    w->Fire(0);  // any other error: the library finds out when it looks
  };
  for (int i = 0; i < nFds; ++i) {
    const int nEvents = pwf->aFds[i].nEvents;
    if (nEvents & WF_WRITE)
      w->fds[i].async_wait(asio::posix::descriptor_base::wait_write, asio::bind_executor(ex, onReady));
    if ((nEvents & WF_READ) || !(nEvents & WF_WRITE))
      w->fds[i].async_wait(asio::posix::descriptor_base::wait_read, asio::bind_executor(ex, onReady));
  }
  if (pwf && pwf->nMsecs >= 0) {
    w->timer.expires_after(std::chrono::milliseconds(pwf->nMsecs));
    w->timer.async_wait(asio::bind_executor(ex, [w](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      w->Fire(ETIMEDOUT);
    }));
  }
  // With no descriptor and no limit nothing holds w now: the operation stays
  // pending until it is cancelled, as asked.
}

}  // namespace resolver

void WaitingFor_AsyncWait(GDisp* pgd, const WaitingFor* pwf, GDispCallbackFn fn, void* cx) {
  resolver::AsyncWait(pgd, pwf, fn, cx, {});
}
