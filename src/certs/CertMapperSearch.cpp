// Building the directory searches for a client certificate from the map its
// issuer selects. Runs on the caller's thread and only reads the mapper.
//
// The subject arrives in NSS's text form (CERT_NameToAscii): attribute=value
// pairs separated by ',' (or '+' inside one RDN), a value either plain with
// backslash escapes or in double quotes. The text is parsed into pairs before
// any component is looked up, so that a value can never pose as an attribute
// (CN="x,UID=other" holds no UID), and an attribute is found wherever it
// stands (O after OU). Values reach a filter only through the RFC 4515
// escape and an entry name only through the RFC 4514 one.
#include <cert.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "certs/CertMapper.h"

namespace {

// One attribute=value pair of the subject; sValue is unescaped.
struct SubjectAva {
  std::string_view svType;
  std::string sValue;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one value from p (after its '='), returns where it ended: at the
// ',' or '+' that follows it, or at the end of the text.
const char* ParseValue(const char* p, std::string* psValue) {
  bool bQuoted = *p == '"';
  if (bQuoted) ++p;
  while (*p != '\0') {
    if (bQuoted && *p == '"') {
      ++p;
      while (*p != '\0' && *p != ',' && *p != '+') ++p;  // nothing belongs there
      return p;
    }
    if (!bQuoted && (*p == ',' || *p == '+')) return p;
    if (*p == '\\' && p[1] != '\0') {
      int nHi = HexDigit(p[1]);
      int nLo = nHi < 0 ? -1 : HexDigit(p[2]);
      if (nLo >= 0) {
        psValue->push_back(static_cast<char>(nHi * 16 + nLo));
        p += 3;
      } else {
        psValue->push_back(p[1]);
        p += 2;
      }
      continue;
    }
    psValue->push_back(*p++);
  }
  return p;
}

std::vector<SubjectAva> ParseSubject(const char* pszSubject) {
  std::vector<SubjectAva> v;
  const char* p = pszSubject;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char* pszType = p;
    while (*p != '\0' && *p != '=' && *p != ',' && *p != '+') ++p;
    if (*p != '=') {  // not a pair: skip to the next one
      if (*p != '\0') ++p;
      continue;
    }
    SubjectAva ava{std::string_view(pszType, static_cast<size_t>(p - pszType)), {}};
    p = ParseValue(p + 1, &ava.sValue);
    v.push_back(std::move(ava));
    if (*p != '\0') ++p;
  }
  return v;
}

bool TypeEquals(std::string_view sv1, std::string_view sv2) {
  if (sv1.size() != sv2.size()) return false;
  for (size_t i = 0; i < sv1.size(); ++i) {
    char c1 = sv1[i] >= 'a' && sv1[i] <= 'z' ? static_cast<char>(sv1[i] - 32) : sv1[i];
    char c2 = sv2[i] >= 'a' && sv2[i] <= 'z' ? static_cast<char>(sv2[i] - 32) : sv2[i];
    if (c1 != c2) return false;
  }
  return true;
}

// A component entry FROM=TO (or NAME for both) and the value of FROM's first
// occurrence in the subject, when it has one.
struct Component {
  std::string_view svTo;
  const std::string* psValue;
};

Component FindComponent(const char* pszEntry, const std::vector<SubjectAva>& vAvas) {
  std::string_view svEntry(pszEntry);
  size_t nEq = svEntry.find('=');
  std::string_view svFrom = svEntry.substr(0, nEq);
  std::string_view svTo = nEq == std::string_view::npos ? svEntry : svEntry.substr(nEq + 1);
  for (const SubjectAva& ava : vAvas) {
    if (TypeEquals(ava.svType, svFrom)) return {svTo, &ava.sValue};
  }
  return {svTo, nullptr};
}

// RFC 4514: an attribute value inside a distinguished name.
void AppendDnValue(std::string* ps, const std::string& sValue) {
  for (size_t i = 0; i < sValue.size(); ++i) {
    char c = sValue[i];
    bool bEdge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == sValue.size() && c == ' ');
    if (c == '\0') {
      *ps += "\\00";
      continue;
    }
    if (bEdge || strchr("\"+,;<>\\", c) != nullptr) ps->push_back('\\');
    ps->push_back(c);
  }
}

// RFC 4515: an assertion value inside a search filter.
void AppendFilterValue(std::string* ps, const char* pValue, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    switch (pValue[i]) {
      case '*': *ps += "\\2a"; break;
      case '(': *ps += "\\28"; break;
      case ')': *ps += "\\29"; break;
      case '\\': *ps += "\\5c"; break;
      case '\0': *ps += "\\00"; break;
      default: ps->push_back(pValue[i]);
    }
  }
}

