// The PROXY protocol header on a listener. A connection from a balancer
// listed in ProxyProtocolFrom begins with one (before the TLS handshake of a
// TLS port and before the greeting); the client it names is then the
// session's client for everything that follows: the connection limit, the
// access rules and the client's host name, the POP-before-SMTP list, XPEHLO
// and the log lines. A LOCAL header (the balancer's own connection) leaves the
// balancer as the client. A listed balancer that sends no header, or a header
// that does not parse, ends its connection; so does a header from anyone else.
//
// The header is read straight from the descriptor, peeking first and taking
// in only its own bytes: what follows it (a TLS client hello) must be left
// for the layer that reads next. The socket has not waited on its descriptor
// yet at this point, so waiting on it here takes it from nobody.
//
// The step runs in a frame of its own on the session's dispatcher; only its
// continuations touch the frame, one at a time. Er_ProxyHeader ->
// ProxyHeader_Step (-> wait -> ProxyHeader_Step ...) -> Er_ProxyHeaderDone ->
// Er_Start, or Er_Close.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/ASock.h"
#include "platform/ConfigLock.h"
#include "platform/ConnCounter.h"
#include "transport/ErLog.h"
#include "platform/LogText.h"
#include "platform/MsecClock.h"
#include "session/ErSteps.h"
#include "session/ErOwner.h"
#include "session/ProxyHeader.h"

namespace {

// A balancer writes the header as soon as it has connected: a short limit of
// its own (or the session's Timeout, when that is shorter) is plenty.
constexpr unsigned kHeaderMsecs = 10000;
// How much of a refused header a log line shows.
constexpr size_t kLogBytes = 64;

enum { PH_GO_ON = 0, PH_END = 1 };

struct ProxyHeaderRead {
  Er* per;
  uint32_t uDeadline;
  size_t nHave;  // header bytes taken in so far
  unsigned char ab[kProxyHeaderMax];
};

void ProxyHeader_Step(void* p);

void Finish(ProxyHeaderRead* phr, int nResult) {
  GDisp* pgd = phr->per->pgd;
  GDisp_SetAsyncError(pgd, nResult);
  GDisp_Leave(pgd);
}

void Refuse(ProxyHeaderRead* phr, const char* pszWhy, size_t nSeen) {
  Er* me = phr->per;
  LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "PROXY header from %s refused: %s: \"%s\"\n", ER_SID(me),
               me->pszClientPort, pszWhy,
               LogText(std::string_view(reinterpret_cast<const char*>(phr->ab), nSeen), kLogBytes).c_str());
  Finish(phr, PH_END);
}

unsigned HeaderLimitMsecs(Er* me) {
  ErOwner* ppas = me->ppasOwner;
  std::shared_lock lock(ppas->prlConfig);
  const int nTimeout = ppas->cfg.nTimeout;
  if (nTimeout > 0 && static_cast<unsigned>(nTimeout) < kHeaderMsecs / 1000) return static_cast<unsigned>(nTimeout) * 1000u;
  return kHeaderMsecs;
}

void Wait(ProxyHeaderRead* phr, int fd) {
  WaitingFor wf{};
  wf.nFds = 1;
  wf.aFds[0].fd = fd;
  wf.aFds[0].nEvents = WF_READ;
  wf.nMsecs = MsecDeadline_Left(GetNowMsecs(), phr->uDeadline);
  WaitingFor_AsyncWait(phr->per->pgd, &wf, ProxyHeader_Step, phr);
}

// The client named by the header becomes the session's client. Its host
// name and ident user are facts of the real connection: the name is looked
// up from the header's address, and the ident service of the client knows
// nothing of a connection that ends at the balancer, so it is not asked.
void Apply(Er* me, const ProxyHeader& ph) {
  const char* pszBalancer = me->pszClientPort;
  me->pszClientIP = MemCx_PszDup(me->pmcx, ph.szClient);
  me->pszClientPort = ph.nFamily == AF_INET ? MemCx_Printf(me->pmcx, "%s:%u", ph.szClient, ph.uClientPort)
                                            : MemCx_Printf(me->pmcx, "[%s]:%u", ph.szClient, ph.uClientPort);
  HostInfo& hi = me->wr.hiClient;
  hi.sinAddr = sockaddr_in{};
  if (ph.nFamily == AF_INET) {
    hi.sinAddr.sin_family = AF_INET;
    hi.sinAddr.sin_addr = ph.inaClient;
    hi.sinAddr.sin_port = htons(ph.uClientPort);
  } else {
    hi.sinAddr.sin_family = AF_INET6;
    hi.sin6Addr = sockaddr_in6{};
    hi.sin6Addr.sin6_family = AF_INET6;
    hi.sin6Addr.sin6_addr = ph.in6Client;
    hi.sin6Addr.sin6_port = htons(ph.uClientPort);
  }
  hi.szAddr[0] = '\0';
  hi.szAddr6[0] = '\0';
  me->wr.pszIdent = MemCx_PszDup(me->pmcx, "UNKNOWN");
  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "PROXY header from %s: client IP %s\n", ER_SID(me), pszBalancer,
               me->pszClientPort);
}

