// Name to address for the dispatcher's callers, on ASRes queries driven by
// waits on the dispatcher: IPv4 (GDisp_GetAddr), or IPv4 and then IPv6
// (GDisp_GetSockAddr: the AAAA query follows when the name has no A record;
// an IPv4-mapped answer is given as IPv4).
#include <arpa/inet.h>
#include <ares.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ASRes.h"
#include "platform/resolver/AsyncWait.h"
#include "platform/InetAddr.h"
#include "platform/runtime/GDispOps.h"

namespace {

// One lookup in flight; freed when it completes or when its wait is dropped.
struct GetAddr {
  GDisp* pgd;
  ASRes* par;
  in_addr* pina;
  GDispCallbackFn fn;
  void* cx;
  // GDisp_GetSockAddr: the answer's place (pina is null then), and whether
  // the AAAA query is the one in flight.
  sockaddr_storage* pss = nullptr;
  bool bV6 = false;
  std::string sName;  // GDisp_GetSockAddr: the name, for its AAAA query
};

void Free(GetAddr* st) {
  ASRes_Delete(st->par);
  delete st;
}

int ErrorOf(int nResult) {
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
  return ErrorOf(nResult);
}

// An IPv6 address into *pss: an IPv4-mapped one (an AAAA record or a text
// that writes an IPv4 address that way) as the sockaddr_in it stands for, so
// that it is connected to, logged and matched as the IPv4 address it is.
void SetAddr6(sockaddr_storage* pss, const in6_addr& in6) {
  auto& sin = reinterpret_cast<sockaddr_in&>(*pss);
  if (Inet_Unmap(&in6, &sin.sin_addr)) {
    sin.sin_family = AF_INET;
    return;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(*pss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6;
}

// The same for either family: *pss set on success.
int OutcomeAny(int nResult, const hostent* phe, sockaddr_storage* pss) {
  if (nResult == 0) {
    if (!phe || !phe->h_addr_list || !phe->h_addr_list[0]) return ENOENT;
    sockaddr_storage ss{};
    if (phe->h_addrtype == AF_INET && phe->h_length == 4) {
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      sin.sin_family = AF_INET;
      std::memcpy(&sin.sin_addr, phe->h_addr_list[0], 4);
    } else if (phe->h_addrtype == AF_INET6 && phe->h_length == 16) {
      in6_addr in6;
      std::memcpy(&in6, phe->h_addr_list[0], 16);
      SetAddr6(&ss, in6);
    } else {
      return ENOENT;
    }
    *pss = ss;
    return 0;
  }
  return ErrorOf(nResult);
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

void PostResultAny(GDisp* pgd, int nErr, const sockaddr_storage& ss, sockaddr_storage* pss, GDispCallbackFn fn,
                   void* cx) {
  gdisp::OpRef op = gdisp::BeginOp(pgd);
  gdisp::PostComplete(std::move(op), nErr, fn, cx, [nErr, ss, pss] {
    if (nErr == 0) *pss = ss;
  });
}

// A finished query of GDisp_GetSockAddr: the answer, or, for a name without
// an A record, the AAAA query. bStarting: still in the starting call, which
// must not complete inline.
void DoneAny(GetAddr* st, int r, hostent* phe, bool bStarting) {
  sockaddr_storage ss{};
  int nErr = OutcomeAny(r, phe, &ss);
  if (nErr == ENOENT && !st->bV6) {
    ASRes_Delete(st->par);
    st->bV6 = true;
    st->par = ASRes_GetHostByNameFamily(st->sName.c_str(), AF_INET6);
    phe = nullptr;
    r = ASRes_GetResult(st->par, &phe);
    if (r == ASRES_PENDING) {
      Wait(st);
      return;
    }
    DoneAny(st, r, phe, bStarting);
    return;
  }
  GDisp* pgd = st->pgd;
  sockaddr_storage* pss = st->pss;
  GDispCallbackFn fn = st->fn;
  void* cx = st->cx;
  Free(st);
  if (bStarting) {
    PostResultAny(pgd, nErr, ss, pss, fn, cx);
    return;
  }
  if (nErr == 0) *pss = ss;
  GDisp_SetAsyncError(pgd, nErr);
  fn(cx);
}

// Continuation of each wait, on the dispatcher.
void Step(void* pv) {
  auto* st = static_cast<GetAddr*>(pv);
  hostent* phe = nullptr;
  int r = ASRes_GetResult(st->par, &phe);
  if (r == ASRES_PENDING) {
    Wait(st);
    return;
  }
  if (st->pss != nullptr) {
    DoneAny(st, r, phe, false);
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
  if (r == ASRES_PENDING) {
    Wait(st);
    return;
  }
  // Answered at once (/etc/hosts, or a query that could not start).
  const int nErr = Outcome(r, phe, &a);
  Free(st);
  PostResult(pgd, nErr, a, pina, fn, cx);
}

void GDisp_GetSockAddr(GDisp* pgd, const char* pszHostname, struct sockaddr_storage* pss, GDispCallbackFn fn,
                       void* cx) {
  sockaddr_storage ss{};
  if (!pszHostname || !*pszHostname) {
    PostResultAny(pgd, ENOENT, ss, pss, fn, cx);
    return;
  }
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  in6_addr in6{};
  if (inet_pton(AF_INET, pszHostname, &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    PostResultAny(pgd, 0, ss, pss, fn, cx);
    return;
  }
  if (inet_pton(AF_INET6, pszHostname, &in6) == 1) {
    SetAddr6(&ss, in6);
    PostResultAny(pgd, 0, ss, pss, fn, cx);
    return;
  }
  auto* st = new GetAddr{pgd, ASRes_GetHostByName(pszHostname), nullptr, fn, cx};
  st->pss = pss;
  st->sName = pszHostname;
  hostent* phe = nullptr;
  int r = ASRes_GetResult(st->par, &phe);
  if (r == ASRES_PENDING) {
    Wait(st);
    return;
  }
  DoneAny(st, r, phe, true);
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
