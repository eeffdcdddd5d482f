// Feeds the input as a certificate map file to CertMapper_New and checks the
// maps it leaves: every map has a name and an issuer; component lists are
// non-empty and upper case. Then builds the searches for
// certificates whose subject values hold filter syntax and checks that the
// result code is one of the builder's, and that those values reach the
// filters only escaped.
#include <cert.h>
#include <nss.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "certs/CertMapper.h"
#include "FuzzUtil.h"

namespace {

// The issuer the seed files name; other files reach the certificates
// through a "default" map.
const char kIssuer[] = "CN=Fuzz CA,O=Example";
const char* const kSubjects[] = {
    "CN=\"x*y)(z\\\\w\",OU=Sales,O=Example,UID=muser",
    "UID=\"u*v)(w\"+CN=plain,MAIL=a@b.c",
    "CN=Mail User,OU=Sales,O=Example",
};
// The raw values above that a filter must never carry as they stand; the
// file cannot write them itself, since component names are upper-cased.
const char* const kRawValues[] = {"x*y)(z", "u*v)(w"};

struct Cert {
  CERTCertificate cert{};
  std::string sSubjectText;
};

Cert* MakeCerts() {
  FUZZ_CHECK(NSS_NoDB_Init(nullptr) == SECSuccess);
  static Cert aCerts[sizeof kSubjects / sizeof kSubjects[0]];
  for (size_t i = 0; i < sizeof kSubjects / sizeof kSubjects[0]; ++i) {
    CERTName* pSubject = CERT_AsciiToName(kSubjects[i]);
    CERTName* pIssuer = CERT_AsciiToName(kIssuer);
    FUZZ_CHECK(pSubject != nullptr && pIssuer != nullptr);
    aCerts[i].cert.subject = *pSubject;  // kept for the whole run
    aCerts[i].cert.issuer = *pIssuer;
    char* psz = CERT_NameToAscii(pSubject);
    aCerts[i].sSubjectText = psz;
    PORT_Free(psz);
  }
  return aCerts;
}

void CheckComps(char** apsz) {
  if (apsz == nullptr) return;
  FUZZ_CHECK(apsz[0] != nullptr);
  for (; *apsz != nullptr; ++apsz) {
    for (const char* p = *apsz; *p != '\0'; ++p) FUZZ_CHECK(!(*p >= 'a' && *p <= 'z'));
  }
}

std::string Escaped(const std::string& s) {
  std::string sOut;
  for (char c : s) {
    switch (c) {
      case '*': sOut += "\\2a"; break;
      case '(': sOut += "\\28"; break;
      case ')': sOut += "\\29"; break;
      case '\\': sOut += "\\5c"; break;
      default: sOut.push_back(c);
    }
  }
  return sOut;
}

void CheckSearch(CertMapper* pcm, Cert& c) {
  MemCx* pmcx = DbllMemCx_New(nullptr, 0);
  char* pszDN = nullptr;
  char* pszFilter = nullptr;
  char* pszAttr = nullptr;
  int bVerify = 0;
  int nRv = CertMapper_MakeLDAPSearch(pcm, &c.cert, &pszDN, &pszFilter, &pszAttr, &bVerify, pmcx);
  FUZZ_CHECK(nRv == 0 || nRv == CERTMAP_NO_MAP || nRv == CERTMAP_NO_DNCOMPS || nRv == CERTMAP_NO_FILTERCOMPS);
  if (nRv != 0) {
    FUZZ_CHECK(pszDN == nullptr && pszFilter == nullptr && pszAttr == nullptr && bVerify == 0);
  } else {
    FUZZ_CHECK(pszDN != nullptr && *pszDN != '\0');
    if (pszFilter != nullptr) {
      size_t n = strlen(pszFilter);
      FUZZ_CHECK(n > 3 && strncmp(pszFilter, "(&(", 3) == 0 && pszFilter[n - 1] == ')');
      for (const char* pszRaw : kRawValues) FUZZ_CHECK(strstr(pszFilter, pszRaw) == nullptr);
    }
    if (pszAttr != nullptr) {
      std::string sWant = "=" + Escaped(c.sSubjectText);
      std::string sGot = pszAttr;
      FUZZ_CHECK(sGot.size() >= sWant.size() && sGot.compare(sGot.size() - sWant.size(), sWant.size(), sWant) == 0);
    }
  }
  pmcx->Delete(pmcx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Cert* aCerts = MakeCerts();
  static fuzz::ScratchFile file(".certmap");
  static fuzz::QuietLog log;
  const char* pszPath = file.Write(data, size);

  CertMapper* pcm = CertMapper_New(pszPath, &log.lcx);
  FUZZ_CHECK(pcm != nullptr && pcm->nRefs == 1);
  for (CertMap* p = pcm->pcmList; p != nullptr; p = p->pNext) {
    FUZZ_CHECK(p->pszName != nullptr && p->pszIssuerDN != nullptr);
    FUZZ_CHECK(strlen(p->pszName) <= size && strlen(p->pszIssuerDN) <= size);
    CheckComps(p->apszDNComps);
    CheckComps(p->apszFilterComps);
    FUZZ_CHECK(p->bVerifyCert == 0 || p->bVerifyCert == 1);
  }
  for (size_t i = 0; i < sizeof kSubjects / sizeof kSubjects[0]; ++i) CheckSearch(pcm, aCerts[i]);
  CertMapper_Release(pcm);
  return 0;
}
