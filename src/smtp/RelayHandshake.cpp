// The relay handshake: connect a relay, read its greeting, introduce the
// client with XPEHLO and turn the relay's reply into the client's EHLO/HELO
// reply. Every step runs on the session's dispatcher; the only shared data
// touched here are the relay list (locked by itself) and the service's
// SSLEnable and bSSLOK, read under the read side of prlConfig.
#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "certs/CertMapper.h"
#include "platform/ConfigLock.h"
#include "transport/ErLog.h"
#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/LogText.h"
#include "platform/MemCx.h"
#include "platform/MsecClock.h"
#include "session/ErSteps.h"
#include "session/ErOwner.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"
#include "smtp/RelayHandshake.h"
#include "transport/loadbalance.h"
#include "session/RelayKeywords.h"

namespace {

constexpr int kRelayLineLimit = 2048;
// A real relay's reply has a few dozen lines; these only stop a flood.
constexpr int kRelayReplyMaxLines = 1000;
constexpr int kRelayReplyMaxBytes = 64 * 1024;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
// Between the mechanisms of an AUTH line: blanks and every control byte.
bool IsAuthSeparator(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c != '\0' && (u <= ' ' || u == 0x7f);
}

// Replaces a text of the session arena by a copy of n bytes, reusing the old
// block. Null when the arena cannot give the block.
char* Er_ResizeCopy(Er* me, char* pszOld, const char* pData, size_t n) {
  auto* psz = static_cast<char*>(me->pmcx->Realloc(me->pmcx, pszOld, n + 1));
  if (psz == nullptr) return nullptr;
  memcpy(psz, pData, n);
  psz[n] = '\0';
  return psz;
}

// A relay line whose status is followed by '-' has more lines after it.
bool LineContinues(const char* pszLine) { return pszLine[3] == '-'; }

// Adds the held line to the client's reply, which is sent only once the
// relay's reply is complete: a relay failing half-way leaves the client with
// the 421 alone.
bool Er_KeepHeldLine(Er* me) {
  const size_t nOld = static_cast<size_t>(me->nEhloReplyLen);
  const size_t nLine = static_cast<size_t>(me->nLastLineLen);
  const std::string_view svEnd = SmtpText(gpszCRLF);
  const size_t nNeed = nOld + nLine + svEnd.size() + 1;  // and a terminating NUL
  if (me->pszEhloReply == nullptr || nNeed > static_cast<size_t>(me->nEhloReplyRoom)) {
    // Doubling: a reply of many lines costs a few copies, not one per line.
    const size_t nRoom = std::max({nNeed, 2 * static_cast<size_t>(me->nEhloReplyRoom), size_t{512}});
    auto* psz = static_cast<char*>(me->pmcx->Realloc(me->pmcx, me->pszEhloReply, nRoom));
    if (psz == nullptr) return false;
    me->pszEhloReply = psz;
    me->nEhloReplyRoom = static_cast<int>(nRoom);
  }
  memcpy(me->pszEhloReply + nOld, me->lastLine, nLine);
  memcpy(me->pszEhloReply + nOld + nLine, svEnd.data(), svEnd.size());
  me->pszEhloReply[nOld + nLine + svEnd.size()] = '\0';
  me->nEhloReplyLen = static_cast<int>(nOld + nLine + svEnd.size());
  return true;
}

// A relay reply line is passed on to the client: a CR or LF inside it is no
// line end and must not become one there, and a NUL would cut the line for
// the keyword checks. Each becomes a blank.
void Er_FlattenRelayLine(Er* me) {
  for (int i = 0; i < me->nRv; ++i) {
    char& c = me->pszLine[i];
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
}

// The relay is of no more use in the middle of the handshake (silent, or
// its connection gone), with nothing of it sent to the client yet: marked
// down, and the session goes on to the next relay, while the list has one
// this session has not yet left.
void Er_RelayLeave(Er* me) {
  ASock_Delete(me->pasS, 0);
  me->pasS = nullptr;
  loadbalance* lb = &me->ppasOwner->lb;
  if (!Er_RelayDown(me) || ++me->nRelaysGivenUp >= loadbalance_size(lb)) {
    smtp_tempfail(me);
    return;
  }
  // A new attempt starts without a relay name (the list fills it in).
  MemCx_Free(me->pmcx, me->curhost);
  me->curhost = nullptr;
  loadbalance_connect(lb, me->ullSid, &me->nRv, &me->pasS, me->plcx, me->pmcx, &me->curhost, me->pst->failoversec,
                      me->pgd, getwelcome, me);
}

// The relay stayed silent past FailoverTimeout (on the session's dispatcher,
// its read already cancelled).
void smtp_relaytimedout(void* p) {
  auto* me = static_cast<Er*>(p);
  LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Timeout in response to %s from %s\n", ER_SID(me),
               me->pszRelayWait, smtp_backend_name(me));
  ProxyMetrics_Failure(me->ppasOwner->pMetrics, ER_FAIL_RELAY_TIMEOUT);
  Er_RelayLeave(me);
}

// The relay's answer to the client's own EHLO or HELO, once the client has
// been introduced (XCLIENT took, or the relay greeted after the PROXY
// header), is its verdict on the client: a 4xx or 5xx there goes to the
// client, and the relay is kept. A 421 stays the relay's own failure, as it
// is closing. The XPEHLO line introduces and greets at once: a refusal of it
// is the relay's.
bool Er_IsClientVerdict(Er* me) {
  const bool bIntroduced = me->nRelayDialect == RELAY_DIALECT_PROXY ||
                           (me->nRelayDialect == RELAY_DIALECT_XCLIENT && me->bRelayIntroduced);
  if (!bIntroduced || me->nEhlo == ER_GREETING_NONE || me->nRv < 4) return false;
  const char* psz = me->pszLine;
  return (psz[0] == '4' || psz[0] == '5') && IsDigit(psz[1]) && IsDigit(psz[2]) && memcmp(psz, "421", 3) != 0;
}

// The whole verdict is read: it goes to the client as the relay sent it, and
// the command loop goes on with the relay connected and introduced, so that
// the client's next EHLO or HELO goes to it alone.
void Er_PassVerdict(Er* me) {
  Er_RelayWaitEnd(me);
  me->bClientRefused = 1;
  // A held first command is answered by the refusal: it never reaches the
  // relay, which has just said no to the client.
  Er_DropHeldCommand(me);
  ASock_Buffer(me->pasC, me->pszEhloReply, me->nEhloReplyLen);
  me->nEhloReplyLen = 0;
  Er_AwaitCommand(me, Er_GetAuth);
}

// A relay that has refused this client on this connection and then answers
// its next EHLO or HELO with 421 or by closing has run out of patience with
// the client (Postfix's smtpd_hard_error_limit), which is no fault of the
// relay's: marking it down would let a client take relays out of service
// after all.
bool Er_RelayDoneWithClient(Er* me) {
  if (!me->bClientRefused) return false;
  return me->nRv == 0 || me->nRv == ASOCK_ERROR || (me->nRv >= 4 && memcmp(me->pszLine, "421", 3) == 0);
}

// One line of the verdict, its status checked: logged as it came, and kept
// whole, flattened as a line of the EHLO reply is.
void Er_KeepVerdictLine(Er* me) {
  if (!Er_RelayReplyWithinBounds(me, "EHLO command")) {
    Er_RelayRefused(me);
    return;
  }
  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "%s refused by %s: %s\n", ER_SID(me),
               me->nEhlo == ER_GREETING_EHLO ? "EHLO" : "HELO", smtp_backend_name(me),
               LogText(me->pszLine, me->nRv).c_str());
  Er_FlattenRelayLine(me);
  // The client reads the separator after the status: a relay's other
  // character there ("50200 text") becomes the space of a last line.
  if (!LineContinues(me->pszLine)) me->pszLine[3] = ' ';
  if (!Er_HoldLine(me) || !Er_KeepHeldLine(me)) {
    Er_HandshakeFailed(me);
    return;
  }
  if (LineContinues(me->pszLine)) {
    Er_ReadRelayLine(me, smtp_ehloverdict);
  } else {
    Er_PassVerdict(me);
  }
}

}  // namespace

