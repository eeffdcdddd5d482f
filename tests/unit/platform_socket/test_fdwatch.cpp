// The edge-triggered registration: a read wait that skips the re-arm must
// never sleep through input whose edge has already been taken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "socket/FdWatch.h"

namespace {

using namespace std::chrono_literals;

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  bool Empty() const {
    char c;
    return ::recv(fd[0], &c, 1, MSG_PEEK) < 0 && errno == EAGAIN;
  }
  void Send() const { ASSERT_EQ(::send(fd[1], "x", 1, 0), 1); }
};

// Runs the context until flag is set, or for at most a second.
bool RunUntil(asio::io_context& io, const std::atomic<int>& n, int want) {
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (n.load() < want && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(10ms);
  }
  return n.load() >= want;
}

TEST(FdWatch, DrainedWaitWakesOnlyOnNewInput) {
  asio::io_context io;
  Pair p;
  FdWatch w;
  ASSERT_TRUE(w.Attach(io, p.fd[0]));
  io.poll();  // the registration's own first try
  const uint64_t m = w.Mark(FdWatch::kRead);
  ASSERT_TRUE(p.Empty());
  std::atomic<int> n{0};
  w.Wait(FdWatch::kRead, io.get_executor(), [&](const asio::error_code& ec) { n += ec ? 100 : 1; }, m);
  EXPECT_FALSE(RunUntil(io, n, 1)) << "nothing to read, no wake-up";
  p.Send();
  EXPECT_TRUE(RunUntil(io, n, 1));
  EXPECT_EQ(n.load(), 1);
  w.Release();
}

// The cases where an EAGAIN does not promise an edge: it was seen before the
// descriptor was registered, or a waiter that since went stale (and read
// nothing) took the edge of input that is still there.
TEST(FdWatch, WaitAfterATakenEdgeRearms) {
  struct Case {
    const char* name;
    bool bStaleWaiter;
  };
  for (const Case& c : {Case{"EAGAIN before the registration", false}, Case{"edge taken by a stale waiter", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair p;
    FdWatch w;
    uint64_t m = w.Mark(FdWatch::kRead);  // before Attach: kNone
    ASSERT_TRUE(p.Empty());
    ASSERT_TRUE(w.Attach(io, p.fd[0]));
    io.poll();
    if (c.bStaleWaiter) {
      m = w.Mark(FdWatch::kRead);
      std::atomic<int> nStale{0};
      w.Wait(FdWatch::kRead, io.get_executor(), [&](const asio::error_code&) { ++nStale; }, m);
      p.Send();
      ASSERT_TRUE(RunUntil(io, nStale, 1));
    } else {
      p.Send();
      io.poll();
    }
    ASSERT_FALSE(p.Empty());
    std::atomic<int> n{0};
    w.Wait(FdWatch::kRead, io.get_executor(), [&](const asio::error_code& ec) { n += ec ? 100 : 1; }, m);
    EXPECT_TRUE(RunUntil(io, n, 1)) << "input that is there wakes the wait";
    EXPECT_EQ(n.load(), 1);
    w.Release();
  }
}

TEST(FdWatch, ReleaseEndsWaitsAsAborted) {
  asio::io_context io;
  Pair p;
  FdWatch w;
  ASSERT_TRUE(w.Attach(io, p.fd[0]));
  std::atomic<int> nAborted{0};
  w.Wait(FdWatch::kRead, io.get_executor(),
         [&](const asio::error_code& ec) { nAborted += ec == asio::error::operation_aborted; }, FdWatch::kNone);
  w.Release();
  EXPECT_TRUE(RunUntil(io, nAborted, 1));
}

}  // namespace
