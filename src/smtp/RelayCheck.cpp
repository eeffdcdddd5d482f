// The relays' active checks: one probe record per relay the checks have met,
// kept until the service exits (a relay a refresh took off the list may be
// listed again, and its entry is the same). RelayCheck.h gives the rules and
// the locks.
//
// A probe's life, every step on its own dispatchers:
//   Probe_Tick (timer) -> Probe_Start -> Probe_Connected [-> Probe_TlsDone]
//     -> Probe_GreetingLine ... -> Probe_QuitLine ... -> Probe_End -> Probe_Tick
//   Probe_TimedOut (timer, the probe's time limit) -> Probe_End
// A tick that finds the probe no longer wanted arms nothing and leaves the
// probe idle; RelayCheck_Follow starts an idle probe again.
#include "smtp/RelayCheck.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "platform/ConfigLock.h"
#include "platform/LogText.h"
#include "platform/Metrics.h"
#include "smtp/RelayDialect.h"
#include "transport/RelayEntry.h"
#include "session/ProxyStrings.h"

namespace {

constexpr int kLineLimit = 2048;      // the longest greeting or QUIT reply line, as for a session's relay
constexpr unsigned kMaxLines = 100;   // lines of one reply before the relay counts as failing

// The step a probe is in, for the text of its time limit.
enum { STEP_CONNECT, STEP_TLS, STEP_GREETING, STEP_QUIT };
const char* const kStepWaitingFor[] = {"the connect", "the TLS handshake", "the greeting", "the reply to QUIT"};

// What a probe ended with.
enum { VERDICT_FAILED, VERDICT_OK, VERDICT_NONE };

}  // namespace

struct RelayProbe {
  RelayCheck* prc;
  lbhost* h;           // never freed before the list (loadbalance.h)
  GDisp* pgd;          // the socket steps
  GDisp* pgdTimer;     // grouped with pgd: the schedule and the time limit
  bool bListed;        // on the ring at the last RelayCheck_Follow (prc->mt)
  bool bIdle;          // nothing of the probe pending or running (prc->mt)
  // The rest is the probe's own, touched only on its dispatcher group.
  RelayCheckSettings s;  // taken at the tick that started the probe
  RelayCheckCount count;
  unsigned nTicksLeft;  // ticks before an up relay's next probe
  ASock* pas;
  int nStep;
  int nStatus;         // the connect's
  int nRv;             // the last read's or write's
  char* pszLine;       // owned by the socket
  unsigned nLines;     // lines of the reply being read
  std::string strGreeting;  // the greeting's last line, escaped
};

struct RelayCheck {
  GDispCx* pgdc;
  loadbalance* lb;
  LogCx* plcx;
  std::mutex mt;  // guards settings, bStopped, vProbes and each probe's bListed and bIdle
  RelayCheckSettings settings{};
  bool bStopped = false;
  std::vector<std::unique_ptr<RelayProbe>> vProbes;
};

