// The SMTP dialogue with the client before relaying: the greeting, one
// command line at a time, the commands the proxy answers itself (EHLO and
// HELO start the relay handshake; STARTTLS and TLS go to Er_StartTLS; QUIT),
// the hand-over of any other command to the relay, and the temporary-failure
// mode.
//
// Everything here runs on the session's dispatcher; the banner text is read
// under the configuration read lock that Er_ProxyProtoBanner's caller
// (Er_GreetClient) holds.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "transport/ASPiperGuard.h"
#include "platform/ASock.h"
#include "platform/ConfigLock.h"
#include "transport/ErLog.h"
#include "platform/LogText.h"
#include "session/ErOwner.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"
#include "session/ErSteps.h"
#include "smtp/RelayHandshake.h"
#include "transport/loadbalance.h"
#include "session/RelayKeywords.h"

namespace {

constexpr int kLineLimit = 2048;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The words of a command line: all are counted, the first two are kept.
struct CommandWords {
  int nWords = 0;
  size_t aStart[2] = {0, 0};
  size_t aLen[2] = {0, 0};
};

CommandWords SplitWords(std::string_view line) {
  CommandWords cw;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    size_t nStart = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (cw.nWords < 2) {
      cw.aStart[cw.nWords] = nStart;
      cw.aLen[cw.nWords] = i - nStart;
    }
    ++cw.nWords;
  }
  return cw;
}

bool WordIs(std::string_view word, const char* pszCommand) {
  return word.size() == strlen(pszCommand) && strncasecmp(word.data(), pszCommand, word.size()) == 0;
}

// "501 ... does not accept parameters" with the word as typed; the loop goes on.
void Er_RejectParameters(Er* me, std::string_view word) {
  ASock_Printf(me->pasC, gpszNOParameters, static_cast<int>(word.size()), word.data());
  Er_AwaitCommand(me, Er_GetAuth);
}

// The name the proxy gives in an EHLO or HELO reply of its own: this host's.
const char* Er_ProxyHostName() {
  static const std::string s = [] {
    char sz[256] = {};
    if (gethostname(sz, sizeof sz - 1) != 0 || sz[0] == '\0') return std::string("localhost");
    return std::string(sz);
  }();
  return s.c_str();
}

// The client on plain TCP where TLS is required: only the commands that
// lead to STARTTLS are taken.
bool Er_TlsStillRequired(Er* me) { return me->bSSLRequired && !Er_ClientOnTls(me); }

// Whether the proxy answers the client's EHLO or HELO itself instead of
// connecting a relay now. Where TLS is required, nothing reaches a relay
// before it. A PROXY header sent now would say plain TCP: after the STARTTLS
// that the EHLO reply offers, that connection would be thrown away for a new
// one, so it waits for the client's next step. The reply then lists what a
// relay of the list last offered a plain-text client (*ppKeywords); until one
// has, this EHLO goes to a relay to learn it.
bool Er_GreetsLocally(Er* me, std::shared_ptr<const std::string>* ppKeywords) {
  if (me->pasS != nullptr || Er_ClientOnTls(me)) return false;
  if (me->bSSLRequired) return true;
  if (me->nEhlo != ER_GREETING_EHLO || !Er_CanStartTLS(me) ||
      !loadbalance_any_dialect(&me->ppasOwner->lb, RELAY_DIALECT_PROXY))
    return false;
  *ppKeywords = RelayKeywords_Get(me->ppasOwner->pRelayKeywords);
  return *ppKeywords != nullptr;
}

// The proxy's own reply to EHLO or HELO: its host name and, after EHLO, the
// relay keywords it knows (pKeywords, none where TLS is required) and the
// STARTTLS offer.
void Er_GreetLocally(Er* me, std::string_view name, const std::string* pKeywords) {
  Er_KeepHeloHost(me, name.empty() ? "" : name.data(), static_cast<int>(name.size()));
  me->nLocalGreeting = me->nEhlo;
  const bool bStartTLS = me->nEhlo == ER_GREETING_EHLO && Er_CanStartTLS(me);
  ASock_Printf(me->pasC, bStartTLS ? gpszHelloReplyMore : gpszHelloReply, Er_ProxyHostName());
  if (bStartTLS && pKeywords != nullptr && !pKeywords->empty())
    ASock_Buffer(me->pasC, pKeywords->data(), static_cast<int>(pKeywords->size()));
  if (bStartTLS) SmtpText_Queue(me->pasC, gpszEhloStartTLS);
  Er_AwaitCommand(me, Er_GetAuth);
}

