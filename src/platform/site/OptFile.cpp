// The site option file, read once into an immutable list (the last line of a
// name wins), and the configuration root: the current root is an atomic
// pointer; every root ever set is kept, under gmtxRoots, so that none dangles.
#include "platform/OptFile.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/LogCx.h"
#include "platform/SiteUtil.h"

struct OptFile {
  // In file order; lookups scan from the end so that the last line wins.
  std::vector<std::pair<std::string, std::string>> vOptions;
};

namespace {

constexpr const char* kDefaultRoot = "./";

// Every root ever set stays alive (a deque keeps its elements in place), so a
// pointer handed out by getpath_configroot never dangles, even when a late
// setpath_configroot replaces it. gmtxRoots guards gdqRoots; gpszRoot is read
// without the lock.
std::mutex gmtxRoots;
std::deque<std::string> gdqRoots;
std::atomic<const char*> gpszRoot{kDefaultRoot};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view sv) {
  while (!sv.empty() && IsBlank(sv.front())) sv.remove_prefix(1);
  while (!sv.empty() && IsBlank(sv.back())) sv.remove_suffix(1);
  return sv;
}

void ParseLine(OptFile* pOpt, std::string_view svLine) {
  // Names and values are handed out as C texts: a line ends at a NUL, so
  // that optfile_get and optfile_int see the same value.
  svLine = Trim(svLine.substr(0, svLine.find('\0')));
  if (svLine.empty() || svLine.front() == '#' || svLine.front() == ';') return;
  size_t nEnd = 0;
  while (nEnd < svLine.size() && svLine[nEnd] != '=' && !IsBlank(svLine[nEnd])) ++nEnd;
  if (nEnd == 0) return;  // a line that starts with '='
  std::string_view svName = svLine.substr(0, nEnd);
  std::string_view svRest = Trim(svLine.substr(nEnd));
  if (!svRest.empty() && svRest.front() == '=') svRest = Trim(svRest.substr(1));
  pOpt->vOptions.emplace_back(std::string(svName), std::string(svRest));
}

const std::string* Find(OptFile* pOpt, const char* name) {
  if (pOpt == nullptr || name == nullptr) return nullptr;
  for (auto it = pOpt->vOptions.rbegin(); it != pOpt->vOptions.rend(); ++it) {
    if (ascii_strcaseeq(it->first.c_str(), name)) return &it->second;
  }
  return nullptr;
}

}  // namespace

const char* getpath_configroot(int nReserved, int nFlags) { return gpszRoot.load(std::memory_order_acquire); }

void setpath_configroot(const char* pszDir) {
  if (pszDir == nullptr || *pszDir == '\0') {
    gpszRoot.store(kDefaultRoot, std::memory_order_release);
    return;
  }
  std::string sRoot(pszDir);
  if (sRoot.back() != '/') sRoot.push_back('/');
  std::lock_guard<std::mutex> lock(gmtxRoots);
  gdqRoots.push_back(std::move(sRoot));
  gpszRoot.store(gdqRoots.back().c_str(), std::memory_order_release);
}

OptFile* optfile_read(const char* pszPath, LogCx* plcx, int nReserved1, int nReserved2) {
  if (pszPath == nullptr) return nullptr;
  std::ifstream in(pszPath, std::ios::binary);
  if (!in) {
    int nErr = errno;
    // Most sites have no option file: its absence is a detail, not news at
    // every start. A file that is there but cannot be read still is.
    if (plcx != nullptr)
      LogCx_Printf(plcx, nErr == ENOENT ? LOG_DETAIL : LOG_SESSION, "option file %s not read: %s\n", pszPath, strerror(nErr));
    return nullptr;
  }
  auto* pOpt = new OptFile;
  std::string sLine;
  while (std::getline(in, sLine)) ParseLine(pOpt, sLine);
  return pOpt;
}

const char* optfile_get(OptFile* pOpt, const char* name, const char* def) {
  const std::string* ps = Find(pOpt, name);
  return ps != nullptr ? ps->c_str() : def;
}

int optfile_int(OptFile* pOpt, const char* name, int def) {
  const std::string* ps = Find(pOpt, name);
  if (ps == nullptr || ps->empty()) return def;
  const char* pBegin = ps->data();
  const char* pEnd = pBegin + ps->size();
  if (*pBegin == '+') {  // from_chars takes '-' but not '+'
    ++pBegin;
    if (pBegin != pEnd && *pBegin == '-') return def;
  }
  int nValue = 0;
  auto [ptr, ec] = std::from_chars(pBegin, pEnd, nValue);
  if (ec != std::errc() || ptr != pEnd || pBegin == pEnd) return def;
  return nValue;
}

void optfile_dispose(OptFile* pOpt) { delete pOpt; }
