// The once-per-process side of TLS: the NSS database, the library options,
// the server certificates and the session cache.
//
// ASockSSL_Init returns nonzero once the database is open and the library is
// set up: the client side then works. The server side needs at least one of
// the nicknamed certificates with its key; every nickname that cannot be used
// is a warning, and without any, server sockets fail their handshake.
// Warnings are only given during ASockSSL_Init (the warning context need not
// outlive it).
#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prio.h>
#include <secmod.h>
#include <ssl.h>
#include <sslproto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "ASockSSL.h"
#include "NssError.h"
#include "OpenSslServer.h"
#include "TlsState.h"

namespace tls {

State& GetState() {
  static State st;
  return st;
}

}  // namespace tls

namespace {

// The key database password read from the password file. Separate from the
// state's lock because NSS asks for it from inside calls made under that lock.
std::mutex gmtxPassword;  // guards gsPassword
std::string gsPassword;

void WipePassword() {
  std::lock_guard lk(gmtxPassword);
  // Overwrite before freeing: the text must not linger in freed memory.
  volatile char* p = gsPassword.data();
  for (size_t i = 0; i < gsPassword.size(); ++i) p[i] = 0;
  gsPassword.clear();
  gsPassword.shrink_to_fit();
}

// NSS's password callback: the stored password once; a retry means it was
// wrong, and asking again would only loop.
char* PasswordFn(PK11SlotInfo*, PRBool bRetry, void*) {
  if (bRetry) return nullptr;
  std::lock_guard lk(gmtxPassword);
  if (gsPassword.empty()) return nullptr;
  return PORT_Strdup(gsPassword.c_str());
}

// The first line of the file, without its line end.
bool ReadPasswordFile(const char* pszPath, std::string* psErr) {
  std::ifstream in(pszPath, std::ios::binary);
  if (!in) {
    *psErr = std::strerror(errno);
    return false;
  }
  std::string sLine;
  std::getline(in, sLine);
  if (in.bad()) {
    *psErr = "read error";
    return false;
  }
  while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n')) sLine.pop_back();
  std::lock_guard lk(gmtxPassword);
  gsPassword.swap(sLine);
  // sLine now holds the previous (empty) value; nothing secret is left there.
  return true;
}

struct Warner {
  ASockSSLWarnFn fn;
  void* cx;
  void operator()(std::string s) const {
    if (fn) fn(cx, s.data());
  }
};

PRFileDesc* NewModel() {
  PRFileDesc* pTcp = PR_NewTCPSocket();
  if (!pTcp) return nullptr;
  PRFileDesc* pModel = SSL_ImportFD(nullptr, pTcp);
  if (!pModel) PR_Close(pTcp);
  return pModel;
}

void CloseModels(tls::State& st) {
  if (st.pServerModel) PR_Close(st.pServerModel);
  if (st.pClientModel) PR_Close(st.pClientModel);
  st.pServerModel = st.pClientModel = nullptr;
}

// Library options for every socket: TLS 1.2 and newer, NSS's default suites.
bool SetDefaults(const Warner& warn) {
  if (NSS_SetDomesticPolicy() != SECSuccess) {
    warn("TLS: cannot set the cipher policy: " + tls::PrErrorText(PR_GetError()));
    return false;
  }
  SSLVersionRange supported;
  if (SSL_VersionRangeGetSupported(ssl_variant_stream, &supported) != SECSuccess) {
    warn("TLS: cannot read the supported protocol versions: " + tls::PrErrorText(PR_GetError()));
    return false;
  }
  SSLVersionRange range;
  range.min = std::max<PRUint16>(supported.min, SSL_LIBRARY_VERSION_TLS_1_2);
  range.max = std::min<PRUint16>(supported.max, SSL_LIBRARY_VERSION_TLS_1_3);
  if (range.min > range.max || SSL_VersionRangeSetDefault(ssl_variant_stream, &range) != SECSuccess) {
    warn("TLS: this NSS cannot speak TLS 1.2 or newer");
    return false;
  }
  // Client certificates are asked for, never required (NSS's default would
  // require one on the first handshake once asked).
  SSL_OptionSetDefault(SSL_REQUIRE_CERTIFICATE, SSL_REQUIRE_NEVER);
  return true;
}

// By nickname, in any token: when NSS was open before us, our database is
// a token of its own beside the internal one.
CERTCertificate* FindCert(const char* pszNick) {
  if (CERTCertificate* p = PK11_FindCertFromNickname(pszNick, nullptr)) return p;
  CERTCertificate* pFound = nullptr;
  if (PK11SlotList* pSlots = PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_FALSE, nullptr)) {
    for (PK11SlotListElement* p = pSlots->head; p && !pFound; p = p->next) {
      std::string s = std::string(PK11_GetTokenName(p->slot)) + ":" + pszNick;
      pFound = PK11_FindCertFromNickname(s.c_str(), nullptr);
    }
    PK11_FreeSlotList(pSlots);
  }
  return pFound;
}