// Takes in the header's bytes that the last peek saw (nTake of them).
bool Take(ProxyHeaderRead* phr, int fd, size_t nTake) {
  while (nTake > 0) {
    ssize_t n = ::recv(fd, phr->ab + phr->nHave, nTake, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    phr->nHave += static_cast<size_t>(n);
    nTake -= static_cast<size_t>(n);
  }
  return true;
}

void ProxyHeader_Step(void* p) {
  auto* phr = static_cast<ProxyHeaderRead*>(p);
  Er* me = phr->per;
  if (phr->uDeadline == 0) {
    phr->uDeadline = GetNowMsecs() + HeaderLimitMsecs(me);
    if (phr->uDeadline == 0) phr->uDeadline = 1;
  } else if (GDisp_GetAsyncError(me->pgd) == ETIMEDOUT) {
    Refuse(phr, phr->nHave == 0 ? "no header in time" : "truncated header", phr->nHave);
    return;
  }
  const int fd = ASock_GetSocket(me->pasC);
  for (;;) {
    const size_t nRoom = sizeof phr->ab - phr->nHave;
    ssize_t n = ::recv(fd, phr->ab + phr->nHave, nRoom, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait(phr, fd);
      return;
    }
    if (n < 0) {
      LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "PROXY header from %s: read failed: %s\n", ER_SID(me),
                   me->pszClientPort, strerror(errno));
      Finish(phr, PH_END);
      return;
    }
    if (n == 0) {
      if (phr->nHave == 0) {
        // A balancer's plain TCP check: connected and gone.
        LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "%s closed before its PROXY header\n", ER_SID(me),
                     me->pszClientPort);
        Finish(phr, PH_END);
      } else {
        Refuse(phr, "truncated header", phr->nHave);
      }
      return;
    }
    const size_t nSeen = phr->nHave + static_cast<size_t>(n);
    ProxyHeader ph;
    const int nRv = ProxyHeader_Parse(phr->ab, nSeen, &ph);
    if (nRv < 0) {
      Refuse(phr, ProxyHeader_ResultText(nRv), nSeen);
      return;
    }
    // Every byte of a prefix is the header's; of a whole header, only its own.
    const size_t nTake = nRv > 0 ? static_cast<size_t>(nRv) - phr->nHave : static_cast<size_t>(n);
    if (!Take(phr, fd, nTake)) {
      Refuse(phr, "truncated header", phr->nHave);
      return;
    }
    if (nRv == PROXYHDR_NEED_MORE) continue;
    if (ph.nKind == PROXYHDR_LOCAL) {
      // The balancer's own connection (its health check, which waits for the
      // greeting and may go on to HELO and QUIT): served as the direct
      // connection it is, with the balancer as the client.
      LogCx_Printf(me->plcx, LOG_DETAIL, ER_SID_FMT "PROXY LOCAL from %s\n", ER_SID(me), me->pszClientPort);
      Finish(phr, PH_GO_ON);
      return;
    }
    if (ph.nKind != PROXYHDR_CLIENT) {
      // The balancer does not know the client: the balancer's own address
      // must not stand in for it.
      Refuse(phr, "no client address", phr->nHave);
      return;
    }
    Apply(me, ph);
    Finish(phr, PH_GO_ON);
    return;
  }
}

}  // namespace

void Er_ProxyHeader(Er* me) {
  auto* phr = static_cast<ProxyHeaderRead*>(
      GDisp_Enter(me->pgd, sizeof(ProxyHeaderRead), Er_ProxyHeaderDone, me, nullptr));
  if (phr == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "PROXY header from %s: out of memory\n", ER_SID(me),
                 me->pszClientPort);
    GDisp_SetAsyncError(me->pgd, PH_END);
    GDisp_Resume(me->pgd, Er_ProxyHeaderDone, me);
    return;
  }
  phr->per = me;
  // Posted: the first step reads the configuration, which the spawn still
  // holds.
  GDisp_Resume(me->pgd, ProxyHeader_Step, phr);
}

void Er_ProxyHeaderDone(void* p) {
  auto* me = static_cast<Er*>(p);
  if (GDisp_GetAsyncError(me->pgd) == PH_GO_ON) {
    me->ulLastIO = GetNowMsecs();
    Er_Start(me);
    return;
  }
  // The session's end takes one count of its client off; this session ends
  // before Er_Start counted it.
  ConnCounter_IPIncr(me->pcc, me->pszClientIP);
  Er_Close(me);
}

int Er_ProxyHeaderUnasked(Er* me, const char* pszLine, int nLen) {
  // Only the first thing a connection sends can be a header, and a header
  // only matters before the relay is reached.
  if (me->pasS != nullptr || me->nEhlo != ER_GREETING_NONE || pszLine == nullptr || nLen < 0) return 0;
  const std::string_view line(pszLine, static_cast<size_t>(nLen));
  bool bHeader = line.substr(0, 6) == "PROXY ";
  if (!bHeader && line.empty()) {
    // The binary header begins with CR LF: an empty line, followed at once
    // by the rest of its signature.
    unsigned char ab[12] = {'\r', '\n'};
    const int n = ASock_Recv(me->pasC, ab + 2, 10);
    if (n > 0) {
      bHeader = n == 10 && ProxyHeader_LooksLikeOne(ab, 12);
      ASock_UnRecv(me->pasC, ab + 2, n);
    }
  }
  if (!bHeader) return 0;
  LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "PROXY header from %s refused: not in ProxyProtocolFrom: \"%s\"\n",
               ER_SID(me), me->pszClientPort, LogText(line, kLogBytes).c_str());
  Er_Close(me);
  return 1;
}
