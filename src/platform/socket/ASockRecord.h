// The socket record and what the files of this folder share about it.
//
// Threading: every call on a socket and every handler of its operations run
// on the serial executor of the one dispatcher group that uses the socket (a
// session's dispatchers are grouped), so the fields need no lock. That
// executor is the one thread of the socket's context (pio), and so are the
// socket's own handlers (the push of held writes, the orderly close). After
// ASock_Delete in orderly mode the socket belongs to its close and the
// group's handlers still queued only look at their slot's PendingOp (its
// reference, dropped by ASock_Delete, and its wait number; written on the
// group's thread only), never at the rest of the socket.
#pragma once
#include <netinet/in.h>

// A standard header before Asio: Asio picks its aligned allocation from the
// standard library's configuration, and every unit must pick the same.
#include <cstddef>

#include <asio.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/ASock.h"
#include "platform/runtime/GDispOps.h"
#include "platform/socket/ASockTransport.h"
#include "platform/socket/ByteQueue.h"
#include "platform/socket/FdWatch.h"

// One operation started on a socket, pending on the caller's dispatcher. It
// lives in its side's slot of the socket record, reused by each operation
// of that side: waits and completions still queued for an earlier one hold
// the record, and tell the operation they belong to by ref and uWaitSeq.
struct PendingOp {
  // kShutdownSend: a write of the queue that ends in the send side's shutdown.
  enum Kind { kWrite, kGetLine, kRoundTrip, kReadable, kConnect, kConnectByName, kShutdownSend };
  Kind kind;
  gdisp::OpRef ref;
  GDispCallbackFn fn = nullptr;
  void* cx = nullptr;
  int* pnRv = nullptr;
  char** ppszLine = nullptr;
  int* pnStatus = nullptr;
  bool bReadPhase = false;  // round trip: the write has gone, the line is next
  bool bIoWait = false;     // the last wait was for input, not for a handshake
  // Readiness waits of one step (read and write may both be asked for) carry
  // this number; the first to wake up bumps it, so the other does nothing.
  // It runs on across the operations of a slot, so that a wait left over
  // from an earlier one never matches a later one's.
  unsigned uWaitSeq = 0;

  // The slot holds the dispatcher's pending operation.
  bool Current() const { return ref && gdisp::IsCurrent(ref); }
};

struct ASock : std::enable_shared_from_this<ASock> {
  ~ASock();

  // The owner's reference, held from creation until ASock_Delete. Handlers
  // hold more, so the record outlives whatever of it is queued.
  std::shared_ptr<ASock> self;

  int fd = -1;
  bool bAccepted = false;
  std::unique_ptr<ASockTransport> pt;

  // The dispatcher context, known from the first operation; the descriptor is
  // registered with it then.
  asio::io_context* pio = nullptr;
  FdWatch watch;

  ByteQueue in;   // received, not yet taken by a line read or ASock_Recv
  ByteQueue out;  // queued by ASock_Printf/ASock_Buffer or left by a write
  std::unique_ptr<char[]> pLine;  // the last line handed out, terminated
  size_t nLineCap = 0;
  size_t nLineLimit = 2048;
  int nLastError = 0;

  // Plain TCP only. The last read found the kernel's queue empty (a short
  // read or EAGAIN): the next read waits for input instead of asking again.
  // Cleared when a wait for input wakes up.
  bool bDrained = false;
  // By direction (0 input, 1 output): the descriptor's marks taken before
  // the last attempt (ASock_MarkTry), and those of the last attempt that
  // found the direction blocked (ASock_Blocked), for the next wait.
  uint64_t uTry[2] = {FdWatch::kNone, FdWatch::kNone};
  uint64_t uBlocked[2] = {FdWatch::kNone, FdWatch::kNone};

  // Held writes (ASock_SetSendMore(pas, 1), plain TCP): a short write may stay in
  // out, up to kHoldMax bytes, and complete at once; nHeld counts those bytes
  // (out holds nothing else while nHeld is nonzero). Clearing the hint queues
  // a push on the socket's thread, which sends them unless a write has
  // already taken them along. A failed push fails the next write.
  bool bHold = false;
  bool bPushOwed = false;    // the kernel may hold back a MSG_MORE tail
  bool bPushQueued = false;  // a push is queued or waits for writability
  size_t nHeld = 0;
  int nHeldError = 0;

  // The sending side is shut (ASock_AsyncShutdownSend has completed, or the
  // orderly close got that far): nothing is sent any more.
  bool bSendShut = false;

  // [0] the input side (line read, readable, round trip), [1] the output side
  // (write, connect, send shutdown): the pump has one of each pending at once.
  PendingOp aOps[2];

  // ConnectByName: the resolver runs on a dispatcher of its own, grouped with
  // the caller's, and writes its answer here.
  GDisp* pgdResolve = nullptr;
  std::string sHostName;  // as given, for the TLS client's name check
  bool bHostName = false;
  // Connecting by name: the resolver's answer, then the address connected to
  // (IPv4 or IPv6). Only sockets that connect by name have one.
  struct Resolved {
    struct in_addr ina = {};
    struct sockaddr_storage ss = {};
    int nPort = 0;
  };
  std::unique_ptr<Resolved> pResolved;

