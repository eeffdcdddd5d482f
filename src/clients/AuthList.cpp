// The authenticated-client list: per-IP rings of entries under a search tree
// keyed by the IPv4 address, plus two time-ordered lists (held, expiring) that
// the purge at the end of every update walks from the front.
// Locks as AuthList.h says: prlByClientIP for the tree, rings and lists
// (read side for queries), __pmtRefCount for the count.
#include "clients/AuthList.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/InetAddr.h"

namespace {

// The tree key of an address text. IPv4 keys compare by inet_addr as they
// always have and come before the IPv6 ones, which compare by their bytes;
// so every IPv6 address has its own node (inet_addr would give them all
// INADDR_NONE, one node, and one address's entries to another).
struct ClientIPKey {
  bool bV6 = false;
  in_addr_t u4 = INADDR_NONE;
  in6_addr a6{};
};

ClientIPKey ClientIPKey_Of(std::string_view svIP) {
  ClientIPKey key;
  const std::string sIP(svIP);
  if (sIP.find(':') != std::string::npos && inet_pton(AF_INET6, sIP.c_str(), &key.a6) == 1) {
    key.bV6 = true;
  } else {
    key.u4 = inet_addr(sIP.c_str());
  }
  return key;
}

int ClientIPKey_Compare(const ClientIPKey& a, const ClientIPKey& b) {
  if (a.bV6 != b.bV6) return a.bV6 ? 1 : -1;
  if (a.bV6) {
    const int n = std::memcmp(&a.a6, &b.a6, sizeof a.a6);
    return n > 0 ? 1 : (n < 0 ? -1 : 0);
  }
  if (a.u4 > b.u4) return 1;
  if (a.u4 < b.u4) return -1;
  return 0;
}

// The address part of a client port text: "a.b.c.d" of "a.b.c.d:port",
// "ipv6" of "[ipv6]:port" or "[ipv6]"; a bare IPv6 text stands for itself.
// *pbPort tells whether a port followed. Of a malformed text, what could be
// read as its address part.
std::string_view AuthList_AddrPart(std::string_view sv, bool* pbPort = nullptr) {
  const InetAddrPort ap = Inet_SplitAddrPort(sv);
  if (pbPort) *pbPort = ap.bPort;
  return ap.svAddr;
}

// The tree key of a client port text (the caller's text is not touched).
ClientIPKey AuthList_Key(const char* pszClientPort, bool* pbPort = nullptr) {
  return ClientIPKey_Of(AuthList_AddrPart(pszClientPort, pbPort));
}

// Replaces a stored text by a copy of psz (null frees it).
char* AuthList_SetStr(MemCx* pmcx, char* pszOld, const char* psz) {
  if (!psz) {
    if (pszOld) pmcx->Realloc(pmcx, pszOld, 0);
    return nullptr;
  }
  const size_t n = std::strlen(psz) + 1;
  auto* p = static_cast<char*>(pmcx->Realloc(pmcx, pszOld, n));
  std::memcpy(p, psz, n);
  return p;
}

void Holder_Free(MemCx* pmcx, StatHolder* p) {
  AuthList_SetStr(pmcx, p->pszClientPort, nullptr);
  AuthList_SetStr(pmcx, p->pszServerPort, nullptr);
  AuthList_SetStr(pmcx, p->pszUid, nullptr);
  pmcx->Realloc(pmcx, p, 0);
}

// ---- current / expiring lists (links in StatHolderList) ----

void List_MakeEmpty(StatHolder* p) { p->StatHolderList.__dbllNext = p->StatHolderList.__dbllPrev = p; }

void List_Unlink(StatHolder* p) {
  p->StatHolderList.__dbllPrev->StatHolderList.__dbllNext = p->StatHolderList.__dbllNext;
  p->StatHolderList.__dbllNext->StatHolderList.__dbllPrev = p->StatHolderList.__dbllPrev;
  List_MakeEmpty(p);
}

void List_Append(StatHolder* psh, StatHolder* p) {
  p->StatHolderList.__dbllNext = psh;
  p->StatHolderList.__dbllPrev = psh->StatHolderList.__dbllPrev;
  psh->StatHolderList.__dbllPrev->StatHolderList.__dbllNext = p;
  psh->StatHolderList.__dbllPrev = p;
}

// ---- per-IP rings (links __dbllNext/__dbllPrev) ----

void Ring_MakeEmpty(StatHolder* p) { p->__dbllNext = p->__dbllPrev = p; }

void Ring_Unlink(StatHolder* p) {
  p->__dbllPrev->__dbllNext = p->__dbllNext;
  p->__dbllNext->__dbllPrev = p->__dbllPrev;
  Ring_MakeEmpty(p);
}

void Ring_InsertBefore(StatHolder* pHead, StatHolder* p) {
  p->__dbllNext = pHead;
  p->__dbllPrev = pHead->__dbllPrev;
  pHead->__dbllPrev->__dbllNext = p;
  pHead->__dbllPrev = p;
}

StatHolder* Ring_Find(StatHolder* pHead, const char* pszClientPort) {
  for (StatHolder* p = pHead->__dbllNext; p != pHead; p = p->__dbllNext)
    if (std::strcmp(p->pszClientPort, pszClientPort) == 0) return p;
  return nullptr;
}

StatHolder* AuthList_Head(AuthList* me, const ClientIPKey& key) {
  SbbNode* pn = SbbTree_Search(me->ptByClientIP, AuthList_ClientIPCompare, &key);
  return pn ? static_cast<StatHolder*>(SbbNode_GetData(pn)) : nullptr;
}

bool Holder_Live(const StatHolder* p, time_t tNow) { return p->as.tExpires == 0 || p->as.tExpires > tNow; }

int Holder_Report(StatHolder* p, AuthListQueryResultsCallback* pcf, void* pCx) {
  return pcf(pCx, p->pszClientPort, p->pszServerPort, p->pszUid, &p->as);
}

// Frees what has expired. Write lock held. The expiring list is ordered by
// tExpires (fixed TTL, appended on release), so it stops at the first entry
// not yet due.
void AuthList_Purge(AuthList* me) {
  const time_t tNow = time(nullptr);
  StatHolder* psh = &me->shExpiring;
  while (psh->StatHolderList.__dbllNext != psh) {
    StatHolder* p = psh->StatHolderList.__dbllNext;
    if (tNow < p->as.tExpires) break;
    List_Unlink(p);
    StatHolder* pHead = nullptr;
    if (p->__dbllNext == p->__dbllPrev && p->__dbllNext != p) {
      // The address's last entry: its head and tree node go with it.
      pHead = p->__dbllNext;
      const ClientIPKey key = AuthList_Key(pHead->pszClientPort);
      SbbTree_Remove(me->ptByClientIP, AuthList_ClientIPCompare, &key);
    }
    Ring_Unlink(p);
    if (pHead) Holder_Free(me->pmcx, pHead);
    Holder_Free(me->pmcx, p);
  }
}

void AuthList_Delete(AuthList* me) {
  SbbTree_Delete(me->ptByClientIP, nullptr, nullptr);
  me->prlByClientIP.~shared_mutex();
  PR_DestroyLock(me->__pmtRefCount);
  MemCx* pmcx = me->pmcx;  // holds the record itself
  pmcx->Delete(pmcx);
}

}  // namespace

