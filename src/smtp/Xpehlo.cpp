// The XPEHLO line and the POP-before-SMTP check. Runs on the session's
// dispatcher. SmtpProxyPassword is read under the read side of the service's
// prlConfig; the authenticated-client list found under "authlist" (ours or
// another module's) is queried through its own lock, on a reference taken
// under the key's lock (AuthListKey.h) and given back after the query.
#include "smtp/Xpehlo.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/ASock.h"
#include "platform/ASockSSL.h"
#include "clients/AuthList.h"
#include "clients/AuthListKey.h"
#include "platform/ConfigLock.h"
#include "transport/ErLog.h"
#include "platform/LogCx.h"
#include "platform/LogText.h"
#include "session/ErOwner.h"
#include "session/ProxyStrings.h"
#include "smtp/RelayDialect.h"
#include "platform/Wrap.h"
#include "transport/loadbalance.h"
#include "session/ErSteps.h"

namespace {

// Every piece goes through a buffer of this size, terminator included.
constexpr int kPieceMax = 256;
// The longest DNS name in its text form (without a final dot).
constexpr size_t kMaxHostName = 253;

bool IsHostNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

void Xpehlo_Add(Er* me, HMAC_MD5_CTX* hmac, const char* pData, int nLen) {
  MD5Update(hmac, pData, nLen);
  ASock_Buffer(me->pasS, pData, nLen);
}

}  // namespace

int xpehlo_printf(Er* me, HMAC_MD5_CTX* hmac, char* buf, int maxbuf, const char* fmt, ...) {
  if (maxbuf <= 0) return 0;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, static_cast<size_t>(maxbuf), fmt, args);
  va_end(args);
  if (n <= 0) return 0;
  if (n > maxbuf - 1) n = maxbuf - 1;  // what the buffer holds
  Xpehlo_Add(me, hmac, buf, n);
  return n;
}

int xtext_encode(char* outbuf, int outmax, const char* in) {
  if (outmax <= 0) return -1;
  const std::string s = Xtext(in);
  const size_t nRoom = static_cast<size_t>(outmax) - 1;
  size_t nOut = s.size();
  if (nOut > nRoom) {
    // An encoded byte goes in whole or not at all: a '+' only ever starts one.
    nOut = nRoom;
    if (nOut >= 1 && s[nOut - 1] == '+') {
      nOut -= 1;
    } else if (nOut >= 2 && s[nOut - 2] == '+') {
      nOut -= 2;
    }
  }
  memcpy(outbuf, s.data(), nOut);
  outbuf[nOut] = '\0';
  return nOut < s.size() ? -1 : static_cast<int>(nOut);
}

int popb4smtp_check(void* p, char* clientport, char* serverport, char* uid, AuthStat* pas) {
  *static_cast<int*>(p) = 1;
  return 0;
}

const char* xpehlo_clienthost(const char* pszName) {
  if (pszName == nullptr || client_name_absent(pszName)) return "";
  size_t n = 0;
  for (; pszName[n] != '\0'; ++n) {
    if (n >= kMaxHostName || !IsHostNameChar(static_cast<unsigned char>(pszName[n]))) return "";
  }
  return pszName;
}

