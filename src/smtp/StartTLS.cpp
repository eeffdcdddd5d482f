// STARTTLS (and its short form TLS): the proxy terminates TLS on the client
// connection itself. The 220 reply leaves in plain text, the socket is then
// switched to TLS and the server side of the handshake runs with an empty
// write; afterwards the command loop goes on over TLS. Nothing else of the
// session is reset: the EHLO name and a connected relay stay, and the next
// EHLO sends the relay a fresh XPEHLO with the cipher.
//
// Runs on the session's dispatcher. Whether the command is taken is
// Er_CanStartTLS, the check the EHLO reply's offer uses too.
#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "transport/ErLog.h"
#include "session/ErSteps.h"
#include "session/ErOwner.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"
#include "smtp/RelayHandshake.h"

void Er_StartTLS(Er* me, char* pszTag) {
  // SMTP has no tags: the reply texts hold no conversion for one.
  (void)pszTag;
  if (Er_CanStartTLS(me)) {
    // Until the handshake is done a plain reply would be read as TLS.
    me->bCommandPhase = 0;
    SmtpText_Queue(me->pasC, gpszOKStartingTLS);
    ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_StartingTLS, me);
    return;
  }
  // Off, not usable or already on: the loop goes on in its current state.
  SmtpText_Queue(me->pasC, gpszNOCantStartTLS);
  Er_AwaitCommand(me, Er_GetAuth);
}

void Er_StartingTLS(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->nRv == ASOCK_ERROR) {
    LogCx_Printf(me->plcx, LOG_SESSION, ER_SID_FMT "client socket IO error %d\n", ER_SID(me),
                 GDisp_GetAsyncError(me->pgd));
    Er_Return(me);
    return;
  }
  // Plain input already read behind the command is dropped here and counted
  // as pending; a socket whose TLS cannot be set up fails the handshake.
  ASockSSL_Enable(me->pasC, 0);
  ASockSSL_SetBadCertHook(me->pasC, Er_BadClientCertHook, me);
  ASockSSL_ResetHandshake(me->pasC, 1);
  me->ullTlsStartUs = Metrics_NowUs();
  ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_StartedTLS, me);
}

void Er_StartedTLS(void* p) {
  auto* me = static_cast<Er*>(p);
  ProxyMetrics_ClientTls(me->ppasOwner->pMetrics, ER_TLS_STARTTLS, me->nRv == 0, me->ullTlsStartUs);
  if (me->nRv != 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "STARTTLS failed for IP %s%s\n", ER_SID(me), me->pszClientIP,
                 ASockSSL_FailureReason(me->pasC).c_str());
    me->nEndHow = ER_END_TLS_FAILED;
    Er_Close(me);
    return;
  }
  // Only now: before the handshake nothing had been promoted yet.
  LogCx_Printf(me->plcx, LOG_DETAIL, ER_SID_FMT "SSL promotion succeeded\n", ER_SID(me));
  Er_NoteCipher(me);
  // Bytes sent ahead of the handshake (in plain text behind STARTTLS) were
  // not protected by it and must not be taken as the next command.
  if (ASockSSL_Pending(me->pasC) != 0) {
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "unexpected outstanding SSL handshake.  Terminating connection.\n",
                 ER_SID(me));
    Er_Close(me);
    return;
  }
  // Recorded, never mapped: the relay handshake maps a certificate only
  // while none is recorded.
  ASockSSL_SecurityStatus(me->pasC, &me->nSecure, nullptr, nullptr, nullptr, &me->pccClientCert);
  me->bCommandPhase = 1;
  ASock_AsyncGetLine(me->pasC, &me->pszLine, &me->nRv, me->pgd, Er_GetAuth, me);
}
