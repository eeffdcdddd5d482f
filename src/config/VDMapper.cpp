// The virtual-domain file: loading, lookup by server address, release.
// Loading runs on the caller's thread before the mapper is shared; a lookup
// reads it unlocked but for the lazy resolution (pmtResolve) and the count
// (__pmtRefCount).
#include "config/VDMapper.h"

#include <cstring>

#include "platform/FileEater.h"
#include "config/VDLine.h"

namespace {

const char gpszVDSyntax[] = "vdmap syntax error near %s\nexpected 'vdmap <name> <IP>' or '<name>:<key> <val>'\n";
const char gpszVDNotIPPort[] = "vdmap syntax error near %s, not IP port\n";
const char gpszVDNoFile[] = "Virtual Domain file %s could not be opened: %s\n";

int VD_PortCompare(const void* pKey, const void* pData) {
  return strcmp(static_cast<const char*>(pKey), static_cast<const VD*>(pData)->pszPort);
}

// pvdm is not assigned here. VD_Delete and VDMapper_VDMapPortSearch take null as unresolved, so
// the record must come zero-filled from MemCx_Alloc.
VD* VD_New(VDMapper* me, const char* pszPort, const char* pszName) {
  auto* pvd = static_cast<VD*>(MemCx_Alloc(me->pmcx, sizeof(VD)));
  pvd->pszPort = MemCx_PszDup(me->pmcx, pszPort);
  pvd->pszName = MemCx_PszDup(me->pmcx, pszName);
  return pvd;
}

void VD_Free(VDMapper* me, VD* pvd) {
  MemCx_Free(me->pmcx, pvd->pszPort);
  MemCx_Free(me->pmcx, pvd->pszName);
  MemCx_Free(me->pmcx, pvd);
}

// Gives back the reference the VD took when it was resolved; a VD that was never looked up holds
// none.
void VD_Delete(void* pCx, void* pData) {
  auto* pvd = static_cast<VD*>(pData);
  if (pvd->pvdm != nullptr) VDMap_Release(pvd->pvdm);
  VD_Free(static_cast<VDMapper*>(pCx), pvd);
}

void VDMap_TreeRelease(void*, void* pData) { VDMap_Release(static_cast<VDMap*>(pData)); }

// Maps one address field to a domain name. The first mapping of an address
// stays: a later line for the same canonical address is ignored.
void VDMapper_MapAddress(VDMapper* me, const char* pszAddress, const char* pszName) {
  char szPort[VD_PORT_STRING_MAX];
  if (!CanonicalizePortString(pszAddress, szPort)) {
    LogCx_Printf(me->plcx, LOG_FAILURE, gpszVDNotIPPort, pszAddress);
    return;
  }
  VD* pvd = VD_New(me, szPort, pszName);
  // A nonzero result means the tree did not take the record, so it is still owned here and must be
  // freed.
  if (SbbTree_Insert(me->ptVDs, pvd, VD_PortCompare, pvd->pszPort) != 0) VD_Free(me, pvd);
}

// Only setting lines create domains, through this call; a vdmap line just records the name. The
// result is borrowed from the tree, which holds the initial count.
VDMap* VDMapper_DomainFor(VDMapper* me, const char* pszName) {
  if (SbbNode* pn = SbbTree_Search(me->ptVDMaps, VDMap_NameCompare, pszName))
    return static_cast<VDMap*>(SbbNode_GetData(pn));
  VDMap* pvdm = VDMap_New(pszName);
  SbbTree_Insert(me->ptVDMaps, pvdm, VDMap_NameCompare, pvdm->pszName);
  return pvdm;
}

// "<name>:<key> <value>..."
void VDMapper_SettingLine(VDMapper* me, const VDLine& vdl, const char* pszLineCopy) {
  char* pszName = vdl.apszFields[0];
  char* pszColon = strchr(pszName, ':');
  if (pszColon == nullptr || pszColon[1] == '\0') {
    LogCx_Printf(me->plcx, LOG_FAILURE, gpszVDSyntax, pszLineCopy);
    return;
  }
  *pszColon = '\0';
  const char* pszKey = pszColon + 1;
  char** apszValues = vdl.apszFields + 1;
  VDMap* pvdm = VDMapper_DomainFor(me, pszName);
  if (strcmp(pszKey, "IP") == 0) {
    for (char** pp = apszValues; *pp != nullptr; ++pp) VDMapper_MapAddress(me, *pp, pszName);
  }
  VDMap_Set(pvdm, pszKey, apszValues);
  if (me->sf != nullptr) me->sf(me->pSettingCx, me->nLine, pszName, pszKey, apszValues);
}

int VDMapper_EatLine(void* pCx, char* pszLine, int nLen) {
  return VDMapper_FileNewWork(static_cast<VDMapper*>(pCx), pszLine, nLen);
}

void VDMapper_Delete(VDMapper* me) {
  SbbTree_Delete(me->ptVDs, VD_Delete, me);
  SbbTree_Delete(me->ptVDMaps, VDMap_TreeRelease, nullptr);
  me->pmtResolve.~mutex();
  me->__pmtRefCount.~mutex();
  MemCx* pmcx = me->pmcx;  // me lives in it
  pmcx->Delete(pmcx);
}

}  // namespace

