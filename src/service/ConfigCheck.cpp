// Collecting and wording the findings of a configuration read. A ConfigCheck
// is a local of the start or the refresh that reads the configuration, used
// on that one thread: no lock.
#include "service/ConfigCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "config/CField.h"

namespace {

// Formats in two passes: the first only measures, on a copy, because a va_list that vsnprintf has
// walked cannot be walked again. An empty result and a formatting error both give an empty string.
std::string FormatV(const char* pszFormat, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, pszFormat, copy);
  va_end(copy);
  if (n <= 0) return {};
  // One character more than the text, for the terminator vsnprintf writes; resize then drops it.
  // "on" measures 2, is written into 3 and ends as 2.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(s.data(), s.size(), pszFormat, args);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Drops lines less severe than LOG_FAILURE and leaves nFatal alone: ProxyAService_ReadConfig
// counts a failed read from the reader's return value.
void ConfigCheckLog_VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
  auto* me = reinterpret_cast<ConfigCheckLog*>(plcx);
  if (nLevel > LOG_FAILURE) return;
  std::string line = FormatV(pszFormat, args);
  if (line.empty() || line.back() != '\n') line += '\n';
  me->pcc->vFindings.push_back(std::move(line));
}

// Nothing to free: the adapter is its user's local variable and only borrows pcc.
void ConfigCheckLog_Delete(LogCx*) {}

// Levenshtein distance kept in two rows: prev[j] is the cost of turning the part of a read so far
// into the first j characters of b. Swapped letters cost two edits, so "Timeuot" is 2 away from
// "Timeout".
size_t EditDistanceI(const char* a, const char* b) {
  const size_t n = strlen(b);
  std::vector<size_t> prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) prev[j] = j;
  for (const char* pa = a; *pa != '\0'; ++pa) {
    cur[0] = prev[0] + 1;
    for (size_t j = 1; j <= n; ++j) {
      bool bSame = tolower(static_cast<unsigned char>(*pa)) == tolower(static_cast<unsigned char>(b[j - 1]));
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (bSame ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev; for an empty a it is still the first row, giving
  // n.
  return prev[n];
}

}  // namespace

namespace {

void ConfigCheck_Push(ConfigCheck* me, const std::string& strFile, const char* pszLine, const char* pszKey,
                      const std::string& what) {
  std::string line = "Config error: " + strFile;
  if (pszLine != nullptr) {
    line += " line ";
    line += pszLine;
  }
  line += ": ";
  line += pszKey;
  line += ": ";
  line += what;
  line += "\n";
  me->vFindings.push_back(std::move(line));
}

}  // namespace

namespace {

void ConfigCheck_VAdd(ConfigCheck* me, const char* pszKey, const char* pszFormat, va_list args) {
  std::string what = FormatV(pszFormat, args);
  const char* pszLine = me->pcfLines != nullptr ? CField_GetString(me->pcfLines, pszKey, nullptr) : nullptr;
  ConfigCheck_Push(me, me->strFile, pszLine, pszKey, what);
}

// A line number of 0 or less means no known line and is left out of the text.
void ConfigCheck_VAddAt(ConfigCheck* me, const char* pszFile, int nLine, const char* pszKey, const char* pszFormat,
                        va_list args) {
  std::string what = FormatV(pszFormat, args);
  const std::string strLine = std::to_string(nLine);
  ConfigCheck_Push(me, pszFile, nLine > 0 ? strLine.c_str() : nullptr, pszKey, what);
}

}  // namespace

ConfigCheck::~ConfigCheck() { CField_Delete(pcfLines); }

void ConfigCheck_Add(ConfigCheck* me, const char* pszKey, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  ConfigCheck_VAdd(me, pszKey, pszFormat, args);
  va_end(args);
}

void ConfigCheck_AddFatal(ConfigCheck* me, const char* pszKey, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  ConfigCheck_VAdd(me, pszKey, pszFormat, args);
  va_end(args);
  // AService_Init refuses to start on this count, not on the number of findings.
  ++me->nFatal;
}

void ConfigCheck_AddAt(ConfigCheck* me, const char* pszFile, int nLine, const char* pszKey, const char* pszFormat,
                       ...) {
  va_list args;
  va_start(args, pszFormat);
  ConfigCheck_VAddAt(me, pszFile, nLine, pszKey, pszFormat, args);
  va_end(args);
}

void ConfigCheck_AddFatalAt(ConfigCheck* me, const char* pszFile, int nLine, const char* pszKey,
                            const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  ConfigCheck_VAddAt(me, pszFile, nLine, pszKey, pszFormat, args);
  va_end(args);
  ++me->nFatal;
}

// The other check must not be me itself, as a vector cannot insert a range of its own elements.
void ConfigCheck_Merge(ConfigCheck* me, const ConfigCheck& other) {
  me->vFindings.insert(me->vFindings.end(), other.vFindings.begin(), other.vFindings.end());
  me->nFatal += other.nFatal;
}

void ConfigCheckLog_Init(ConfigCheckLog* me, ConfigCheck* pcc) {
  me->lcx.lcxa.VPrintf = ConfigCheckLog_VPrintf;
  me->lcx.lcxa.Delete = ConfigCheckLog_Delete;
  me->pcc = pcc;
}

const char* ConfigCheck_NearestKey(const char* pszKey, const std::vector<const char*>& vKnown) {
  const char* pszBest = nullptr;
  size_t uBest = 0;
  for (const char* psz : vKnown) {
    size_t u = EditDistanceI(pszKey, psz);
    // Strictly less, so the earlier entry of vKnown wins a tie.
    if (pszBest == nullptr || u < uBest) {
      pszBest = psz;
      uBest = u;
    }
  }
  // A third of the name, at least two edits: SmtpRelay, SMTPRelays, Timeuot.
  const size_t uMax = std::max<size_t>(2, strlen(pszKey) / 3);
  // The limit is inclusive: 7 letters allow 2 edits, 12 allow 4.
  return pszBest != nullptr && uBest <= uMax ? pszBest : nullptr;
}
