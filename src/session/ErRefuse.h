// The refusal of a client on access grounds, as the host rules' check and the
// directory's rules both end it: counted as an access refusal, the reply
// queued, and the session closed once it has gone out.
// Runs on the session's dispatcher, as every step does.
#pragma once
#include "platform/ASock.h"
#include "session/Er.h"
#include "transport/ErLog.h"
#include "platform/LogCx.h"
#include "session/ErSteps.h"
#include "session/ProxyMetrics.h"
#include "session/ProxyStrings.h"

inline void Er_RefuseAccess(Er* me, const char* pszReply) {
  Er_Refused(me, ER_REFUSED_ACCESS);
  SmtpText_Queue(me->pasC, pszReply);
  ASock_AsyncWrite(me->pasC, nullptr, 0, &me->nRv, me->pgd, Er_Close, me);
}

// The rules denied the client: the line that says by what rule, then
// pszReply (the 550) and the close.
inline void Er_DenyAccess(Er* me, const char* pszReply) {
  LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "TCP Access denied%s\n", ER_SID(me), Er_AccessDecision(me).c_str());
  Er_RefuseAccess(me, pszReply);
}
