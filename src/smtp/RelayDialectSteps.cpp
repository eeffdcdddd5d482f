// The relay dialects other than XPEHLO, as steps of the relay handshake.
// Runs on the session's dispatcher; the only shared data read are the relay
// list's dialects (under their own lock, in loadbalance_dialect).
//
//   proxy    getwelcome queues the PROXY header before the greeting is read;
//            smtp_xproxyehlo -> smtp_dialectintro -> smtp_relaygreet
//   xclient  smtp_xproxyehlo -> smtp_dialectintro -> (proxy's own EHLO)
//            smtp_xclientoffer -> smtp_xclientkeyword (each further line) ->
//            smtp_xclientsend -> [the client's name, when the relay takes
//            one and it is not known yet: Wrap_AsyncCheckRequest ->
//            smtp_xclientnamed -> smtp_xclientsend] -> smtp_xclientreply
//            (the new greeting; again for each further XCLIENT command) ->
//            smtp_relaygreet
//   smtp_relaygreet -> the client's EHLO or HELO -> smtp_ehlostart, as for
//            XPEHLO | no greeting from the client: smtp_ehlofinish
//   smtp_ehlostart, a refusal of the client's EHLO or HELO -> smtp_ehloverdict
//            (each further line) -> the reply to the client -> Er_GetAuth
//
// A relay that does not offer XCLIENT, or refuses it, is treated as one that
// refuses XPEHLO: marked down, and the session goes into the temporary-
// failure mode. One that closes before its reply is left for the next relay,
// as for XPEHLO. Once the client is introduced, a 4xx or 5xx (not 421) to its
// own EHLO or HELO is the relay's verdict on the client: smtp_ehlostart ->
// smtp_ehloverdict (each further line) passes it on, the relay kept.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "platform/InetAddr.h"
#include "transport/ErLog.h"
#include "platform/LogCx.h"
#include "platform/LogText.h"
#include "platform/MemCx.h"
#include "session/ErSteps.h"
#include "session/ProxyStrings.h"
#include "smtp/RelayDialect.h"
#include "smtp/RelayHandshake.h"
#include "transport/loadbalance.h"

namespace {

constexpr char kXclientKeyword[] = "XCLIENT";

// The port of an "address:port" text, or null. The text, not the accepted
// socket, tells the client's: a PROXY header may have named another client.
const char* PortNumberOf(const char* pszAddrPort) {
  if (pszAddrPort == nullptr) return nullptr;
  const InetAddrPort ap = Inet_SplitAddrPort(pszAddrPort);
  // The port is the text's tail, so its view ends at the text's NUL.
  return ap.bPort ? ap.svPort.data() : nullptr;
}

const char* Er_ClientPortNumber(Er* me) { return PortNumberOf(me->pszClientPort); }

const char* Er_ServerPortNumber(Er* me) { return PortNumberOf(me->pszServerPort); }

// An address literal of RFC 5321 for the address text.
std::string AddressLiteral(const char* pszAddr) {
  if (pszAddr == nullptr) return "[0.0.0.0]";
  return strchr(pszAddr, ':') != nullptr ? std::string("[IPv6:") + pszAddr + "]" : std::string("[") + pszAddr + "]";
}

// Queues a command and reads the first line of its reply, bounded by
// FailoverTimeout.
void Er_RelayCommand(Er* me, std::string_view svCommand, const char* pszContext, GDispCallbackFn fn) {
  ASock_Buffer(me->pasS, svCommand.data(), static_cast<int>(svCommand.size()));
  smtp_relaywait(me, pszContext);
  SmtpText_Queue(me->pasS, gpszCRLF);
  ASock_LineModeRoundTrip(me->pasS, nullptr, 0, &me->pszLine, &me->nRv, me->pgd, fn, me);
}

bool Er_SaveXclient(Er* me, const std::vector<std::string>& vLines) {
  std::string s;
  for (const std::string& line : vLines) {
    s += line;
    s += gpszCRLF;
  }
  auto* psz = static_cast<char*>(me->pmcx->Realloc(me->pmcx, me->pszXclient, s.size() + 1));
  if (psz == nullptr) return false;
  memcpy(psz, s.c_str(), s.size() + 1);
  me->pszXclient = psz;
  me->nXclientLen = static_cast<int>(s.size());
  return true;
}

// Sends the first of the XCLIENT commands still to send; false when none is
// left.
bool Er_SendNextXclient(Er* me) {
  if (me->pszXclient == nullptr || me->nXclientLen == 0) return false;
  std::string_view sv(me->pszXclient, static_cast<size_t>(me->nXclientLen));
  size_t nEnd = sv.find("\r\n");
  std::string line(sv.substr(0, nEnd));
  sv.remove_prefix(nEnd + 2);
  memmove(me->pszXclient, sv.data(), sv.size());
  me->nXclientLen = static_cast<int>(sv.size());
  LogCx_Printf(me->plcx, LOG_DETAIL, ER_SID_FMT "to %s: %s\n", ER_SID(me), smtp_backend_name(me),
               LogText(line).c_str());
  Er_RelayCommand(me, line, "XCLIENT command", smtp_xclientreply);
  return true;
}

// A relay with IPv6 turned off answers an IPv6 ADDR with 501: the refusal's
// line says what to change.
const char* Er_XclientAdvice(Er* me) {
  in6_addr a6{};
  const bool bV6 = me->pszClientIP != nullptr && inet_pton(AF_INET6, me->pszClientIP, &a6) == 1;
  const bool b501 = me->nRv >= 3 && me->pszLine != nullptr && strncmp(me->pszLine, "501", 3) == 0;
  return bV6 && b501 ? " (does the relay accept IPv6 addresses? see docs/deployment.md)" : nullptr;
}

}  // namespace