int AuthList_ClientIPCompare(const void* pCx, const void* pData) {
  const ClientIPKey& key = *static_cast<const ClientIPKey*>(pCx);
  return ClientIPKey_Compare(key, ClientIPKey_Of(static_cast<const StatHolder*>(pData)->pszClientPort));
}

AuthList* AuthList_New(int nTTL) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 1);
  auto* me = static_cast<AuthList*>(pmcx->Realloc(pmcx, nullptr, sizeof(AuthList)));
  me->pmcx = pmcx;
  me->__pmtRefCount = PR_NewLock();
  me->__nRefCount = 1;
  me->nTTL = nTTL;
  me->ptByClientIP = SbbTree_New();
  new (&me->prlByClientIP) std::shared_mutex;
  List_MakeEmpty(&me->shCurrent);
  List_MakeEmpty(&me->shExpiring);
  return me;
}

void AuthList_AddRef(AuthList* me) {
  PR_Lock(me->__pmtRefCount);
  ++me->__nRefCount;
  PR_Unlock(me->__pmtRefCount);
}

void AuthList_Release(AuthList* me) {
  PR_Lock(me->__pmtRefCount);
  const int n = --me->__nRefCount;
  PR_Unlock(me->__pmtRefCount);
  if (n == 0) AuthList_Delete(me);
}