bool Er_ClientOnTls(Er* me) {
  int nOn = 0;
  ASockSSL_SecurityStatus(me->pasC, &nOn, nullptr, nullptr, nullptr, nullptr);
  return nOn != 0;
}

bool Er_CanStartTLS(Er* me) {
  if (Er_ClientOnTls(me)) return false;
  ErOwner* ppas = me->ppasOwner;
  std::shared_lock lock(ppas->prlConfig);
  // A refresh may have turned SSLEnable off since TLS was set up at start.
  return ppas->cfg.bSecure != 0 && ppas->bSSLOK != 0;
}

// Holds the current relay line back as the one to send next: the bytes
// read, up to where the AUTH filter may have ended the line early.
bool Er_HoldLine(Er* me) {
  const size_t n = strnlen(me->pszLine, static_cast<size_t>(me->nRv));
  char* psz = Er_ResizeCopy(me, me->lastLine, me->pszLine, n);
  if (psz == nullptr) return false;
  me->lastLine = psz;
  me->nLastLineLen = static_cast<int>(n);
  return true;
}

bool Er_RelayReplyWithinBounds(Er* me, const char* pszContext) {
  ++me->nRelayReplyLines;
  me->nRelayReplyBytes += me->nRv > 0 ? me->nRv : 0;
  const bool bWithin = me->nRelayReplyLines <= kRelayReplyMaxLines && me->nRelayReplyBytes <= kRelayReplyMaxBytes;
  if (!bWithin) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Reply too long in response to %s from %s: %d lines, %d bytes\n",
                 ER_SID(me), pszContext, smtp_backend_name(me), me->nRelayReplyLines, me->nRelayReplyBytes);
  }
  // The reply's last line, or a relay given up: the next reply counts anew.
  if (!bWithin || me->nRv < 4 || !LineContinues(me->pszLine)) {
    me->nRelayReplyLines = 0;
    me->nRelayReplyBytes = 0;
  }
  return bWithin;
}