// Configures each nicknamed certificate and its key on the server model;
// returns how many serve.
int ConfigServerCerts(PRFileDesc* pModel, char** apszNicknames, const Warner& warn) {
  if (!apszNicknames || !apszNicknames[0]) return 0;
  // Log in once, now: the keys are then usable by every handshake.
  if (PK11SlotList* pSlots = PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_TRUE, nullptr)) {
    for (PK11SlotListElement* p = pSlots->head; p; p = p->next) {
      if (PK11_NeedLogin(p->slot) && !PK11_IsLoggedIn(p->slot, nullptr) &&
          PK11_Authenticate(p->slot, PR_TRUE, nullptr) != SECSuccess)
        warn(std::string("TLS: cannot open the key database \"") + PK11_GetTokenName(p->slot) +
             "\" (key password missing or wrong)");
    }
    PK11_FreeSlotList(pSlots);
  }
  int nUsable = 0;
  for (char** pp = apszNicknames; *pp; ++pp) {
    const char* pszNick = *pp;
    CERTCertificate* pCert = FindCert(pszNick);
    if (!pCert) {
      warn(std::string("TLS: no certificate with nickname \"") + pszNick + "\"");
      continue;
    }
    SECKEYPrivateKey* pKey = PK11_FindKeyByAnyCert(pCert, nullptr);
    if (!pKey) {
      warn(std::string("TLS: no private key for certificate \"") + pszNick + "\"");
    } else if (SSL_ConfigServerCert(pModel, pCert, pKey, nullptr, 0) != SECSuccess) {
      warn(std::string("TLS: certificate \"") + pszNick + "\" cannot serve: " + tls::PrErrorText(PR_GetError()));
    } else {
      ++nUsable;
    }
    // The model holds references of its own.
    if (pKey) SECKEY_DestroyPrivateKey(pKey);
    CERT_DestroyCertificate(pCert);
  }
  if (nUsable == 0) warn("TLS: no server certificate is usable; TLS from clients will fail");
  return nUsable;
}

}  // namespace

