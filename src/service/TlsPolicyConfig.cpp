// Turning the SSLMinVersion, SSLCiphers, SSLGroups and SSLSessionTickets
// values into the TLS layer's policy, with a finding for each value left out.
// Runs on the thread that reads the configuration; no state of its own.
#include "service/TlsPolicyConfig.h"

#include <algorithm>
#include <string>
#include <vector>

#include "service/ConfigCheck.h"
#include "platform/LogText.h"

namespace {

// The values of a list key, each also split at ',', ':' (as OpenSSL's lists
// are written) and blanks (a quoted value).
std::vector<std::string> Pieces(char** apsz) {
  std::vector<std::string> v;
  for (char** pp = apsz; pp != nullptr && *pp != nullptr; ++pp) {
    std::string s = *pp;
    size_t nStart = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == ':' || s[i] == ' ' || s[i] == '\t') {
        if (i > nStart) v.push_back(s.substr(nStart, i - nStart));
        nStart = i + 1;
      }
    }
  }
  return v;
}

// The code points of the names that parse, each once, in their order.
std::vector<uint16_t> Codes(char** apsz, bool (*fnParse)(const char*, uint16_t*), ConfigCheck* pcc,
                            const char* pszKey, const char* pszWhat) {
  std::vector<uint16_t> v;
  for (const std::string& s : Pieces(apsz)) {
    uint16_t n = 0;
    if (!fnParse(s.c_str(), &n)) {
      if (pcc != nullptr)
        ConfigCheck_Add(pcc, pszKey, "\"%s\" is not %s, it is left out", LogText(s).c_str(), pszWhat);
    } else if (std::find(v.begin(), v.end(), n) == v.end()) {
      v.push_back(n);
    }
  }
  return v;
}

}  // namespace

tls::Policy ProxyConfig_TlsPolicy(const ProxyConfig* me, ConfigCheck* pcc) {
  tls::Policy policy;
  if (me->pszSSLMinVersion != nullptr && !tls::ParseMinVersion(me->pszSSLMinVersion, &policy.nMinVersion)) {
    policy.nMinVersion = tls::kVersionTls12;
    if (pcc != nullptr)
      ConfigCheck_Add(pcc, "SSLMinVersion", "\"%s\" is not TLSv1.2 or TLSv1.3, TLSv1.2 applies",
                      LogText(me->pszSSLMinVersion).c_str());
  }
  const bool bCiphers = !Pieces(me->apszSSLCiphers).empty();
  policy.vCiphers = Codes(me->apszSSLCiphers, tls::ParseCipher, pcc, "SSLCiphers",
                          "the IANA name of a TLS 1.2 cipher suite that can be offered");
  if (pcc != nullptr && bCiphers && policy.vCiphers.empty())
    ConfigCheck_Add(pcc, "SSLCiphers", "no usable cipher suite, the TLS library's defaults apply");
  if (pcc != nullptr && !policy.vCiphers.empty() && policy.nMinVersion == tls::kVersionTls13)
    ConfigCheck_Add(pcc, "SSLCiphers", "has no effect with SSLMinVersion TLSv1.3 (TLS 1.3 has suites of its own)");
  const bool bGroups = !Pieces(me->apszSSLGroups).empty();
  policy.vGroups = Codes(me->apszSSLGroups, tls::ParseGroup, pcc, "SSLGroups",
                         "a key exchange group that can be offered (X25519, P-256, P-384, P-521, ffdhe2048 to "
                         "ffdhe8192)");
  if (policy.vGroups.empty()) {
    if (pcc != nullptr && bGroups)
      ConfigCheck_Add(pcc, "SSLGroups", "no usable group, X25519 P-256 P-384 P-521 apply");
    policy.vGroups = tls::DefaultGroups();
  }
  policy.bTickets = me->bSSLSessionTickets != 0;
  if (me->nSSLTicketKeyLifetime > 0) policy.nTicketKeyLifetime = static_cast<uint32_t>(me->nSSLTicketKeyLifetime);
  return policy;
}
