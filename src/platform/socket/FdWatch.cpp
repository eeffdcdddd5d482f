// Starting, ending and delivering the readiness waits of one descriptor. An
// entry's waiters and marks change under its mt (FdPoller.h), and every
// waiter runs on its own executor: at once from the poller, posted otherwise.
#include "platform/socket/FdWatch.h"

#include <cerrno>
#include <utility>

namespace {

using Waiters = FdEntry::WaitList;

void DeliverOne(FdEntry::Waiter& w, const asio::error_code& ec, bool bPost) {
  if (bPost)
    asio::post(w.ex, [fn = std::move(w.fn), ec]() mutable { fn(ec); });
  else
    asio::dispatch(w.ex, [fn = std::move(w.fn), ec]() mutable { fn(ec); });
}

// From the poller (on the socket's thread) a waiter runs at once; waits that
// are ready already, and cancelled ones, are posted, never run inside the
// call that made them.
void Deliver(Waiters& l, const asio::error_code& ec, bool bPost) {
  if (l.first) DeliverOne(*l.first, ec, bPost);
  if (l.pMore)
    for (FdEntry::Waiter& w : *l.pMore) DeliverOne(w, ec, bPost);
}

}  // namespace

void FdEntry::OnEvents(uint32_t uEvents) {
  constexpr uint32_t kFailed = EPOLLHUP | EPOLLERR;
  Waiters v[2];
  {
    std::lock_guard<std::mutex> g(mt);
    if (bReleased) return;
    if (uEvents & (EPOLLIN | EPOLLRDHUP | kFailed)) {
      uTick[0].fetch_add(1, std::memory_order_release);
      bReady[0] = true;
      if (uEvents & (EPOLLRDHUP | kFailed)) bEnd[0] = true;
      std::swap(v[0], aWaiters[0]);
    }
    if (uEvents & (EPOLLOUT | kFailed)) {
      uTick[1].fetch_add(1, std::memory_order_release);
      bReady[1] = true;
      if (uEvents & kFailed) bEnd[1] = true;
      std::swap(v[1], aWaiters[1]);
    }
  }
  Deliver(v[0], asio::error_code(), false);
  Deliver(v[1], asio::error_code(), false);
}

bool FdWatch::Attach(asio::io_context& io, int fd, bool bOutput) {
  if (pe_) return true;
  FdPoller& poller = FdPoller::Of(io);
  auto* pe = new FdEntry;
  if (!poller.Add(fd, pe, bOutput)) {
    const int nErr = errno;  // the caller reports epoll_ctl's error
    delete pe;
    errno = nErr;
    return false;
  }
  pp_ = &poller;
  pe_ = pe;
  fd_ = fd;
  bOutput_ = bOutput;
  return true;
}

uint64_t FdWatch::Mark(Dir dir) const { return pe_ ? pe_->uTick[dir].load(std::memory_order_acquire) : kNone; }

bool FdWatch::Ended(Dir dir) const {
  if (!pe_) return false;
  std::lock_guard<std::mutex> g(pe_->mt);
  return pe_->bEnd[dir];
}

void FdWatch::Wait(Dir dir, asio::io_context::executor_type ex, Handler fn, uint64_t uBlockedAt) {
  FdEntry& e = *pe_;
  if (dir == kWrite && !bOutput_) {
    // Registering reports output already possible, so nothing is missed
    // between the attempt that found the socket full and this.
    if (!pp_->AddOutput(fd_, pe_)) {
      asio::post(ex, [fn = std::move(fn), ec = asio::error_code(errno, asio::system_category())]() mutable {
        fn(ec);
      });
      return;
    }
    bOutput_ = true;
  }
  {
    std::lock_guard<std::mutex> g(e.mt);
    if (e.bOrphaned) return;  // fn goes now, with what it holds
    if (!e.bEnd[dir]) {
      // Blocked with nothing reported since: the next report wakes it.
      if (uBlockedAt != kNone && uBlockedAt == e.uTick[dir].load(std::memory_order_relaxed)) e.bReady[dir] = false;
      if (!e.bReady[dir]) {
        e.aWaiters[dir].Push(FdEntry::Waiter{ex, std::move(fn)});
        return;
      }
    }
  }
  asio::post(ex, [fn = std::move(fn)]() mutable { fn(asio::error_code()); });
}

namespace {

// Takes every waiter out (marking the entry released when bRelease) and ends
// them as aborted, posted.
void AbortWaiters(FdEntry& e, bool bRelease) {
  Waiters v[2];
  {
    std::lock_guard<std::mutex> g(e.mt);
    if (bRelease) e.bReleased = true;
    std::swap(v[0], e.aWaiters[0]);
    std::swap(v[1], e.aWaiters[1]);
  }
  for (auto& w : v) Deliver(w, asio::error::operation_aborted, true);
}

}  // namespace

void FdWatch::Cancel() {
  if (pe_) AbortWaiters(*pe_, false);
}

void FdWatch::Release() {
  if (!pe_) return;
  AbortWaiters(*pe_, true);
  pp_->Remove(fd_, pe_);
  pp_ = nullptr;
  pe_ = nullptr;
  fd_ = -1;
  bOutput_ = false;
}
