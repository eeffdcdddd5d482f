// Loading the certificate map file into a CertMapper, and the mapper's
// reference count. Loading runs on one thread before the mapper is shared.
#include "certs/CertMapper.h"

#include <cstring>
#include <vector>

#include "platform/FileEater.h"

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Covers only a to z, so the result does not depend on the locale and bytes above 127 stay as they
// are.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Names compare exactly, case included. As the newest map stands first, settings after a repeated
// name go to its latest definition.
CertMap* CertMapper_Find(CertMapper* me, const char* pszName) {
  for (CertMap* pcm = me->pcmList; pcm != nullptr; pcm = pcm->pNext) {
    if (strcmp(pcm->pszName, pszName) == 0) return pcm;
  }
  return nullptr;
}

// A component list: the values upper-cased in the line, then copied. A line
// without values clears the setting, so the map behaves as without the key.
void CertMap_SetComps(CertMapper* me, char*** papsz, char** apszValues) {
  MemCx_PszArrayFree(me->pmcx, *papsz);
  *papsz = nullptr;
  if (apszValues[0] == nullptr) return;
  for (char** pp = apszValues; *pp != nullptr; ++pp) {
    // Both sides of an entry are changed: "uid=mail" is stored as "UID=MAIL".
    for (char* p = *pp; *p != '\0'; ++p) *p = AsciiUpper(*p);
  }
  *papsz = MemCx_PszArrayAppend(me->pmcx, nullptr, apszValues);
}

// Reads fields 1 and 2 unchecked; the caller has made sure there are exactly three.
void CertMapper_Define(CertMapper* me, const CMLine& line) {
  auto* pcm = static_cast<CertMap*>(MemCx_Alloc(me->pmcx, sizeof(CertMap)));
  pcm->pszName = MemCx_PszDup(me->pmcx, line.apszFields[1]);
  pcm->pszIssuerDN = MemCx_PszDup(me->pmcx, line.apszFields[2]);
  pcm->pNext = me->pcmList;
  me->pcmList = pcm;
}

void CertMapper_Setting(CertMapper* me, const CMLine& line, char* pszColon) {
  *pszColon = '\0';
  const char* pszName = line.apszFields[0];
  const char* pszKey = pszColon + 1;
  // The field array ends with null, so apszValues[0] is null when the line has only its key.
  char** apszValues = line.apszFields + 1;
  CertMap* pcm = CertMapper_Find(me, pszName);
  if (pcm == nullptr) {
    LogCx_Printf(me->plcx, LOG_FAILURE, "certmap syntax error, no certmap named %s\n", pszName);
    return;
  }
  if (strcmp(pszKey, "DNComps") == 0) {
    CertMap_SetComps(me, &pcm->apszDNComps, apszValues);
  } else if (strcmp(pszKey, "FilterComps") == 0) {
    CertMap_SetComps(me, &pcm->apszFilterComps, apszValues);
  } else if (strcmp(pszKey, "verifycert") == 0) {
    // Only the exact word "on" sets the flag; another value or none clears it.
    pcm->bVerifyCert = apszValues[0] != nullptr && strcmp(apszValues[0], "on") == 0;
  } else if (strcmp(pszKey, "CmapLdapAttr") == 0) {
    MemCx_Free(me->pmcx, pcm->pszCmapLdapAttr);
    pcm->pszCmapLdapAttr = MemCx_PszDup(me->pmcx, apszValues[0]);
  }
  // Other keys are left for other readers of the file.
}

int CertMapper_EatLine(void* pCx, char* pszLine, int nLen) {
  return CertMapper_ConfigLineInternal(static_cast<CertMapper*>(pCx), pszLine, nLen);
}

}  // namespace

