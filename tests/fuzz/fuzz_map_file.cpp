// Feeds the input as a map file to CField_FromMapFile, first to list its
// sections and then to read each listed section, and checks: reading
// succeeds; every name and value is a terminated text no longer than the
// file, without a line end; section names hold no ':'; every listed
// section gives at least one entry and every entry at least one value. The
// typed getters run over every entry too.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/CField.h"
#include "FuzzUtil.h"

namespace {

struct Walk {
  size_t nMax;
  std::vector<std::string> vNames;
};

void CheckText(const char* psz, size_t nMax) {
  FUZZ_CHECK(psz != nullptr);
  const size_t n = strnlen(psz, nMax + 1);
  FUZZ_CHECK(n <= nMax);
  FUZZ_CHECK(memchr(psz, '\n', n) == nullptr);
}

void CheckEntry(void* cx, char* pszName, char** apszValue) {
  auto* pw = static_cast<Walk*>(cx);
  CheckText(pszName, pw->nMax);
  FUZZ_CHECK(apszValue != nullptr && apszValue[0] != nullptr);
  for (char** pp = apszValue; *pp != nullptr; ++pp) CheckText(*pp, pw->nMax);
  pw->vNames.emplace_back(pszName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file(".cfg");
  static fuzz::QuietLog log;
  const char* pszPath = file.Write(data, size);

  CField* pcfSections = CField_New(0);
  FUZZ_CHECK(CField_FromMapFile(pcfSections, pszPath, nullptr, &log.lcx, 1) == 0);
  // A file without sections leaves no list at all.
  char** apszSections = CField_Get(pcfSections, "MapFileSections");
  for (char** pp = apszSections; pp != nullptr && *pp != nullptr; ++pp) {
    CheckText(*pp, size);
    FUZZ_CHECK(strchr(*pp, ':') == nullptr);
    for (int bCaseless : {0, 1}) {
      CField* pcf = CField_New(bCaseless);
      FUZZ_CHECK(CField_FromMapFile(pcf, pszPath, *pp, &log.lcx, 1) == 0);
      Walk w{size, {}};
      CField_Enum(pcf, CheckEntry, &w);
      FUZZ_CHECK(!w.vNames.empty());
      for (const std::string& s : w.vNames) {
        FUZZ_CHECK(CField_Get(pcf, s.c_str()) != nullptr);
        CField_GetBool(pcf, s.c_str(), 0);
        CField_GetInt(pcf, s.c_str(), 0);
        CheckText(CField_GetString(pcf, s.c_str(), nullptr), size);
      }
      CField_Delete(pcf);
    }
  }
  CField_Delete(pcfSections);
  return 0;
}