namespace {

void Probe_Tick(void* p);
void Probe_GreetingLine(void* p);

std::string ErrText(int err) { return std::generic_category().message(err); }

unsigned TicksPerProbe(unsigned uInterval) {
  const unsigned uDown = RelayCheck_DownIntervalSecs(uInterval);
  const unsigned n = (uInterval + uDown / 2) / uDown;
  return n > 0 ? n : 1;
}

// Caller holds prc->mt.
bool Probe_Wanted(const RelayProbe* pr) {
  return pr->bListed && !pr->prc->bStopped && pr->prc->settings.uInterval > 0;
}

void Probe_Schedule(RelayProbe* pr) {
  GDisp_Timer(pr->pgdTimer, RelayCheck_DownIntervalSecs(pr->s.uInterval) * 1000u, Probe_Tick, pr);
}

// The verdict goes into the list under its write side, read and written in
// one hold so that a session's mark made meanwhile is not lost; the line is
// written after the lock is dropped. A refresh (RelayCheck_Follow) holds the
// same side, so a probe that ends after the checks were turned off or its
// relay was taken off the list decides nothing: its mark would never be
// lifted.
void Probe_End(RelayProbe* pr, int nVerdict, const std::string& strResult) {
  GDisp_Cancel(pr->pgdTimer);
  GDisp_Cancel(pr->pgd);
  if (pr->pas != nullptr) {
    // A relay that answered QUIT has closed; any other is dropped at once.
    ASock_Delete(pr->pas, nVerdict == VERDICT_OK ? 1 : 0);
    pr->pas = nullptr;
  }
  int nChange = RELAYCHECK_SAME;
  if (nVerdict != VERDICT_NONE) {
    RelayCheck* prc = pr->prc;
    std::lock_guard lock(*prc->lb->lock);
    bool bWanted = false;
    {
      std::lock_guard<std::mutex> g(prc->mt);
      bWanted = Probe_Wanted(pr);
    }
    const bool bMarked = !lbhost_up(pr->h, time(nullptr));
    if (bWanted)
      nChange = RelayCheckCount_Add(&pr->count, bMarked, nVerdict == VERDICT_OK, pr->s.uRise, pr->s.uFall);
    if (nChange == RELAYCHECK_DOWN) {
      lbhost_set_downuntil(pr->h, LB_DOWN_CHECKED);
      Metric_Add(&pr->h->counters.downmarks);
    } else if (nChange == RELAYCHECK_UP) {
      lbhost_set_downuntil(pr->h, 0);
    }
  }
  if (nChange != RELAYCHECK_SAME)
    LogCx_Printf(pr->prc->plcx, LOG_FAILURE, "relay check: %s marked %s: %s\n", lbhost_name(pr->h).c_str(),
                 nChange == RELAYCHECK_UP ? "up" : "down", strResult.c_str());
  else if (nVerdict == VERDICT_NONE)
    LogCx_Printf(pr->prc->plcx, LOG_DETAIL, "relay check: %s not checked: %s\n", lbhost_name(pr->h).c_str(),
                 strResult.c_str());
  Probe_Schedule(pr);
}

void Probe_Failed(RelayProbe* pr, const std::string& strResult) { Probe_End(pr, VERDICT_FAILED, strResult); }

// The time limit (on pgdTimer): the step under way is cancelled. A relay
// that greeted and then kept quiet after QUIT has still answered.
void Probe_TimedOut(void* p) {
  auto* pr = static_cast<RelayProbe*>(p);
  GDisp_Cancel(pr->pgd);
  if (pr->nStep == STEP_QUIT) {
    Probe_End(pr, VERDICT_OK, pr->strGreeting);
    return;
  }
  Probe_Failed(pr, "timed out after " + std::to_string(pr->s.uTimeout) + " s waiting for " +
                       kStepWaitingFor[pr->nStep]);
}

// The read failed or the relay closed: said as the session's log says it.
std::string ReadFailure(const RelayProbe* pr, const char* pszWhat) {
  if (pr->nRv == ASOCK_LINE_TOO_LONG) return std::string(pszWhat) + " line too long";
  if (pr->nRv == ASOCK_ERROR) {
    const int err = GDisp_GetAsyncError(pr->pgd);
    return std::string("read error before ") + pszWhat + ": " + ErrText(err) + " (" + std::to_string(err) + ")";
  }
  return std::string("connection closed before ") + pszWhat;
}

void Probe_QuitLine(void* p) {
  auto* pr = static_cast<RelayProbe*>(p);
  // Only the greeting decides; the reply to QUIT is read so that the relay
  // sees an orderly end.
  if (pr->nRv > 3 && pr->pszLine != nullptr && pr->pszLine[3] == '-' && ++pr->nLines < kMaxLines) {
    ASock_AsyncGetLine(pr->pas, &pr->pszLine, &pr->nRv, pr->pgd, Probe_QuitLine, pr);
    return;
  }
  Probe_End(pr, VERDICT_OK, pr->strGreeting);
}

void Probe_GreetingLine(void* p) {
  auto* pr = static_cast<RelayProbe*>(p);
  if (pr->nRv < 0 || pr->pszLine == nullptr) {
    Probe_Failed(pr, ReadFailure(pr, "the greeting"));
    return;
  }
  const std::string_view sv(pr->pszLine, static_cast<size_t>(pr->nRv));
  const int nKind = RelayCheck_GreetingLine(sv);
  if (nKind == GREETING_MORE && ++pr->nLines < kMaxLines) {
    ASock_AsyncGetLine(pr->pas, &pr->pszLine, &pr->nRv, pr->pgd, Probe_GreetingLine, pr);
    return;
  }
  pr->strGreeting = "greeting " + std::string(LogText(sv, 200).c_str());
  if (nKind != GREETING_OK) {
    Probe_Failed(pr, nKind == GREETING_MORE ? "greeting of more than " + std::to_string(kMaxLines) + " lines"
                                            : pr->strGreeting);
    return;
  }
  pr->nStep = STEP_QUIT;
  pr->nLines = 0;
  SmtpText_Queue(pr->pas, gpszRelayCheckQuit);
  ASock_LineModeRoundTrip(pr->pas, nullptr, 0, &pr->pszLine, &pr->nRv, pr->pgd, Probe_QuitLine, pr);
}

void Probe_ReadGreeting(RelayProbe* pr) {
  pr->nStep = STEP_GREETING;
  pr->nLines = 0;
  ASock_SetLineMode(pr->pas, 0, 0, kLineLimit);
  if (loadbalance_relay_dialect(pr->prc->lb, pr->h) == RELAY_DIALECT_PROXY) {
    // The relay reads a header before it greets: LOCAL says that the
    // connection is the proxy's own, no client's.
    const std::string strHeader = proxyv2_local_header();
    ASock_Buffer(pr->pas, strHeader.data(), static_cast<int>(strHeader.size()));
  }
  ASock_LineModeRoundTrip(pr->pas, nullptr, 0, &pr->pszLine, &pr->nRv, pr->pgd, Probe_GreetingLine, pr);
}

void Probe_TlsDone(void* p) {
  auto* pr = static_cast<RelayProbe*>(p);
  if (pr->nRv != 0) {
    const int err = GDisp_GetAsyncError(pr->pgd);
    Probe_Failed(pr, "TLS handshake failed: " + ErrText(err) + " (" + std::to_string(err) + ")" +
                         ASockSSL_FailureReason(pr->pas));
    return;
  }
  Probe_ReadGreeting(pr);
}

// A certificate that does not verify is refused unless the list accepts
// such relays, as for a session; the refusal shows in the handshake's failure.
int Probe_BadCert(void* cx) {
  auto* pr = static_cast<RelayProbe*>(cx);
  return loadbalance_accepts_bad_certs(pr->prc->lb) ? 0 : 1;
}

void Probe_Connected(void* p) {
  auto* pr = static_cast<RelayProbe*>(p);
  const int err = GDisp_GetAsyncError(pr->pgd);
  if (pr->nStatus == ASOCK_NAME_FAILED) {
    Probe_Failed(pr, std::string("name lookup failed: ") + GDisp_GetAddrErrorText(err) + " (" +
                         std::to_string(err) + ")");
    return;
  }
  if (pr->nStatus != ASOCK_CONNECTED) {
    Probe_End(pr, loadbalance_localfailure(err) ? VERDICT_NONE : VERDICT_FAILED,
              "connect failed: " + ErrText(err) + " (" + std::to_string(err) + ")");
    return;
  }
  if (!pr->h->dossl) {
    Probe_ReadGreeting(pr);
    return;
  }
  pr->nStep = STEP_TLS;
  if (ASockSSL_Enable(pr->pas, 0) != 0) {
    Probe_End(pr, VERDICT_NONE, "TLS could not be set up on the socket");
    return;
  }
  ASockSSL_SetBadCertHook(pr->pas, Probe_BadCert, pr);
  ASockSSL_SetClientAuthDataHook(pr->pas, nullptr, nullptr);
  pr->nRv = ASOCK_ERROR;
  ASock_AsyncWrite(pr->pas, nullptr, 0, &pr->nRv, pr->pgd, Probe_TlsDone, pr);
}

void Probe_Start(RelayProbe* pr) {
  pr->pas = ASock_New();
  if (pr->pas == nullptr) {
    Probe_End(pr, VERDICT_NONE, "no socket");
    return;
  }
  pr->nStep = STEP_CONNECT;
  // Left so when the time limit cancels the connect.
  pr->nStatus = ASOCK_INTERRUPTED;
  GDisp_Timer(pr->pgdTimer, pr->s.uTimeout * 1000u, Probe_TimedOut, pr);
  ASock_ConnectByName(pr->pas, pr->h->host, -1, static_cast<int>(pr->h->port), &pr->nStatus, pr->pgd,
                      Probe_Connected, pr);
}

// On pgdTimer. A down relay is probed at every tick, an up one every
// TicksPerProbe ticks; a session's mark is seen at the next tick.
void Probe_Tick(void* p) {
  auto* pr = static_cast<RelayProbe*>(p);
  RelayCheck* prc = pr->prc;
  {
    std::lock_guard<std::mutex> g(prc->mt);
    if (!Probe_Wanted(pr)) {
      pr->bIdle = true;
      return;
    }
    pr->s = prc->settings;
  }
  if (pr->nTicksLeft > 0 && !loadbalance_is_down(prc->lb, pr->h)) {
    --pr->nTicksLeft;
    Probe_Schedule(pr);
    return;
  }
  pr->nTicksLeft = TicksPerProbe(pr->s.uInterval) - 1;
  Probe_Start(pr);
}

// Caller holds prc->mt; the probe is idle. Its count starts from the list's
// mark, as a relay new to the checks does.
void Probe_Run(RelayProbe* pr) {
  pr->bIdle = false;
  pr->count = RelayCheckCount{lbhost_up(pr->h, time(nullptr)), 0, 0};
  pr->nTicksLeft = 0;  // probed at once
  GDisp_Resume(pr->pgdTimer, Probe_Tick, pr);
}

RelayProbe* Probe_New(RelayCheck* prc, lbhost* h) {
  auto pr = std::make_unique<RelayProbe>();
  pr->prc = prc;
  pr->h = h;
  pr->pgd = GDisp_New(prc->pgdc);
  pr->pgdTimer = GDisp_New(prc->pgdc);
  if (pr->pgd == nullptr || pr->pgdTimer == nullptr) {
    if (pr->pgd != nullptr) GDisp_Delete(pr->pgd);
    if (pr->pgdTimer != nullptr) GDisp_Delete(pr->pgdTimer);
    return nullptr;
  }
  GDisp_Group(pr->pgd, pr->pgdTimer);
  pr->bIdle = true;
  prc->vProbes.push_back(std::move(pr));
  return prc->vProbes.back().get();
}

}  // namespace