// Introduces the client to the relay: the XPEHLO line, or the relay's other dialect.
void smtp_xproxyehlo(void* p) {
  auto* me = static_cast<Er*>(p);
  if (me->nRelayDialect != RELAY_DIALECT_XPEHLO) {
    smtp_dialectintro(me);
    return;
  }
  ErOwner* ppas = me->ppasOwner;
  HMAC_MD5_CTX hmac;
  bool bKeyed = false;
  {
    std::shared_lock lock(ppas->prlConfig);
    const char* pszPass = ppas->cfg.smtpproxypass;
    if (pszPass != nullptr && *pszPass != '\0') {
      // The key is taken into the context here; the text may change after.
      hmac_md5_init(&hmac, pszPass, static_cast<int>(strlen(pszPass)));
      bKeyed = true;
    }
  }
  if (!bKeyed) {
    // The relay cannot tell an unkeyed digest from a client's forgery.
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "XPEHLO not sent: SmtpProxyPassword is not set\n", ER_SID(me));
    smtp_tempfail(me);
    return;
  }

  char buf[kPieceMax];
  int dopopb4smtp = me->pst->popb4smtpchan != nullptr && *me->pst->popb4smtpchan != '\0';
  SmtpText_Queue(me->pasS, gpszXpehloVerb);

  // The session's id is unique in the process and is the one its log lines
  // carry.
  xpehlo_printf(me, &hmac, buf, kPieceMax, "%lld-%" PRIx64 " ", static_cast<long long>(time(nullptr)),
                ER_SID(me));
  if (me->heloHost != nullptr && me->nEhlo != ER_GREETING_NONE)
    xpehlo_printf(me, &hmac, buf, kPieceMax, "%s", me->heloHost);
  xpehlo_printf(me, &hmac, buf, kPieceMax, " %s ", xpehlo_clienthost(me->wr.hiClient.pszName));

  me->wr.s = ASock_GetSocket(me->pasC);
  int nTransport = WrapRequest_ToTransportInfo(&me->wr, buf, kPieceMax);
  if (nTransport > 0) Xpehlo_Add(me, &hmac, buf, nTransport);

  int nOn = 0;
  char* pszCipher = nullptr;
  int nKeyBits = 0;
  ASockSSL_SecurityStatus(me->pasC, &nOn, &pszCipher, nullptr, &nKeyBits, nullptr);
  if (nOn == 0) {
    xpehlo_printf(me, &hmac, buf, kPieceMax, "  0 ");
  } else {
    xpehlo_printf(me, &hmac, buf, kPieceMax, " %s %d ", pszCipher != nullptr ? pszCipher : "", nKeyBits);
    if (me->nAuthType == AUTHSSL && me->pszWireUser != nullptr) {
      int nUser = xtext_encode(buf, kPieceMax, me->pszWireUser);
      if (nUser < 0) {
        LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "xtext buffer overflow: %s\n", ER_SID(me),
                     LogText(me->pszWireUser).c_str());
      } else if (nUser > 0) {
        Xpehlo_Add(me, &hmac, buf, nUser);
      }
    }
  }
  xpehlo_printf(me, &hmac, buf, kPieceMax, " ");

  if (dopopb4smtp) {
    dopopb4smtp = 0;
    // A refresh may replace and release the published list at any moment:
    // the query runs on a reference of its own.
    if (AuthList* pal = AuthListKey_Get(ppas->acb)) {
      AuthList_QueryByClientPort(pal, me->pszClientIP, popb4smtp_check, &dopopb4smtp);
      AuthList_Release(pal);
      if (!dopopb4smtp) {
        LogCx_Printf(me->plcx, LOG_DETAIL, ER_SID_FMT "POP before SMTP failed, client IP %s not found in cache\n",
                     ER_SID(me), me->pszClientIP);
      }
    } else {
      LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "POP before SMTP failed, no POP authservice cache found\n",
                   ER_SID(me));
    }
  }
  if (dopopb4smtp == 1) xpehlo_printf(me, &hmac, buf, kPieceMax, "%s", me->pst->popb4smtpchan);

  unsigned char abDigest[16];
  if (hmac_md5_final(abDigest, &hmac) != 0) {
    // An all-zero digest would only be refused by the relay.
    LogCx_Printf(me->plcx, LOG_FAILURE, ER_SID_FMT "XPEHLO not sent: the digest could not be computed\n", ER_SID(me));
    smtp_tempfail(me);
    return;
  }
  char szDigest[1 + 2 * sizeof abDigest];
  szDigest[0] = ' ';
  for (size_t i = 0; i < sizeof abDigest; ++i) {
    szDigest[1 + 2 * i] = hextab[abDigest[i] >> 4];
    szDigest[2 + 2 * i] = hextab[abDigest[i] & 0xf];
  }
  ASock_Buffer(me->pasS, szDigest, static_cast<int>(sizeof szDigest));
  smtp_relaywait(me, "XPEHLO command");
  SmtpText_Queue(me->pasS, gpszCRLF);
  ASock_LineModeRoundTrip(me->pasS, nullptr, 0, &me->pszLine, &me->nRv, me->pgd, smtp_ehlostart, me);
}
