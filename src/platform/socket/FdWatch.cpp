// One reactor operation per direction at a time, whatever the number of
// waiters: every waiter of a direction wakes up with it. With one operation
// a queue, an operation that reports the descriptor drained leaves nothing
// behind it unserved, and the reactor then skips a speculative try (an
// immediate completion) until the next edge. A wait that needs the re-arm
// while an operation is in the reactor replaces it: the reactor re-arms only
// when it starts an operation on an empty queue.
#include "socket/FdWatch.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace {

using Reactor = asio::detail::reactor;

struct Waiter {
  asio::io_context::executor_type ex;
  FdWatch::Handler fn;
};

}  // namespace

struct FdWatch::State {
  Reactor* pr = nullptr;
  Reactor::per_descriptor_data data = nullptr;
  int fd = -1;
  // mt guards the waiters and the armed flags: waits start on the socket's
  // thread, or on the listener's for a session's first operation, and a
  // release may come from the main thread at shutdown.
  std::mutex mt;
  std::vector<Waiter> vWaiters[2];
  bool bArmed[2] = {false, false};
  // The number of the operation in the reactor per direction; a completion
  // with another number was replaced and does nothing.
  uint64_t uGen[2] = {0, 0};
  // Reactor operations completed per direction, whether or not a waiter was
  // still there to see it: each may have taken an edge. Written under mt,
  // read without it by Mark.
  std::atomic<uint64_t> uDone[2] = {0, 0};
};

namespace {

// From the reactor's completion (on the socket's thread) a waiter runs at
// once; cancelled ones are posted, never run inside the call that cancels.
void Deliver(std::vector<Waiter>& v, const asio::error_code& ec, bool bPost) {
  for (Waiter& w : v) {
    if (bPost)
      asio::post(w.ex, [fn = std::move(w.fn), ec] { fn(ec); });
    else
      asio::dispatch(w.ex, [fn = std::move(w.fn), ec] { fn(ec); });
  }
}

class WaitOp : public asio::detail::reactor_op {
 public:
  WaitOp(std::shared_ptr<FdWatch::State> st, int dir, uint64_t gen)
      : reactor_op(asio::error_code(), &WaitOp::Perform, &WaitOp::DoComplete), st_(std::move(st)), dir_(dir),
        gen_(gen) {
    cancellation_key_ = Key(gen);
  }

  static void* Key(uint64_t gen) { return reinterpret_cast<void*>(static_cast<uintptr_t>(gen)); }

 private:
  // Ready (or failed) whenever the reactor asks: speculatively only after an
  // edge that no operation took, otherwise on an edge. "Exhausted" makes the
  // reactor wait for the next edge before it tries speculatively again.
  static status Perform(reactor_op*) { return done_and_exhausted; }

  static void DoComplete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* op = static_cast<WaitOp*>(base);
    std::shared_ptr<FdWatch::State> st = std::move(op->st_);
    const int dir = op->dir_;
    const uint64_t gen = op->gen_;
    const asio::error_code ec = op->ec_;
    delete op;
    std::vector<Waiter> v;
    if (!owner) {
      // The context is going: nothing runs, and the waiters (which may hold
      // the socket) go with the operation, outside the lock.
      std::lock_guard<std::mutex> g(st->mt);
      if (st->uGen[dir] == gen) v.swap(st->vWaiters[dir]);
      return;
    }
    {
      std::lock_guard<std::mutex> g(st->mt);
      st->uDone[dir].fetch_add(1, std::memory_order_release);
      if (st->uGen[dir] != gen || !st->bArmed[dir]) return;
      st->bArmed[dir] = false;
      v.swap(st->vWaiters[dir]);
    }
    Deliver(v, ec, false);
  }

  std::shared_ptr<FdWatch::State> st_;
  int dir_;
  uint64_t gen_;
};

}  // namespace

bool FdWatch::Attach(asio::io_context& io, int fd) {
  if (st_) return true;
  auto st = std::make_shared<State>();
  st->pr = &asio::use_service<Reactor>(io);
  st->pr->init_task();
  if (st->pr->register_descriptor(fd, st->data) != 0) {
    st->pr->cleanup_descriptor_data(st->data);
    return false;
  }
  st->fd = fd;
  // A new registration counts as "maybe ready" in the reactor, which would
  // complete the first read wait at once, for nothing: the registration
  // itself reports input that is already there, as an edge. An operation of
  // no waiter takes that first try (its completion does nothing).
  st->pr->start_op(Reactor::read_op, fd, st->data, new WaitOp(st, kRead, 0), false, true);
  st_ = std::move(st);
  return true;
}

uint64_t FdWatch::Mark(Dir dir) const {
  return st_ ? st_->uDone[dir].load(std::memory_order_acquire) : kNone;
}

void FdWatch::Wait(Dir dir, asio::io_context::executor_type ex, Handler fn, uint64_t uDrainedAt) {
  State& st = *st_;
  bool bDrained = false;
  const int nOpType = dir == kRead ? Reactor::read_op : Reactor::write_op;
  uint64_t uReplaced = 0;
  uint64_t uGen = 0;
  {
    std::lock_guard<std::mutex> g(st.mt);
    st.vWaiters[dir].push_back(Waiter{ex, std::move(fn)});
    bDrained = uDrainedAt != kNone && uDrainedAt == st.uDone[dir].load(std::memory_order_relaxed);
    if (st.bArmed[dir]) {
      if (bDrained) return;  // the operation in the reactor wakes this one too
      uReplaced = st.uGen[dir];
    }
    st.bArmed[dir] = true;
    uGen = ++st.uGen[dir];
  }
  // The replaced operation leaves the queue first, so that the new one
  // starts on an empty queue and re-arms.
  if (uReplaced) st.pr->cancel_ops_by_key(st.fd, st.data, nOpType, WaitOp::Key(uReplaced));
  st.pr->start_op(nOpType, st.fd, st.data, new WaitOp(st_, dir, uGen), false, bDrained);
}

void FdWatch::Cancel() {
  if (!st_) return;
  // The armed operations stay in the reactor, without waiters, until the
  // next edge or the release.
  std::vector<Waiter> v[2];
  {
    std::lock_guard<std::mutex> g(st_->mt);
    v[0].swap(st_->vWaiters[0]);
    v[1].swap(st_->vWaiters[1]);
  }
  for (auto& w : v) Deliver(w, asio::error::operation_aborted, true);
}

void FdWatch::Release() {
  if (!st_) return;
  Cancel();
  // Closing: the kernel drops the registration with the descriptor (nothing
  // here shares it: no dup, no fork). The armed operations complete as
  // aborted and find no waiters.
  st_->pr->deregister_descriptor(st_->fd, st_->data, true);
  st_->pr->cleanup_descriptor_data(st_->data);
  st_.reset();
}