void smtp_proxyheader(Er* me) {
  int nOn = 0;
  char* pszCipher = nullptr;
  ASockSSL_SecurityStatus(me->pasC, &nOn, &pszCipher, nullptr, nullptr, nullptr);
  ProxyTls tls{nullptr, pszCipher};
  me->bHeaderTls = nOn != 0;
  std::string s = proxyv2_header({me->pszClientIP, Er_ClientPortNumber(me)},
                                 {me->pszServerIP, Er_ServerPortNumber(me)}, nOn != 0 ? &tls : nullptr);
  ASock_Buffer(me->pasS, s.data(), static_cast<int>(s.size()));
}

bool smtp_proxyheaderstale(Er* me) {
  return me->nRelayDialect == RELAY_DIALECT_PROXY && !me->bHeaderTls && Er_ClientOnTls(me);
}

void smtp_dialectintro(Er* me) {
  if (me->nRelayDialect == RELAY_DIALECT_XCLIENT && !me->bRelayIntroduced) {
    // The proxy's own EHLO, to learn what the relay offers.
    me->bXclientOffered = 0;
    me->uXclientOffered = 0;
    std::string s = "EHLO " + AddressLiteral(me->pszServerIP);
    Er_RelayCommand(me, s, "EHLO command", smtp_xclientoffer);
    return;
  }
  smtp_relaygreet(me);
}

void smtp_xclientoffer(void* p) {
  auto* me = static_cast<Er*>(p);
  if (smtp_backend_stat(me, "EHLO command") != 0) {
    Er_RelayReplyFailed(me);
    return;
  }
  if (!Er_RelayReplyWithinBounds(me, "EHLO command")) {
    Er_RelayRefused(me);
    return;
  }
  // The first line names the relay: kept for the log line of a refusal.
  if (!Er_HoldLine(me)) {
    Er_HandshakeFailed(me);
    return;
  }
  if (me->pszLine[3] == '-') {
    Er_ReadRelayLine(me, smtp_xclientkeyword);
  } else {
    smtp_xclientsend(me);
  }
}

void smtp_xclientkeyword(void* p) {
  auto* me = static_cast<Er*>(p);
  if (smtp_backend_stat(me, "EHLO command") != 0) {
    Er_RelayReplyFailed(me);
    return;
  }
  if (!Er_RelayReplyWithinBounds(me, "EHLO command")) {
    Er_RelayRefused(me);
    return;
  }
  if (smtp_ehlomatch(me->pszLine + 4, kXclientKeyword)) {
    const size_t nWord = 4 + sizeof kXclientKeyword - 1;
    const size_t nLine = static_cast<size_t>(me->nRv);
    me->bXclientOffered = 1;
    if (nLine > nWord) me->uXclientOffered |= xclient_offered(std::string_view(me->pszLine + nWord, nLine - nWord));
  }
  if (me->pszLine[3] == '-') {
    Er_ReadRelayLine(me, smtp_xclientkeyword);
  } else {
    smtp_xclientsend(me);
  }
}

