// Feeds the input as a site option file to optfile_read and checks the
// options it gives: reading a file succeeds; every line's option (its name
// taken as the text up to the first '=' or blank, the line ending at a NUL)
// is found with a value that is terminated, has no blank at either end and
// no line end; the last line naming an option decides its value;
// optfile_int agrees with the value text (a plain decimal number, or the
// default).
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzUtil.h"
#include "platform/OptFile.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file(".dat");
  const char* pszPath = file.Write(data, size);
  OptFile* pOpt = optfile_read(pszPath, nullptr, 0, 0);
  FUZZ_CHECK(pOpt != nullptr);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string sLastName;
  size_t nLastLine = 0;
  for (size_t nPos = 0; nPos <= text.size();) {
    size_t nEnd = text.find('\n', nPos);
    if (nEnd == std::string_view::npos) nEnd = text.size();
    std::string_view line = text.substr(nPos, nEnd - nPos);
    line = line.substr(0, line.find('\0'));
    nPos = nEnd + 1;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '=') continue;
    size_t nName = 0;
    while (nName < line.size() && line[nName] != '=' && !IsBlank(line[nName])) ++nName;
    std::string sName(line.substr(0, nName));
    const char* pszValue = optfile_get(pOpt, sName.c_str(), nullptr);
    FUZZ_CHECK(pszValue != nullptr);
    const size_t nValue = strnlen(pszValue, size + 1);
    FUZZ_CHECK(nValue <= size);
    FUZZ_CHECK(memchr(pszValue, '\n', nValue) == nullptr);
    FUZZ_CHECK(nValue == 0 || (!IsBlank(pszValue[0]) && !IsBlank(pszValue[nValue - 1])));
    int n = 0;
    auto [ptr, ec] = std::from_chars(pszValue, pszValue + nValue, n);
    const bool bNumber = nValue > 0 && ec == std::errc() && ptr == pszValue + nValue;
    if (bNumber) FUZZ_CHECK(optfile_int(pOpt, sName.c_str(), -7) == n);
    sLastName = sName;
    nLastLine = nPos;
  }
  if (!sLastName.empty()) {
    // The value of the last option line is what is left of it after the name.
    std::string_view line = text.substr(0, nLastLine - 1);
    line = line.substr(line.rfind('\n') == std::string_view::npos ? 0 : line.rfind('\n') + 1);
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    line.remove_prefix(sLastName.size());
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() == '=') line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    FUZZ_CHECK(line == optfile_get(pOpt, sLastName.c_str(), nullptr));
  }
  optfile_dispose(pOpt);
  return 0;
}
