// VDMapper: the virtual-domain file, loaded into server address -> domain
// name (VD records) and domain name -> settings (VDMap records).
//
// Immutable after loading, apart from the lazy resolution of a VD to its
// domain, which runs under pmtResolve. Reference counts change under
// __pmtRefCount (both constructed in the arena record by VDMapper_FileNew).
// Lock order: pmtResolve -> a VDMap's __pmtRefCount.
//
// File lines (spaces and tabs separate fields, quoting as vdstrchop):
//   vdmap <name> <IP[:port]>        maps a server address to a domain (an
//                                    IPv6 address in brackets, [IP][:port])
//   <name>:<key> <value>...          sets a domain's key (replacing earlier
//                                    values); key IP also maps each value
//   # comment
#pragma once
#include <mutex>

#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "platform/SbbTree.h"
#include "config/VDMap.h"

// One server address.
struct VD {
  char* pszPort;  // canonical server address (CanonicalizePortString)
  char* pszName;  // the domain it maps to
  VDMap* pvdm;    // resolved on first lookup, with a reference of the VD's; null until then
};

// Told of each setting line as it is stored: its line number in the file
// (from 1), the domain, the key and its values. For a caller that checks
// values as they are read (the configuration check).
typedef void (*VDMapperSettingFn)(void* pCx, int nLine, const char* pszDomain, const char* pszKey,
                                  char* const* apszValues);

struct VDMapper {
  SbbTree* ptVDs;     // VD records by canonical address (byte-wise)
  SbbTree* ptVDMaps;  // VDMap records by domain name (byte-wise)
  MemCx* pmcx;        // the mapper record, the VD records and their strings
  LogCx* plcx;        // load-time messages
  std::mutex __pmtRefCount;
  int __nRefCount;  // 1 after loading
  std::mutex pmtResolve;  // once-only resolution of VD::pvdm
  int nLine;                    // lines read so far (while loading)
  VDMapperSettingFn sf;         // while loading; may be null
  void* pSettingCx;
};

// Loads the file; null without a file name (silently) or when it cannot be
// opened (with a message). Lines with errors are reported and skipped.
VDMapper* VDMapper_FileNew(const char* pszConfigFile, LogCx* plcx);
// The same, telling sf of each setting line.
VDMapper* VDMapper_FileNewChecked(const char* pszConfigFile, LogCx* plcx, VDMapperSettingFn sf, void* pCx);
void VDMapper_AddRef(VDMapper* me);
void VDMapper_Release(VDMapper* me);

// The domain of an exact canonical server address, with a reference for the
// caller (VDMap_Release it); null when the address is not mapped or its
// domain has no settings.
VDMap* VDMapper_VDMapPortSearch(VDMapper* me, const char* pszPort);

// One line of the file (pszLine writable, nLen its length); always 0, so
// that reading goes on.
int VDMapper_FileNewWork(VDMapper* me, char* pszLine, int nLen);
