// The frame of one certificate-to-user mapping (CertMapper_CertToUid) and the
// text steps of its hosted-domain part. A mapping runs entirely on the
// caller's dispatcher, one continuation at a time, so the frame needs no lock;
// the mapper's list is only read, and the pool locks itself.
//
// The way of a mapping, one continuation to the next ("|" parts the ways):
//   CertMapper_CertToUid: CertMapper_MakeLDAPSearch fails -> finished with its code
//     | CmapLdapAttr: attribute search (subtree, user base) -> CertToUid_GotAttrSearch
//     | otherwise: based search (base scope, the entry name) -> CertToUid_GotBasedSearch
//   a user search with one entry holding a uid -> hosted domains: domain search -> CertToUid_GotDomainSearch
//                                               | otherwise: verification
//   attribute search, otherwise -> based search
//   based search, otherwise -> normal search (subtree, FilterComps filter) -> CertToUid_GotNormalSearch
//                            | no FilterComps filter: finished CERTMAP_NO_USER
//   normal search, otherwise -> finished CERTMAP_NO_USER
//   domain search: one entry with dc parts -> verification | finished CERTMAP_NO_USER
//   verification: off or the certificate in the entry -> finished CERTMAP_OK
//                                                      | finished CERTMAP_NOT_VERIFIED
// Finished: the user id copied into the caller's arena, everything released
// (CertToUid_Cleanup), the code as the dispatcher's result, the frame left.
#pragma once
#include <string>
#include <string_view>

#include "certs/CertMapper.h"
#include "platform/LPool.h"

struct CertToUid {
  CERTCertificateStr* pccCert;  // own duplicate, destroyed at the end
  lpool_ctx* lpool;             // one reference held for the mapping
  char* domainDN;               // domain search base; null: hosted domains off
  char* pszBaseDN;              // user search base
  char* partialUid;             // the user entry's uid, before the domain
  char* tempDomain;             // the domain name made from the domain entry's name
  char** ppszUid;               // where the result goes
  MemCx* pmcxUid;               // the caller's arena; the result is allocated there
  LogCx* plcx;                  // the mapper's log
  GDisp* pgd;                   // the caller's dispatcher
  MemCx* pmcx;                  // child of pmcxUid: every other text, and the results
  lpool_result* lp_result;      // the current user search
  lpool_result* domresult;      // the domain search
  char* pszCMDN;                // entry name from DNComps, or the whole subject
  char* pszCMFilter;            // FilterComps filter; null without FilterComps
  char* pszCMAttrSearch;        // CmapLdapAttr filter; null without CmapLdapAttr
  char* domainSearch;           // filter of the domain search
  int bCMVerifyCert;
};

// Releases what the frame holds (both results, the pool reference, the
// certificate duplicate, the child arena); also the frame's cleanup on an
// exception, which it lets go on (0).
int CertToUid_Cleanup(void* p, int nWhy);

// The part of a canonical, lower-cased user entry name that names its
// domain: without a leading "uid=...," and then a leading "ou=people...,";
// the whole name when a ',' that is needed is missing.
std::string_view CertToUid_DomainPart(std::string_view svCanonDN);
// The domain name made from the dc parts of a domain entry's name
// ("dc=alpha,dc=beta,o=isp" gives "alpha.beta"); empty when it has none.
std::string CertToUid_DomainName(std::string_view svDN);
