// The host's command line.
#pragma once
#include <netinet/in.h>

#include <string>
#include <vector>

// One --module group: the module, its instance and the addresses it serves.
struct ServiceOptions {
  std::string strModule;
  std::string strInstance;
  bool bHasInstance = false;
  std::vector<sockaddr_in> vListen;
};

struct HostOptions {
  int nThreads = 0;  // 0: one per core
  int nLogLevel = 1;
  std::string strConfigRoot;  // empty: the directory of the first instance's map file
  std::string strPidFile;
  std::string strDnsServers;  // empty: the system's resolver configuration
  bool bCheckConfig = false;  // start every instance, report its configuration, stop
  bool bMetrics = false;      // --metrics given: serve the metrics on saMetrics
  sockaddr_in saMetrics{};
  std::vector<ServiceOptions> vServices;
};

// Parses argv. On failure returns false with a one-line reason in strError.
// bHelp is set for --help (nothing else is parsed then). With --check-config
// no --listen is needed.
bool HostOptions_Parse(int argc, char** argv, HostOptions& opts, bool& bHelp, std::string& strError);

extern const char* const g_pszHostUsage;
// What --help says about --check-config.
extern const char* const g_pszHostCheckHelp;

// "a.b.c.d:port" into psa; false when it is not that form or the port is 0.
bool HostOptions_ParseAddress(const char* psz, sockaddr_in& sa);

// "a.b.c.d:port" of an address (at least 22 bytes).
void HostOptions_FormatAddress(char* pszBuf, size_t nSize, const sockaddr_in& sa);
