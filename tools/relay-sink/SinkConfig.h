// relay-sink's command line.
// Filled on the main thread before the event loops start; read-only after.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

struct SinkConfig {
  sockaddr_storage ssListen{};  // --listen, IPv4 or IPv6; port 0 picks a free one
  socklen_t nListenLength = 0;
  std::optional<std::string> password;  // --password: XPEHLO digests are checked
  std::vector<std::string> vKeywords;   // --ehlo-keywords: the EHLO reply's lines after the first
  std::string strName = "relay-sink";   // --name: greeting and first EHLO reply line
  bool bQuiet = false;                  // --quiet: no line per message
  int nThreads = 0;                     // --threads; 0 until parsed: one per CPU the process may use
};

extern const char* const g_pszSinkUsage;

// What --help or --version asked for; nothing else is parsed then.
enum class SinkInfoRequest { kNone, kHelp, kVersion };

// Fills config from argv. False with strError set on a bad command line;
// info set (and true returned) for --help and --version.
bool SinkConfig_Parse(int argc, char** argv, SinkConfig& config, SinkInfoRequest& info, std::string& strError);

// "ADDR:PORT" or "[ADDR6]:PORT" as a socket address.
bool SinkConfig_ParseAddress(std::string_view sv, sockaddr_storage& ss, socklen_t& nLength);
std::string SinkConfig_FormatAddress(const sockaddr* psa);