void Er_ReadRelayLine(Er* me, GDispCallbackFn fn) {
  ASock_AsyncGetLine(me->pasS, &me->pszLine, &me->nRv, me->pgd, fn, me);
}

void Er_RelayWaitEnd(Er* me) { smtp_relaywaitend(me); }

// Marks the relay down as a failed connect does, so that later sessions pass
// it over. False for a backend that is not from the relay list (the mail host
// of a certificate login).
bool Er_RelayDown(Er* me) {
  if (me->curhost == nullptr) return false;
  loadbalance_markdown(&me->ppasOwner->lb, me->curhost, me->pst->failoversec);
  return true;
}

// The relay answered its greeting or XPEHLO with a failure: the session goes
// into the temporary-failure mode and the relay is marked down.
void Er_RelayRefused(Er* me) {
  ProxyMetrics_Failure(me->ppasOwner->pMetrics, ER_FAIL_INTRODUCTION_REFUSED);
  Er_RelayWaitEnd(me);
  Er_RelayDown(me);
  smtp_tempfail(me);
}

// A relay whose connection ended (end of stream, a socket error) has said
// nothing the session must keep to: it is left as a silent one is. A reply,
// even one that is no proper SMTP line, is taken as the relay's refusal.
void Er_RelayReplyFailed(Er* me) {
  if (me->nRv == 0 || me->nRv == ASOCK_ERROR) {
    Er_RelayWaitEnd(me);
    Er_RelayLeave(me);
    return;
  }
  Er_RelayRefused(me);
}

// The handshake fails for a reason of the proxy's own: the relay is not to
// blame.
void Er_HandshakeFailed(Er* me) {
  Er_RelayWaitEnd(me);
  smtp_tempfail(me);
}

const char* smtp_backend_name(Er* me) {
  const char* pszName = Er_BackendName(me);
  return pszName != nullptr ? pszName : "backend";
}

void Er_KeepHeloHost(Er* me, const char* host, int hlen) {
  // The session arena zero-fills and never fails in practice; without the
  // block the name is simply left out of XPEHLO.
  me->heloHost = Er_ResizeCopy(me, me->heloHost, host, hlen > 0 ? static_cast<size_t>(hlen) : 0);
  me->nHeloHostLen = me->heloHost != nullptr && hlen > 0 ? hlen : 0;
}

bool Er_HoldCommand(Er* me, const char* pszLine, int nLen) {
  char* psz = Er_ResizeCopy(me, me->pszHeldCommand, pszLine, nLen > 0 ? static_cast<size_t>(nLen) : 0);
  if (psz == nullptr) return false;
  me->pszHeldCommand = psz;
  me->nHeldCommandLen = nLen > 0 ? nLen : 0;
  return true;
}

void Er_DropHeldCommand(Er* me) {
  MemCx_Free(me->pmcx, me->pszHeldCommand);
  me->pszHeldCommand = nullptr;
  me->nHeldCommandLen = 0;
}

