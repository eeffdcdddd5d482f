/*
 * Formats log calls into strings and keeps them with their levels in one list for tests to query.
 * Lines arrive through the static callback of the embedded log context, which finds its object
 * again and appends under the mutex. The queries work on the copy that Entries takes under the
 * same mutex, so they can search while other threads go on logging, and a later query may see more
 * lines.
 */
#include "CaptureLog.h"

#include <cstdio>

namespace testsupport {

void CaptureLog::VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
  // The whole line, however long: a cut line would hide what a test looks for.
  va_list copy;
  // The first vsnprintf uses up args, so a second pass over a long line needs its own copy.
  va_copy(copy, args);
  char acBuf[1024];
  const int n = vsnprintf(acBuf, sizeof acBuf, pszFormat, args);
  std::string s;
  if (n < 0) {
    s = "<unformattable>";
  } else if (static_cast<size_t>(n) < sizeof acBuf) {
    s.assign(acBuf, static_cast<size_t>(n));
  } else {
    // n leaves out the terminating NUL: 1023 characters still fit acBuf, while 1024 come here and
    // get 1025 bytes, cut back to 1024 afterwards.
    s.resize(static_cast<size_t>(n) + 1);
    vsnprintf(s.data(), s.size(), pszFormat, copy);
    s.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  auto* me = reinterpret_cast<CaptureLog*>(plcx);
  std::lock_guard<std::mutex> lock(me->m_mu);
  me->m_vLines.push_back({nLevel, std::move(s)});
}

std::vector<LogLine> CaptureLog::Entries() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_vLines;
}

std::vector<std::string> CaptureLog::Lines(int nMaxLevel) {
  std::vector<std::string> v;
  for (auto& l : Entries())
    if (l.nLevel <= nMaxLevel) v.push_back(std::move(l.sText));
  return v;
}

int CaptureLog::Count(const std::string& sPart, int nLevel) {
  int n = 0;
  for (const auto& l : Entries())
    if ((nLevel == 0 || l.nLevel == nLevel) && l.sText.find(sPart) != std::string::npos) ++n;
  return n;
}

bool CaptureLog::Holds(int nLevel, const std::string& sLine) {
  for (const auto& l : Entries())
    if (l.nLevel == nLevel && l.sText == sLine) return true;
  return false;
}

bool CaptureLog::HoldsAfterSid(int nLevel, const std::string& sLine) {
  for (const auto& l : Entries()) {
    // The first ") " closes the prefix: "(sid 0x1f) hello" is compared from "hello", and a later
    // ") " stays part of the text.
    const size_t nAt = l.sText.find(") ");
    if (l.nLevel == nLevel && l.sText.rfind("(sid 0x", 0) == 0 && nAt != std::string::npos &&
        l.sText.compare(nAt + 2, std::string::npos, sLine) == 0)
      return true;
  }
  return false;
}

std::string CaptureLog::Text() {
  std::string s;
  for (const auto& l : Entries()) s += l.sText;
  return s;
}

bool CaptureLog::Contains(const std::string& sPart) { return Text().find(sPart) != std::string::npos; }

std::string CaptureLog::WithLevels() {
  std::string s;
  for (const auto& l : Entries()) s += std::to_string(l.nLevel) + " " + l.sText;
  return s;
}

void CaptureLog::Clear() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_vLines.clear();
}

}  // namespace testsupport
