// Reading relay-sink's command line into a SinkConfig. Runs on the main
// thread before the event loops start; the loops only read the result.
#include "SinkConfig.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/CpuBudget.h"
#include "platform/ParseInt.h"

const char* const g_pszSinkUsage =
    "relay-sink [--listen ADDR:PORT] [--password SECRET] [--ehlo-keywords LIST] [--name NAME]\n"
    "           [--threads N] [--quiet] [--version] [--help]\n"
    "  --listen ADDR:PORT    where to accept SMTP (default 127.0.0.1:2526; port 0: any free port)\n"
    "  --password SECRET     check every XPEHLO digest with this key (without it XPEHLO is unchecked)\n"
    "  --ehlo-keywords LIST  comma-separated EHLO/XPEHLO reply lines after the first\n"
    "                        (default \"PIPELINING,8BITMIME,ENHANCEDSTATUSCODES,SIZE 52428800\")\n"
    "  --name NAME           the name in the greeting and the first reply line (default relay-sink)\n"
    "  --threads N           event loop threads (default: one per CPU the process may use)\n"
    "  --quiet               no line per message, only the summary\n"
    "  --version             print the version and exit\n"
    "  --help                print this text and exit\n";

namespace {

// Reply text goes out verbatim: a control character would end the line early
// or smuggle in one of its own.
bool PrintableText(std::string_view sv) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
  // would be refused.
  return std::all_of(sv.begin(), sv.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

std::string_view Trim(std::string_view sv) {
  while (!sv.empty() && sv.front() == ' ') sv.remove_prefix(1);
  while (!sv.empty() && sv.back() == ' ') sv.remove_suffix(1);
  return sv;
}

// Empty items are dropped: "A,, B" gives "A" and "B". An empty list gives no keywords, and the
// EHLO reply is then a single line.
std::vector<std::string> SplitKeywords(std::string_view sv) {
  std::vector<std::string> v;
  while (true) {
    size_t nComma = sv.find(',');
    std::string_view item = Trim(sv.substr(0, nComma));
    if (!item.empty()) v.emplace_back(item);
    // Has to come before the removal below: npos + 1 wraps to 0, and the loop would never end.
    if (nComma == std::string_view::npos) break;
    sv.remove_prefix(nComma + 1);
  }
  return v;
}

}  // namespace

bool SinkConfig_ParseAddress(std::string_view sv, sockaddr_storage& ss, socklen_t& nLength) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:2526"
  // splits into "[::1]" and 2526.
  size_t nColon = sv.rfind(':');
  if (nColon == std::string_view::npos) return false;
  int nPort = 0;
  if (!ParseInt(sv.substr(nColon + 1), 0, 65535, nPort)) return false;
  std::string_view host = sv.substr(0, nColon);
  // From here on ss is overwritten even if the host turns out to be bad; nLength is set only on
  // success.
  ss = {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton wants a terminated string, which a view into a longer text is not.
    std::string strHost(host.substr(1, host.size() - 2));
    auto* psin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    psin6->sin6_family = AF_INET6;
    psin6->sin6_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET6, strHost.c_str(), &psin6->sin6_addr) != 1) return false;
    nLength = sizeof(sockaddr_in6);
    return true;
  }
  std::string strHost(host);
  auto* psin = reinterpret_cast<sockaddr_in*>(&ss);
  psin->sin_family = AF_INET;
  psin->sin_port = htons(static_cast<uint16_t>(nPort));
  // Only dotted IPv4 passes: a host name, an empty host or an IPv6 address without brackets is
  // refused, and no lookup is made.
  if (inet_pton(AF_INET, strHost.c_str(), &psin->sin_addr) != 1) return false;
  nLength = sizeof(sockaddr_in);
  return true;
}

// Expects an IPv4 or IPv6 address: whatever is not AF_INET6 is read as IPv4.
std::string SinkConfig_FormatAddress(const sockaddr* psa) {
  char szIp[INET6_ADDRSTRLEN] = "?";
  if (psa->sa_family == AF_INET6) {
    const auto* psin6 = reinterpret_cast<const sockaddr_in6*>(psa);
    inet_ntop(AF_INET6, &psin6->sin6_addr, szIp, sizeof szIp);
    return "[" + std::string(szIp) + "]:" + std::to_string(ntohs(psin6->sin6_port));
  }
  const auto* psin = reinterpret_cast<const sockaddr_in*>(psa);
  inet_ntop(AF_INET, &psin->sin_addr, szIp, sizeof szIp);
  return std::string(szIp) + ":" + std::to_string(ntohs(psin->sin_port));
}

bool SinkConfig_Parse(int argc, char** argv, SinkConfig& config, SinkInfoRequest& info, std::string& strError) {
  info = SinkInfoRequest::kNone;
  auto fail = [&](const std::string& why) {
    strError = why;
    return false;
  };
  std::string_view listen = "127.0.0.1:2526";
  std::string_view keywords = "PIPELINING,8BITMIME,ENHANCEDSTATUSCODES,SIZE 52428800";
  for (int i = 1; i < argc; ++i) {
    std::string_view opt(argv[i]);
    if (opt == "--help" || opt == "-h") {
      info = SinkInfoRequest::kHelp;
      return true;
    }
    if (opt == "--version") {
      info = SinkInfoRequest::kVersion;
      return true;
    }
    if (opt == "--quiet") {
      config.bQuiet = true;
      continue;
    }
    bool bKnown =
        opt == "--listen" || opt == "--password" || opt == "--ehlo-keywords" || opt == "--name" || opt == "--threads";
    if (!bKnown) return fail("unknown option '" + std::string(opt) + "'");
    if (i + 1 >= argc) return fail(std::string(opt) + " needs a value");
    std::string_view value(argv[++i]);
    if (opt == "--listen") {
      listen = value;
    } else if (opt == "--password") {
      if (value.empty()) return fail("--password needs a secret");
      config.password = std::string(value);
    } else if (opt == "--ehlo-keywords") {
      if (!PrintableText(value)) return fail("--ehlo-keywords holds a control character");
      keywords = value;
    } else if (opt == "--name") {
      if (value.empty() || !PrintableText(value) || value.find(' ') != std::string_view::npos)
        return fail("--name wants one word of printable characters");
      config.strName = std::string(value);
    } else if (!ParseInt(value, 1, 1024, config.nThreads)) {
      return fail("--threads wants a number from 1 to 1024, not '" + std::string(value) + "'");
    }
  }
  if (!SinkConfig_ParseAddress(listen, config.ssListen, config.nListenLength))
    return fail("--listen wants ADDR:PORT or [ADDR6]:PORT, not '" + std::string(listen) + "'");
  config.vKeywords = SplitKeywords(keywords);
  if (config.nThreads == 0) config.nThreads = CpuBudget_Threads();
  return true;
}
