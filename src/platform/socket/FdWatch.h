// Readiness waits on a socket's descriptor, straight on the context's
// reactor. The descriptor is registered once, edge-triggered, for its whole
// life; a wait changes nothing in the kernel's registration (a
// stream_descriptor's async_wait re-arms it with an epoll_ctl every time),
// and closing the descriptor drops the registration with it (no
// EPOLL_CTL_DEL).
#pragma once
#include <cstddef>

#include <asio.hpp>
#include <cstdint>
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

  // Marks a point in a direction's history: taken before a read that then
  // finds the descriptor empty (EAGAIN), it lets the next wait skip the
  // re-arm. kNone when the descriptor is not registered yet: an EAGAIN seen
  // before the registration promises no edge.
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t Mark(Dir dir) const;

  // Runs fn on ex once the descriptor may be ready in that direction (or has
  // failed; a wake-up may also be spurious, so the caller tries and waits
  // again), or with operation_aborted after Cancel or Release.
  // uDrainedAt: the Mark taken before the read that found that direction
  // empty, or kNone. If no reactor operation of that direction has completed
  // since (none took an edge that the caller did not see), the next edge is
  // sure to come and the wait costs no system call. Otherwise the
  // registration is re-armed (one epoll_ctl), which reports a descriptor that
  // is ready already.
  void Wait(Dir dir, asio::io_context::executor_type ex, Handler fn, uint64_t uDrainedAt);

  // Ends the waits made so far as aborted; later waits are new ones.
  void Cancel();

  // Lets go of the descriptor, which the caller closes at once: waits end as
  // aborted.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> st_;
};
