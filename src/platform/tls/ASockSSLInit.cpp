// The once-per-process side of TLS: the NSS database, the library options,
// the server certificates and the session cache.
//
// ASockSSL_Init returns nonzero once the database is open and the library is
// set up: the client side then works. The server side needs at least one of
// the nicknamed certificates with its key; every nickname that cannot be used
// is a warning, and without any, server sockets fail their handshake.
// Warnings are only given during ASockSSL_Init and a reload, to the context
// each was given (it need not outlive the call). The server certificates and
// their reload: NssServerCerts.cpp.
// Locking: tls::State::mtx, unique for Init, Cleanup and SetPolicy, shared
// for the readers (TlsState.h).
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

#include "platform/ASockSSL.h"
#include "platform/tls/NssError.h"
#include "platform/tls/NssServer.h"
#include "platform/tls/TlsState.h"
#include "platform/tls/OpenSslServer.h"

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

using tls::Warner;

void CloseModels(tls::State& st) {
  if (st.pServerModel) PR_Close(st.pServerModel);
  if (st.pClientModel) PR_Close(st.pClientModel);
  st.pServerModel = st.pClientModel = nullptr;
}

// Library options for every socket: from the policy's lowest version to
// TLS 1.3, NSS's default suites.
bool SetDefaults(const tls::Policy& policy, const Warner& warn) {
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
  range.min = std::max<PRUint16>(supported.min, std::max<PRUint16>(policy.nMinVersion, SSL_LIBRARY_VERSION_TLS_1_2));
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

// The models and the server certificates; false when the TLS layer cannot
// work. Caller holds mtxReload and mtx unique.
bool SetUpModels(tls::State& st, const Warner& warn) {
  st.pClientModel = tls::NewClientModel(st.policy, warn);
  if (!st.pClientModel) return false;
  if (!st.vNicknames.empty()) tls::LoginTokens(warn);
  st.vServerCerts = tls::FindServerCerts(st.vNicknames, nullptr, warn);
  int nServing = 0;
  st.pServerModel = tls::NewServerModel(st.policy, st.vServerCerts, &nServing, warn);
  if (!st.pServerModel) return false;
  if (!st.vNicknames.empty() && nServing == 0)
    warn("TLS: no server certificate is usable; TLS from clients will fail");
  st.bServerCerts = nServing > 0;
  return true;
}

void TearDown(tls::State& st) {
  CloseModels(st);
  tls::ReleaseServerCerts(&st.vServerCerts);
  st.vNicknames.clear();
}

}  // namespace

int ASockSSL_Init(const char* pszDbDir, const char* pszCertPrefix, const char* pszKeyPrefix,
                  const char* pszSecmodFile, const char* pszKeyPasswdFile, char** apszCertNicknames,
                  const char* pszCacheDir, ASockSSLWarnFn fnWarn, void* cxWarn) {
  tls::State& st = tls::GetState();
  std::lock_guard lkReload(st.mtxReload);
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

  bool bOk = SetDefaults(st.policy, warn);
  // One cache for the whole process: every thread's handshakes resume from
  // it. NSS's defaults: 10000 entries, a TLS 1.2 session ID kept 24 hours.
  if (bOk && SSL_ConfigServerSessionIDCache(0, 0, 0, pszCacheDir && *pszCacheDir ? pszCacheDir : nullptr) !=
                 SECSuccess) {
    warn(std::string("TLS: cannot set up the session cache in ") + (pszCacheDir ? pszCacheDir : "(default)") +
         ": " + tls::PrErrorText(PR_GetError()));
    bOk = false;
  }
  bool bCache = bOk;
  for (char** pp = apszCertNicknames; pp && *pp; ++pp) st.vNicknames.emplace_back(*pp);
  if (bOk) bOk = SetUpModels(st, warn);
  // Clients' TLS on OpenSSL: the same certificates and keys, passed over.
  if (bOk && tls::OpenSslChosen())
    st.bServerCerts = tls::OpenSslServer_Init(st.policy, st.vServerCerts, warn) > 0 && st.bServerCerts;
  if (!bOk) {
    TearDown(st);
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
  std::lock_guard lkReload(st.mtxReload);
  std::unique_lock lk(st.mtx);
  if (!st.bReady) return;
  TearDown(st);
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

void ASockSSL_SetPolicy(const tls::Policy& policy) {
  tls::State& st = tls::GetState();
  std::unique_lock lk(st.mtx);
  if (!st.bReady) st.policy = policy;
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