  // Orderly close, after ASock_Delete(pas, 1): touched only by its handlers.
  struct Linger;
  std::unique_ptr<Linger> pLinger;
};

// Registers the descriptor with the dispatcher context (known from the first
// operation) when it is not yet, for output too when bOutput (the first wait
// is for output); false when that fails.
bool ASock_Attach(ASock* pas, bool bOutput = false);
// Releases the descriptor from Asio (waits end as aborted) and closes it
// through the transport, once.
void ASock_CloseFd(ASock* pas);

// Starts an operation in its side's slot.
PendingOp& PendingOp_Start(ASock* pas, PendingOp::Kind kind, GDisp* pgd, GDispCallbackFn fn,
                                           void* cx);
// Runs the operation as far as it goes without waiting. bStarting: called from
// the function that started it, so a completion must be posted.
void PendingOp_Step(ASock* pas, PendingOp& op, bool bStarting);
// Completes the operation: posted when bStarting, else at once (in a handler
// on the operation's executor).
void PendingOp_Finish(PendingOp& op, bool bStarting, int nErr, std::function<void()> deliver);
// Completes the operation as failed with nErr, with the kind's failure result.
void PendingOp_Fail(PendingOp& op, bool bStarting, int nErr);
// Waits for nEvents (WF_READ/WF_WRITE) and steps the operation again.
void PendingOp_Wait(ASock* pas, PendingOp& op, int nEvents, bool bStarting);

// After a try that returned r (0 done, 1 must wait for nEvents, -1 failed
// with errno): waits for nEvents, or fails the operation with errno (kept as
// the socket's last error), and returns true; false when r is 0 and the step
// goes on.
bool PendingOp_WaitOrFail(ASock* pas, PendingOp& op, int r, int nEvents, bool bStarting);

// The steps of each kind of operation.
void ASockRead_LineStep(ASock* pas, PendingOp& op, bool bStarting);
void ASockRead_ReadableStep(ASock* pas, PendingOp& op, bool bStarting);
void ASockWrite_Step(ASock* pas, PendingOp& op, bool bStarting);
void ASockConnect_Step(ASock* pas, PendingOp& op, bool bStarting);

// The most a socket holds back of written bytes, and the writes it holds:
// those shorter than kHoldBelow.
constexpr size_t kHoldMax = 65536;
constexpr size_t kHoldBelow = 16384;

// Queues the push of held bytes (and of a MSG_MORE tail) on the socket's thread.
void ASockWrite_QueuePush(ASock* pas);
// Deleting at once: one try to send the held bytes, which their writers were
// told had gone.
void ASockWrite_SendHeldNow(ASock* pas);

// Sends the output queue and whatever the transport still holds of it. 0 all
// gone, 1 must wait for *pnEvents, -1 failed (errno; the queue is dropped).
// bHandshake: drive a pending handshake even with nothing to send.
int ASockWrite_Flush(ASock* pas, bool bHandshake, int* pnEvents);

// Shuts the sending side through the transport, once: 0 done, 1 must wait for
// *pnEvents, -1 failed (errno). Output must have gone first.
int ASockWrite_ShutdownSend(ASock* pas, int* pnEvents);

// Calls the transport's pfn (Handshake, Flush, ShutdownSend) until it is
// done (0), must wait for *pnEvents (1) or fails (-1, errno).
int ASock_TryTransport(ASock* pas, int (ASockTransport::*pfn)(), int* pnEvents);
// Runs a pending handshake: 0 done, 1 must wait for *pnEvents, -1 failed (errno).
int ASock_Handshake(ASock* pas, int* pnEvents);
// For the call that starts an operation: true (and *pnEvents to wait for)
// when a handshake is due and the call runs on another thread than the
// socket's. The handshake is then left to the wait's handler.
bool ASock_HandshakeElsewhere(ASock* pas, int* pnEvents);

// Hands the socket to its orderly close; keep is the owner's reference.
void ASockLinger_Start(std::shared_ptr<ASock> keep);

// Before every attempt on the descriptor (read, write, handshake, connect).
inline void ASock_MarkTry(ASock* pas) {
  pas->uTry[0] = pas->watch.Mark(FdWatch::kRead);
  pas->uTry[1] = pas->watch.Mark(FdWatch::kWrite);
}

// The last attempt found the directions of nEvents (WF_READ, WF_WRITE)
// blocked: a plain read that got less than it asked for, EAGAIN, a connect
// in progress, a TLS layer that would block.
inline void ASock_Blocked(ASock* pas, int nEvents) {
  if (nEvents & WF_READ) pas->uBlocked[0] = pas->uTry[0];
  if (nEvents & WF_WRITE) pas->uBlocked[1] = pas->uTry[1];
}

// The transport would block (EAGAIN) in a read (bForRead) or another step:
// what it waits for, recorded as blocked.
inline int ASock_WouldBlock(ASock* pas, bool bForRead) {
  const int nEvents = pas->pt->WaitFor(bForRead);
  ASock_Blocked(pas, nEvents);
  return nEvents;
}
