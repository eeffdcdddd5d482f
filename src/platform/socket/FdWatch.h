// Readiness waits on a socket's descriptor, straight on the context's
// reactor. The descriptor is registered once, edge-triggered, for its whole
// life; a wait changes nothing in the kernel's registration (a
// stream_descriptor's async_wait re-arms it with an epoll_ctl every time),
// and closing the descriptor drops the registration with it (no
// EPOLL_CTL_DEL).
#pragma once
#include <cstddef>

#include <asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FdWatch {
 public:
  using Handler = std::function<void(const asio::error_code&)>;
  enum Dir { kRead = 0, kWrite = 1 };

  FdWatch() = default;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { Release(); }

  // Registers fd with io's reactor; false when that fails.
  bool Attach(asio::io_context& io, int fd);
  bool Attached() const { return st_ != nullptr; }

  // Runs fn on ex once the descriptor may be ready in that direction (or has
  // failed; a wake-up may also be spurious, so the caller tries and waits
  // again), or with operation_aborted after Cancel or Release.
  // bDrained: the caller has found that direction empty (EAGAIN; not a short
  // read, which may leave an end of stream behind whose edge has gone) since
  // its last wake-up, so the next edge is sure to come and the wait costs no
  // system call. Otherwise the registration is
  // re-armed (one epoll_ctl), which reports a descriptor that is ready
  // already.
  void Wait(Dir dir, asio::io_context::executor_type ex, Handler fn, bool bDrained);

  // Ends the waits made so far as aborted; later waits are new ones.
  void Cancel();

  // Lets go of the descriptor, which the caller closes at once: waits end as
  // aborted.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> st_;
};
