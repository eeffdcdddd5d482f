// The orderly close of a deleted socket: its queued output goes, then the
// write side is shut and the peer's last bytes are read and dropped until it
// closes too, so that it is not reset while our data is still unread. Each
// phase has a time limit; only the close touches the socket meanwhile.
// Its state is touched only by the close's handlers, on the socket's thread.
#pragma once
// A standard header before Asio: Asio picks its aligned allocation from the
// standard library's configuration, and every unit must pick the same.
#include <cstddef>

#include <asio.hpp>

#include "platform/socket/ASockRecord.h"

struct ASock::Linger {
  // The socket's context has one thread: its executor keeps the close's
  // handlers serial.
  explicit Linger(asio::io_context& io) : ex(io.get_executor()), timer(ex) {}
  asio::io_context::executor_type ex;
  asio::steady_timer timer;
  bool bClosed = false;
  bool bDraining = false;  // output gone, write side shut
  unsigned uWaitSeq = 0;   // as PendingOp::uWaitSeq
  unsigned uTimerSeq = 0;  // the armed time limit
};

// Time limits of the two phases in milliseconds (defaults 30000 and 5000);
// for tests.
void ASockLinger_SetLimits(unsigned nFlushMsecs, unsigned nDrainMsecs);
