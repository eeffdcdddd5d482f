// One entry of SmtpRelays: [scheme:][//]host[:port], the host a name, an
// address or a bracketed IPv6 literal.
// Pure: reads the text it is given.
#include "transport/RelayEntry.h"

#include <strings.h>

#include <charconv>
#include <cstring>

namespace {

bool StartsWithScheme(std::string_view sv, const char* pszScheme) {
  if (!pszScheme) return false;
  const size_t n = std::strlen(pszScheme);
  return sv.size() > n && sv[n] == ':' && strncasecmp(sv.data(), pszScheme, n) == 0;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsV6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

// The port after the ':': decimal digits, optionally closed by a '/' as in a
// URL. 0 when it is not that or not a TCP port (1 to 65535).
unsigned ParsePort(std::string_view sv) {
  unsigned u = 0;
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), u);
  if (ec != std::errc() || u == 0 || u > 65535) return 0;
  if (p != sv.data() + sv.size() && *p != '/') return 0;
  return u;
}

// The names of the dialects, as a setting and as a scheme.
struct DialectName {
  const char* pszName;
  int nDialect;
};
constexpr DialectName kDialects[] = {
    {"xpehlo", RELAY_DIALECT_XPEHLO}, {"xclient", RELAY_DIALECT_XCLIENT}, {"proxy", RELAY_DIALECT_PROXY}};

const char* SchemeFault(int nDialect) {
  switch (nDialect) {
    case RELAY_DIALECT_XCLIENT:
      return "the scheme needs \"//\" before the host: xclient://host[:port]";
    case RELAY_DIALECT_PROXY:
      return "the scheme needs \"//\" before the host: proxy://host[:port]";
    default:
      return "the scheme needs \"//\" before the host: xpehlo://host[:port]";
  }
}

}  // namespace

int RelayDialect_Parse(const char* pszName) {
  if (pszName == nullptr) return -1;
  for (const DialectName& d : kDialects) {
    if (strcasecmp(pszName, d.pszName) == 0) return d.nDialect;
  }
  return -1;
}

const char* RelayEntry_Parse(std::string_view sv, const char* urlscheme, const char* sslurlscheme,
                             std::string_view* psvHost, unsigned* puPort, bool* pbSsl, int* pnDialect) {
  *pbSsl = false;
  *pnDialect = -1;
  if (StartsWithScheme(sv, urlscheme)) {
    sv.remove_prefix(std::strlen(urlscheme) + 1);
  } else if (StartsWithScheme(sv, sslurlscheme)) {
    sv.remove_prefix(std::strlen(sslurlscheme) + 1);
    *pbSsl = true;
  } else {
    // A dialect scheme takes its "//": "proxy:2525" stays the host "proxy".
    for (const DialectName& d : kDialects) {
      if (StartsWithScheme(sv, d.pszName) && sv.substr(std::strlen(d.pszName) + 1, 2) == "//") {
        sv.remove_prefix(std::strlen(d.pszName) + 1);
        *pnDialect = d.nDialect;
        break;
      }
    }
  }
  if (*pnDialect < 0 && !*pbSsl) {
    // "xclient:/host" or "proxy:host:25" meant a dialect scheme; "proxy:2525"
    // stays the host "proxy" with a port.
    for (const DialectName& d : kDialects) {
      const size_t n = std::strlen(d.pszName) + 1;
      if (StartsWithScheme(sv, d.pszName) && (sv.size() == n || sv[n] < '0' || sv[n] > '9'))
        return SchemeFault(d.nDialect);
    }
  }
  while (!sv.empty() && sv.front() == '/') sv.remove_prefix(1);
  // Two colons outside brackets: an IPv6 address whose colons would be read
  // as the port's.
  if (!sv.empty() && sv.front() != '[' && sv.find(':') != sv.rfind(':'))
    return "an IPv6 address needs brackets: [2001:db8::1] or [2001:db8::1]:25";

  size_t nHost = 0;
  while (nHost < sv.size() && IsHostChar(sv[nHost])) ++nHost;
  std::string_view svHost = sv.substr(0, nHost);
  std::string_view svRest = sv.substr(nHost);
  if (nHost == 0 && !sv.empty() && sv.front() == '[') {
    size_t n = 1;
    while (n < sv.size() && IsV6Char(sv[n])) ++n;
    svHost = sv.substr(1, n - 1);
    svRest = sv.substr(n);
  }
  if (svHost.empty()) return "no host name";
  *psvHost = svHost;
  // Whatever lies between the host and the first ':' (the ']' of an IPv6
  // literal) is passed over. No ':' means the default port; a port that is
  // given must be one, or the relay would be some other server's port.
  const size_t nColon = svRest.find(':');
  *puPort = 0;
  if (nColon != std::string_view::npos) {
    *puPort = ParsePort(svRest.substr(nColon + 1));
    if (*puPort == 0) return "the port is not a number from 1 to 65535";
  }
  return nullptr;
}

const char* RelayEntry_Check(const char* pszEntry, const char* urlscheme, const char* sslurlscheme) {
  std::string_view svHost;
  unsigned uPort = 0;
  bool bSsl = false;
  int nDialect = -1;
  return RelayEntry_Parse(pszEntry, urlscheme, sslurlscheme, &svHost, &uPort, &bSsl, &nDialect);
}

const char* RelayEntry_Note(const char* pszEntry, const char* urlscheme) {
  // The plain scheme is read past, so "smtp://host" works, but it is no
  // scheme of the list: the relay speaks the list's dialect, not SMTP alone.
  if (StartsWithScheme(pszEntry, urlscheme))
    return "the scheme is passed over, the relay is plain TCP in the list's dialect (write the host alone)";
  return nullptr;
}
