// Reading the host's command line, the --help text and the address forms
// (ADDR:PORT, [IPv6]:PORT). Runs on the main thread before anything starts;
// no state of its own.
#include "HostOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/ParseInt.h"

// The header's extern declaration gives this const pointer external linkage; without that include
// it would be local to this source. The second line is indented to stand under the first option
// once "usage: " is put in front.
const char* const g_pszHostUsage =
    "aservice-host [OPTION...] --module PATH --instance NAME\n"
    "                     --listen ADDR:PORT [--listen ADDR:PORT ...] [--module ...]";

namespace {

// What --help says, one entry per option; the manual page says the same.
struct HostOptionHelp {
  const char* pszOption;
  const char* pszText;
};

const HostOptionHelp g_aHostOptionHelp[] = {
    {"--module PATH", "load a service module; the --instance and --listen after it belong to it"},
    {"--instance NAME", "the instance name handed to the module (SMTP proxy: MAPFILE|SECTION)"},
    {"--listen ADDR:PORT", "an address the module's group serves, IPv4 or [IPv6] ([::] takes IPv6 "
                           "only: add 0.0.0.0 for IPv4); may be given more than once. A socket systemd "
                           "passes for the same address is used instead of binding it"},
    {"--threads N", "dispatcher threads, 1 to 1024 (default: one per CPU the process may use)"},
    {"--log-level N", "the host's own lines on standard error up to level N: 0 failures, 1 start, stop and "
                      "signals, 2 modules and listeners, 3 every session (default 1)"},
    {"--config-root DIR", "where site files such as option.dat are (default: the directory of the first "
                          "instance's map file)"},
    {"--pid-file FILE", "write the process id to FILE while running; removed at exit"},
    {"--dns-servers LIST", "ADDR[:PORT][,ADDR[:PORT]...]: the name servers for the runtime's lookups "
                           "(default: the system's resolver configuration)"},
    {"--drain-timeout SECONDS", "after SIGTERM, how long the sessions still relaying may run on, 0 to 86400 "
                                "(default 60); SIGINT stops at once"},
    {"--check-config", "start every instance against its configuration, print what is wrong with it and stop; "
                       "exit 0 when nothing is, 1 otherwise (no --listen needed, nothing is bound)"},
    {"--metrics ADDR:PORT", "serve counters in the Prometheus text format at http://ADDR:PORT/metrics"},
    {"--version", "print the version and exit"},
    {"--help", "print this text and exit"},
};

}  // namespace

std::string HostOptions_Help() {
  std::string strHelp = "usage: ";
  strHelp += g_pszHostUsage;
  strHelp += "\n\n";
  for (const HostOptionHelp& oh : g_aHostOptionHelp) {
    // Options in a column of 22, texts from column 24 broken at blanks to fit 80 columns.
    std::string strLine = "  " + std::string(oh.pszOption);
    // At least two blanks follow the option, and a short one is filled up to column 24. "--threads
    // N" with its indent takes 13 characters and gets 11 blanks.
    strLine.resize(std::max<size_t>(strLine.size() + 2, 24), ' ');
    std::string_view text(oh.pszText);
    while (!text.empty()) {
      // After the usual 24 columns this leaves 55 characters, so a line ends by column 79. The cap
      // of 55 keeps the subtraction from wrapping around and leaves at least 24 characters for
      // text after a very long option.
      size_t nRoom = 79 - std::min<size_t>(strLine.size(), 55);
      size_t nTake = text.size();
      if (nTake > nRoom) {
        // Looks back from index nRoom itself, because a blank just past the last usable character
        // still allows a full line. Without a usable blank the word is cut at nRoom, so that each
        // round takes something and the loop ends.
        size_t nBlank = text.rfind(' ', nRoom);
        nTake = nBlank == std::string_view::npos || nBlank == 0 ? nRoom : nBlank;
      }
      strLine += text.substr(0, nTake);
      strHelp += strLine + "\n";
      text.remove_prefix(nTake);
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      // Further lines of the same entry start with blanks only, under the text column.
      strLine.assign(24, ' ');
    }
  }
  return strHelp;
}

// Builds the address in a local and copies it out at the end, so sa is unchanged on failure. Host
// names are not looked up: inet_pton takes numeric addresses only.
bool HostOptions_ParseAddress(const char* psz, sockaddr_storage& sa) {
  std::string_view sv(psz);
  // The last colon separates the port: "[::1]:25" splits into "[::1]" and "25". Without brackets
  // "::1:25" leaves "::1", which then fails as an IPv4 address.
  size_t nColon = sv.rfind(':');
  if (nColon == std::string_view::npos) return false;
  std::string_view svAddr = sv.substr(0, nColon);
  int nPort = 0;
  if (!ParseInt(sv.substr(nColon + 1), 1, 65535, nPort)) return false;
  sockaddr_storage ss{};
  // An IPv6 address is written in brackets, so that its colons are not
  // taken for the port's.
  if (svAddr.size() >= 2 && svAddr.front() == '[' && svAddr.back() == ']') {
    std::string strAddr(svAddr.substr(1, svAddr.size() - 2));
    auto* psin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    psin6->sin6_family = AF_INET6;
    psin6->sin6_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET6, strAddr.c_str(), &psin6->sin6_addr) != 1) return false;
  } else {
    std::string strAddr(svAddr);
    auto* psin = reinterpret_cast<sockaddr_in*>(&ss);
    psin->sin_family = AF_INET;
    psin->sin_port = htons(static_cast<uint16_t>(nPort));
    if (inet_pton(AF_INET, strAddr.c_str(), &psin->sin_addr) != 1) return false;
  }
  sa = ss;
  return true;
}