int ASockSSL_Init(const char* pszDbDir, const char* pszCertPrefix, const char* pszKeyPrefix,
                  const char* pszSecmodFile, const char* pszKeyPasswdFile, char** apszCertNicknames,
                  const char* pszCacheDir, ASockSSLWarnFn fnWarn, void* cxWarn) {
  tls::State& st = tls::GetState();
  std::unique_lock lk(st.mtx);
  const Warner warn{fnWarn, cxWarn};
  if (st.bReady) {
    warn("TLS: already initialised; the first settings stay");
    return 1;
  }
  if (!pszDbDir || !*pszDbDir) {
    warn("TLS: no certificate database directory configured");
    return 0;
  }
  if (pszKeyPasswdFile && *pszKeyPasswdFile) {
    std::string sErr;
    if (!ReadPasswordFile(pszKeyPasswdFile, &sErr))
      warn(std::string("TLS: cannot read the key password file ") + pszKeyPasswdFile + ": " + sErr);
  }
  PK11_SetPasswordFunc(PasswordFn);

  std::string sConfig = pszDbDir;
  if (sConfig.compare(0, 4, "sql:") != 0) sConfig = "sql:" + sConfig;
  // A context of our own: when another part of the process has NSS open
  // already (without a database), ours is opened beside it, and shutting
  // ours down leaves theirs alone.
  st.pContext = NSS_InitContext(sConfig.c_str(), pszCertPrefix ? pszCertPrefix : "", pszKeyPrefix ? pszKeyPrefix : "",
                                pszSecmodFile && *pszSecmodFile ? pszSecmodFile : SECMOD_DB, nullptr,
                                NSS_INIT_READONLY | NSS_INIT_NOROOTINIT);
  if (!st.pContext) {
    warn("TLS: cannot open the certificate database " + sConfig + ": " + tls::PrErrorText(PR_GetError()));
    WipePassword();
    return 0;
  }

  bool bOk = SetDefaults(warn);
  if (bOk && SSL_ConfigServerSessionIDCache(0, 0, 0, pszCacheDir && *pszCacheDir ? pszCacheDir : nullptr) !=
                 SECSuccess) {
    warn(std::string("TLS: cannot set up the session cache in ") + (pszCacheDir ? pszCacheDir : "(default)") +
         ": " + tls::PrErrorText(PR_GetError()));
    bOk = false;
  }
  bool bCache = bOk;
  if (bOk) {
    st.pServerModel = NewModel();
    st.pClientModel = NewModel();
    if (!st.pServerModel || !st.pClientModel) {
      warn("TLS: cannot make a TLS socket: " + tls::PrErrorText(PR_GetError()));
      bOk = false;
    }
  }
  // A client's renegotiation costs a full handshake each time and nothing
  // here needs one: the server side refuses it. Its renegotiation_info
  // extension is still answered (RFC 5746), which clients that insist on
  // secure renegotiation need in order to connect at all. The client side
  // keeps NSS's default, so that a relay may still renegotiate.
  if (bOk && SSL_OptionSet(st.pServerModel, SSL_ENABLE_RENEGOTIATION, SSL_RENEGOTIATE_NEVER) != SECSuccess) {
    warn("TLS: cannot turn off renegotiation for clients: " + tls::PrErrorText(PR_GetError()));
    bOk = false;
  }
  if (bOk) st.bServerCerts = ConfigServerCerts(st.pServerModel, apszCertNicknames, warn) > 0;
  // Clients' TLS on OpenSSL: the same certificates and keys, passed over.
  if (bOk && tls::OpenSslChosen())
    st.bServerCerts = tls::OpenSslServer_Init(apszCertNicknames, FindCert, fnWarn, cxWarn) > 0 && st.bServerCerts;
  if (!bOk) {
    CloseModels(st);
    if (bCache) SSL_ShutdownServerSessionIDCache();
    NSS_ShutdownContext(st.pContext);
    st.pContext = nullptr;
    WipePassword();
    return 0;
  }
  st.bReady = true;
  return 1;
}

void ASockSSL_Cleanup(void) {
  tls::State& st = tls::GetState();
  std::unique_lock lk(st.mtx);
  if (!st.bReady) return;
  CloseModels(st);
  tls::OpenSslServer_Cleanup();
  SSL_ClearSessionCache();
  SSL_ShutdownServerSessionIDCache();
  NSS_ShutdownContext(st.pContext);
  st.pContext = nullptr;
  WipePassword();
  st.bReady = false;
  st.bServerCerts = false;
  st.bRequestClientCert = false;
}

int ASockSSL_ServerReady(void) {
  tls::State& st = tls::GetState();
  std::shared_lock lk(st.mtx);
  return st.bReady && st.bServerCerts ? 1 : 0;
}

int ASockSSL_RequestClientCert(void) {
  tls::State& st = tls::GetState();
  std::shared_lock lk(st.mtx);
  if (!st.bReady) return 0;
  bool bFound = false;
  if (CERTCertList* pList = PK11_ListCerts(PK11CertListCA, nullptr)) {
    for (CERTCertListNode* p = CERT_LIST_HEAD(pList); !CERT_LIST_END(p, pList) && !bFound; p = CERT_LIST_NEXT(p)) {
      CERTCertTrust trust;
      if (CERT_GetCertTrust(p->cert, &trust) == SECSuccess && (trust.sslFlags & CERTDB_TRUSTED_CLIENT_CA))
        bFound = true;
    }
    CERT_DestroyCertList(pList);
  }
  st.bRequestClientCert = bFound;
  return bFound ? 1 : 0;
}
