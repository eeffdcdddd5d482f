// Splitting a URL into the caller's record. Pure: no state, no lock.
#include "platform/UrlParse.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Scheme {
  const char* pszName;
  int nPort;
  unsigned int uFlags;
};

constexpr Scheme kSchemes[] = {
    {"ldap", 389, URLPARSE_LDAP},
    {"ldaps", 636, URLPARSE_LDAP | URLPARSE_SECURE},
    {"http", 80, 0},
    {"https", 443, URLPARSE_SECURE},
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes %XX escapes into ps, replacing its content. A cut-off or non-hex escape fails, and so
// does %00, because the result is handed out as a C text that a NUL would cut short.
bool Decode(std::string_view sv, std::string* ps) {
  ps->clear();
  for (size_t i = 0; i < sv.size(); ++i) {
    if (sv[i] != '%') {
      ps->push_back(sv[i]);
      continue;
    }
    if (i + 2 >= sv.size()) return false;
    int nHi = HexValue(sv[i + 1]);
    int nLo = HexValue(sv[i + 2]);
    if (nHi < 0 || nLo < 0 || (nHi == 0 && nLo == 0)) return false;
    ps->push_back(static_cast<char>(nHi * 16 + nLo));
    i += 2;
  }
  return true;
}

// Builds the record's texts in its store.
class Store {
 public:
  explicit Store(urlparse* pu) : pu_(pu) {}
  // Copies a text into the record's own acStore and returns a pointer into it, so the pointer is
  // good only as long as that record. Once one text does not fit, all later ones are refused too;
  // Parse checks Full() at the end instead of each result.
  const char* Put(std::string_view sv) {
    if (bFull_ || nUsed_ + sv.size() + 1 > sizeof pu_->acStore) {
      bFull_ = true;
      return nullptr;
    }
    char* p = pu_->acStore + nUsed_;
    memcpy(p, sv.data(), sv.size());
    p[sv.size()] = '\0';
    nUsed_ += sv.size() + 1;
    return p;
  }
  bool Full() const { return bFull_; }

 private:
  urlparse* pu_;
  size_t nUsed_ = 0;
  bool bFull_ = false;
};

// Checks characters only, not whether a bracketed text is a well-formed address. An empty host
// passes, but "[]" does not.
bool ValidHost(std::string_view sv) {
  if (sv.size() >= 2 && sv.front() == '[' && sv.back() == ']') {
    for (char c : sv.substr(1, sv.size() - 2)) {
      if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return false;
    }
    return sv.size() > 2;
  }
  for (char c : sv) {
    if (!(IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

int ParsePort(std::string_view sv) {
  // Five digits at most keep n at 99999 or less, so it cannot overflow. An empty port, as in
  // "host:", is refused.
  if (sv.empty() || sv.size() > 5) return -1;
  int n = 0;
  for (char c : sv) {
    if (!IsDigit(c)) return -1;
    n = n * 10 + (c - '0');
  }
  return (n >= 1 && n <= 65535) ? n : -1;
}

bool Parse(urlparse* pu, std::string_view sv, const char* pszDefaultScheme) {
  for (char c : sv) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values and refused as
    // control characters.
    auto uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || uc == 0x7f) return false;
  }
  Store store(pu);

  // Scheme: letters first, then letters, digits, '+', '-', '.', then "://".
  std::string sScheme(pszDefaultScheme != nullptr ? pszDefaultScheme : "ldap");
  size_t nSep = sv.find("://");
  bool bHasScheme = nSep != std::string_view::npos && nSep > 0 && IsAlpha(sv[0]);
  for (size_t i = 0; bHasScheme && i < nSep; ++i) {
    char c = sv[i];
    if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) bHasScheme = false;
  }
  if (bHasScheme) {
    sScheme.assign(sv.substr(0, nSep));
    sv.remove_prefix(nSep + 3);
  } else if (sv.substr(0, 2) == "//") {
    sv.remove_prefix(2);
  } else if (nSep != std::string_view::npos && nSep < sv.find('/')) {
    return false;  // something before "://" that is not a scheme
  }
  // The caller's default scheme is lowered and looked up like one from the URL, so an unknown
  // default fails too.
  for (char& c : sScheme) c = Lower(c);
  const Scheme* pScheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (sScheme == s.pszName) pScheme = &s;
  }
  if (pScheme == nullptr) return false;
  pu->scheme = store.Put(sScheme);
  pu->port = pScheme->nPort;
  pu->flags = pScheme->uFlags;

  // Authority: host[:port], up to the first '/'.
  size_t nSlash = sv.find('/');
  std::string_view svAuth = sv.substr(0, nSlash);
  std::string_view svRest = nSlash == std::string_view::npos ? std::string_view() : sv.substr(nSlash + 1);
  if (svAuth.find('@') != std::string_view::npos) return false;
  std::string_view svHost = svAuth;
  size_t nColon = svAuth.rfind(':');
  size_t nBracket = svAuth.rfind(']');
  // A colon inside brackets belongs to the address: "[::1]" has no port, and "[::1]:636" has its
  // last colon after the bracket. An unbracketed "::1" is split into host ":" and port 1, and
  // ValidHost then refuses the host.
  if (nColon != std::string_view::npos && (nBracket == std::string_view::npos || nColon > nBracket)) {
    int nPort = ParsePort(svAuth.substr(nColon + 1));
    if (nPort < 0) return false;
    pu->port = nPort;
    pu->flags |= URLPARSE_PORT;
    svHost = svAuth.substr(0, nColon);
  }
  if (!ValidHost(svHost)) return false;
  if (!svHost.empty()) {
    pu->host = store.Put(svHost);
    pu->flags |= URLPARSE_HOST;
  }

  std::string sDecoded;
  if (!(pu->flags & URLPARSE_LDAP)) {
    // The path is cut at the query or fragment before decoding, so an escaped %3F stays part of
    // it. The slash after the host is not included.
    if (!Decode(svRest.substr(0, svRest.find_first_of("?#")), &sDecoded)) return false;
    pu->path = store.Put(sDecoded);
    return !store.Full();
  }

  // dn?attrs?scope?filter?extensions
  std::string_view asvParts[5];
  int nParts = 0;
  while (true) {
    size_t nQ = svRest.find('?');
    if (nParts == 5) return false;
    asvParts[nParts++] = svRest.substr(0, nQ);
    if (nQ == std::string_view::npos) break;
    svRest.remove_prefix(nQ + 1);
  }
  if (!Decode(asvParts[0], &sDecoded)) return false;
  pu->path = pu->dn = store.Put(sDecoded);
  // Indexed by part number minus one. The null entry stands for the scope, which the loop handles
  // in its own branch and never stores through this table.
  const char** appszOptional[] = {&pu->attrs, nullptr, &pu->filter, &pu->exts};
  for (int i = 1; i < nParts; ++i) {
    if (!Decode(asvParts[i], &sDecoded)) return false;
    if (i == 2) {
      std::string sScope;
      for (char c : sDecoded) sScope.push_back(Lower(c));
      if (sScope == "base") {
        pu->scope = URLPARSE_SCOPE_BASE;
      } else if (sScope == "one") {
        pu->scope = URLPARSE_SCOPE_ONE;
      } else if (sScope == "sub") {
        pu->scope = URLPARSE_SCOPE_SUB;
      } else if (!sScope.empty()) {
        return false;
      }
    } else if (!sDecoded.empty()) {
      *appszOptional[i - 1] = store.Put(sDecoded);
    }
  }
  // Put gives a null pointer when space runs out, so a record with missing texts must not pass as
  // success.
  return !store.Full();
}

}  // namespace

// Returns 0 on success and 1 on failure. Except for a null pu, a failure leaves the record reset
// with no scope, never half filled. A length of -1 means that pszUrl ends in a NUL.
int url_parse(urlparse* pu, const char* pszUrl, int nLen, const char* pszDefaultScheme, int nReserved, int nParts) {
  if (pu == nullptr) return 1;
  *pu = urlparse{};
  pu->scope = URLPARSE_SCOPE_NONE;
  if (pszUrl == nullptr || nLen < -1) return 1;
  std::string_view sv = nLen == -1 ? std::string_view(pszUrl) : std::string_view(pszUrl, static_cast<size_t>(nLen));
  // The length test is only an early bound; Store still checks every text, since the scheme may
  // come from the default and each text adds a NUL.
  if (sv.empty() || sv.size() >= sizeof pu->acStore - 16 || !Parse(pu, sv, pszDefaultScheme)) {
    *pu = urlparse{};
    pu->scope = URLPARSE_SCOPE_NONE;
    return 1;
  }
  return 0;
}