int VDMapper_FileNewWork(VDMapper* me, char* pszLine, int nLen) {
  ++me->nLine;
  if (nLen == 0 || pszLine[0] == '#') return 0;
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);
  // The tokeniser cuts the line up; messages show it as read.
  const char* pszLineCopy = MemCx_PszNDup(pmcx, pszLine, static_cast<size_t>(nLen));
  VDLine vdl{};
  vdstrchop(pszLine, &vdl, pmcx);
  if (vdl.nNumFields > 0 && strcmp(vdl.apszFields[0], "vdmap") == 0) {
    if (vdl.nNumFields != 3) {
      LogCx_Printf(me->plcx, LOG_FAILURE, gpszVDSyntax, pszLineCopy);
    } else {
      VDMapper_MapAddress(me, vdl.apszFields[2], vdl.apszFields[1]);
    }
  } else if (vdl.nNumFields >= 2) {
    VDMapper_SettingLine(me, vdl, pszLineCopy);
  }
  pmcx->Delete(pmcx);
  return 0;
}

VDMapper* VDMapper_FileNew(const char* pszConfigFile, LogCx* plcx) {
  return VDMapper_FileNewChecked(pszConfigFile, plcx, nullptr, nullptr);
}

VDMapper* VDMapper_FileNewChecked(const char* pszConfigFile, LogCx* plcx, VDMapperSettingFn sf, void* pCx) {
  if (pszConfigFile == nullptr) return nullptr;
  int nErr = 0;
  FileEater* pfe = FileEater_New(pszConfigFile, &nErr);
  if (pfe == nullptr) {
    LogCx_Printf(plcx, LOG_FAILURE, gpszVDNoFile, pszConfigFile, strerror(nErr));
    return nullptr;
  }
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  auto* me = static_cast<VDMapper*>(MemCx_Alloc(pmcx, sizeof(VDMapper)));
  me->pmcx = pmcx;
  me->plcx = plcx;
  me->ptVDs = SbbTree_New();
  me->ptVDMaps = SbbTree_New();
  new (&me->__pmtRefCount) std::mutex;
  new (&me->pmtResolve) std::mutex;
  me->__nRefCount = 1;
  me->nLine = 0;
  me->sf = sf;
  me->pSettingCx = pCx;
  FileEater_EatByLine(pfe, VDMapper_EatLine, me);
  me->sf = nullptr;  // the caller's context is gone after this
  me->pSettingCx = nullptr;
  FileEater_Delete(pfe);
  return me;
}

void VDMapper_AddRef(VDMapper* me) {
  std::lock_guard g(me->__pmtRefCount);
  ++me->__nRefCount;
}

void VDMapper_Release(VDMapper* me) {
  int n;
  {
    std::lock_guard g(me->__pmtRefCount);
    n = --me->__nRefCount;
  }
  if (n == 0) VDMapper_Delete(me);
}

VDMap* VDMapper_VDMapPortSearch(VDMapper* me, const char* pszPort) {
  SbbNode* pn = SbbTree_Search(me->ptVDs, VD_PortCompare, pszPort);
  if (pn == nullptr) return nullptr;
  auto* pvd = static_cast<VD*>(SbbNode_GetData(pn));
  VDMap* pvdm;
  {
    // Resolved once, however many lookups race for it; a name without
    // settings stays unresolved and is tried again next time.
    std::lock_guard g(me->pmtResolve);
    if (pvd->pvdm == nullptr) {
      SbbNode* pnMap = SbbTree_Search(me->ptVDMaps, VDMap_NameCompare, pvd->pszName);
      if (pnMap == nullptr) return nullptr;
      pvd->pvdm = static_cast<VDMap*>(SbbNode_GetData(pnMap));
      VDMap_AddRef(pvd->pvdm);
    }
    pvdm = pvd->pvdm;
  }
  // The VD's own reference keeps the domain while the mapper lives.
  VDMap_AddRef(pvdm);
  return pvdm;
}
