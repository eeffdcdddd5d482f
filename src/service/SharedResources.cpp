// The objects every session shares, built from the configuration at start and
// rebuilt as a whole by a refresh: the new set is made and swapped in under
// the write side of prlConfig; the old set is released after the lock is
// dropped, and each old object lives on while sessions still hold it.
#include <cstring>
#include <string>
#include <vector>

#include "BadGuysList.h"
#include "CField.h"
#include "ConnCounter.h"
#include "ProxyServiceSteps.h"
#include "SpoofMessage.h"

int strchop(char* pszToChop, const char* pszChopChars) {
  if (pszToChop == nullptr || *pszToChop == '\0') return 0;
  int nPieces = 0;
  // From the end: a piece is counted when its first character is reached.
  for (char* p = pszToChop + strlen(pszToChop) - 1;; --p) {
    bool bChop = strchr(pszChopChars, *p) != nullptr;
    if (bChop) *p = '\0';
    bool bPieceStart = !bChop && (p == pszToChop || strchr(pszChopChars, p[-1]) != nullptr);
    if (bPieceStart) ++nPieces;
    if (p == pszToChop) break;
  }
  return nPieces;
}

char** ProxyAService_CommaList(MemCx* pmcx, const char* pszText) {
  char** apsz = static_cast<char**>(MemCx_Alloc(pmcx, sizeof(char*)));
  if (pszText == nullptr) return apsz;
  size_t nLen = strlen(pszText);
  char* pszCopy = MemCx_PszDup(pmcx, pszText);
  strchop(pszCopy, ",");
  for (size_t i = 0; i < nLen; ++i) {
    if (pszCopy[i] != '\0' && (i == 0 || pszCopy[i - 1] == '\0')) apsz = MemCx_PszArrayAppendStr(pmcx, apsz, pszCopy + i);
  }
  MemCx_Free(pmcx, pszCopy);
  return apsz;
}

void ProxyAService_EatSpoofMessage(ProxyAService* me) {
  me->psm = nullptr;
  if (me->cfg.pszSpoofMessageFile == nullptr) return;
  me->psm = SpoofMessage_New(me->cfg.pszSpoofMessageFile);
  if (me->psm == nullptr)
    LogCx_Printf(me->plcx, 1, "Spoof Message file %s could not be opened\n", me->cfg.pszSpoofMessageFile);
}

static BadGuysList* ProxyAService_NewBadGuysList(ProxyAService* me) {
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  BadGuysListNewInfo info{};
  info.uMaxBadGuys = me->cfg.uBGMax;
  info.uPenalty = me->cfg.uBGPenalty;
  info.uMaxBadness = me->cfg.uBGMaxBadness;
  info.uDecayTime = me->cfg.uBGDecay;
  info.bDecayLinear = me->cfg.bBGLinear;
  info.apszExcluded = ProxyAService_CommaList(pmcx, me->cfg.pszBGExcluded);
  BadGuysList* pbgl = BadGuysList_New(&info);
  pmcx->Delete(pmcx);
  return pbgl;
}

static ConnCounter* ProxyAService_NewConnCounter(ProxyAService* me) {
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  ConnCounter* pcc = ConnCounter_New(ProxyAService_CommaList(pmcx, me->cfg.pszConnLimits));
  pmcx->Delete(pmcx);
  return pcc;
}

int ProxyAService_BuildSharedResources(ProxyAService* me) {
  ProxyAService_EatSpoofMessage(me);
  me->pbgl = ProxyAService_NewBadGuysList(me);
  me->pcc = ProxyAService_NewConnCounter(me);
  if (me->pbgl == nullptr || me->pcc == nullptr) {
    LogCx_Printf(me->plcx, 1, "SmtpProxy(%s): cannot build the shared resources\n", me->pszInstanceName);
    return -1;
  }
  return 0;
}

void ProxyAService_Refresh(ProxyAService* me) {
  pthread_rwlock_wrlock(&me->prlConfig);
  ProxyAService_GetConfig(me);

  SpoofMessage* psmOld = me->psm;
  ProxyAService_EatSpoofMessage(me);

  BadGuysList* pbglOld = me->pbgl;
  BadGuysList* pbglNew = ProxyAService_NewBadGuysList(me);
  ConnCounter* pccOld = me->pcc;
  ConnCounter* pccNew = ProxyAService_NewConnCounter(me);
  bool bKeepOld = pbglNew == nullptr || pccNew == nullptr;
  if (bKeepOld) {
    // A half-built set is worse than the previous one: keep what runs.
    if (pbglNew != nullptr) BadGuysList_Release(pbglNew);
    if (pccNew != nullptr) ConnCounter_Release(pccNew);
    pbglOld = nullptr;
    pccOld = nullptr;
    LogCx_Printf(me->plcxOwner, 1, "SmtpProxy(%s): refresh failed, keeping the previous shared resources\n",
                 me->pszInstanceName);
  } else {
    me->pbgl = pbglNew;
    me->pcc = pccNew;
  }
  ProxyAService_WarnNoRelayPassword(me);
  pthread_rwlock_unlock(&me->prlConfig);

  if (psmOld != nullptr) SpoofMessage_Release(psmOld);
  if (pbglOld != nullptr) BadGuysList_Release(pbglOld);
  if (pccOld != nullptr) ConnCounter_Release(pccOld);
}

void ProxyAService_ReleaseSharedResources(ProxyAService* me) {
  if (me->psm != nullptr) SpoofMessage_Release(me->psm);
  if (me->pbgl != nullptr) BadGuysList_Release(me->pbgl);
  if (me->pcc != nullptr) ConnCounter_Release(me->pcc);
  me->psm = nullptr;
  me->pbgl = nullptr;
  me->pcc = nullptr;
}
