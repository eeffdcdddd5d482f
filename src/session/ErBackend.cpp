// The backend of a certificate login: the user's mail hosts (apszServers, in
// the order the directory gave them) are tried in turn on the backside port,
// a client that the misbehaving-client table rates as bad waits first, and
// the first host connected goes on to the relay handshake at its greeting.
//
//   Er_AuthCache -> Er_TryServers [-> badness wait] -> Er_TryNextServer
//   Er_TryNextServer -> dotted or IPv6 address: Er_ServerSocketConnect
//                     | a name: GDisp_GetSockAddr -> Er_GotAddr -> Er_ServerSocketConnect | next host
//   Er_ServerSocketConnect -> ASock_Connect -> Er_Connected
//   Er_Connected -> failed: next host | the 421 mode after the last
//                 | TLS backside port: handshake -> Er_Connected
//                 | greeting read -> Er_GotServerWelcome (the relay handshake)
//
// Failures before a connect was tried end in the authentication restart
// (greeting and relay list); connects failing on every host, in the
// temporary-failure mode.
//
// Everything runs on the session's dispatcher; the penalty wait is a timer
// on it too. The port settings and SSLAcceptBadRelayCerts are read under the
// read side of prlConfig; the misbehaving-client table locks itself.
//
// A mail host is a name, a dotted address or an IPv6 address, with or
// without brackets ("2001:db8::25", "[2001:db8::25]"); a name is connected to
// at its first A record, or at its first AAAA record when it has none, as a
// relay is.
//
// A mail host reached over TLS must show a certificate that the NSS database
// trusts and that names the host as the directory gave it (a name, or the
// address itself, IPv6 without its brackets); SSLAcceptBadRelayCerts lets any
// certificate pass, as it does for the relays.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "platform/BadGuysList.h"
#include "platform/ConfigLock.h"
#include "session/ErDirectory.h"
#include "transport/ErLog.h"
#include "platform/LogText.h"
#include "session/ErSteps.h"
#include "session/ErOwner.h"
#include "session/ProxyStrings.h"

namespace {

struct BacksidePorts {
  unsigned short usPlain;
  unsigned short usTLS;  // 0: none
};

BacksidePorts Er_BacksidePorts(Er* me) {
  std::shared_lock lock(me->ppasOwner->prlConfig);
  return {me->ppasOwner->cfg.usBacksidePort, me->ppasOwner->cfg.usSSLBacksidePort};
}

bool Er_AcceptsBadServerCerts(Er* me) {
  std::shared_lock lock(me->ppasOwner->prlConfig);
  return me->ppasOwner->cfg.bAcceptBadRelayCerts != 0;
}

bool Er_MoreServers(Er* me) { return Er_CurServer(me) != nullptr && me->ppszCurServer[1] != nullptr; }

// The host to look up or to name in the TLS handshake: an IPv6 address
// without the brackets it may come in; any other text as it is.
std::string Er_HostOf(const char* pszServer) {
  const size_t nLen = strlen(pszServer);
  if (nLen > 2 && pszServer[0] == '[' && pszServer[nLen - 1] == ']') {
    std::string sInner(pszServer + 1, nLen - 2);
    in6_addr in6{};
    if (inet_pton(AF_INET6, sInner.c_str(), &in6) == 1) return sInner;
  }
  return pszServer;
}

// The unspecified address (0.0.0.0, ::) is no mail host: a connect to it
// would reach this machine itself.
bool Er_IsUnspecified(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == INADDR_ANY;
  return ss.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
}

// The session gives up on its mail hosts and goes back to the greeting and
// the relay list: no socket of a failed attempt may pass for a connected
// relay there, and no mail host may name the relay in its log lines.
void Er_AbandonServers(Er* me, const char* pszFailure) {
  if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
  me->pasS = nullptr;
  me->ppszCurServer = nullptr;
  me->nServerTLS = ER_SERVER_PLAIN;
  Er_RestartAuth(me, pszFailure);
}

// The TLS client side on the connected backend socket; the empty write runs
// the handshake and comes back to Er_Connected.
void Er_ServerStartTLS(Er* me) {
  me->nServerTLS = ER_SERVER_TLS_STARTED;
  // ASock_Connect knows only the address: the certificate must name the host
  // as the directory gave it.
  ASock_SetHostName(me->pasS, Er_HostOf(Er_CurServer(me)).c_str());
  // A socket whose TLS cannot be set up fails its next I/O, so a failure
  // here shows in the write below.
  ASockSSL_Enable(me->pasS, 0);
  ASockSSL_SetBadCertHook(me->pasS, Er_BadServerCertHook, me);
  ASockSSL_SetClientAuthDataHook(me->pasS, nullptr, nullptr);
  smtp_relaywait(me, "TLS handshake");
  ASock_AsyncWrite(me->pasS, nullptr, 0, &me->nRv, me->pgd, Er_Connected, me);
}

}  // namespace

// No cache: the replay user id, then the user's mail hosts.
void Er_AuthCache(Er* me) {
  Er_MakeReplayUserid(me);
  Er_TryServers(me);
}

