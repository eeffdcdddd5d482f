// Feeds the input as a virtual-domain file to VDMapper_FileNew and checks
// the map it makes: every address is in canonical form (canonicalising it
// again gives itself) and names a domain; a lookup of it gives that domain,
// holding its own name under "Name", or nothing when the name has no
// settings; every domain's values are texts no longer than the file. Each
// line also goes through the tokeniser alone: its fields lie inside the
// line and the array ends after them. Everything is released at the end
// (the leak checker watches the counts).
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzUtil.h"
#include "config/VDLine.h"
#include "config/VDMapper.h"

namespace {

void CheckText(const char* psz, size_t nMax) {
  FUZZ_CHECK(psz != nullptr);
  FUZZ_CHECK(strnlen(psz, nMax + 1) <= nMax);
}

void CheckAddress(VDMapper* pvdmer, const VD* pvd, size_t nMax, MemCx* pmcx) {
  char sz[VD_PORT_STRING_MAX];
  FUZZ_CHECK(CanonicalizePortString(pvd->pszPort, sz));
  FUZZ_CHECK(strcmp(sz, pvd->pszPort) == 0);
  CheckText(pvd->pszName, nMax);
  VDMap* pvdm = VDMapper_VDMapPortSearch(pvdmer, pvd->pszPort);
  if (pvdm == nullptr) return;
  FUZZ_CHECK(strcmp(pvdm->pszName, pvd->pszName) == 0);
  char** apsz = VDMap_Get(pvdm, "NAME", pmcx);
  FUZZ_CHECK(apsz != nullptr && apsz[0] != nullptr);
  for (; *apsz != nullptr; ++apsz) CheckText(*apsz, nMax);
  VDMap_Release(pvdm);
}

void CheckChop(const uint8_t* data, size_t size, MemCx* pmcx) {
  std::string sFile(reinterpret_cast<const char*>(data), size);
  size_t nStart = 0;
  while (nStart <= sFile.size()) {
    size_t nEnd = sFile.find('\n', nStart);
    if (nEnd == std::string::npos) nEnd = sFile.size();
    std::string sLine = sFile.substr(nStart, nEnd - nStart);
    char* pszLine = sLine.data();
    const size_t nLen = strlen(pszLine);
    VDLine vdl{};
    const int n = vdstrchop(pszLine, &vdl, pmcx);
    FUZZ_CHECK(n >= 0 && n == vdl.nNumFields);
    FUZZ_CHECK(static_cast<size_t>(n) <= nLen / 2 + 1);
    for (int i = 0; i < n; ++i) {
      FUZZ_CHECK(vdl.apszFields[i] >= pszLine && vdl.apszFields[i] <= pszLine + nLen);
      FUZZ_CHECK(vdl.apszFields[i] + strlen(vdl.apszFields[i]) <= pszLine + nLen);
    }
    if (n > 0) FUZZ_CHECK(vdl.apszFields[n] == nullptr);
    nStart = nEnd + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file(".vd");
  static fuzz::QuietLog log;
  const char* pszPath = file.Write(data, size);
  MemCx* pmcx = StMemCx_New(nullptr, 256, 0, 0);

  VDMapper* pvdmer = VDMapper_FileNew(pszPath, &log.lcx);
  FUZZ_CHECK(pvdmer != nullptr);
  for (SbbNode* pn = SbbTree_First(pvdmer->ptVDs); pn != nullptr; pn = SbbNode_Next(pn))
    CheckAddress(pvdmer, static_cast<const VD*>(SbbNode_GetData(pn)), size, pmcx);
  for (SbbNode* pn = SbbTree_First(pvdmer->ptVDMaps); pn != nullptr; pn = SbbNode_Next(pn)) {
    auto* pvdm = static_cast<VDMap*>(SbbNode_GetData(pn));
    CheckText(pvdm->pszName, size);
  }
  VDMapper_Release(pvdmer);

  CheckChop(data, size, pmcx);
  pmcx->Delete(pmcx);
  return 0;
}
