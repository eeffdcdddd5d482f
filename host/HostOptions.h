// The host's command line.
// Parsed on the main thread before anything starts; read-only afterwards.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

// One --module group: the module, its instance and the addresses it serves.
struct ServiceOptions {
  std::string strModule;
  std::string strInstance;
  bool bHasInstance = false;
  std::vector<sockaddr_storage> vListen;  // AF_INET or AF_INET6
};

struct HostOptions {
  int nThreads = 0;  // 0: one per CPU the process may use
  int nLogLevel = 1;
  int nDrainTimeout = 60;  // seconds a SIGTERM waits for the sessions
  std::string strConfigRoot;  // empty: the directory of the first instance's map file
  std::string strPidFile;
  std::string strDnsServers;  // empty: the system's resolver configuration
  bool bCheckConfig = false;  // start every instance, report its configuration, stop
  bool bMetrics = false;      // --metrics given: serve the metrics on saMetrics
  sockaddr_storage saMetrics{};
  std::vector<ServiceOptions> vServices;
  // Listening sockets systemd passed (socket activation), counted before the
  // command line is parsed: with any, a group needs no --listen.
  int nPassedSockets = 0;
};

// What --help or --version asked for; nothing else is parsed then.
enum class HostInfoRequest { kNone, kHelp, kVersion };

// Parses argv. On failure returns false with a one-line reason in strError.
// With --check-config, or with sockets passed by systemd, no --listen is needed.
bool HostOptions_Parse(int argc, char** argv, HostOptions& opts, HostInfoRequest& info, std::string& strError);

extern const char* const g_pszHostUsage;

// The text of --help: the usage line and one entry per option.
std::string HostOptions_Help();

// "a.b.c.d:port" or "[ipv6]:port" into sa (AF_INET or AF_INET6); false when
// it is neither form or the port is 0.
bool HostOptions_ParseAddress(const char* psz, sockaddr_storage& sa);

// "a.b.c.d:port" or "[ipv6]:port" of an address (at least 54 bytes for
// IPv6). An IPv4-mapped IPv6 address is written as the IPv4 address.
void HostOptions_FormatAddress(char* pszBuf, size_t nSize, const sockaddr_storage& sa);
