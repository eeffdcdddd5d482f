// The byte pump: once a session is handed over, bytes are copied from the
// first socket (X, the client) to the second (Y, the relay) and back. The end
// of one side's stream is passed on (the other socket's sending side is shut
// behind the last copied byte) and the other direction goes on, until that
// side ends too, a read or write fails, or the session stays silent for the
// idle limit.
//
// Rules every caller of this folder (the pump and its SMTP guard, the relay
// list and its entries, the module's log) can rely on:
// - The pump and a relay connect run as frames on the session's dispatcher
//   group and never block: each hands its result back through the frame's
//   return function, posted; an exception on the group unwinds them and
//   releases what they hold. Their frames belong to the session: no lock.
// - The relay list is shared by every session: its ring is walked under the
//   read side of lb->lock (the service's prlConfig) and changed only under
//   its write side; the maps beside it are leaves under that lock. An entry
//   lives until loadbalance_cleanup, so a pointer to one stays valid after
//   the lock is dropped.
// - The pump's byte counts, a session's SessStat and the relays' counters
//   are words written with relaxed atomic operations, read by others
//   without a lock; the pump's own object holds only its buffer pools and
//   its reference count (under __pmtRefCount).
// - The log may be written from any thread: each line whole, under its lock.
#pragma once
#include <mutex>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "transport/ASPiperGuard.h"
#include "platform/ASock.h"
#include "platform/BufPool.h"
#include "platform/GDisp.h"
#include "clients/SessStat.h"

// One per service; its pools are shared by every join.
struct ASPiper {
  std::mutex __pmtRefCount;  // guards __nRefCount; constructed by ASPiper_New
  int __nRefCount;
  BufPool* pbpXY;  // buffers of the X-to-Y direction
  BufPool* pbpYX;  // buffers of the Y-to-X direction
  // Bytes read by every join, as they are read: for the metrics endpoint,
  // added to with relaxed atomic operations.
  uint64_t ulBytesXY;
  uint64_t ulBytesYX;
};

// Where one direction stands.
enum ASPiperDir {
  ASPIPER_COPYING = 0,   // reading and writing
  ASPIPER_SHUTTING = 1,  // end of stream read; shutting the other socket's send side
  ASPIPER_DONE = 2       // the end of stream has been passed on
};

// The result of a join (*pnRv of ASPiper_Join).
enum ASPiperResult {
  ASPIPER_X_ENDED = 1,    // X ended last (both ends passed on)
  ASPIPER_Y_ENDED = 2,    // Y ended last
  ASPIPER_IDLE = 3,       // the idle limit passed
  ASPIPER_FAILED = -1,    // a read failed, or a write or send shutdown on X
  ASPIPER_Y_FAILED = -2,  // a write or send shutdown on Y failed
};

// One running copy: the block of a frame on the session's dispatcher.
// Both directions and the idle timer run on dispatchers grouped with pgd,
// that is serialised; the words they share (ulLastIO and the statistics
// record) are still read and written atomically, as other code reads them
// without a lock.
struct ASPiperJoin {
  GDisp* pgd;  // the X-to-Y direction runs here
  ASock* pasX;
  ASock* pasY;
  const std::atomic<time_t>* ptNow;  // the service's current second
  SessStat* pss;  // or null
  int nTimeout;   // idle limit, seconds
  int* pnRv;
  ASPiper* paspOwner;
  int nExceptionJoinStop;
  unsigned long ulLastIO;  // GetNowMsecs() of the last step of either direction
  int nRvXY;               // result of the last write to Y
  int nRvYX;               // result of the last write to X
  BPBuf* pbpbXY;           // buffer held by X-to-Y, or null
  BPBuf* pbpbYX;           // buffer held by Y-to-X, or null
  GDisp* pgdYX;            // the Y-to-X direction
  GDisp* pgdTimeout;       // the idle timer
  int nDirXY;              // ASPiperDir of X-to-Y (the frame starts zeroed: copying)
  int nDirYX;              // ASPiperDir of Y-to-X
  int nLastEnded;          // ASPIPER_X_ENDED or ASPIPER_Y_ENDED: whose end of stream was read last
  // With a guard, X-to-Y writes what it lets through and keeps the rest at
  // the front of its buffer: a word still to be completed, or what follows
  // a DATA until the relay has answered it (X-to-Y waits, parked, for Y-to-X
  // to see that reply).
  ASPiperGuard* pgu;  // or null: bytes pass unread
  size_t nPassedXY;   // bytes of pbpbXY being written
  size_t nHeldXY;     // bytes after them, still to be offered to the guard
  bool bNeedMoreXY;   // the held bytes are an unfinished word: read before offering them again
  bool bEndXY;        // X's end of stream came behind the held bytes
  bool bParkedXY;     // X-to-Y waits for Y-to-X to resume it
};

// Sizes below 1 give 8192.
ASPiper* ASPiper_New(int nBufSizeXY, int nBufSizeYX);
void ASPiper_AddRef(ASPiper* me);
void ASPiper_Release(ASPiper* me);

// Starts copying between pasX and pasY; cf(pcx) runs on pgd once the copy
// has ended, with *pnRv an ASPiperResult. After a failure
// GDisp_GetAsyncError(pgd) gives the socket's error. The idle limit counts
// the silence of both directions; once one has ended, only the other one's
// steps postpone it. The sockets stay the caller's. An outside exception on pgd ends the copy without a result.
// pgu (or null) reads the SMTP commands of X-to-Y (ASPiperGuard.h); it stays
// the caller's and must outlive the join.
void ASPiper_Join(ASPiper* pasp, ASock* pasX, ASock* pasY, const std::atomic<time_t>* ptNow, SessStat* pss, int nTimeout,
                  ASPiperGuard* pgu, int* pnRv, GDisp* pgd, GDispCallbackFn cf, void* pcx);