// Fields are cut without copying, so they live only as long as the line. For example, certmap corp
// "CN=CA, O=X" yields three fields, the last keeping its comma and space.
int cmstrchop(char* pszLine, std::vector<char*>* pvFields) {
  pvFields->clear();
  char* p = pszLine;
  bool bInWord = false;
  while (*p != '\0') {
    if (IsSeparator(*p)) {
      *p++ = '\0';
      bInWord = false;
    } else if (*p == '"') {
      *p++ = '\0';
      char* pszField = p;
      // Ends at a quote that no backslash escapes; the backslash stays.
      while (*p != '\0' && !(*p == '"' && p[-1] != '\\' )) ++p;
      if (*p == '\0') {
        pvFields->clear();
        pvFields->push_back(nullptr);
        return 0;
      }
      *p++ = '\0';
      // Pushed even when empty, so "" counts as a field, while repeated separators add none.
      pvFields->push_back(pszField);
      bInWord = false;
    } else {
      // Only a word's first character is recorded; the zero byte written over the next separator
      // or quote ends it.
      if (!bInWord) pvFields->push_back(p);
      bInWord = true;
      ++p;
    }
  }
  int n = static_cast<int>(pvFields->size());
  pvFields->push_back(nullptr);
  return n;
}

int CertMapper_ConfigLineInternal(CertMapper* me, char* pszLine, int nLen) {
  if (nLen == 0 || pszLine[0] == '#') return 0;
  std::vector<char*> vFields;
  // Braced initialisers run left to right, so data() is taken after the split has filled the
  // vector.
  CMLine line{cmstrchop(pszLine, &vFields), vFields.data()};
  if (line.nNumFields == 0) return 0;

  char* pszFirst = line.apszFields[0];
  if (strcmp(pszFirst, "certmap") == 0) {
    // An issuer DN with commas needs quotes: CN=CA,O=X without them splits in two and makes four
    // fields.
    if (line.nNumFields != 3) {
      LogCx_Printf(me->plcx, LOG_FAILURE, "certmap syntax error near %s,too many fields %d\n", pszFirst,
                   line.nNumFields);
      return 0;
    }
    CertMapper_Define(me, line);
    return 0;
  }
  char* pszColon = strchr(pszFirst, ':');
  if (pszColon == nullptr || pszColon[1] == '\0') {
    LogCx_Printf(me->plcx, LOG_FAILURE,
                 "certmap syntax error near %s, expected 'certmap <name> <dn>' or '<name>:<key> <val>'\n", pszFirst);
    return 0;
  }
  CertMapper_Setting(me, line, pszColon);
  return 0;
}

CertMapper* CertMapper_New(const char* pszConfigFile, LogCx* plcx) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  auto* me = static_cast<CertMapper*>(MemCx_Alloc(pmcx, sizeof(CertMapper)));
  me->pmcx = pmcx;
  me->plcx = plcx;
  me->nRefs = 1;
  // The arena hands out raw memory, so the mutex must be constructed in place before any AddRef or
  // Release locks it.
  new (&me->pmt) std::mutex;
  if (pszConfigFile == nullptr) return me;

  FileEater* pfe = FileEater_New(pszConfigFile, nullptr);
  if (pfe == nullptr) {
    CertMapper_Release(me);
    return nullptr;
  }
  // A faulty line is logged and skipped; it does not make the load fail.
  FileEater_EatByLine(pfe, CertMapper_EatLine, me);
  FileEater_Delete(pfe);
  return me;
}

void CertMapper_AddRef(CertMapper* me) {
  std::lock_guard lock(me->pmt);
  ++me->nRefs;
}

void CertMapper_Release(CertMapper* me) {
  bool bLast = false;
  {
    std::lock_guard lock(me->pmt);
    // The outcome is kept in a local because the mutex must be unlocked before it is destroyed.
    bLast = --me->nRefs == 0;
  }
  if (!bLast) return;
  me->pmt.~mutex();
  // The arena holds the mapper itself, so me must not be touched after this.
  me->pmcx->Delete(me->pmcx);
}
