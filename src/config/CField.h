// CField: a table from names to null-terminated arrays of strings, ordered by
// name. It holds the module's configuration as read from its map file and the
// settings of each virtual domain. No lock of its own: the owner serialises
// access (the configuration lock, or the virtual domain's lock).
//
// Rules every caller of this folder (the table, the map-file reader, the
// virtual-domain file) can rely on:
// - Reading a file (CField_FromMapFile, VDMapper_FileNew) runs on the
//   caller's thread and is over before the result is shared; nothing here
//   starts a dispatcher operation or touches a socket or the directory.
// - Once shared: a CField is guarded by its owner; a VDMapper changes only
//   in the lazy resolution of a domain, under its own lock; a VDMap's
//   settings are read under its reference-count lock, its association store
//   under the lock its caller takes (VDMap_AssocLock). Lock order:
//   VDMapper::pmtResolve -> VDMap::__pmtRefCount, and
//   VDMap::pmtVDAssocs -> VDMap::__pmtRefCount.
// - What CField_Get and its typed getters return points into the table and
//   lasts until that name is set again or the table is reset; VDMap_Get
//   copies into the caller's arena.
// - VDMapper and VDMap are reference counted; the last release frees.
#pragma once

#include "platform/LogCx.h"
#include "platform/MemCx.h"
#include "platform/SbbTree.h"

// One entry; the name, the array and its strings come from the table's arena.
struct Field {
  char* pszName;
  char** apszValue;  // never null; may be empty (first element null)
};

struct CField {
  MemCx* pmcx;  // the table's own arena; everything of the table lives in it
  SbbTree* pt;  // the Field entries, ordered by pfCompare
  SbbCompareFn pfCompare;
};

typedef void (*CFieldEnumCallbackFn)(void* cx, char* pszName, char** apszValue);

// Compare a searched name (pKey, a char*) with a stored Field's name: byte-wise
// as strcmp, and ASCII without regard to case as strcasecmp. A null name sorts
// before every other name and equals only a null name.
int Field_NameCompare(const void* pKey, const void* pData);
int Field_NameCompareI(const void* pKey, const void* pData);

// bCaseSensitive nonzero selects Field_NameCompareI (names compare WITHOUT
// regard to case), 0 selects Field_NameCompare. Null when out of memory.
CField* CField_New(int bCaseSensitive);
// Frees the table and everything in it; null is allowed.
void CField_Delete(CField* me);
// Removes every entry; the table itself stays.
void CField_Reset(CField* me);

// The stored array of the name, or null. It belongs to the table and stays
// valid until the name is set again or removed, or the table is reset.
char** CField_Get(CField* me, const char* pszName);
// Replaces the name's values by copies of apszValue (created when absent);
// apszValue null removes the name. The caller's array may be the table's own.
void CField_Set(CField* me, const char* pszName, const char* const* apszValue);
// Appends copies of apszValue to the name's values (created when absent);
// apszValue null does nothing.
void CField_Append(CField* me, const char* pszName, const char* const* apszValue);
// Calls cf for every entry in name order; cf must not change the table.
void CField_Enum(CField* me, CFieldEnumCallbackFn cf, void* cx);

// Fills pcf from the map file. With pszSection, every entry of that section
// (matched case-sensitively) is set, a later line replacing an earlier one.
// With pszSection null, "MapFileSections" is replaced by the file's section
// names in name order. A missing name.cfg is first created from name-def.cfg.
// Returns 0, or -1 when the name is null or the file cannot be read; lines
// are logged to plcx at nLogLevel.
int CField_FromMapFile(CField* pcf, const char* pszFileName, const char* pszSection, LogCx* plcx,
                       int nLogLevel);

// As CField_FromMapFile; with pcfLines, also sets every entry it sets in pcf
// to the number of the line that set it (as text) in pcfLines.
int CField_FromMapFileLines(CField* pcf, const char* pszFileName, const char* pszSection, LogCx* plcx,
                            int nLogLevel, CField* pcfLines);

// Typed reading of a name's first value; an absent name or an empty array
// gives the default.
// True for "Yes", "y", "True" or "t" in any case; false for any other value.
int CField_GetBool(CField* pcf, const char* pszKey, int bDefault);
// strtol with base 0; the default when nothing or not all of the value is a
// number, or when it does not fit 32 bits. Values above INT_MAX up to
// UINT_MAX come back as the int of the same bits, for unsigned settings.
int CField_GetInt(CField* pcf, const char* pszKey, int nDefault);
// The first value itself, owned by the table; else pszDefault unchanged
// (returned as char*, callers must not write through it).
char* CField_GetString(CField* pcf, const char* pszKey, const char* pszDefault);
