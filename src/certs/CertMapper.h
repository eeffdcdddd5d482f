// The certificate mapper: the loaded certificate map file, a read-only list
// of maps (one per issuer) that say how a client certificate's subject name
// becomes a directory search. Built on one thread before it is shared; from
// then on only nRefs changes, under pmt, and mappings read the list unlocked.
//
// File format, one line at a time (empty lines and lines starting with '#'
// are skipped; fields are separated by spaces, tabs and commas, and a field in
// double quotes may hold them):
//   certmap <name> <issuer DN>       a new map, newest first in the list
//   <name>:DNComps <attr[=TO]>...    subject parts that form the entry name
//   <name>:FilterComps <attr[=TO]>...subject parts that form the search filter
//   <name>:verifycert on             the user entry must hold the certificate
//   <name>:CmapLdapAttr <attr>       an attribute holding the whole subject
// The map named "default" serves certificates whose issuer no map names.
//
// Rules every caller of this folder (the mapper and CertMapper_CertToUid)
// can rely on:
// - Loading reads the file on the caller's thread, before the mapper is
//   shared; afterwards the maps are read-only and read without a lock, and
//   only nRefs changes, under pmt (a leaf).
// - A mapping never waits: it is a frame on the caller's dispatcher whose
//   directory searches go through the pool, and its result is posted back
//   to the caller's continuation. An exception that unwinds the frame
//   releases what it held and sets nothing.
// - A certificate's subject and issuer come from the client: every piece of
//   them enters a search filter escaped as a filter value.
#pragma once
#include <mutex>

#include <vector>

#include "platform/GDisp.h"
#include "platform/LogCx.h"
#include "platform/MemCx.h"

struct CERTCertificateStr;
struct lpool_ctx;

// The buffer that a user entry's name is canonicalised into while its hosted
// domain is looked up; a subject name that could not fit is refused, and so
// is a user entry whose name could not.
enum { CERTMAPPER_DN_BUFFER = 1024 };

// Results of CertMapper_MakeLDAPSearch (and of a whole mapping).
enum {
  CERTMAP_OK = 0,
  CERTMAP_NO_MAP = -1,          // no map for the issuer and no "default"
  CERTMAP_NO_DNCOMPS = -2,      // DNComps listed, none in the subject
  CERTMAP_NO_FILTERCOMPS = -3,  // FilterComps listed, none in the subject
  CERTMAP_BAD_CERT = -4,        // no certificate, or no usable subject or issuer
  CERTMAP_NOT_VERIFIED = -5,    // verifycert on, certificate not in the entry
  CERTMAP_NO_USER = -6,         // no single user entry, or no hosted domain
};

struct CertMap {
  CertMap* pNext;
  char* pszName;
  char* pszIssuerDN;       // as written in the file
  char** apszDNComps;      // upper case, null-terminated; null when not set
  char** apszFilterComps;  // likewise
  char* pszCmapLdapAttr;   // null when not set
  int bVerifyCert;
};

struct CertMapper {
  int nRefs;
  MemCx* pmcx;   // the mapper, its maps and all their strings
  LogCx* plcx;   // load messages and every mapping made with this mapper
  CertMap* pcmList;
  std::mutex pmt;  // guards nRefs; constructed in the arena record by CertMapper_New
};

// One split line: the fields point into the line, apszFields ends with null.
struct CMLine {
  int nNumFields;
  char** apszFields;
};

// Loads pszConfigFile (null: an empty mapper). Null when the file cannot be
// opened. The mapper holds one reference.
CertMapper* CertMapper_New(const char* pszConfigFile, LogCx* plcx);
void CertMapper_AddRef(CertMapper* me);
// The last release frees the mapper and every map.
void CertMapper_Release(CertMapper* me);

// Processes one line of the file (the line reader's callback; always 0).
int CertMapper_ConfigLineInternal(CertMapper* me, char* pszLine, int nLen);

// Splits pszLine in place: separators (space, tab, comma) and quotes become
// zero bytes; pvFields gets a pointer to each field and then a null. Returns
// the field count, 0 for a line with an unterminated quote (pvFields then
// holds only the null).
int cmstrchop(char* pszLine, std::vector<char*>* pvFields);

// Builds the searches for pcCert from the map its issuer selects: the entry
// name (DNComps, or the whole subject), the filter (FilterComps; null without
// them), the CmapLdapAttr filter (null without it) and the map's verify flag.
// Any output pointer may be null; every output is cleared first and set only
// on success. Strings come from pmcx. Subject values reach both filters only
// as escaped filter values. Returns CERTMAP_OK or CERTMAP_NO_MAP to CERTMAP_BAD_CERT.
int CertMapper_MakeLDAPSearch(CertMapper* me, CERTCertificateStr* pcCert, char** ppszDN, char** ppszFilter,
                              char** ppszCmapLdapAttrSearch, int* pbVerifyCert, MemCx* pmcx);

// Appends the n bytes at pValue to pszOut (an arena string, may be null) as
// an LDAP filter value: '*', '(', ')', '\' and NUL become \2a \28 \29 \5c
// \00. Returns the new string.
char* CertMapper_AppendFilterValue(MemCx* pmcx, char* pszOut, const char* pValue, size_t n);

// Maps pccCert to a user id: the searches its map builds, one to four
// directory searches through lpool (a reference is held meanwhile), the
// hosted domain under domainDN when it is non-null, and the certificate
// check of verifycert. Returns at once; pfnCf(pCx) then runs on pgd with
// *ppszUid set (a copy in pmcx, or null) and GDisp_GetAsyncError(pgd) a
// CERTMAP_ code. The caller keeps pmcx alive until then; the mapper only
// during the call (afterwards just its log is used). Runs as a frame on pgd:
// an exception that unwinds it releases everything and sets nothing.
void CertMapper_CertToUid(CertMapper* pcm, CERTCertificateStr* pccCert, lpool_ctx* lpool, char* domainDN,
                          char* pszBaseDN, char** ppszUid, MemCx* pmcx, GDisp* pgd, GDispCallbackFn pfnCf,
                          void* pCx);
