// Readiness waits on a socket's descriptor, through its context's poller
// (FdPoller): registered once for the descriptor's whole life (output from
// its first wait for output on), so that a wait changes nothing in the
// kernel, and closing the descriptor drops the registration with it.
// An entry's waiters and marks are under its mt (FdPoller.h); a wait's
// callback runs on the waiter's executor.
#pragma once
#include <cstddef>
#include <cstdint>

#include <asio.hpp>

#include "platform/socket/FdPoller.h"

class FdWatch {
 public:
  using Handler = FdEntry::Handler;
  enum Dir { kRead = 0, kWrite = 1 };

  FdWatch() = default;
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { Release(); }

  // Registers fd with io's poller; false when that fails. A descriptor whose
  // connect has not been started yet reports itself ended (EPOLLHUP): attach
  // only once it is connected or connecting.
  // bOutput: watch output from the start (the first wait is for output);
  // otherwise the first wait for output adds it.
  bool Attach(asio::io_context& io, int fd, bool bOutput = false);
  bool Attached() const { return pe_ != nullptr; }

  // Marks a point in a direction's history of reports: taken before an
  // attempt (a read, a write, a handshake, a connect) that then finds the
  // direction blocked, it tells a later wait that nothing new has been
  // reported since. kNone when the descriptor is not registered.
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t Mark(Dir dir) const;

  // A report has said that the direction has ended: the peer has shut down
  // (input), or the connection has failed or ended (both).
  bool Ended(Dir dir) const;

  // Runs fn on ex once the direction may be ready (or has failed or ended):
  // at once (posted, never inside this call) if it has been reported ready
  // since the attempt of uBlockedAt, or since it was last found blocked
  // (uBlockedAt kNone: no attempt is known to have been blocked); otherwise
  // at its next report. A wake-up may be spurious: the caller tries and
  // waits again. operation_aborted after Cancel or Release; the kernel's
  // error when output cannot be watched.
  void Wait(Dir dir, asio::io_context::executor_type ex, Handler fn, uint64_t uBlockedAt);

  // Ends the waits made so far as aborted; later waits are new ones.
  void Cancel();

  // Lets go of the descriptor, which the caller closes at once: waits end as
  // aborted.
  void Release();

 private:
  FdPoller* pp_ = nullptr;
  FdEntry* pe_ = nullptr;
  int fd_ = -1;
  bool bOutput_ = false;  // registered for output
};