CertMap* CertMapper_ChooseMap(CertMapper* me, const char* pszIssuer) {
  for (CertMap* pcm = me->pcmList; pcm != nullptr; pcm = pcm->pNext) {
    if (strcmp(pcm->pszIssuerDN, pszIssuer) == 0) return pcm;
  }
  for (CertMap* pcm = me->pcmList; pcm != nullptr; pcm = pcm->pNext) {
    if (strcmp(pcm->pszName, "default") == 0) return pcm;
  }
  return nullptr;
}

// The certificate library's text of a name, copied into pmcx; null when it
// is missing, empty, or too long for the canonicalisation buffer.
char* CertMapper_NameText(CERTName* pName, MemCx* pmcx) {
  char* psz = CERT_NameToAscii(pName);
  if (psz == nullptr) return nullptr;
  size_t n = strlen(psz);
  char* pszCopy = n > 0 && n < CERTMAPPER_DN_BUFFER ? MemCx_PszDup(pmcx, psz) : nullptr;
  PORT_Free(psz);
  return pszCopy;
}

}  // namespace

char* CertMapper_AppendFilterValue(MemCx* pmcx, char* pszOut, const char* pValue, size_t n) {
  std::string s = pszOut != nullptr ? pszOut : "";
  AppendFilterValue(&s, pValue, n);
  MemCx_Free(pmcx, pszOut);
  return MemCx_PszNDup(pmcx, s.data(), s.size());
}

int CertMapper_MakeLDAPSearch(CertMapper* me, CERTCertificateStr* pcCert, char** ppszDN, char** ppszFilter,
                              char** ppszCmapLdapAttrSearch, int* pbVerifyCert, MemCx* pmcx) {
  if (ppszDN != nullptr) *ppszDN = nullptr;
  if (ppszFilter != nullptr) *ppszFilter = nullptr;
  if (ppszCmapLdapAttrSearch != nullptr) *ppszCmapLdapAttrSearch = nullptr;
  if (pbVerifyCert != nullptr) *pbVerifyCert = 0;
  if (pcCert == nullptr) return CERTMAP_BAD_CERT;

  char* pszSubject = CertMapper_NameText(&pcCert->subject, pmcx);
  char* pszIssuer = CertMapper_NameText(&pcCert->issuer, pmcx);
  if (pszSubject == nullptr || pszIssuer == nullptr) return CERTMAP_BAD_CERT;
  CertMap* pcm = CertMapper_ChooseMap(me, pszIssuer);
  if (pcm == nullptr) return CERTMAP_NO_MAP;

  std::string sAttrSearch;
  if (pcm->pszCmapLdapAttr != nullptr) {
    sAttrSearch = std::string(pcm->pszCmapLdapAttr) + "=";
    AppendFilterValue(&sAttrSearch, pszSubject, strlen(pszSubject));
  }

  std::vector<SubjectAva> vAvas = ParseSubject(pszSubject);
  std::string sDN;
  if (pcm->apszDNComps != nullptr) {
    for (char** pp = pcm->apszDNComps; *pp != nullptr; ++pp) {
      Component comp = FindComponent(*pp, vAvas);
      if (comp.psValue == nullptr) continue;
      if (!sDN.empty()) sDN += ",";
      sDN.append(comp.svTo).append("=");
      AppendDnValue(&sDN, *comp.psValue);
    }
    if (sDN.empty()) return CERTMAP_NO_DNCOMPS;
  } else {
    sDN = pszSubject;
  }

  std::string sFilter;
  if (pcm->apszFilterComps != nullptr) {
    for (char** pp = pcm->apszFilterComps; *pp != nullptr; ++pp) {
      Component comp = FindComponent(*pp, vAvas);
      if (comp.psValue == nullptr) continue;
      sFilter.append("(").append(comp.svTo).append("=");
      AppendFilterValue(&sFilter, comp.psValue->data(), comp.psValue->size());
      sFilter += ")";
    }
    if (sFilter.empty()) return CERTMAP_NO_FILTERCOMPS;
    sFilter = "(&" + sFilter + ")";
  }

  if (ppszDN != nullptr) *ppszDN = MemCx_PszNDup(pmcx, sDN.data(), sDN.size());
  if (ppszFilter != nullptr && pcm->apszFilterComps != nullptr)
    *ppszFilter = MemCx_PszNDup(pmcx, sFilter.data(), sFilter.size());
  if (ppszCmapLdapAttrSearch != nullptr && pcm->pszCmapLdapAttr != nullptr)
    *ppszCmapLdapAttrSearch = MemCx_PszNDup(pmcx, sAttrSearch.data(), sAttrSearch.size());
  if (pbVerifyCert != nullptr) *pbVerifyCert = pcm->bVerifyCert;
  return CERTMAP_OK;
}
