// One virtual domain: its settings and its association store.
// The locks are VDMap.h's: __pmtRefCount around the count and the settings,
// pmtVDAssocs taken by the caller across a get-or-create.
#include "config/VDMap.h"

#include <cstring>


namespace {

// The key is a bare name and pData a whole record, so a search needs no temporary VDAssoc.
// Searches and inserts must share this order.
int VDAssoc_NameCompare(const void* pKey, const void* pData) {
  return strcmp(static_cast<const char*>(pKey), static_cast<const VDAssoc*>(pData)->pszName);
}

// pCx is the VDMap that VDMap_Delete passes along. The value's cleanup runs first, then the name
// is freed before the record that points to it.
void VDAssoc_Delete(void* pCx, void* pData) {
  auto* me = static_cast<VDMap*>(pCx);
  auto* pva = static_cast<VDAssoc*>(pData);
  if (pva->pValue != nullptr && pva->cuf != nullptr) pva->cuf(pva->pValue);
  MemCx_Free(me->pmcx, pva->pszName);
  MemCx_Free(me->pmcx, pva);
}

void VDMap_Delete(VDMap* me) {
  CField_Delete(me->pcf);
  SbbTree_Delete(me->ptVDAssocs, VDAssoc_Delete, me);
  me->pmtVDAssocs.~mutex();
  me->__pmtRefCount.~mutex();
  MemCx* pmcx = me->pmcx;  // me lives in it
  pmcx->Delete(pmcx);
}

}  // namespace

int VDMap_NameCompare(const void* pKey, const void* pData) {
  return strcmp(static_cast<const char*>(pKey), static_cast<const VDMap*>(pData)->pszName);
}

VDMap* VDMap_New(const char* pszName) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 1);
  auto* me = static_cast<VDMap*>(MemCx_Alloc(pmcx, sizeof(VDMap)));
  me->pmcx = pmcx;
  me->pszName = MemCx_PszDup(pmcx, pszName);
  new (&me->__pmtRefCount) std::mutex;
  me->__nRefCount = 1;
  me->pcf = CField_New(1);
  me->ptVDAssocs = SbbTree_New();
  new (&me->pmtVDAssocs) std::mutex;
  const char* apszName[] = {pszName, nullptr};
  CField_Set(me->pcf, "Name", apszName);
  return me;
}

void VDMap_AddRef(VDMap* me) {
  std::lock_guard g(me->__pmtRefCount);
  ++me->__nRefCount;
}

void VDMap_Release(VDMap* me) {
  int n;
  {
    std::lock_guard g(me->__pmtRefCount);
    n = --me->__nRefCount;
  }
  if (n == 0) VDMap_Delete(me);
}

char** VDMap_Get(VDMap* me, const char* pszKey, MemCx* pmcx) {
  std::lock_guard g(me->__pmtRefCount);
  char** apsz = CField_Get(me->pcf, pszKey);
  if (apsz == nullptr) return nullptr;
  char** apszCopy = MemCx_PszArrayAppend(pmcx, nullptr, apsz);
  // A key may hold no value at all; the copy is then an empty list.
  if (apszCopy == nullptr) apszCopy = static_cast<char**>(MemCx_Alloc(pmcx, sizeof(char*)));
  return apszCopy;
}

void VDMap_Set(VDMap* me, const char* pszName, const char* const* apszValue) {
  std::lock_guard g(me->__pmtRefCount);
  CField_Set(me->pcf, pszName, apszValue);
}

void VDMap_Append(VDMap* me, const char* pszName, const char* const* apszValue) {
  std::lock_guard g(me->__pmtRefCount);
  CField_Append(me->pcf, pszName, apszValue);
}

void VDMap_AssocLock(VDMap* me) { me->pmtVDAssocs.lock(); }
void VDMap_AssocUnlock(VDMap* me) { me->pmtVDAssocs.unlock(); }

// The result is borrowed: it stays the domain's and lasts until VDMap_AssocSet replaces it or the
// domain is deleted.
void* VDMap_AssocGet(VDMap* me, const char* pszName) {
  SbbNode* pn = SbbTree_Search(me->ptVDAssocs, VDAssoc_NameCompare, pszName);
  return pn != nullptr ? static_cast<VDAssoc*>(SbbNode_GetData(pn))->pValue : nullptr;
}

void VDMap_AssocSet(VDMap* me, const char* pszName, void* pValue, VDMapAssocCleanupFn cuf) {
  if (SbbNode* pn = SbbTree_Search(me->ptVDAssocs, VDAssoc_NameCompare, pszName)) {
    auto* pva = static_cast<VDAssoc*>(SbbNode_GetData(pn));
    // Runs while the caller holds pmtVDAssocs, so a cleanup must not call VDMap_AssocLock on this
    // domain.
    if (pva->pValue != nullptr && pva->cuf != nullptr) pva->cuf(pva->pValue);
    pva->pValue = pValue;
    pva->cuf = cuf;
    return;
  }
  auto* pva = static_cast<VDAssoc*>(MemCx_Alloc(me->pmcx, sizeof(VDAssoc)));
  pva->pszName = MemCx_PszDup(me->pmcx, pszName);
  pva->pValue = pValue;
  pva->cuf = cuf;
  SbbTree_Insert(me->ptVDAssocs, pva, VDAssoc_NameCompare, pva->pszName);
}
