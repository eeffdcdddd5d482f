// One-shot timers (GDisp_Timer). Every context has one queue of the timers
// pending on its dispatchers, ordered by when they are due, and one Asio
// timer for the earliest: a pending timer is an entry in that queue, not an
// allocation (and an Asio wait) of its own, so a parked session's idle timer
// costs a few words and arming one costs nothing once the queue has grown.
//
// Threading: the queue's lock (mt) guards its entries and each listed
// dispatcher's place (DispState::iTimer); it is a leaf, never held while a
// continuation or a cancel hook runs. Entries are added from any thread (a
// session's first step may run on the listener's), and removed by a cancel
// on any thread; the Asio timer is touched on the context's thread only, so
// an addition elsewhere posts its re-arming there. Due entries complete on
// the context's thread, which is their group's.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/GDispState.h"

namespace gdisp {

using Clock = std::chrono::steady_clock;

class TimerQueue : public asio::execution_context::service {
 public:
  using key_type = TimerQueue;
  static asio::execution_context::id id;

  explicit TimerQueue(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), io_(static_cast<asio::io_context&>(ctx)), timer_(io_) {}
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  static TimerQueue& Of(asio::io_context& io) { return asio::use_service<TimerQueue>(io); }

  // Lists op (pending on its dispatcher, a timer) to complete with fn(cx) at due.
  void Add(OpRef op, Clock::time_point due, GDispCallbackFn fn, void* cx);
  // The cancel hook of the timer gen of pst: takes its entry out, if listed.
  void Remove(DispState* pst, uint64_t gen);

 private:
  struct Entry {
    Clock::time_point due;
    OpRef op;
    GDispCallbackFn fn;
    void* cx;
  };

  void shutdown() override;

  // The heap, a binary one by due: moves keep each dispatcher's place.
  void Place(size_t i) { v_[i].op.st->iTimer = static_cast<uint32_t>(i); }
  // Each returns where the entry at i has gone.
  size_t SiftUp(size_t i);
  size_t SiftDown(size_t i);
  Entry TakeAt(size_t i);  // caller holds mt

  // On the context's thread: waits for the earliest entry (if not already),
  // and completes what is due.
  void Arm();
  void Fire();

  asio::io_context& io_;
  std::mutex mt_;  // guards v_ and bShut_
  std::vector<Entry> v_;
  bool bShut_ = false;
  // The context's thread only.
  asio::steady_timer timer_;
  bool bArmed_ = false;  // a wait for armedAt_ is pending
  Clock::time_point armedAt_;
  std::vector<Entry> vDue_;  // reused by Fire
};

asio::execution_context::id TimerQueue::id;

size_t TimerQueue::SiftUp(size_t i) {
  while (i > 0) {
    size_t iParent = (i - 1) / 2;
    if (!(v_[i].due < v_[iParent].due)) break;
    std::swap(v_[i], v_[iParent]);
    Place(i);
    i = iParent;
  }
  Place(i);
  return i;
}

size_t TimerQueue::SiftDown(size_t i) {
  const size_t n = v_.size();
  for (;;) {
    size_t iMin = i;
    for (size_t c = 2 * i + 1; c < n && c <= 2 * i + 2; ++c)
      if (v_[c].due < v_[iMin].due) iMin = c;
    if (iMin == i) break;
    std::swap(v_[i], v_[iMin]);
    Place(i);
    i = iMin;
  }
  Place(i);
  return i;
}

TimerQueue::Entry TimerQueue::TakeAt(size_t i) {
  Entry e = std::move(v_[i]);
  e.op.st->iTimer = UINT32_MAX;
  e.op.st->ptqTimer.store(nullptr, std::memory_order_relaxed);
  if (i + 1 < v_.size()) {
    v_[i] = std::move(v_.back());
    v_.pop_back();
    SiftUp(SiftDown(i));
  } else {
    v_.pop_back();
  }
  return e;
}

void TimerQueue::Add(OpRef op, Clock::time_point due, GDispCallbackFn fn, void* cx) {
  bool bFirst = false;
  {
    std::lock_guard<std::mutex> g(mt_);
    if (bShut_) return;  // the context has ended: the timer never fires
    // Cancelled from another thread before it got here: its hook has found
    // nothing to remove, and nothing is listed.
    if (!IsCurrent(op)) return;
    DispState* pst = op.st.get();
    v_.push_back(Entry{due, std::move(op), fn, cx});
    pst->ptqTimer.store(this, std::memory_order_relaxed);
    bFirst = SiftUp(v_.size() - 1) == 0;
  }
  if (!bFirst) return;  // the wait for an earlier one covers it
  if (io_.get_executor().running_in_this_thread())
    Arm();
  else
    asio::post(io_, [this] { Arm(); });
}

void TimerQueue::Remove(DispState* pst, uint64_t gen) {
  Entry e;  // its reference goes after the lock
  {
    std::lock_guard<std::mutex> g(mt_);
    const uint32_t i = pst->iTimer;
    if (i >= v_.size() || v_[i].op.st.get() != pst || v_[i].op.gen != gen) return;
    e = TakeAt(i);
  }
  // The wait for it, if it was the earliest, wakes up early and finds nothing.
}

void TimerQueue::Arm() {
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> g(mt_);
    if (v_.empty() || bShut_) return;
    due = v_.front().due;
  }
  if (bArmed_ && armedAt_ <= due) return;  // woken up by then anyway
  bArmed_ = true;
  armedAt_ = due;
  // Moving the expiry ends the earlier wait as aborted.
  timer_.expires_at(due);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed, or the context ends
    bArmed_ = false;
    Fire();
  });
}

void TimerQueue::Fire() {
  {
    std::lock_guard<std::mutex> g(mt_);
    const Clock::time_point now = Clock::now();
    while (!v_.empty() && v_.front().due <= now) vDue_.push_back(TakeAt(0));
  }
  // A cancel after the entry was taken finds nothing to remove, and the
  // completion finds its operation no longer current.
  for (Entry& e : vDue_) Complete(e.op, 0, e.fn, e.cx);
  vDue_.clear();
  Arm();
}

void TimerQueue::shutdown() {
  std::vector<Entry> v;
  {
    std::lock_guard<std::mutex> g(mt_);
    bShut_ = true;
    for (Entry& e : v_) {
      e.op.st->iTimer = UINT32_MAX;
      e.op.st->ptqTimer.store(nullptr, std::memory_order_relaxed);
    }
    v.swap(v_);
  }
  // The dispatchers' references go outside the lock.
}

}  // namespace gdisp

using namespace gdisp;

void GDisp_Timer(GDisp* pgd, unsigned nMsecs, GDispCallbackFn fn, void* cx) {
  const Clock::time_point due = Clock::now() + std::chrono::milliseconds(nMsecs);
  // The hook finds the entry through the dispatcher: the queue it is listed
  // in, and the operation's number, so that it never takes a later one's.
  DispState* pst = pgd;
  const uint64_t gen = pgd->uGen + 1;  // the number BeginOp hands out next
  OpRef op = BeginOp(pgd, [pst, gen] {
    if (TimerQueue* ptq = pst->ptqTimer.load(std::memory_order_relaxed)) ptq->Remove(pst, gen);
  });
  assert(op.gen == gen);
  TimerQueue& tq = TimerQueue::Of(*op.pio);
  tq.Add(std::move(op), due, fn, cx);
}