// A command before TLS where it is required: NOOP and RSET are answered
// here (a relay would start relaying with them), anything else gets 530.
void Er_RefuseBeforeTls(Er* me, std::string_view first) {
  const bool bHarmless = WordIs(first, "noop") || WordIs(first, "rset");
  SmtpText_Queue(me->pasC, bHarmless ? gpszOKCommand : gpszNOMustStartTLS);
  Er_AwaitCommand(me, Er_GetAuth);
}

// The relay is the mail host that the certificate login connected: the
// backend selection set ppszCurServer and gave up on it only with the socket.
bool Er_OnUsersMailHost(Er* me) {
  return me->nAuthType == AUTHSSL && me->pszWireUser != nullptr && me->pasS != nullptr && me->ppszCurServer != nullptr;
}

}  // namespace

void Er_ProxyProtoSetup(ASock* asock) { ASock_SetLineMode(asock, 0, 0, kLineLimit); }

void Er_ProxyProtoBanner(Er* me) {
  const char* pszBanner = me->ppasOwner->cfg.pszBanner;
  ASock_Printf(me->pasC, gpszGreeting, pszBanner != nullptr ? pszBanner : "");
}

void Er_GreetClient(Er* me) {
  // Accepted just before the drain: the 421 is the greeting, not a 220 that
  // the first command would only find withdrawn.
  if (Er_Draining(me)) {
    Er_ShuttingDown(me);
    return;
  }
  {
    std::shared_lock lock(me->ppasOwner->prlConfig);
    Er_ProxyProtoBanner(me);
  }
  Er_ProxyProtoSetup(me->pasC);
  me->bCommandPhase = 1;
  Er_AwaitCommand(me, Er_GetAuth);
}

void Er_AwaitCommand(Er* me, GDispCallbackFn fn) {
  if (Er_Draining(me)) {
    Er_ShuttingDown(me);
    return;
  }
  me->bAwaitingCommand = 1;
  ASock_LineModeRoundTrip(me->pasC, nullptr, 0, &me->pszLine, &me->nRv, me->pgd, fn, me);
}

// The command loop: acts on one client line (no login is read here).
void Er_GetAuth(void* p) {
  auto* me = static_cast<Er*>(p);
  me->bAwaitingCommand = 0;
  // A certificate login connected to the user's mail host stays one: every
  // XPEHLO to that host (the client's EHLO sends another) names the user.
  if (!Er_OnUsersMailHost(me)) me->nAuthType = AUTHNONE;
  if (smtp_client_stat(me, "command read", Er_GetAuth) != 0) return;
  // A command that came while the service drains gets the 421 as its reply.
  if (Er_Draining(me)) {
    Er_ShuttingDown(me);
    return;
  }
  if (Er_ProxyHeaderUnasked(me, me->pszLine, me->nRv) != 0) return;

  // The line is the socket's own writable buffer, nRv bytes long.
  char* pszLine = me->pszLine;
  std::string_view line(pszLine, static_cast<size_t>(me->nRv));
  CommandWords cw = SplitWords(line);

  if (cw.nWords > 0) {
    std::string_view first = line.substr(cw.aStart[0], cw.aLen[0]);
    std::string_view second = cw.nWords > 1 ? line.substr(cw.aStart[1], cw.aLen[1]) : std::string_view();
    if (WordIs(first, "ehlo") || WordIs(first, "helo")) {
      // Words after the host name are ignored; no host name gives an empty one.
      me->nEhlo = WordIs(first, "ehlo") ? ER_GREETING_EHLO : ER_GREETING_HELO;
      std::shared_ptr<const std::string> pKeywords;
      if (Er_GreetsLocally(me, &pKeywords)) {
        Er_GreetLocally(me, second, pKeywords.get());
        return;
      }
      // The relay hears this greeting and answers it.
      me->nLocalGreeting = ER_GREETING_NONE;
      smtp_connect(me, second.empty() ? "" : second.data(), static_cast<int>(second.size()));
      return;
    }
    if (WordIs(first, "starttls") || WordIs(first, "tls")) {
      if (cw.nWords > 1) {
        Er_RejectParameters(me, first);
        return;
      }
      Er_StartTLS(me, nullptr);
      return;
    }
    if (WordIs(first, "quit")) {
      if (cw.nWords > 1) {
        Er_RejectParameters(me, first);
        return;
      }
      smtp_quit(me);
      return;
    }
  }

  if (Er_TlsStillRequired(me)) {
    Er_RefuseBeforeTls(me, cw.nWords > 0 ? line.substr(cw.aStart[0], cw.aLen[0]) : std::string_view());
    return;
  }

  // A client's own introduction would change who the relay is told the
  // client is.
  if (cw.nWords > 0 && ASPiperGuard_IsIntroduction(line.data() + cw.aStart[0], cw.aLen[0])) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Refused %s from client %s\n", ER_SID(me),
                 LogText(line.substr(cw.aStart[0], cw.aLen[0])).c_str(), me->pszClientPort);
    SmtpText_Queue(me->pasC, gpszNOCommandNotPermitted);
    Er_AwaitCommand(me, Er_GetAuth);
    return;
  }

  // Any other command belongs to the relay. The line was not changed above,
  // except that a tab after the first word goes on as a space.
  size_t nAfterFirst = cw.nWords > 0 ? cw.aStart[0] + cw.aLen[0] : 0;
  if (cw.nWords > 1) pszLine[nAfterFirst] = ' ';

  if (me->pasS == nullptr && me->nLocalGreeting != ER_GREETING_NONE) {
    // The relay is greeted with the client's EHLO or HELO first; the line,
    // leading blanks included, follows it.
    if (!Er_HoldCommand(me, pszLine, me->nRv)) {
      smtp_tempfail(me);
      return;
    }
    me->nEhlo = me->nLocalGreeting;
    me->nLocalGreeting = ER_GREETING_NONE;
    Er_ConnectRelay(me);
    return;
  }
  if (me->pasS == nullptr) {
    // The whole line, leading blanks included, is the first command the
    // relay gets after the handshake.
    me->nEhlo = ER_GREETING_NONE;
    smtp_connect(me, pszLine, me->nRv);
    return;
  }
  // From the first word on; a line of blanks only gives an empty line.
  size_t nFrom = cw.nWords > 0 ? cw.aStart[0] : line.size();
  Er_PassFirstCommand(me, pszLine + nFrom, static_cast<int>(line.size() - nFrom));
}

