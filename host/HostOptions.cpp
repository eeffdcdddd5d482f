#include "HostOptions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

const char* const g_pszHostUsage =
    "aservice-host [--threads N] [--log-level N] [--config-root DIR] [--pid-file FILE] [--dns-servers LIST] "
    "[--check-config] --module PATH --instance NAME --listen ADDR:PORT [--listen ADDR:PORT ...] [--module ...]";

const char* const g_pszHostCheckHelp =
    "  --check-config  start every instance against its configuration, print what is wrong with it and stop;\n"
    "                  exit 0 when nothing is, 1 otherwise (no --listen needed, nothing is bound)\n"
    "  --metrics ADDR:PORT  serve counters in the Prometheus text format at http://ADDR:PORT/metrics\n";

namespace {

bool ParseInt(std::string_view sv, int nMin, int nMax, int& n) {
  int v = 0;
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
  if (ec != std::errc() || p != sv.data() + sv.size() || v < nMin || v > nMax) return false;
  n = v;
  return true;
}

}  // namespace

bool HostOptions_ParseAddress(const char* psz, sockaddr_in& sa) {
  std::string_view sv(psz);
  size_t nColon = sv.rfind(':');
  if (nColon == std::string_view::npos) return false;
  std::string strAddr(sv.substr(0, nColon));
  int nPort = 0;
  if (!ParseInt(sv.substr(nColon + 1), 1, 65535, nPort)) return false;
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(static_cast<uint16_t>(nPort));
  if (inet_pton(AF_INET, strAddr.c_str(), &s.sin_addr) != 1) return false;
  sa = s;
  return true;
}

void HostOptions_FormatAddress(char* pszBuf, size_t nSize, const sockaddr_in& sa) {
  char szIp[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa.sin_addr, szIp, sizeof szIp);
  snprintf(pszBuf, nSize, "%s:%d", szIp, ntohs(sa.sin_port));
}

bool HostOptions_Parse(int argc, char** argv, HostOptions& opts, bool& bHelp, std::string& strError) {
  bHelp = false;
  auto fail = [&](const std::string& why) {
    strError = why;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view opt(argv[i]);
    if (opt == "--help" || opt == "-h") {
      bHelp = true;
      return true;
    }
    if (opt == "--check-config") {
      opts.bCheckConfig = true;
      continue;
    }
    bool bKnown = opt == "--threads" || opt == "--log-level" || opt == "--config-root" || opt == "--pid-file" ||
                  opt == "--dns-servers" || opt == "--metrics" ||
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
        return fail("--metrics wants an IPv4 ADDR:PORT with a port from 1 to 65535, not '" + std::string(pszValue) +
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
        sockaddr_in sa{};
        if (!HostOptions_ParseAddress(pszValue, sa))
          return fail("--listen wants an IPv4 ADDR:PORT with a port from 1 to 65535, not '" +
                      std::string(pszValue) + "'");
        svc.vListen.push_back(sa);
      }
    }
  }
  if (opts.vServices.empty()) return fail("no --module given");
  for (const ServiceOptions& svc : opts.vServices) {
    if (!svc.bHasInstance) return fail("module " + svc.strModule + " has no --instance");
    if (svc.vListen.empty() && !opts.bCheckConfig) return fail("module " + svc.strModule + " has no --listen");
  }
  return true;
}
