// The state of one asynchronous access check: the block of its dispatcher
// frame (zero-filled by GDisp_Enter, so a check starts at WACR_CHECK). Field
// order is fixed. Only continuations of pgd touch it, one at a time, so it
// needs no lock.
//
// The answer (the caller's asynchronous error) is Wrap_CheckRequest's: 0,
// WRAP_DENY, or WRAP_CLIENT_GONE when the client reset the connection before
// its address could be read or while its ident query ran.
#pragma once
#include "platform/ASIdent.h"
#include "platform/ASRes.h"
#include "platform/GDisp.h"
#include "platform/MemCx.h"
#include "platform/Wrap.h"

struct WrapAsyncCheckRequest {
  GDisp* pgd;        // the caller's dispatcher; the answer is delivered on it
  Wrap* pw;          // rule set, or null for a lookup without rules
  WrapRequest* pwr;  // the request being completed and checked
  MemCx* pmcx;       // arena of the names written into the request
  ASRes* par;        // pending resolver query, or null
  ASIdent* pai;      // pending ident query, or null
  int nState;        // WACR_* step
};

// Steps of the driver (nState).
enum {
  WACR_CHECK = 0,
  WACR_REVERSE_CLIENT = 1,
  WACR_REVERSE_SERVER = 2,
  WACR_FORWARD_CLIENT = 3,
  WACR_FORWARD_SERVER = 4,
  WACR_IDENT = 5,
};

// Runs the driver from its current step; also the continuation of every wait.
void WrapAsyncCheckRequest_Work(void* p);
// Releases the pending queries; returns 0 (the frame is given up).
int WrapAsyncCheckRequest_Cleanup(void* p, int nWhy);