void smtp_connect(Er* me, const char* host, int hlen) {
  Er_KeepHeloHost(me, host, hlen);
  Er_ConnectRelay(me);
}

void Er_ConnectRelay(Er* me) {
  if (me->pasS != nullptr && smtp_proxyheaderstale(me)) {
    // The relay has seen no more than the client's earlier EHLO, which the
    // new connection repeats.
    ASock_Delete(me->pasS, 0);
    me->pasS = nullptr;
    MemCx_Free(me->pmcx, me->curhost);
    me->curhost = nullptr;
  }
  if (me->pasS != nullptr) {
    smtp_xproxyehlo(me);
    return;
  }
  loadbalance_connect(&me->ppasOwner->lb, me->ullSid, &me->nRv, &me->pasS, me->plcx, me->pmcx, &me->curhost,
                      me->pst->failoversec, me->pgd, getwelcome, me);
}

// Checks the relay connect's result, then reads the relay's greeting.
void getwelcome(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->nRv != LB_CONNECTED) {
    smtp_tempfail(me);
    return;
  }
  ASock_SetLineMode(me->pasS, 0, 0, kRelayLineLimit);
  smtp_relaywait(me, "SMTP banner");
  // A new connection: nothing of the last relay's introduction holds.
  me->nRelayDialect = loadbalance_dialect(&me->ppasOwner->lb, me->curhost);
  me->bRelayIntroduced = 0;
  me->bClientRefused = 0;
  me->nRelayReplyLines = 0;
  me->nRelayReplyBytes = 0;
  if (me->nRelayDialect == RELAY_DIALECT_PROXY) {
    // The header goes before the relay has said anything.
    smtp_proxyheader(me);
    ASock_LineModeRoundTrip(me->pasS, nullptr, 0, &me->pszLine, &me->nRv, me->pgd, Er_GotServerWelcome, me);
    return;
  }
  Er_ReadRelayLine(me, Er_GotServerWelcome);
}

void smtp_relaywait(Er* me, const char* context) {
  if (me->pgdRelayTimer == nullptr) {
    me->pgdRelayTimer = GDisp_New(GDisp_GetCx(me->pgd));
    GDisp_Group(me->pgd, me->pgdRelayTimer);
  }
  const uint32_t uMsecs = me->pst->failoversec * 1000u;
  me->pszRelayWait = context;
  me->uRelayWaitDeadline = GetNowMsecs() + uMsecs;
  me->bRelayWaiting = 1;
  // The timer of the wait before (the greeting's, for the XPEHLO reply) ends
  // sooner and sets itself again for the rest: setting a timer costs a
  // system call when it becomes the thread's earliest.
  if (me->bRelayTimerArmed) return;
  me->bRelayTimerArmed = 1;
  GDisp_Timer(me->pgdRelayTimer, uMsecs, smtp_relaytimeout, me);
}

void smtp_relaywaitend(Er* me) {
  if (me->pgdRelayTimer != nullptr) GDisp_Cancel(me->pgdRelayTimer);
  me->bRelayWaiting = 0;
  me->bRelayTimerArmed = 0;
}

void smtp_relaywaitpause(Er* me) { me->bRelayWaiting = 0; }

void smtp_relaytimeout(void* p) {
  auto* me = static_cast<Er*>(p);
  me->bRelayTimerArmed = 0;
  // Between two waits (a client certificate being mapped): nothing to bound.
  if (!me->bRelayWaiting) return;
  const uint32_t uNow = GetNowMsecs();
  if (!MsecDeadline_Passed(uNow, me->uRelayWaitDeadline)) {
    me->bRelayTimerArmed = 1;
    GDisp_Timer(me->pgdRelayTimer, MsecDeadline_Wait(uNow, me->uRelayWaitDeadline), smtp_relaytimeout, me);
    return;
  }
  me->bRelayWaiting = 0;
  // Runs on the timer's dispatcher: cancels the relay read pending on the
  // session's own alone (the session timer, grouped too, runs on) and goes on
  // there.
  GDisp_Cancel(me->pgd);
  GDisp_Resume(me->pgd, smtp_relaytimedout, me);
}

