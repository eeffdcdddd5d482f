// The dispatcher runtime: serial dispatchers over a pool of threads, with
// frames, exceptions and one pending operation per dispatcher.
//
// Rules every caller can rely on:
// - Continuations of one dispatcher never run at the same time, and neither do
//   those of dispatchers grouped with it (a group shares one serial executor).
// - A completion is never delivered inline from the call that started the
//   operation; it is always posted.
// - A cancelled operation's continuation never runs, even if it was queued.
// - A dispatcher may be deleted from one of its own continuations or from one of
//   its group; it goes away once nothing of it runs or is queued.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

struct GDispCx;
struct GDisp;

typedef void (*GDispCallbackFn)(void* pcx);
// A frame's cleanup: pFrame is the frame's block, nWhy the exception number,
// or 0 when called by GDisp_CleanupAndLeave. Nonzero takes the exception.
typedef int (*GDispCleanupFn)(void* pFrame, int nWhy);

// ---- dispatcher context (the host's side) ----
// nThreads <= 0: one per CPU the process may use (CpuBudget_Threads). Every thread's reactor and poller (four
// descriptors a thread) are made here, before any session; null with errno
// set (EMFILE, ENOMEM) when they cannot all be made.
GDispCx* GDispCx_New(int nThreads);
// Runs the context on its threads plus the calling thread until GDispCx_Stop.
// False with errno set, and nothing run, when a thread cannot be started.
bool GDispCx_Run(GDispCx* pgdc);
// Makes GDispCx_Run return once every running continuation has finished; no
// continuation starts after that. Safe from any thread, also from a continuation.
void GDispCx_Stop(GDispCx* pgdc);
// After GDispCx_Run has returned: runs on the calling thread whatever is ready
// to run (continuations posted by a synchronous shutdown), then returns.
void GDispCx_RunReady(GDispCx* pgdc);
// Where the context reports an exception caught on one of its threads (a
// continuation's ends its session: its dispatcher's frames unwind as on
// GDisp_Exception); null, the default, is standard error. Set before
// GDispCx_Run; the log must outlive the context.
struct LogCx;
void GDispCx_SetLog(GDispCx* pgdc, LogCx* plcx);
// Destroys the context; every operation still pending is dropped.
void GDispCx_Delete(GDispCx* pgdc);
int GDispCx_ThreadCount(GDispCx* pgdc);

// ---- dispatchers ----
GDisp* GDisp_New(GDispCx* pgdc);
GDispCx* GDisp_GetCx(GDisp* pgd);
// Cancels what is pending and removes the dispatcher from its group. Deferred
// until nothing of it runs or is queued. Frames still on it are freed without
// their cleanups.
void GDisp_Delete(GDisp* pgd);
// Makes child share pgd's serial executor and cancellation.
void GDisp_Group(GDisp* pgd, GDisp* child);

// Posts fn(cx) to run on pgd (a pending operation, cancellable).
void GDisp_Resume(GDisp* pgd, GDispCallbackFn fn, void* cx);
// One-shot timer: fn(cx) on pgd after nMsecs milliseconds.
void GDisp_Timer(GDisp* pgd, unsigned nMsecs, GDispCallbackFn fn, void* cx);
// Cancels the pending operation of pgd alone.
void GDisp_Cancel(GDisp* pgd);

// Result of the last finished operation (0 success, else an error number), or
// what a procedure left for its caller.
int GDisp_GetAsyncError(GDisp* pgd);
void GDisp_SetAsyncError(GDisp* pgd, int n);

// ---- frames and exceptions ----
// Pushes a zero-filled block of nSize bytes; returnFn(returnCx) runs when it is
// left. cleanup may be null.
void* GDisp_Enter(GDisp* pgd, size_t nSize, GDispCallbackFn returnFn, void* returnCx, GDispCleanupFn cleanup);
// The innermost frame's block, or null.
void* GDisp_GetFrame(GDisp* pgd);
// Pops the innermost frame and posts its return function.
void GDisp_Leave(GDisp* pgd);
// Calls the innermost frame's cleanup with reason 0, then GDisp_Leave.
void GDisp_CleanupAndLeave(GDisp* pgd);
// A fresh exception number, never 0.
int GDisp_GetException(GDisp* pgd);
// Cancels the pending operations of pgd and of every dispatcher grouped with
// it, then unwinds pgd's frames from the innermost: a cleanup returning
// nonzero takes the exception (the frame stays; it may GDisp_Resume), zero
// pops the frame and unwinding goes on. Synchronous.
void GDisp_Exception(GDisp* pgd, int n);

// ---- waiting on descriptors ----
enum { WF_READ = 1, WF_WRITE = 2 };
struct WaitingForFd {
  int fd;
  int nEvents;  // WF_READ | WF_WRITE
};
// What an asynchronous client library needs before it can make progress: up
// to four descriptors and a time limit (nMsecs < 0: none).
struct WaitingFor {
  int nFds;
  WaitingForFd aFds[4];
  int nMsecs;
};
// fn(cx) on pgd when any listed descriptor is ready or nMsecs have passed; the
// asynchronous error is 0, or ETIMEDOUT when the time ran out first.
void WaitingFor_AsyncWait(GDisp* pgd, const WaitingFor* pwf, GDispCallbackFn fn, void* cx);

// Name to IPv4 address; the asynchronous error is 0 on success (the address
// written to *pina), else nonzero. A dotted address is taken as it is.
void GDisp_GetAddr(GDisp* pgd, const char* pszHostname, struct in_addr* pina, GDispCallbackFn fn, void* cx);
// Name to IPv4 or IPv6 address: a dotted or an IPv6 address is taken as it
// is; a name gets its first A record, or, when it has none, its first AAAA
// record. On success *pss holds an AF_INET or AF_INET6 address (port 0); an
// IPv4-mapped IPv6 address, given or answered, is AF_INET.
// Errors as GDisp_GetAddr's.
void GDisp_GetSockAddr(GDisp* pgd, const char* pszHostname, struct sockaddr_storage* pss, GDispCallbackFn fn,
                       void* cx);
// What the error of a failed GDisp_GetAddr or GDisp_GetSockAddr means, for a log line: the numbers
// are system error numbers, but their system texts would not say it.
const char* GDisp_GetAddrErrorText(int nErr);

// Milliseconds of a monotonic clock, wrapping at 32 bits; compare by difference.
uint32_t GetNowMsecs(void);
