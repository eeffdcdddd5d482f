// A LogCx that keeps its lines, for tests.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/LogCx.h"

struct TestLog {
  LogCx lcx{{&TestLog::VPrintf, &TestLog::Delete}};
  std::vector<std::string> vLines;
  std::vector<int> vLevels;  // the level of each line

  static void VPrintf(LogCx* plcx, int nLevel, const char* pszFormat, va_list args) {
    char acBuf[1024];
    vsnprintf(acBuf, sizeof acBuf, pszFormat, args);
    reinterpret_cast<TestLog*>(plcx)->vLines.emplace_back(acBuf);
    reinterpret_cast<TestLog*>(plcx)->vLevels.push_back(nLevel);
  }
  static void Delete(LogCx*) {}
};
