// The poller's registration, kept for a descriptor's life: a wait after an
// attempt that found the socket blocked must never sleep through what was
// reported meanwhile, nor through an end of stream behind a short read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <memory>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/socket/FdWatch.h"

namespace {

using namespace std::chrono_literals;

uint64_t w_mark(const FdWatch& w) { return w.Mark(FdWatch::kRead); }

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

// Output is watched from the first wait for it on: that wait must wake for
// room the socket has now, also where the room came after the attempt that
// found the socket full and before the wait was made.
TEST(FdWatch, FirstOutputWaitWakesForRoomThereIsOrComes) {
  enum When { kNeverFull, kDrainedBeforeWait, kDrainedAfterWait };
  for (When when : {kNeverFull, kDrainedBeforeWait, kDrainedAfterWait}) {
    SCOPED_TRACE(when);
    asio::io_context io;
    Pair p;
    FdWatch w;
    ASSERT_TRUE(w.Attach(io, p.fd[0]));  // input only
    io.poll();
    uint64_t m = FdWatch::kNone;
    std::string sChunk(4096, 'o');
    if (when != kNeverFull) {
      m = w.Mark(FdWatch::kWrite);
      while (::send(p.fd[0], sChunk.data(), sChunk.size(), 0) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
    }
    auto drain = [&] {
      char buf[65536];
      while (::recv(p.fd[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    };
    if (when == kDrainedBeforeWait) drain();
    std::atomic<int> n{0};
    w.Wait(FdWatch::kWrite, io.get_executor(), [&](const asio::error_code& ec) { n += ec ? 100 : 1; }, m);
    if (when == kDrainedAfterWait) {
      EXPECT_FALSE(RunUntil(io, n, 1)) << "full: no wake-up";
      drain();
    }
    EXPECT_TRUE(RunUntil(io, n, 1));
    EXPECT_EQ(n.load(), 1);
    w.Release();
  }
}

// Data and the peer's shutdown reported together: the read that takes the
// data comes short, and the wait after it must still wake (no later report
// comes).
TEST(FdWatch, ShortReadBeforeAReportedEndDoesNotSleep) {
  asio::io_context io;
  Pair p;
  FdWatch w;
  ASSERT_TRUE(w.Attach(io, p.fd[0]));
  io.poll();
  p.Send();
  ASSERT_EQ(::shutdown(p.fd[1], SHUT_WR), 0);
  io.poll();  // the report: input and the end of stream
  const uint64_t m = w.Mark(FdWatch::kRead);
  char buf[16];
  ASSERT_EQ(::recv(p.fd[0], buf, sizeof buf, 0), 1) << "short: the queue is empty now";
  std::atomic<int> n{0};
  w.Wait(FdWatch::kRead, io.get_executor(), [&](const asio::error_code& ec) { n += ec ? 100 : 1; }, m);
  EXPECT_TRUE(RunUntil(io, n, 1));
  EXPECT_EQ(n.load(), 1);
  w.Release();
}

// A waiter of one report may close another socket whose report is in the
// same batch (ASan sees a use after free otherwise).
TEST(FdWatch, ReleaseFromAWaiterOfTheSameBatch) {
  asio::io_context io;
  Pair a, b;
  FdWatch wa, wb;
  ASSERT_TRUE(wa.Attach(io, a.fd[0]));
  ASSERT_TRUE(wb.Attach(io, b.fd[0]));
  io.poll();
  std::atomic<int> nRan{0}, nAborted{0};
  auto on = [&](FdWatch& other) {
    return [&](const asio::error_code& ec) {
      if (ec) {
        ++nAborted;
        return;
      }
      ++nRan;
      other.Release();
    };
  };
  wa.Wait(FdWatch::kRead, io.get_executor(), on(wb), w_mark(wa));
  wb.Wait(FdWatch::kRead, io.get_executor(), on(wa), w_mark(wb));
  a.Send();
  b.Send();
  EXPECT_TRUE(RunUntil(io, nAborted, 1));
  EXPECT_EQ(nRan.load(), 1) << "the first waiter to run ends the other wait";
  EXPECT_FALSE(wa.Attached() && wb.Attached());
}

// Released from another thread while the context's thread reads reports.
// Asserts nothing of the race itself: a waiter used after another thread's
// release shows only under a sanitizer (label sanitizer; scripts/test --tsan
// and --asan run it). Without one, a lost wake-up hangs until the timeout.
TEST(FdWatch, ReleaseFromAnotherThread) {
  asio::io_context io;
  FdPoller::Of(io);
  std::thread t([&] { io.run(); });
  for (int i = 0; i < 200; ++i) {
    Pair p;
    FdWatch w;
    ASSERT_TRUE(w.Attach(io, p.fd[0]));
    std::atomic<int> n{0};
    w.Wait(FdWatch::kRead, io.get_executor(), [&n](const asio::error_code&) { ++n; }, FdWatch::kNone);
    p.Send();
    w.Release();
    ::close(p.fd[0]);
    p.fd[0] = -1;
    while (n.load() == 0) std::this_thread::yield();  // woken or aborted, once
  }
  // The poller's own wait keeps the context busy: it ends when stopped.
  io.stop();
  t.join();
}

// Callbacks beyond the inline size live on the heap; either kind runs once
// and is freed (ASan's leak check), moved or not.
TEST(FdWatch, WaitFnInlineAndOnTheHeap) {
  auto pCount = std::make_shared<int>(0);
  std::array<char, 200> big{};
  big[0] = 1;
  WaitFn small([pCount](const asio::error_code&) { ++*pCount; });
  WaitFn large([pCount, big](const asio::error_code&) { *pCount += big[0] * 10; });
  WaitFn moved(std::move(large));
  EXPECT_FALSE(large);
  small(asio::error_code());
  moved(asio::error_code());
  EXPECT_EQ(*pCount, 11);
  small = std::move(moved);
  EXPECT_EQ(pCount.use_count(), 2) << "the inline one was freed by the assignment";
  small.Reset();
  EXPECT_EQ(pCount.use_count(), 1);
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
