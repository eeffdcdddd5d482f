// The phases of the orderly close (ASockLinger.h): flush, shut the write side,
// read and drop until the peer closes, each under its time limit. Every
// handler runs on the socket's thread and holds the record; the limits are
// atomics, which tests set from any thread.
#include "platform/socket/ASockLinger.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

std::atomic<unsigned> gnFlushMsecs{30000};
std::atomic<unsigned> gnDrainMsecs{5000};

using SockRef = std::shared_ptr<ASock>;

void Linger_Close(const SockRef& sp) {
  ASock::Linger& l = *sp->pLinger;
  l.bClosed = true;
  l.timer.cancel();
  // Waits still queued end as aborted and find bClosed.
  ASock_CloseFd(sp.get());
}

// Every handler below holds the record: it lives until the last one has run
// or the dispatcher context has dropped them at its end.
void Linger_Arm(const SockRef& sp, unsigned nMsecs) {
  ASock::Linger& l = *sp->pLinger;
  unsigned uSeq = ++l.uTimerSeq;
  l.timer.expires_after(std::chrono::milliseconds(nMsecs));
  l.timer.async_wait([sp, uSeq](const asio::error_code& ec) {
    ASock::Linger& l = *sp->pLinger;
    if (ec || l.bClosed || l.uTimerSeq != uSeq) return;
    Linger_Close(sp);
  });
}

void Linger_Wait(const SockRef& sp, int nEvents, void (*fnStep)(const SockRef&)) {
  ASock::Linger& l = *sp->pLinger;
  unsigned uSeq = ++l.uWaitSeq;
  auto handler = [sp, uSeq, fnStep](const asio::error_code& ec) {
    ASock::Linger& l = *sp->pLinger;
    if (l.bClosed || l.uWaitSeq != uSeq) return;
    ++l.uWaitSeq;
    if (ec)
      Linger_Close(sp);
    else
      fnStep(sp);
  };
  if (!(nEvents & (WF_READ | WF_WRITE))) nEvents = WF_WRITE;
  if (nEvents & WF_READ) sp->watch.Wait(FdWatch::kRead, l.ex, handler, sp->uBlocked[0]);
  if (nEvents & WF_WRITE) sp->watch.Wait(FdWatch::kWrite, l.ex, handler, sp->uBlocked[1]);
}

// Reads and drops what the peer still sends until it closes.
void Linger_Drain(const SockRef& sp) {
  ASock::Linger& l = *sp->pLinger;
  if (l.bClosed) return;
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    ASock_MarkTry(sp.get());
    ssize_t n = ::recv(sp->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ASock_Blocked(sp.get(), WF_READ);
      Linger_Wait(sp, WF_READ, Linger_Drain);
      return;
    }
    Linger_Close(sp);  // end of stream, or the peer is gone
    return;
  }
  // A peer that keeps sending: go on later, so that the time limit can run.
  asio::post(l.ex, [sp] { Linger_Drain(sp); });
}

void Linger_Flush(const SockRef& sp) {
  ASock::Linger& l = *sp->pLinger;
  if (l.bClosed) return;
  int nEvents = 0;
  int r = ASockWrite_Flush(sp.get(), false, &nEvents);
  if (r == 1) {
    Linger_Wait(sp, nEvents, Linger_Flush);
    return;
  }
  if (r < 0) {
    Linger_Close(sp);
    return;
  }
  // Through the transport: under TLS the close_notify goes before the FIN
  // (shutting the descriptor under it would cut the peer's stream short).
  r = ASockWrite_ShutdownSend(sp.get(), &nEvents);
  if (r == 1) {
    Linger_Wait(sp, nEvents, Linger_Flush);
    return;
  }
  // A failed shutdown: the peer is gone, which the drain finds out.
  l.bDraining = true;
  Linger_Arm(sp, gnDrainMsecs.load(std::memory_order_relaxed));
  Linger_Drain(sp);
}

}  // namespace

void ASockLinger_SetLimits(unsigned nFlushMsecs, unsigned nDrainMsecs) {
  gnFlushMsecs.store(nFlushMsecs, std::memory_order_relaxed);
  gnDrainMsecs.store(nDrainMsecs, std::memory_order_relaxed);
}

void ASockLinger_Start(std::shared_ptr<ASock> keep) {
  ASock* pas = keep.get();
  pas->in.Clear();
  if (!pas->pio || !ASock_Attach(pas)) {
    // Never used on a dispatcher: what the socket takes at once, then close.
    int nEvents = 0;
    if (ASockWrite_Flush(pas, false, &nEvents) == 0) (void)ASockWrite_ShutdownSend(pas, &nEvents);
    ASock_CloseFd(pas);
    return;
  }
  // The waits of the dropped operations end as stale;
  // from here on the socket is only touched on its own.
  pas->watch.Cancel();
  pas->pLinger = std::make_unique<ASock::Linger>(*pas->pio);
  asio::post(pas->pLinger->ex, [sp = std::move(keep)] {
    Linger_Arm(sp, gnFlushMsecs.load(std::memory_order_relaxed));
    Linger_Flush(sp);
  });
}
