// The user search of a certificate login: its filter, made from a format
// with escapes, and its attribute list. Values from outside (the user id and
// its parts, the certificate's subject) are quoted as filter values; the
// addresses are the session's own texts of the socket addresses and go in as
// they are. Texts of the configuration (MailHostAttrs ...) are the session's
// copies, read without a lock.
#include <cert.h>

#include <string>
#include <string_view>

#include "session/ErDirectory.h"
#include "transport/ErLog.h"
#include "platform/LogCx.h"
#include "platform/LogText.h"
#include "session/ErOwner.h"

namespace {

// A value the filter matches anything for, when the session has none.
constexpr char kAny[] = "*";

const char* EscapedAs(char c) {
  switch (c) {
    case '*': return "\\2a";
    case '(': return "\\28";
    case ')': return "\\29";
    case '\\': return "\\5c";
    case '\0': return "\\00";
    default: return nullptr;
  }
}

std::string_view OrEmpty(const char* psz) { return psz != nullptr ? std::string_view(psz) : std::string_view(); }

// The value of a quoted escape; "*" when a value is absent stays a wildcard.
void QuoteOrAny(std::string& out, const char* psz) {
  if (psz == nullptr) {
    out += kAny;
  } else {
    ldapquote(out, psz);
  }
}

const char* SearchFormat(const Er* me) {
  if (me->bHDFound && me->pszHDSearchFormat != nullptr) return me->pszHDSearchFormat;
  return me->pst->pszSearchFormat;
}

}  // namespace

int ldapquotelen(const char* str, int in_len, int* quote_len) {
  *quote_len = 0;
  if (str == nullptr || in_len < 0) return -1;
  for (int n = 0; n < in_len; ++n) *quote_len += EscapedAs(str[n]) != nullptr ? 3 : 1;
  return 0;
}

void ldapquote(std::string& out, std::string_view sv) {
  int nLen = 0;
  ldapquotelen(sv.data(), static_cast<int>(sv.size()), &nLen);
  out.reserve(out.size() + static_cast<size_t>(nLen));
  for (char c : sv) {
    const char* pszEscaped = EscapedAs(c);
    if (pszEscaped != nullptr) {
      out += pszEscaped;
    } else {
      out.push_back(c);
    }
  }
}

void Er_MakeUserSearchFilter(Er* me) {
  const char* pszFormat = SearchFormat(me);
  if (pszFormat == nullptr) pszFormat = "";
  const ErUserParts parts = Er_SplitUser(me, me->pszUser);
  std::string sFull(OrEmpty(me->pszUser));
  if (!parts.bDelimited && me->pst->pszVDomain != nullptr) {
    sFull.push_back(me->ppasOwner->cfg.cCanonVDDelim);
    sFull += me->pst->pszVDomain;
  }
  const char* pszSubject = me->pccClientCert != nullptr ? me->pccClientCert->subjectName : nullptr;

  std::string sFilter;
  for (const char* p = pszFormat; *p != '\0'; ++p) {
    if (*p != '%' || p[1] == '\0') {
      sFilter.push_back(*p);
      continue;
    }
    switch (*++p) {
      case 's': ldapquote(sFilter, sFull); break;
      case 'U': ldapquote(sFilter, parts.svUser); break;
      case 'V': QuoteOrAny(sFilter, parts.pszDomain); break;
      case 'o': ldapquote(sFilter, OrEmpty(me->pszWireUser)); break;
      case 'C': sFilter += OrEmpty(me->pszClientIP); break;
      case 'S': sFilter += OrEmpty(me->pszServerIP); break;
      case 'D': QuoteOrAny(sFilter, pszSubject); break;
      case '%': sFilter.push_back('%'); break;
      default: break;  // no escape: both characters go
    }
  }
  MemCx_Free(me->pmcx, me->pszSearchFilter);
  me->pszSearchFilter = MemCx_PszNDup(me->pmcx, sFilter.data(), sFilter.size());
  LogCx_Printf(me->plcx, LOG_DIRECTORY, ER_SID_FMT "Search string '%s'\n", ER_SID(me),
               LogText(me->pszSearchFilter).c_str());
}

void Er_MakeUserSearchAttrs(Er* me) {
  MemCx* pmcx = me->pmcx;
  MemCx_PszArrayFree(pmcx, me->apszSearchAttrs);
  char** apsz = MemCx_PszArrayAppend(pmcx, nullptr, me->pst->apszMailHostAttrs);
  if (me->pst->authserv != nullptr && me->pst->authattrs != nullptr)
    apsz = MemCx_PszArrayAppend(pmcx, apsz, me->pst->authattrs);
  if (me->pst->pszTCPAccessAttr != nullptr) apsz = MemCx_PszArrayAppendStr(pmcx, apsz, me->pst->pszTCPAccessAttr);
  Er_ReplayFormatAttrs(Er_ReplayFormat(me), [&](std::string_view svName) {
    std::string sName(svName);
    apsz = MemCx_PszArrayAppendStr(pmcx, apsz, sName.c_str());
  });
  me->apszSearchAttrs = apsz;
}