// Classifies the relay line just read: 0 a 2xx, else its first digit (logged), -1 no usable line.
int smtp_backend_stat(Er* me, const char* context, const char* pszAdvice) {
  const char* pszHost = smtp_backend_name(me);
  if (me->nRv == 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Zero read in response to %s from %s\n", ER_SID(me), context,
                 pszHost);
    return -1;
  }
  if (me->nRv == ASOCK_ERROR) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Error %d in response to %s from %s\n", ER_SID(me),
                 GDisp_GetAsyncError(me->pgd), context, pszHost);
    return -1;
  }
  if (me->nRv == ASOCK_LINE_TOO_LONG) {
    // Its bytes are still unread: there is no line to show.
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Long line in response to %s from %s\n", ER_SID(me), context,
                 pszHost);
    return -1;
  }
  // A negative result carries no line of its own (the slot may be stale).
  const char* pszLine = me->nRv > 0 && me->pszLine != nullptr ? me->pszLine : "";
  const int nLine = me->nRv > 0 ? me->nRv : 0;
  if (nLine < 4) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Short line in response to %s from %s: %s\n", ER_SID(me), context,
                 pszHost, LogText(pszLine, nLine).c_str());
    return -1;
  }
  if (pszLine[0] < '2' || pszLine[0] > '5' || !IsDigit(pszLine[1]) || !IsDigit(pszLine[2])) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Invalid status in response to %s from %s: %s\n", ER_SID(me),
                 context, pszHost, LogText(pszLine, nLine).c_str());
    return -1;
  }
  if (pszLine[0] == '2') {
    Er_FlattenRelayLine(me);
    return 0;
  }
  LogCx_Printf(me->plcx, pszLine[0] == '4' ? LOG_SESSION : LOG_FAILURE,
               ER_SID_FMT "error in response to %s from %s: %s%s\n", ER_SID(me), context, pszHost,
               LogText(pszLine, nLine).c_str(), pszAdvice != nullptr ? pszAdvice : "");
  return pszLine[0] - '0';
}

void Er_GotServerWelcome(void* p) {
  auto* me = static_cast<Er*>(p);
  if (smtp_backend_stat(me, "SMTP banner") != 0) {
    Er_RelayReplyFailed(me);
    return;
  }
  if (!Er_RelayReplyWithinBounds(me, "SMTP banner")) {
    Er_RelayRefused(me);
    return;
  }
  LogCx_Printf(me->plcx, LOG_BACKEND_GREETING, ER_SID_FMT "banner from remote host: %s\n", ER_SID(me),
               LogText(me->pszLine, me->nRv).c_str());
  if (IsDigit(me->pszLine[1]) && IsDigit(me->pszLine[2]) && LineContinues(me->pszLine)) {
    Er_ReadRelayLine(me, Er_GotServerWelcome);
    return;
  }
  // The introduction's wait follows at once and takes the timer over.
  smtp_relaywaitpause(me);
  assert(me->nAuthType == AUTHNONE || me->nAuthType == AUTHSSL);
  smtp_getTLSinfo(me);
}

// Maps a client certificate no step has recorded yet, then introduces the client.
void smtp_getTLSinfo(Er* me) {
  bool bMap = me->pcm != nullptr && !me->bBadClientCert && me->pccClientCert == nullptr &&
              (me->nAuthType == AUTHNONE || me->nAuthType == AUTHSSL) && me->pszWireUser == nullptr;
  if (bMap) {
    int nSSL = 0;
    ASockSSL_SecurityStatus(me->pasC, &nSSL, nullptr, nullptr, nullptr, &me->pccClientCert);
    if (nSSL != 0 && me->pccClientCert != nullptr) {
      // XPEHLO follows in every case, with the user only when one was found.
      me->nAuthType = AUTHSSL;
      CertMapper_CertToUid(me->pcm, me->pccClientCert, me->lpool,
                           me->pst->bHostedDomains ? me->pst->pszBaseDN : nullptr,
                           me->pst->ugbasedn != nullptr ? me->pst->ugbasedn : me->pst->pszBaseDN, &me->pszWireUser,
                           me->pmcx, me->pgd, smtp_xproxyehlo, me);
      return;
    }
  }
  smtp_xproxyehlo(me);
}