AuthStat* AuthList_Authed(AuthList* me, char* pszClientPort, char* pszServerPort, char* pszUid) {
  ClientIPKey key = AuthList_Key(pszClientPort);
  std::lock_guard lk(me->prlByClientIP);
  StatHolder* pHead = AuthList_Head(me, key);
  if (!pHead) {
    pHead = static_cast<StatHolder*>(me->pmcx->Realloc(me->pmcx, nullptr, sizeof(StatHolder)));
    Ring_MakeEmpty(pHead);
    const std::string sIP(AuthList_AddrPart(pszClientPort));
    pHead->pszClientPort = AuthList_SetStr(me->pmcx, nullptr, sIP.c_str());
    SbbTree_Insert(me->ptByClientIP, pHead, AuthList_ClientIPCompare, &key);
  }
  StatHolder* p = Ring_Find(pHead, pszClientPort);
  if (!p) {
    p = static_cast<StatHolder*>(me->pmcx->Realloc(me->pmcx, nullptr, sizeof(StatHolder)));
    Ring_MakeEmpty(p);
    List_MakeEmpty(p);
    Ring_InsertBefore(pHead, p);
    p->nRefs = 1;
  } else {
    ++p->nRefs;
  }
  if (p->nRefs == 1) {
    // New, or brought back from the expiring list: renewed and appended.
    p->pszClientPort = AuthList_SetStr(me->pmcx, p->pszClientPort, pszClientPort);
    p->pszServerPort = AuthList_SetStr(me->pmcx, p->pszServerPort, pszServerPort);
    p->pszUid = AuthList_SetStr(me->pmcx, p->pszUid, pszUid);
    List_Unlink(p);
    List_Append(&me->shCurrent, p);
    p->as.tAuthed = time(nullptr);
    p->as.tExpires = 0;
  }
  AuthList_Purge(me);
  return &p->as;
}

void AuthList_Closed(AuthList* me, char* pszClientPort) {
  const ClientIPKey key = AuthList_Key(pszClientPort);
  std::lock_guard lk(me->prlByClientIP);
  // An unknown port or an entry nobody holds is the caller's mistake; then
  // only the purge runs.
  if (StatHolder* pHead = AuthList_Head(me, key)) {
    StatHolder* p = Ring_Find(pHead, pszClientPort);
    if (p && p->nRefs > 0 && --p->nRefs == 0) {
      List_Unlink(p);
      List_Append(&me->shExpiring, p);
      p->as.tExpires = time(nullptr) + me->nTTL;
    }
  }
  AuthList_Purge(me);
}

void AuthList_QueryByClientPort(AuthList* me, char* pszClientPort, AuthListQueryResultsCallback* pcf, void* pCx) {
  if (!pcf) return;
  const time_t tNow = time(nullptr);
  bool bPort = false;
  const ClientIPKey key = AuthList_Key(pszClientPort, &bPort);
  std::shared_lock lk(me->prlByClientIP);
  StatHolder* pHead = AuthList_Head(me, key);
  if (!pHead) return;
  if (bPort) {
    StatHolder* p = Ring_Find(pHead, pszClientPort);
    if (p && Holder_Live(p, tNow)) Holder_Report(p, pcf, pCx);
    return;
  }
  for (StatHolder* p = pHead->__dbllNext; p != pHead; p = p->__dbllNext)
    if (Holder_Live(p, tNow) && Holder_Report(p, pcf, pCx) == 0) break;
}

void AuthList_AllByClientPort(AuthList* me, AuthListQueryResultsCallback* pcf, void* pCx) {
  if (!pcf) return;
  const time_t tNow = time(nullptr);
  std::shared_lock lk(me->prlByClientIP);
  for (SbbNode* pn = SbbTree_First(me->ptByClientIP); pn; pn = SbbNode_Next(pn)) {
    auto* pHead = static_cast<StatHolder*>(SbbNode_GetData(pn));
    for (StatHolder* p = pHead->__dbllNext; p != pHead; p = p->__dbllNext)
      if (Holder_Live(p, tNow) && Holder_Report(p, pcf, pCx) == 0) break;
  }
}
