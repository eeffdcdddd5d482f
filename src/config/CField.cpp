// The name-to-values table and its typed getters.
// No lock of its own: the table's owner serialises every call (CField.h).
#include "config/CField.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Keeps named arrays of strings as Field records in a search tree, with the records, names and
// strings allocated from one arena per table. Lookups go through CField_Find, which uses the
// compare function chosen when the table was made; the typed getters then read only the first
// string of the array found. Setting and appending store copies, so the caller keeps its own
// strings. An array handed out by CField_Get is the stored one, and a later change to that name
// can free or move it.
unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

int AsciiCaseCompare(const char* psz1, const char* psz2) {
  const auto* p1 = reinterpret_cast<const unsigned char*>(psz1);
  const auto* p2 = reinterpret_cast<const unsigned char*>(psz2);
  for (;; ++p1, ++p2) {
    unsigned char c1 = AsciiLower(*p1);
    unsigned char c2 = AsciiLower(*p2);
    if (c1 != c2 || c1 == '\0') return c1 - c2;
  }
}

// Entries may carry a null name; it sorts before all others.
int NullOrder(const char* pszKey, const char* pszName, bool* pbDone) {
  *pbDone = pszKey == nullptr || pszName == nullptr;
  if (!*pbDone) return 0;
  // A null key against the name "a" gives 0 - 1 = -1, the reverse gives 1, and two nulls give 0.
  return (pszKey != nullptr) - (pszName != nullptr);
}

// A copy of apszValue in the table's arena; an empty array stays a (non-null)
// empty array.
char** CopyValues(CField* me, const char* const* apszValue) {
  char** apsz = MemCx_PszArrayAppend(me->pmcx, nullptr, const_cast<char* const*>(apszValue));
  if (apsz == nullptr) apsz = static_cast<char**>(MemCx_Alloc(me->pmcx, sizeof(char*)));
  return apsz;
}

void Field_Free(CField* me, Field* pf) {
  MemCx_Free(me->pmcx, pf->pszName);
  MemCx_PszArrayFree(me->pmcx, pf->apszValue);
  MemCx_Free(me->pmcx, pf);
}

void Field_FreeCb(void* pCx, void* pData) { Field_Free(static_cast<CField*>(pCx), static_cast<Field*>(pData)); }

// Takes over apszValue: it ends up in the new entry or is freed here. A null array, as from a
// failed copy, adds nothing, which keeps stored arrays non-null. The caller must already know the
// name is absent, since no lookup is made.
void CField_Insert(CField* me, const char* pszName, char** apszValue) {
  if (apszValue == nullptr) return;
  auto* pf = static_cast<Field*>(MemCx_Alloc(me->pmcx, sizeof(Field)));
  if (pf == nullptr) {
    MemCx_PszArrayFree(me->pmcx, apszValue);
    return;
  }
  pf->pszName = MemCx_PszDup(me->pmcx, pszName);
  pf->apszValue = apszValue;
  SbbTree_Insert(me->pt, pf, me->pfCompare, pf->pszName);
}

Field* CField_Find(CField* me, const char* pszName) {
  SbbNode* pn = SbbTree_Search(me->pt, me->pfCompare, pszName);
  return pn != nullptr ? static_cast<Field*>(SbbNode_GetData(pn)) : nullptr;
}

// True when apsz points into the null-terminated array apszStored.
bool PointsInto(const char* const* apsz, char** apszStored) {
  // std::less orders pointers into unrelated arrays too, which the built-in < does not promise.
  // The end is inclusive: with two stored strings, a pointer to the terminating null at index 2
  // still counts as inside.
  std::less<const void*> less;
  const void* pEnd = apszStored + MemCx_PszArrayCount(apszStored);
  return !less(apsz, apszStored) && !less(pEnd, apsz);
}

const char* FirstValue(CField* pcf, const char* pszKey) {
  char** apsz = CField_Get(pcf, pszKey);
  return apsz != nullptr ? apsz[0] : nullptr;
}

}  // namespace

int Field_NameCompare(const void* pKey, const void* pData) {
  const char* pszKey = static_cast<const char*>(pKey);
  const char* pszName = static_cast<const Field*>(pData)->pszName;
  bool bDone;
  int n = NullOrder(pszKey, pszName, &bDone);
  return bDone ? n : strcmp(pszKey, pszName);
}

int Field_NameCompareI(const void* pKey, const void* pData) {
  const char* pszKey = static_cast<const char*>(pKey);
  const char* pszName = static_cast<const Field*>(pData)->pszName;
  bool bDone;
  int n = NullOrder(pszKey, pszName, &bDone);
  return bDone ? n : AsciiCaseCompare(pszKey, pszName);
}

