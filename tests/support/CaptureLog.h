// A log context that keeps every line with its level, for tests that check
// what a component logged. Lines are written from dispatcher threads and read
// by the test thread: m_mu guards m_vLines.
#pragma once
#include <cstdarg>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/LogCx.h"

namespace testsupport {

struct LogLine {
  int nLevel;
  std::string sText;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) { *os << "(" << l.nLevel << ", \"" << l.sText << "\")"; }

class CaptureLog {
 public:
  CaptureLog() = default;
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // What the component under test is given; its Delete keeps the object.
  LogCx* Lcx() { return &m_lcx; }

  // The lines with their levels, in order.
  std::vector<LogLine> Entries();
  // The texts of the lines at nMaxLevel or below, in order.
  std::vector<std::string> Lines(int nMaxLevel = 99);
  // Lines that contain sPart, at nLevel (0: at any level).
  int Count(const std::string& sPart, int nLevel = 0);
  // A line at nLevel that is sLine exactly.
  bool Holds(int nLevel, const std::string& sLine);
  // A session line at nLevel that is sLine after its "(sid 0x...) " prefix.
  bool HoldsAfterSid(int nLevel, const std::string& sLine);
  // Every text one after the other; Contains looks in that.
  std::string Text();
  bool Contains(const std::string& sPart);
  // Every line as "<level> <text>", one after the other.
  std::string WithLevels();
  void Clear();

 private:
  static void VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args);
  static void Delete(LogCx*) {}

  LogCx m_lcx{{&CaptureLog::VPrintf, &CaptureLog::Delete}};  // first: the log's address is the object's
  std::mutex m_mu;
  std::vector<LogLine> m_vLines;
};

}  // namespace testsupport
