// Name to IPv4 address for the dispatcher's callers, on an ASRes query driven
// by waits on the dispatcher.
#include <arpa/inet.h>
#include <ares.h>

#include <cerrno>
#include <cstring>

#include "ASRes.h"
#include "AsyncWait.h"
#include "runtime/GDispOps.h"

namespace {

// One lookup in flight; freed when it completes or when its wait is dropped.
struct GetAddr {
  GDisp* pgd;
  ASRes* par;
  in_addr* pina;
  GDispCallbackFn fn;
  void* cx;
};

void Free(GetAddr* st) {
  ASRes_Delete(st->par);
  delete st;
}

// The asynchronous error for a finished query; *pina set on success. Two
// numbers only: the name has no IPv4 address, or no name server gave an
// answer (GDisp_GetAddrErrorText says which).
int Outcome(int nResult, const hostent* phe, in_addr* pina) {
  if (nResult == 0) {
    if (phe && phe->h_addrtype == AF_INET && phe->h_addr_list && phe->h_addr_list[0]) {
      std::memcpy(pina, phe->h_addr_list[0], sizeof *pina);
      return 0;
    }
    return ENOENT;
  }
  switch (nResult) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return ENOENT;
    default:  // no server answered, refused, timed out
      return EHOSTUNREACH;
  }
}

// From the starting call: never complete inline.
void PostResult(GDisp* pgd, int nErr, in_addr a, in_addr* pina, GDispCallbackFn fn, void* cx) {
  gdisp::OpRef op = gdisp::BeginOp(pgd);
  gdisp::PostComplete(std::move(op), nErr, fn, cx, [nErr, a, pina] {
    if (nErr == 0) *pina = a;
  });
}

void Step(void* pv);

void Wait(GetAddr* st) {
  resolver::AsyncWait(st->pgd, ASRes_WaitingFor(st->par), Step, st, [st] { Free(st); });
}

// Continuation of each wait, on the dispatcher.
void Step(void* pv) {
  auto* st = static_cast<GetAddr*>(pv);
  hostent* phe = nullptr;
  int r = ASRes_GetResult(st->par, &phe);
  if (r == -1) {
    Wait(st);
    return;
  }
  in_addr a{};
  const int nErr = Outcome(r, phe, &a);
  GDisp* pgd = st->pgd;
  in_addr* pina = st->pina;
  GDispCallbackFn fn = st->fn;
  void* cx = st->cx;
  Free(st);
  if (nErr == 0) *pina = a;
  GDisp_SetAsyncError(pgd, nErr);
  fn(cx);
}

}  // namespace

void GDisp_GetAddr(GDisp* pgd, const char* pszHostname, struct in_addr* pina, GDispCallbackFn fn, void* cx) {
  in_addr a{};
  if (!pszHostname || !*pszHostname) {
    PostResult(pgd, ENOENT, a, pina, fn, cx);
    return;
  }
  if (inet_pton(AF_INET, pszHostname, &a) == 1) {
    PostResult(pgd, 0, a, pina, fn, cx);
    return;
  }
  auto* st = new GetAddr{pgd, ASRes_GetHostByName(pszHostname), pina, fn, cx};
  hostent* phe = nullptr;
  int r = ASRes_GetResult(st->par, &phe);
  if (r == -1) {
    Wait(st);
    return;
  }
  // Answered at once (/etc/hosts, or a query that could not start).
  const int nErr = Outcome(r, phe, &a);
  Free(st);
  PostResult(pgd, nErr, a, pina, fn, cx);
}

const char* GDisp_GetAddrErrorText(int nErr) {
  switch (nErr) {
    case 0:
      return "no error";
    case ENOENT:
      return "host not found";
    case EHOSTUNREACH:
      return "no answer from the name servers";
    default:
      return std::strerror(nErr);
  }
}