void smtp_ehlostart(void* p) {
  auto* me = static_cast<Er*>(p);
  me->nEhloReplyLen = 0;  // a new reply, whatever an earlier relay left
  me->bRelayChunking = 0;
  const char* pszContext = me->nRelayDialect == RELAY_DIALECT_XPEHLO ? "XPEHLO command" : "EHLO command";
  if (Er_IsClientVerdict(me)) {
    Er_KeepVerdictLine(me);
    return;
  }
  if (smtp_backend_stat(me, pszContext) != 0) {
    if (Er_RelayDoneWithClient(me)) {
      Er_HandshakeFailed(me);
      return;
    }
    Er_RelayReplyFailed(me);
    return;
  }
  if (!Er_RelayReplyWithinBounds(me, pszContext)) {
    Er_RelayRefused(me);
    return;
  }
  if (!Er_HoldLine(me)) {
    Er_HandshakeFailed(me);
    return;
  }
  if (LineContinues(me->pszLine)) {
    Er_ReadRelayLine(me, smtp_ehlofilter);
  } else {
    smtp_ehlofinish(me);
  }
}

void smtp_ehloverdict(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->nRv < 4) {
    // Nothing of a line (end of stream, an error, a long line) or a short one.
    smtp_backend_stat(me, "EHLO command");
    Er_RelayReplyFailed(me);
    return;
  }
  // Every line of a reply has its status; another one here is no verdict.
  if (memcmp(me->pszLine, me->lastLine, 3) != 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Invalid status in response to %s from %s: %s\n", ER_SID(me),
                 "EHLO command", smtp_backend_name(me), LogText(me->pszLine, me->nRv).c_str());
    Er_RelayRefused(me);
    return;
  }
  Er_KeepVerdictLine(me);
}

int smtp_ehlomatch(const char* pszKeyword, const char* pszWord) {
  size_t n = strlen(pszWord);
  return strncasecmp(pszKeyword, pszWord, n) == 0 && !IsAlnum(pszKeyword[n]);
}

int smtp_ehlokeep(Er* me) {
  // The keyword follows the status and its separator. A line of exactly
  // "250" plus a separator has an empty keyword, which matches nothing.
  const char* pszKeyword = me->pszLine + 4;
  if (smtp_ehlomatch(pszKeyword, "STARTTLS") || smtp_ehlomatch(pszKeyword, "TLS")) return 0;
  if (smtp_ehlomatch(pszKeyword, "AUTH")) return smtp_authfilter(me) != AUTHFILTER_NONE;
  if (smtp_ehlomatch(pszKeyword, "LANG")) return 0;
  for (const char* const* ppsz = def_ehlolist; *ppsz != nullptr; ++ppsz) {
    if (smtp_ehlomatch(pszKeyword, *ppsz)) return 1;
  }
  for (char** ppsz = me->pst->ehlokeywords; ppsz != nullptr && *ppsz != nullptr; ++ppsz) {
    // An empty configured keyword would match any keyword not followed by a
    // letter or digit; it stands for nothing.
    if (**ppsz != '\0' && smtp_ehlomatch(pszKeyword, *ppsz)) return 1;
  }
  return 0;
}

void smtp_ehlofilter(void* p) {
  auto* me = static_cast<Er*>(p);
  const char* pszContext = me->nRelayDialect == RELAY_DIALECT_XPEHLO ? "XPEHLO filter" : "EHLO filter";
  if (smtp_backend_stat(me, pszContext) != 0) {
    Er_RelayReplyFailed(me);
    return;
  }
  if (!Er_RelayReplyWithinBounds(me, pszContext)) {
    Er_RelayRefused(me);
    return;
  }
  if (smtp_ehlomatch(me->pszLine + 4, "CHUNKING")) me->bRelayChunking = 1;
  // Decided before the line is held: the AUTH filter may shorten it, but
  // not the status and separator read below.
  if (me->nEhlo == ER_GREETING_EHLO && smtp_ehlokeep(me)) {
    if (!Er_KeepHeldLine(me) || !Er_HoldLine(me)) {
      Er_HandshakeFailed(me);
      return;
    }
  }
  if (LineContinues(me->pszLine)) {
    Er_ReadRelayLine(me, smtp_ehlofilter);
  } else {
    smtp_ehlofinish(me);
  }
}