CField* CField_New(int bCaseSensitive) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  if (pmcx == nullptr) return nullptr;
  auto* me = static_cast<CField*>(MemCx_Alloc(pmcx, sizeof(CField)));
  SbbTree* pt = me != nullptr ? SbbTree_New() : nullptr;
  if (pt == nullptr) {
    pmcx->Delete(pmcx);
    return nullptr;
  }
  me->pmcx = pmcx;
  me->pt = pt;
  me->pfCompare = bCaseSensitive ? Field_NameCompareI : Field_NameCompare;
  return me;
}

void CField_Delete(CField* me) {
  if (me == nullptr) return;
  // No callback is needed for the entries, because their memory goes with the arena below. The
  // tree has to go first, as me->pt is itself in that arena.
  SbbTree_Delete(me->pt, nullptr, nullptr);
  MemCx* pmcx = me->pmcx;  // me lives in the arena
  pmcx->Delete(pmcx);
}

void CField_Reset(CField* me) {
  // The arena lives on here, so each entry is freed singly through the callback.
  SbbTree_Delete(me->pt, Field_FreeCb, me);
  me->pt = SbbTree_New();
}

char** CField_Get(CField* me, const char* pszName) {
  Field* pf = CField_Find(me, pszName);
  return pf != nullptr ? pf->apszValue : nullptr;
}

void CField_Set(CField* me, const char* pszName, const char* const* apszValue) {
  if (apszValue == nullptr) {
    auto* pf = static_cast<Field*>(SbbTree_Remove(me->pt, me->pfCompare, pszName));
    if (pf != nullptr) Field_Free(me, pf);
    return;
  }
  // Copy before the old values go: the caller may pass the table's own array.
  char** apszCopy = CopyValues(me, apszValue);
  if (Field* pf = CField_Find(me, pszName)) {
    // A failed copy leaves the old values in place. On success only the array is swapped, so the
    // entry keeps the name as first spelled.
    if (apszCopy == nullptr) return;
    MemCx_PszArrayFree(me->pmcx, pf->apszValue);
    pf->apszValue = apszCopy;
    return;
  }
  CField_Insert(me, pszName, apszCopy);
}

void CField_Append(CField* me, const char* pszName, const char* const* apszValue) {
  if (apszValue == nullptr) return;
  Field* pf = CField_Find(me, pszName);
  if (pf == nullptr) {
    CField_Insert(me, pszName, CopyValues(me, apszValue));
    return;
  }
  if (PointsInto(apszValue, pf->apszValue)) {
    // Growing the stored array would move the array being read.
    char** apszCopy = CopyValues(me, apszValue);
    if (apszCopy == nullptr) return;
    pf->apszValue = MemCx_PszArrayAppend(me->pmcx, pf->apszValue, apszCopy);
    MemCx_PszArrayFree(me->pmcx, apszCopy);
  } else {
    pf->apszValue = MemCx_PszArrayAppend(me->pmcx, pf->apszValue, const_cast<char* const*>(apszValue));
  }
}

void CField_Enum(CField* me, CFieldEnumCallbackFn cf, void* cx) {
  if (cf == nullptr) return;
  for (SbbNode* pn = SbbTree_First(me->pt); pn != nullptr; pn = SbbNode_Next(pn)) {
    auto* pf = static_cast<Field*>(SbbNode_GetData(pn));
    cf(cx, pf->pszName, pf->apszValue);
  }
}

int CField_GetBool(CField* pcf, const char* pszKey, int bDefault) {
  const char* psz = FirstValue(pcf, pszKey);
  if (psz == nullptr) return bDefault;
  for (const char* pszTrue : {"yes", "y", "true", "t"}) {
    if (AsciiCaseCompare(psz, pszTrue) == 0) return 1;
  }
  return 0;
}

int CField_GetInt(CField* pcf, const char* pszKey, int nDefault) {
  const char* psz = FirstValue(pcf, pszKey);
  if (psz == nullptr) return nDefault;
  char* pszEnd = nullptr;
  // strtol sets errno only on failure, so a stale ERANGE would reject a good number.
  errno = 0;
  long n = strtol(psz, &pszEnd, 0);
  // Base 0 reads "0x10" as 16 and "010" as 8; "12k" stops at the k and gives the default, as does
  // an empty text.
  if (pszEnd == psz || *pszEnd != '\0' || errno == ERANGE) return nDefault;
  // Anything that a 32-bit setting cannot hold is refused rather than cut.
  auto ll = static_cast<long long>(n);
  if (ll < INT_MIN || ll > static_cast<long long>(UINT_MAX)) return nDefault;
  // 4294967295 comes back as -1, while 4294967296 was already refused above.
  return static_cast<int>(static_cast<unsigned int>(ll));
}

char* CField_GetString(CField* pcf, const char* pszKey, const char* pszDefault) {
  const char* psz = FirstValue(pcf, pszKey);
  return const_cast<char*>(psz != nullptr ? psz : pszDefault);
}