int smtp_client_stat(Er* me, const char* context, GDispCallbackFn cb) {
  // An empty line also has the length 0, but comes with a line; the end of
  // the stream comes without one.
  if (me->nRv == 0 && me->pszLine == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Zero read from client during %s\n", ER_SID(me), context);
    Er_Return(me);
    return -1;
  }
  if (me->nRv == ASOCK_LINE_TOO_LONG) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Long line from client %s during %s\n", ER_SID(me),
                 me->pszClientPort, context);
    Skip_Line(me->pmcx, me->pasC, &me->pszLine, &me->nRv, me->pgd, cb, me);
    return -1;
  }
  if (me->nRv < 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Error %d from client during %s\n", ER_SID(me),
                 GDisp_GetAsyncError(me->pgd), context);
    Er_Return(me);
    return -1;
  }
  return 0;
}

void smtp_quit(Er* me) {
  if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
  me->pasS = nullptr;
  LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "got QUIT cmd, closing\n", ER_SID(me));
  // A QUIT in the temporary-failure mode leaves the session a relay failure.
  if (me->nEndHow == ER_END_CLIENT_CLOSED) me->nEndHow = ER_END_QUIT;
  SmtpText_Queue(me->pasC, gpszBYEQuit);
  ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_Close, me);
}

void smtp_tempfail(Er* me) {
  me->nEndHow = ER_END_RELAY_FAILED;
  Er_DropHeldCommand(me);
  if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
  me->pasS = nullptr;
  me->nEhloReplyLen = 0;  // lines of an unfinished relay reply are never sent
  SmtpText_Queue(me->pasC, gpszTempFailure);
  Er_AwaitCommand(me, smtp_templine);
}

// The temporary-failure mode: 421 to each client line until QUIT.
void smtp_templine(void* p) {
  auto* me = static_cast<Er*>(p);
  me->bAwaitingCommand = 0;
  if (smtp_client_stat(me, "temp error", smtp_templine) != 0) return;
  if (Er_Draining(me)) {
    Er_ShuttingDown(me);
    return;
  }
  // Only the bare word leaves the mode; anything else, EHLO included, gets
  // the 421 line again.
  if (WordIs(std::string_view(me->pszLine, static_cast<size_t>(me->nRv)), "quit")) {
    smtp_quit(me);
    return;
  }
  smtp_tempfail(me);
}

void Er_ConnectFailed(Er* me) { smtp_tempfail(me); }