int smtp_authfilter(Er* me) {
  char* pszLine = me->pszLine;
  // "250-AUTH" alone: nothing to filter, the line passes as it is.
  if (pszLine[8] == '\0') return AUTHFILTER_BARE;
  // The list is rebuilt from the known mechanisms alone, one blank between
  // them: clients split it at blanks, and whatever else stood there (a word
  // of other characters, a control byte) could be read as a mechanism by
  // one parser and not by another. "AUTH=" (for old clients) keeps its '='.
  if (pszLine[8] != '=') pszLine[8] = ' ';
  const char* p = pszLine + 9;
  char* pOut = pszLine + 9;
  int found = AUTHFILTER_NONE;
  while (*p != '\0') {
    while (IsAuthSeparator(*p)) ++p;
    const char* pEnd = p;
    while (*pEnd != '\0' && !IsAuthSeparator(*pEnd)) ++pEnd;
    if (pEnd == p) break;
    const size_t nWord = static_cast<size_t>(pEnd - p);
    bool bKnown = false;
    for (const char* const* ppsz = def_authlist; *ppsz != nullptr && !bKnown; ++ppsz) {
      bKnown = nWord == strlen(*ppsz) && strncasecmp(p, *ppsz, nWord) == 0;
    }
    if (bKnown) {
      if (found == AUTHFILTER_KEPT) *pOut++ = ' ';
      memmove(pOut, p, nWord);  // never ahead of what is still to be read
      pOut += nWord;
      found = AUTHFILTER_KEPT;
    }
    p = pEnd;
  }
  *pOut = '\0';
  return found;
}

// What a relay of the proxy dialect offers a plain-text client, for the
// proxy's own replies to such clients' EHLO (RelayKeywords.h): the lines of
// the filtered reply after the relay's first one, each a continuation line.
// A client on TLS may be offered more (AUTH), which plain text must not see.
static void Er_RememberRelayKeywords(Er* me) {
  if (me->nEhlo != ER_GREETING_EHLO || me->nRelayDialect != RELAY_DIALECT_PROXY || Er_ClientOnTls(me)) return;
  std::string lines;
  // Without a line kept after the first, the held line is that first one.
  if (me->nEhloReplyLen > 0) {
    const std::string_view svEnd = SmtpText(gpszCRLF);
    const std::string_view reply(me->pszEhloReply, static_cast<size_t>(me->nEhloReplyLen));
    const size_t nFirstEnd = reply.find(svEnd);
    if (nFirstEnd != std::string_view::npos) lines.assign(reply.substr(nFirstEnd + svEnd.size()));
    const size_t nLast = lines.size();
    lines.append(me->lastLine, static_cast<size_t>(me->nLastLineLen));
    if (me->nLastLineLen > 3) lines[nLast + 3] = '-';
    lines.append(svEnd);
  }
  RelayKeywords_Remember(me->ppasOwner->pRelayKeywords, me->uRelayKeywordsGen, std::move(lines));
}

void smtp_ehlofinish(Er* me) {
  Er_RelayWaitEnd(me);
  Er_RememberRelayKeywords(me);
  if (me->pszHeldCommand != nullptr) {
    // The client had its EHLO or HELO reply from the proxy; this one only
    // tells the relay who it is. Its first command goes on as it came.
    me->nEhloReplyLen = 0;
    char* pszFirst = me->pszHeldCommand;
    const int nFirst = me->nHeldCommandLen;
    me->pszHeldCommand = nullptr;
    me->nHeldCommandLen = 0;
    Er_PassFirstCommand(me, pszFirst, nFirst);
    MemCx_Free(me->pmcx, pszFirst);
    return;
  }
  if (me->nEhlo == ER_GREETING_NONE) {
    if (me->heloHost != nullptr) {
      // The client's first command goes to the relay; the pump sends it on.
      char* pszFirst = me->heloHost;
      const int nFirst = me->nHeloHostLen;
      me->heloHost = nullptr;
      me->nHeloHostLen = 0;
      Er_PassFirstCommand(me, pszFirst, nFirst);
      MemCx_Free(me->pmcx, pszFirst);
      return;
    }
    // Certificate login: the mail host is connected before the client has
    // been greeted or has sent anything. Greet it now and run the command
    // loop with the mail host as the relay.
    Er_GreetClient(me);
    return;
  }
  // Offered exactly when the command would be taken.
  const bool bStartTLS = me->nEhlo == ER_GREETING_EHLO && Er_CanStartTLS(me);
  if (me->nEhloReplyLen > 0) ASock_Buffer(me->pasC, me->pszEhloReply, me->nEhloReplyLen);
  me->nEhloReplyLen = 0;
  me->lastLine[3] = bStartTLS ? '-' : ' ';
  ASock_Buffer(me->pasC, me->lastLine, me->nLastLineLen);
  SmtpText_Queue(me->pasC, gpszCRLF);
  if (bStartTLS) SmtpText_Queue(me->pasC, gpszEhloStartTLS);
  Er_AwaitCommand(me, Er_GetAuth);
}
