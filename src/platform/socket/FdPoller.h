// The readiness of a context's sockets, from an epoll set of the context's
// own. Every descriptor is registered once, edge-triggered, for input and
// the peer's shutdown, and for output from its first wait for output on
// (a connect's, or a write's that found the socket full), and stays so for
// its whole life: a wait changes nothing in the kernel once the direction
// is watched, a socket that never fills its send buffer is never woken by
// its writability, and the event that ends a wait says whether the peer has
// shut down (EPOLLRDHUP), so a short read is known to have emptied the
// socket. The set itself is one descriptor in the context's
// reactor; its events are read in batches on the context's thread. Its wait
// is outstanding work: a context with a poller runs until it is stopped.
#pragma once
#include <sys/epoll.h>

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/socket/WaitFn.h"

// One registered descriptor: what the kernel has reported for it, and the
// waits that have not been woken yet. The record belongs to its FdWatch; the
// poller frees it only when no batch of events read can hold it any more.
struct FdEntry {
  using Handler = WaitFn;
  struct Waiter {
    asio::io_context::executor_type ex;
    Handler fn;
  };
  // A direction's waiters: nearly always one, which is kept inline.
  struct WaitList {
    std::optional<Waiter> first;
    std::unique_ptr<std::vector<Waiter>> pMore;
    void Push(Waiter&& w) {
      if (!first) {
        first.emplace(std::move(w));
        return;
      }
      if (!pMore) pMore = std::make_unique<std::vector<Waiter>>();
      pMore->push_back(std::move(w));
    }
  };

  // Records the events of one epoll report and wakes the waiters of each
  // direction that they concern.
  void OnEvents(uint32_t uEvents);

  // mt guards everything below: waits start on the socket's thread (or the
  // listener's, for a session's first operation), events come on the
  // context's thread, and a release may come from the main thread at
  // shutdown. Never held while a waiter runs.
  std::mutex mt;
  WaitList aWaiters[2];  // by direction: 0 input, 1 output
  // Reports per direction, each a possible new readiness. Written under mt,
  // read without it (FdWatch::Mark).
  std::atomic<uint64_t> uTick[2] = {0, 0};
  // Reported ready and not found blocked since.
  bool bReady[2] = {false, false};
  // The peer has shut down (input) or the connection has failed or ended
  // (both): every wait of that direction is ready at once from now on.
  bool bEnd[2] = {false, false};
  bool bReleased = false;
  // The context has ended: waits are dropped, never queued (a waiter holds
  // its socket, which holds this record).
  bool bOrphaned = false;

  // The poller's list of live entries, guarded by its mt.
  FdEntry* pPrev = nullptr;
  FdEntry* pNext = nullptr;
};

class FdPoller : public asio::execution_context::service {
 public:
  using key_type = FdPoller;
  static asio::execution_context::id id;

  explicit FdPoller(asio::execution_context& ctx);
  ~FdPoller() override;
  FdPoller(const FdPoller&) = delete;
  FdPoller& operator=(const FdPoller&) = delete;

  // The poller of io, made on first use (GDispCx_New makes every context's
  // at once, so a dispatcher's first use finds it).
  static FdPoller& Of(asio::io_context& io) { return asio::use_service<FdPoller>(io); }

  // False when the epoll set could not be made or registered: Add then
  // always fails, with Error() as errno.
  bool Ok() const { return efd_ >= 0; }
  int Error() const { return nError_; }

  // Registers fd for pe, for output too when bOutput; false (with errno)
  // when the kernel refuses.
  bool Add(int fd, FdEntry* pe, bool bOutput);
  // Watches a registered fd for output as well; false (with errno) when the
  // kernel refuses. Readiness at the time is reported as an event.
  bool AddOutput(int fd, FdEntry* pe);

  // Takes fd out and frees pe (already marked released) as soon as no batch
  // of events read can refer to it. The caller closes fd right after; on
  // the context's own thread the close itself drops the registration, from
  // another thread it is taken out first.
  void Remove(int fd, FdEntry* pe);

 private:
  void shutdown() override;
  void Arm();
  void Drain();
  void FreeRetired();
  void Unlink(FdEntry* pe);
  friend class FdPollerDrainOp;

  asio::io_context& io_;
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data data_ = nullptr;
  int efd_ = -1;
  int nError_ = 0;          // why efd_ is -1; set in the constructor only
  bool bShut_ = false;      // the context's thread, or its end once stopped
  bool bDraining_ = false;  // the context's thread only
  // mt guards the list of live entries (pEntries, linked through them) and
  // vRetired, the entries released while a batch may hold them. An entry's
  // own lock may be taken inside it, never the other way round.
  std::mutex mt;
  FdEntry* pEntries = nullptr;
  std::vector<FdEntry*> vRetired;
};
