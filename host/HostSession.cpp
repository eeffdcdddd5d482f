// The host's side of a session: the dispatcher made for it, and its end,
// which runs on that dispatcher. The started and ended counters are atomic:
// sessions on every dispatcher thread count them, the drain reads them.
#include "HostSession.h"

#include "HostLog.h"
#include "HostOptions.h"

HostSession* HostSession_New(SessionCounters* pCounters, GDispCx* pgdc, const sockaddr_storage& saClient) {
  GDisp* pgd = GDisp_New(pgdc);
  if (pgd == nullptr) return nullptr;
  auto* phs = new HostSession{pCounters, pgd, {}};
  HostOptions_FormatAddress(phs->szClient, sizeof phs->szClient, saClient);
  pCounters->nStarted.fetch_add(1);
  return phs;
}

void HostSession_Ended(void* pcx) {
  auto* phs = static_cast<HostSession*>(pcx);
  // Deleting the dispatcher from its own continuation is allowed; it goes
  // once this continuation has returned.
  GDisp_Delete(phs->pgd);
  unsigned long long nEnded = phs->pCounters->nEnded.fetch_add(1) + 1;
  HostLog_Printf(LOG_DETAIL, "session from %s ended (%llu started, %llu ended)\n", phs->szClient,
                 phs->pCounters->nStarted.load(), nEnded);
  delete phs;
}