// Whatever ClientLookup says, the relay gets the client's name looked up and
// confirmed as the access rules do it: a relay that is told [TEMPUNAVAIL]
// takes the client for one whose name it could not find, and one told no
// NAME at all keeps its own lookup of the proxy's address.
void smtp_xclientsend(Er* me) {
  if ((me->uXclientOffered & XCLIENT_NAME) != 0 && me->wr.hiClient.pszName == nullptr) {
    // The relay is not waited for meanwhile: a slow lookup is no silent relay.
    Er_RelayWaitEnd(me);
    me->wr.s = ASock_GetSocket(me->pasC);
    Wrap_AsyncCheckRequest(nullptr, &me->wr, me->pmcx, me->pgd, smtp_xclientnamed, me);
    return;
  }
  const char* pszLogin = nullptr;
  if (me->nAuthType == AUTHSSL && me->pszWireUser != nullptr && Er_ClientOnTls(me)) pszLogin = me->pszWireUser;
  XclientClient client{me->wr.hiClient.pszName,
                       me->pszClientIP,
                       Er_ClientPortNumber(me),
                       std::string_view(me->heloHost != nullptr ? me->heloHost : "",
                                        static_cast<size_t>(me->nHeloHostLen)),
                       me->nEhlo,
                       pszLogin};
  std::vector<std::string> vLines = me->bXclientOffered ? xclient_lines(client, me->uXclientOffered)
                                                        : std::vector<std::string>();
  if (vLines.empty()) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "XCLIENT not offered by %s: %s\n", ER_SID(me),
                 smtp_backend_name(me), LogText(me->lastLine, me->nLastLineLen).c_str());
    Er_RelayRefused(me);
    return;
  }
  if (!Er_SaveXclient(me, vLines)) {
    Er_HandshakeFailed(me);
    return;
  }
  Er_SendNextXclient(me);
}

void smtp_xclientnamed(void* p) {
  auto* me = static_cast<Er*>(p);
  // Without a name the lookup found the client gone or had no memory: asking
  // again would loop.
  if (me->wr.hiClient.pszName == nullptr) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "no client name for the XCLIENT command to %s (%d)\n", ER_SID(me),
                 smtp_backend_name(me), GDisp_GetAsyncError(me->pgd));
    Er_HandshakeFailed(me);
    return;
  }
  smtp_xclientsend(me);
}

void smtp_xclientreply(void* p) {
  auto* me = static_cast<Er*>(p);
  // The answer is a new greeting, 220 from a relay that took the command.
  if (smtp_backend_stat(me, "XCLIENT command", Er_XclientAdvice(me)) != 0) {
    Er_RelayReplyFailed(me);
    return;
  }
  if (me->pszLine[3] == '-') {
    Er_ReadRelayLine(me, smtp_xclientreply);
    return;
  }
  if (Er_SendNextXclient(me)) return;
  me->bRelayIntroduced = 1;
  smtp_relaygreet(me);
}

void smtp_relaygreet(Er* me) {
  if (me->nEhlo == ER_GREETING_NONE) {
    // The client has not greeted: the relay gets its first command as it
    // came, after no greeting either.
    smtp_ehlofinish(me);
    return;
  }
  std::string s = me->nEhlo == ER_GREETING_EHLO ? "EHLO " : "HELO ";
  // Up to a NUL, which would end the relay's line early.
  const size_t nHelo = me->heloHost != nullptr ? strnlen(me->heloHost, static_cast<size_t>(me->nHeloHostLen)) : 0;
  if (nHelo > 0) {
    s.append(me->heloHost, nHelo);
  } else {
    // A greeting without a name would be refused, and the relay marked down
    // for the client's fault: the client's address stands in.
    s += AddressLiteral(me->pszClientIP);
  }
  Er_RelayCommand(me, s, "EHLO command", smtp_ehlostart);
}
