// VDMap: the settings of one virtual domain (a field table of key -> values)
// and its association store, where per-domain objects built on first use are
// kept for the life of the domain.
//
// Locks: __pmtRefCount guards __nRefCount and every access to pcf.
// pmtVDAssocs guards ptVDAssocs; callers take it through VDMap_AssocLock
// across a whole get-or-create-and-set, VDMap_AssocGet/Set do not lock.
// A caller may take __pmtRefCount while holding pmtVDAssocs, never the other
// way round. Both are constructed in the arena record by VDMap_New.
#pragma once
#include <mutex>

#include "config/CField.h"
#include "platform/MemCx.h"
#include "platform/SbbTree.h"

typedef void (*VDMapAssocCleanupFn)(void* pValue);

// One cached per-domain object; pValue is owned through cuf (may be null).
struct VDAssoc {
  char* pszName;
  void* pValue;
  VDMapAssocCleanupFn cuf;
};

struct VDMap {
  MemCx* pmcx;  // the domain's own context: the record, its name, its associations
  char* pszName;
  std::mutex __pmtRefCount;
  int __nRefCount;  // 1 at creation, held by the mapper's domain tree
  CField* pcf;
  SbbTree* ptVDAssocs;  // VDAssoc records by name (byte-wise)
  std::mutex pmtVDAssocs;
};

// A new domain with its "Name" key set to pszName; count 1.
VDMap* VDMap_New(const char* pszName);
void VDMap_AddRef(VDMap* me);
// The last release runs the associations' cleanups and frees the domain.
void VDMap_Release(VDMap* me);

// A copy of the key's values (null-terminated) from the caller's pmcx; null
// when the domain has no such key. Keys compare without regard to case.
char** VDMap_Get(VDMap* me, const char* pszKey, MemCx* pmcx);
void VDMap_Set(VDMap* me, const char* pszName, const char* const* apszValue);
void VDMap_Append(VDMap* me, const char* pszName, const char* const* apszValue);

void VDMap_AssocLock(VDMap* me);
void VDMap_AssocUnlock(VDMap* me);
// The stored value (itself possibly null), or null when the name is absent.
void* VDMap_AssocGet(VDMap* me, const char* pszName);
// Stores pValue under pszName; a value it replaces goes through the old
// record's cleanup.
void VDMap_AssocSet(VDMap* me, const char* pszName, void* pValue, VDMapAssocCleanupFn cuf);

// Byte-wise comparison of a name with a stored VDMap's name (the mapper's
// domain tree).
int VDMap_NameCompare(const void* pKey, const void* pData);
