// The epoll set is one descriptor in the context's reactor, registered
// edge-triggered: one reactor operation at a time waits for it, and each
// completion reads the set until it is empty, so no edge of the set goes
// unread. The next operation then costs no system call.
// The set is read on the context's thread; the list of entries is under the
// poller's mt, an entry's own lock taken inside it (FdPoller.h).
#include "platform/socket/FdPoller.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/runtime/GDispOps.h"

asio::execution_context::id FdPoller::id;

namespace {

constexpr int kBatch = 128;

// Every context's poller is made with the context (GDispCx_New), so that no
// session's first socket is where its epoll set fails to be made.
int FdPoller_Start(asio::io_context& io) {
  FdPoller& poller = FdPoller::Of(io);
  return poller.Ok() ? 0 : poller.Error();
}

const bool gbRegistered = (gdisp::pfnContextStart = FdPoller_Start, true);

}  // namespace

class FdPollerDrainOp : public asio::detail::reactor_op {
 public:
  explicit FdPollerDrainOp(FdPoller* pp) : reactor_op(asio::error_code(), &Perform, &DoComplete), pp_(pp) {}

 private:
  // Ready whenever the reactor asks; "exhausted" makes it wait for the next
  // edge before it tries again speculatively.
  static status Perform(reactor_op*) { return done_and_exhausted; }

  static void DoComplete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* op = static_cast<FdPollerDrainOp*>(base);
    FdPoller* pp = op->pp_;
    const bool bAborted = op->ec_ == asio::error::operation_aborted;
    delete op;
    // Without an owner the context is being destroyed: nothing runs.
    if (!owner || bAborted) return;
    pp->Drain();
  }

  FdPoller* pp_;
};

FdPoller::FdPoller(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      io_(static_cast<asio::io_context&>(ctx)),
      reactor_(asio::use_service<asio::detail::reactor>(io_)) {
  efd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (efd_ < 0) {
    nError_ = errno;
    return;
  }
  reactor_.init_task();
  if (int nErr = reactor_.register_descriptor(efd_, data_); nErr != 0) {
    reactor_.cleanup_descriptor_data(data_);
    ::close(efd_);
    efd_ = -1;
    nError_ = nErr;
    return;
  }
  Arm();
}

FdPoller::~FdPoller() {
  FreeRetired();
  if (efd_ >= 0) ::close(efd_);
}

void FdPoller::shutdown() {
  bShut_ = true;
  // The waits still queued go with the context, as its handlers do: each
  // holds its socket, whose record holds the wait. Dropped outside the
  // locks, since the last reference to a socket closes it, which removes
  // its entry here.
  std::vector<FdEntry::WaitList> vDropped;
  {
    std::lock_guard<std::mutex> g(mt);
    for (FdEntry* pe = pEntries; pe; pe = pe->pNext) {
      std::lock_guard<std::mutex> ge(pe->mt);
      pe->bOrphaned = true;
      for (auto& l : pe->aWaiters) vDropped.push_back(std::exchange(l, FdEntry::WaitList{}));
    }
  }
  vDropped.clear();
  if (efd_ >= 0 && data_) {
    // The waiting operation ends as aborted and is dropped with the context.
    reactor_.deregister_descriptor(efd_, data_, false);
    reactor_.cleanup_descriptor_data(data_);
  }
}

void FdPoller::Arm() {
  reactor_.start_op(asio::detail::reactor::read_op, efd_, data_, new FdPollerDrainOp(this), false, true);
}

namespace {

uint32_t Poller_Events(bool bOutput) { return EPOLLIN | EPOLLRDHUP | EPOLLET | (bOutput ? EPOLLOUT : 0u); }

}  // namespace

bool FdPoller::AddOutput(int fd, FdEntry* pe) {
  epoll_event ev{};
  ev.events = Poller_Events(true);
  ev.data.ptr = pe;
  return ::epoll_ctl(efd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool FdPoller::Add(int fd, FdEntry* pe, bool bOutput) {
  if (efd_ < 0) {
    errno = EBADF;
    return false;
  }
  epoll_event ev{};
  ev.events = Poller_Events(bOutput);
  ev.data.ptr = pe;
  if (::epoll_ctl(efd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  std::lock_guard<std::mutex> g(mt);
  pe->pNext = pEntries;
  if (pEntries) pEntries->pPrev = pe;
  pEntries = pe;
  return true;
}

void FdPoller::Unlink(FdEntry* pe) {
  if (pe->pPrev)
    pe->pPrev->pNext = pe->pNext;
  else
    pEntries = pe->pNext;
  if (pe->pNext) pe->pNext->pPrev = pe->pPrev;
  pe->pPrev = pe->pNext = nullptr;
}

void FdPoller::Remove(int fd, FdEntry* pe) {
  if (!io_.get_executor().running_in_this_thread()) {
    // A batch being read on the context's thread may hold pe: it goes once
    // that batch is done. Taken out first, so no later batch holds it.
    epoll_event ev{};
    if (efd_ >= 0) ::epoll_ctl(efd_, EPOLL_CTL_DEL, fd, &ev);
    std::lock_guard<std::mutex> g(mt);
    Unlink(pe);
    vRetired.push_back(pe);
    return;
  }
  std::lock_guard<std::mutex> g(mt);
  Unlink(pe);
  if (bDraining_) {
    // Released by a waiter of this batch; a later event of it may follow.
    vRetired.push_back(pe);
    return;
  }
  // No batch is being read, and the close that follows comes before the
  // next one on this thread.
  delete pe;
}

void FdPoller::Drain() {
  if (bShut_) return;
  epoll_event aEv[kBatch];
  bDraining_ = true;
  for (;;) {
    int n = ::epoll_wait(efd_, aEv, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) static_cast<FdEntry*>(aEv[i].data.ptr)->OnEvents(aEv[i].events);
    if (n < kBatch) break;
  }
  bDraining_ = false;
  FreeRetired();
  Arm();
}

void FdPoller::FreeRetired() {
  std::vector<FdEntry*> v;
  {
    std::lock_guard<std::mutex> g(mt);
    v.swap(vRetired);
  }
  for (FdEntry* pe : v) delete pe;
}