void Er_TryServers(Er* me) {
  if (me->apszServers == nullptr || me->apszServers[0] == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "no server for user %s\n", ER_SID(me),
                 LogText(me->pszUser).c_str());
    Er_AbandonServers(me, gpszPermAuthFail);
    return;
  }
  me->ppszCurServer = me->apszServers;
  const unsigned int uBadness = me->pbgl != nullptr ? BadGuysList_HowBad(me->pbgl, me->pszClientIP) : 0;
  if (uBadness == 0) {
    Er_TryNextServer(me);
    return;
  }
  // The badness counts seconds. It is forgiven as soon as the wait is set,
  // so the address's next session does not wait again.
  GDisp_Timer(me->pgd, uBadness * 1000u, Er_TryNextServer, me);
  BadGuysList_MakeGood(me->pbgl, me->pszClientIP);
}

void Er_TryNextServer(void* p) {
  auto* me = static_cast<Er*>(p);
  const char* pszServer = Er_CurServer(me);
  LogCx_Printf(me->plcx, LOG_DETAIL, ER_SID_FMT "user %s redirected to %s\n", ER_SID(me),
               LogText(me->pszUser).c_str(), LogText(pszServer).c_str());
  me->ssServer = sockaddr_storage{};
  auto& sin = reinterpret_cast<sockaddr_in&>(me->ssServer);
  sin.sin_addr.s_addr = inet_addr(pszServer);
  // 0 and the all-ones address are no mail host: such a text goes to the
  // resolver like any name.
  if (sin.sin_addr.s_addr != INADDR_NONE && sin.sin_addr.s_addr != 0) {
    sin.sin_family = AF_INET;
    Er_ServerSocketConnect(me);
    return;
  }
  // An IPv6 address is taken as it is too (the resolver would, but a
  // bracketed one it would look up as a name).
  const std::string sHost = Er_HostOf(pszServer);
  me->ssServer = sockaddr_storage{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(me->ssServer);
  if (inet_pton(AF_INET6, sHost.c_str(), &sin6.sin6_addr) == 1 && !IN6_IS_ADDR_UNSPECIFIED(&sin6.sin6_addr)) {
    sin6.sin6_family = AF_INET6;
    Er_ServerSocketConnect(me);
    return;
  }
  me->ssServer = sockaddr_storage{};
  GDisp_GetSockAddr(me->pgd, sHost.c_str(), &me->ssServer, Er_GotAddr, me);
}

void Er_GotAddr(void* p) {
  auto* me = static_cast<Er*>(p);
  // The resolver takes an address text as it is: "0.0.0.0" and "::" come
  // back from it unspecified.
  if (GDisp_GetAsyncError(me->pgd) != 0 || Er_IsUnspecified(me->ssServer)) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "unable to resolve server name %s\n", ER_SID(me),
                 LogText(Er_CurServer(me)).c_str());
    if (Er_MoreServers(me)) {
      ++me->ppszCurServer;
      Er_TryNextServer(me);
      return;
    }
    Er_AbandonServers(me, gpszTempAuthFail);
    return;
  }
  Er_ServerSocketConnect(me);
}

void Er_ServerSocketConnect(Er* me) {
  const BacksidePorts ports = Er_BacksidePorts(me);
  struct sockaddr_storage ss = me->ssServer;
  const socklen_t nLen = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // sin_port and sin6_port lie at the same place.
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_port = htons(ports.usPlain);

  if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
  me->pasS = ASock_New();
  if (me->pasS == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "unable to connect to %s, no socket\n", ER_SID(me),
                 LogText(Er_CurServer(me)).c_str());
    Er_ConnectFailed(me);
    return;
  }
  int nSSL = 0;
  ASockSSL_SecurityStatus(me->pasC, &nSSL, nullptr, nullptr, nullptr, nullptr);
  me->nServerTLS = ER_SERVER_PLAIN;
  if (nSSL != 0 && ports.usTLS != 0) {
    // TLS needs a connected socket here: the handshake follows the connect
    // (Er_Connected), as it does for the relays.
    sin.sin_port = htons(ports.usTLS);
    me->nServerTLS = ER_SERVER_TLS_WANTED;
  }
  ASock_Connect(me->pasS, reinterpret_cast<struct sockaddr*>(&ss), static_cast<int>(nLen), me->pgd, Er_Connected,
                me);
}

void Er_Connected(void* p) {
  auto* me = static_cast<Er*>(p);
  const int nErr = GDisp_GetAsyncError(me->pgd);
  if (nErr != 0) {
    // A failed TLS handshake (a refused certificate too) counts as a failed
    // connect.
    smtp_relaywaitend(me);
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "unable to connect to %s, error %d\n", ER_SID(me),
                 LogText(Er_CurServer(me)).c_str(), nErr);
    if (Er_MoreServers(me)) {
      ++me->ppszCurServer;
      Er_TryNextServer(me);
      return;
    }
    Er_ConnectFailed(me);
    return;
  }
  if (me->nServerTLS == ER_SERVER_TLS_WANTED) {
    Er_ServerStartTLS(me);
    return;
  }
  // The greeting is bounded by FailoverTimeout as a relay's is (the wait of
  // a TLS handshake goes on into it).
  Er_ProxyProtoSetup(me->pasS);
  smtp_relaywait(me, "SMTP banner");
  ASock_AsyncGetLine(me->pasS, &me->pszLine, &me->nRv, me->pgd, Er_GotServerWelcome, me);
}

int Er_BadServerCertHook(void* p) {
  auto* me = static_cast<Er*>(p);
  if (Er_AcceptsBadServerCerts(me)) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "Bad server certificate, accepting anyway\n", ER_SID(me));
    return 0;
  }
  LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "Bad server certificate on host %s, refusing\n", ER_SID(me),
               LogText(Er_CurServer(me)).c_str());
  return 1;
}
