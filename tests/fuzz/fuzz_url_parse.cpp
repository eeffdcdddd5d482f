// Feeds the input to url_parse (the first byte picks the default scheme and
// whether the length is given or the text ends at a NUL; the text is an
// exact-size buffer, so a read past it is caught) and checks the record: on
// failure it holds no texts; on success every text lies, terminated, inside
// the record's own store and stays the same when the parsed text is
// overwritten; the scheme is one of the four, with its flags and default
// port; a given port is 1-65535; a host is not empty and holds only host
// characters (or is a bracketed address); only an LDAP URL has a DN, and
// its scope is one of the four values.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "platform/UrlParse.h"

namespace {

const char* const kDefaults[] = {nullptr, "ldap", "http", "gopher"};

void CheckText(const urlparse& u, const char* psz) {
  if (psz == nullptr) return;
  FUZZ_CHECK(psz >= u.acStore && psz < u.acStore + sizeof u.acStore);
  const size_t nLeft = static_cast<size_t>(u.acStore + sizeof u.acStore - psz);
  FUZZ_CHECK(memchr(psz, '\0', nLeft) != nullptr);
}

std::vector<std::string> Texts(const urlparse& u) {
  std::vector<std::string> v;
  for (const char* psz : {u.scheme, u.host, u.path, u.dn, u.attrs, u.filter, u.exts})
    v.push_back(psz != nullptr ? psz : "<null>");
  return v;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* pszDefault = kDefaults[data[0] & 3];
  const bool bTerminated = (data[0] & 4) != 0;
  std::vector<char> vText(data + 1, data + size);
  if (bTerminated) vText.push_back('\0');

  urlparse u;
  memset(&u, 0x5a, sizeof u);
  const int nRv = url_parse(&u, vText.data(), bTerminated ? -1 : static_cast<int>(size - 1), pszDefault, 0, 76);
  if (nRv != 0) {
    for (const char* psz : {u.scheme, u.host, u.path, u.dn, u.attrs, u.filter, u.exts}) FUZZ_CHECK(psz == nullptr);
    return 0;
  }
  for (const char* psz : {u.scheme, u.host, u.path, u.dn, u.attrs, u.filter, u.exts}) CheckText(u, psz);
  std::vector<std::string> vBefore = Texts(u);
  std::fill(vText.begin(), vText.end(), 'Z');
  FUZZ_CHECK(Texts(u) == vBefore);

  FUZZ_CHECK(u.scheme != nullptr && u.path != nullptr);
  const std::string sScheme = u.scheme;
  int nDefaultPort = 0;
  unsigned uFlags = 0;
  if (sScheme == "ldap") {
    nDefaultPort = 389, uFlags = URLPARSE_LDAP;
  } else if (sScheme == "ldaps") {
    nDefaultPort = 636, uFlags = URLPARSE_LDAP | URLPARSE_SECURE;
  } else if (sScheme == "http") {
    nDefaultPort = 80;
  } else {
    FUZZ_CHECK(sScheme == "https");
    nDefaultPort = 443, uFlags = URLPARSE_SECURE;
  }
  FUZZ_CHECK((u.flags & (URLPARSE_LDAP | URLPARSE_SECURE)) == uFlags);
  if (u.flags & URLPARSE_PORT) {
    FUZZ_CHECK(u.port >= 1 && u.port <= 65535);
  } else {
    FUZZ_CHECK(u.port == nDefaultPort);
  }
  FUZZ_CHECK(((u.flags & URLPARSE_HOST) != 0) == (u.host != nullptr));
  if (u.host != nullptr) {
    const std::string sHost = u.host;
    FUZZ_CHECK(!sHost.empty());
    if (sHost.front() == '[') {
      FUZZ_CHECK(sHost.size() > 2 && sHost.back() == ']');
    } else {
      for (char c : sHost) FUZZ_CHECK(IsHostChar(c));
    }
  }
  if (u.flags & URLPARSE_LDAP) {
    FUZZ_CHECK(u.dn == u.path);
    FUZZ_CHECK(u.scope >= URLPARSE_SCOPE_NONE && u.scope <= URLPARSE_SCOPE_SUB);
  } else {
    FUZZ_CHECK(u.dn == nullptr && u.attrs == nullptr && u.filter == nullptr && u.exts == nullptr);
    FUZZ_CHECK(u.scope == URLPARSE_SCOPE_NONE);
  }
  return 0;
}