unsigned RelayCheck_DownIntervalSecs(unsigned uInterval) {
  const unsigned u = uInterval / 5;
  return u > 0 ? u : 1;
}

int RelayCheckCount_Add(RelayCheckCount* pc, bool bMarkedDown, bool bOk, unsigned uRise, unsigned uFall) {
  if (pc->bUp == bMarkedDown) *pc = RelayCheckCount{!bMarkedDown, 0, 0};
  if (bOk) {
    pc->nBad = 0;
    if (pc->bUp || ++pc->nGood < uRise) return RELAYCHECK_SAME;
    *pc = RelayCheckCount{true, 0, 0};
    return RELAYCHECK_UP;
  }
  pc->nGood = 0;
  if (!pc->bUp || ++pc->nBad < uFall) return RELAYCHECK_SAME;
  *pc = RelayCheckCount{false, 0, 0};
  return RELAYCHECK_DOWN;
}

int RelayCheck_GreetingLine(std::string_view svLine) {
  const auto IsDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (svLine.size() < 3 || !IsDigit(svLine[0]) || !IsDigit(svLine[1]) || !IsDigit(svLine[2]))
    return GREETING_REFUSED;
  if (svLine.size() > 3 && svLine[3] == '-') return GREETING_MORE;
  if (svLine.size() > 3 && svLine[3] != ' ') return GREETING_REFUSED;
  return svLine[0] == '2' ? GREETING_OK : GREETING_REFUSED;
}