// The result is cut to nSize if the buffer is too small. An address that cannot be converted shows
// as "?".
void HostOptions_FormatAddress(char* pszBuf, size_t nSize, const sockaddr_storage& sa) {
  char szIp[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      inet_ntop(AF_INET, sin6.sin6_addr.s6_addr + 12, szIp, sizeof szIp);
      snprintf(pszBuf, nSize, "%s:%d", szIp, ntohs(sin6.sin6_port));
    } else {
      inet_ntop(AF_INET6, &sin6.sin6_addr, szIp, sizeof szIp);
      snprintf(pszBuf, nSize, "[%s]:%d", szIp, ntohs(sin6.sin6_port));
    }
    return;
  }
  const auto& sin = reinterpret_cast<const sockaddr_in&>(sa);
  inet_ntop(AF_INET, &sin.sin_addr, szIp, sizeof szIp);
  snprintf(pszBuf, nSize, "%s:%d", szIp, ntohs(sin.sin_port));
}

bool HostOptions_Parse(int argc, char** argv, HostOptions& opts, HostInfoRequest& info, std::string& strError) {
  info = HostInfoRequest::kNone;
  auto fail = [&](const std::string& why) {
    strError = why;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view opt(argv[i]);
    if (opt == "--help" || opt == "-h") {
      info = HostInfoRequest::kHelp;
      return true;
    }
    if (opt == "--version") {
      info = HostInfoRequest::kVersion;
      return true;
    }
    if (opt == "--check-config") {
      opts.bCheckConfig = true;
      continue;
    }
    bool bKnown = opt == "--threads" || opt == "--log-level" || opt == "--config-root" || opt == "--pid-file" ||
                  opt == "--dns-servers" || opt == "--metrics" || opt == "--drain-timeout" ||
                  opt == "--module" || opt == "--instance" || opt == "--listen";
    if (!bKnown) return fail("unknown option '" + std::string(opt) + "'");
    if (i + 1 >= argc) return fail(std::string(opt) + " needs a value");
    const char* pszValue = argv[++i];

    if (opt == "--threads") {
      if (!ParseInt(pszValue, 1, 1024, opts.nThreads))
        return fail("--threads wants a number from 1 to 1024, not '" + std::string(pszValue) + "'");
    } else if (opt == "--log-level") {
      if (!ParseInt(pszValue, 0, 99, opts.nLogLevel))
        return fail("--log-level wants a number from 0 to 99, not '" + std::string(pszValue) + "'");
    } else if (opt == "--drain-timeout") {
      if (!ParseInt(pszValue, 0, 86400, opts.nDrainTimeout))
        return fail("--drain-timeout wants a number of seconds from 0 to 86400, not '" + std::string(pszValue) + "'");
    } else if (opt == "--config-root") {
      if (*pszValue == '\0') return fail("--config-root needs a directory");
      opts.strConfigRoot = pszValue;
    } else if (opt == "--pid-file") {
      if (*pszValue == '\0') return fail("--pid-file needs a file name");
      opts.strPidFile = pszValue;
    } else if (opt == "--dns-servers") {
      if (*pszValue == '\0') return fail("--dns-servers needs ADDR[:PORT][,ADDR[:PORT]...]");
      opts.strDnsServers = pszValue;
    } else if (opt == "--metrics") {
      if (!HostOptions_ParseAddress(pszValue, opts.saMetrics))
        return fail("--metrics wants an IPv4 ADDR:PORT or [IPV6]:PORT with a port from 1 to 65535, not '" + std::string(pszValue) +
                    "'");
      opts.bMetrics = true;
    } else if (opt == "--module") {
      if (*pszValue == '\0') return fail("--module needs a path");
      opts.vServices.push_back(ServiceOptions{pszValue, {}, false, {}});
    } else {
      // --instance and --listen belong to the group of the last --module.
      if (opts.vServices.empty()) return fail(std::string(opt) + " must follow a --module");
      ServiceOptions& svc = opts.vServices.back();
      if (opt == "--instance") {
        if (svc.bHasInstance) return fail("module " + svc.strModule + " has more than one --instance");
        svc.strInstance = pszValue;
        svc.bHasInstance = true;
      } else {
        sockaddr_storage sa{};
        if (!HostOptions_ParseAddress(pszValue, sa))
          return fail("--listen wants an IPv4 ADDR:PORT or [IPV6]:PORT with a port from 1 to 65535, not '" +
                      std::string(pszValue) + "'");
        svc.vListen.push_back(sa);
      }
    }
  }
  if (opts.vServices.empty()) return fail("no --module given");
  for (const ServiceOptions& svc : opts.vServices) {
    if (!svc.bHasInstance) return fail("module " + svc.strModule + " has no --instance");
    if (svc.vListen.empty() && !opts.bCheckConfig && opts.nPassedSockets == 0)
      return fail("module " + svc.strModule + " has no --listen (and systemd passed no socket)");
  }
  return true;
}
