// The user id of a certificate login: the id mapped from the certificate
// with its virtual domain, written with the canonical delimiter. The
// delimiter set is a text of the configuration record, read under the read
// side of prlConfig; the canonical delimiter is one character, read without.
// Runs on the session's dispatcher.
#include <pthread.h>

#include <cstring>

#include "session/ErDirectory.h"
#include "session/ErOwner.h"

char* strrchrs(char* pszToSearch, char* cList) {
  if (pszToSearch == nullptr || cList == nullptr) return nullptr;
  for (size_t n = strlen(pszToSearch); n > 0; --n) {
    if (strchr(cList, pszToSearch[n - 1]) != nullptr) return pszToSearch + n - 1;
  }
  return nullptr;
}

void Er_MakeUserVDomain(Er* me) {
  ErOwner* ppas = me->ppasOwner;
  me->pszUser = MemCx_PszDup(me->pmcx, me->pszWireUser);
  if (me->pszUser == nullptr) return;
  char* pszDelim = nullptr;
  {
    std::shared_lock lock(ppas->prlConfig);
    pszDelim = strrchrs(me->pszUser, ppas->cfg.pszVDDelim);
  }
  const char cCanon = ppas->cfg.cCanonVDDelim;
  if (pszDelim != nullptr) {
    *pszDelim = cCanon;  // only the last one: earlier delimiters are the user's
  } else if (me->pst->pszVDomain != nullptr && me->pszUser[0] != '\0') {
    char* pszBare = me->pszUser;
    me->pszUser = MemCx_Printf(me->pmcx, "%s%c%s", pszBare, cCanon, me->pst->pszVDomain);
    MemCx_Free(me->pmcx, pszBare);
  }
}

ErUserParts Er_SplitUser(const Er* me, const char* pszUser) {
  if (pszUser == nullptr) pszUser = "";
  const char cCanon = me->ppasOwner->cfg.cCanonVDDelim;
  // strrchr would find the terminator for a NUL delimiter.
  const char* pszDelim = cCanon != '\0' ? strrchr(pszUser, cCanon) : nullptr;
  if (pszDelim == nullptr) return {std::string_view(pszUser), me->pst->pszVDomain, false};
  return {std::string_view(pszUser, static_cast<size_t>(pszDelim - pszUser)), pszDelim + 1, true};
}