RelayCheck* RelayCheck_New(GDispCx* pgdc, loadbalance* lb, LogCx* plcx) {
  auto* prc = new (std::nothrow) RelayCheck;
  if (prc == nullptr) return nullptr;
  prc->pgdc = pgdc;
  prc->lb = lb;
  prc->plcx = plcx;
  return prc;
}

void RelayCheck_Follow(RelayCheck* prc, const RelayCheckSettings& s) {
  loadbalance* lb = prc->lb;
  loadbalance_set_checked(lb, s.uInterval > 0, s.ulFailover);
  std::lock_guard<std::mutex> g(prc->mt);
  prc->settings = s;
  for (auto& pr : prc->vProbes) pr->bListed = false;
  for (lbhost* h = lb->head.__dbllNext; h != nullptr && h != &lb->head; h = h->__dbllNext) {
    RelayProbe* pr = nullptr;
    for (auto& prHave : prc->vProbes)
      if (prHave->h == h) pr = prHave.get();
    if (pr == nullptr && s.uInterval > 0 && !prc->bStopped) pr = Probe_New(prc, h);
    if (pr == nullptr) continue;
    pr->bListed = true;
    if (pr->bIdle && Probe_Wanted(pr)) Probe_Run(pr);
  }
}

void RelayCheck_Stop(RelayCheck* prc) {
  std::lock_guard<std::mutex> g(prc->mt);
  prc->bStopped = true;
}

void RelayCheck_Delete(RelayCheck* prc) {
  if (prc == nullptr) return;
  for (auto& pr : prc->vProbes) {
    if (pr->pas != nullptr) ASock_Delete(pr->pas, 0);
    GDisp_Delete(pr->pgdTimer);
    GDisp_Delete(pr->pgd);
  }
  delete prc;
}
