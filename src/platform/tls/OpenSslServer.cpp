// The OpenSSL server context: protocol settings, the server certificates and
// keys passed over from the NSS database, and the certificate authorities
// whose clients are asked for a certificate.
#include "OpenSslServer.h"

#include <certdb.h>
#include <pk11pub.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>

#include "ASockSSLEngine.h"
#include "NssKeyExport.h"
#include "OpenSslTransport.h"

namespace {

std::atomic<int> gnEngine{ASOCKSSL_ENGINE_NSS};
SSL_CTX* gpCtx = nullptr;  // guarded by tls::State::mtx
std::atomic<bool> gbInUse{false};  // gpCtx is set; read without the lock

// What one read of the descriptor takes in: four full records.
constexpr size_t kReadBuffer = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

// Sessions resumed by ID are found only under this context's own ID.
const unsigned char kSessionIdContext[] = "smtp-server";

// The groups and suites in NSS's order, chosen by the server as NSS
// chooses, whatever an OpenSSL configuration says: clients get the cipher
// they got from NSS.
const char kGroups[] = "X25519:P-256:P-384:P-521";
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
const char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA";

void Warn(ASockSSLWarnFn fn, void* cx, std::string s) {
  if (fn) fn(cx, s.data());
}

std::string OpenSslText() {
  char sz[256] = "";
  ERR_error_string_n(ERR_get_error(), sz, sizeof sz);
  ERR_clear_error();
  return sz;
}

SSL_CTX* NewContext(std::string* psErr) {
  // The process's own settings only: the system's OpenSSL configuration
  // (groups, protocol floors) is for the machine's other programs, and the
  // NSS engine does not read it either.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  SSL_CTX* pCtx = SSL_CTX_new(TLS_server_method());
  if (!pCtx) {
    *psErr = OpenSslText();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(pCtx, TLS1_3_VERSION);
  // A client's renegotiation costs a full handshake each time and nothing
  // here needs one (the extension is still answered). A peer that closes
  // without close_notify ends the stream as with NSS: SMTP has its own end.
  SSL_CTX_set_options(pCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION |
                                SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Partial writes as send(2) has them, and the writer's queue may move
  // between retries. The record buffers are given back by the transport
  // when its peer falls silent (SSL_MODE_RELEASE_BUFFERS would free and
  // allocate them again for every record of a stream).
  SSL_CTX_set_mode(pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read from the descriptor several at a time, in one read
  // each, and a read hands out as many as fit.
  SSL_CTX_set_read_ahead(pCtx, 1);
  SSL_CTX_set_default_read_buffer_len(pCtx, kReadBuffer);
  if (SSL_CTX_set1_groups_list(pCtx, kGroups) != 1 || SSL_CTX_set_ciphersuites(pCtx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(pCtx, kTls12Suites) != 1 ||
      SSL_CTX_set_session_id_context(pCtx, kSessionIdContext, sizeof kSessionIdContext - 1) != 1) {
    *psErr = OpenSslText();
    SSL_CTX_free(pCtx);
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_SERVER);
  // Client certificates are judged by NSS against the database's trust.
  SSL_CTX_set_cert_verify_callback(pCtx, OpenSslTransport::VerifyChain, nullptr);
  return pCtx;
}

bool AddCert(SSL_CTX* pCtx, CERTCertificate* pCert, SECKEYPrivateKey* pKey, std::string* psErr) {
  X509* pX509 = nullptr;
  STACK_OF(X509)* pChain = nullptr;
  if (!tls::ExportChain(pCert, &pX509, &pChain, psErr)) return false;
  EVP_PKEY* pPkey = tls::ExportKey(pKey, psErr);
  bool bOk = false;
  if (pPkey) {
    // One certificate per key type; a second of the same type replaces the first.
    bOk = SSL_CTX_use_cert_and_key(pCtx, pX509, pPkey, pChain, 1) == 1;
    if (!bOk) *psErr = OpenSslText();
    EVP_PKEY_free(pPkey);
  }
  X509_free(pX509);
  sk_X509_pop_free(pChain, X509_free);
  return bOk;
}

// The authorities trusted for client certificates, named in the certificate
// request as NSS names them.
void SetClientCaNames(SSL_CTX* pCtx) {
  STACK_OF(X509_NAME)* pNames = sk_X509_NAME_new_null();
  if (CERTCertList* pList = PK11_ListCerts(PK11CertListCA, nullptr)) {
    for (CERTCertListNode* p = CERT_LIST_HEAD(pList); !CERT_LIST_END(p, pList); p = CERT_LIST_NEXT(p)) {
      CERTCertTrust trust;
      if (CERT_GetCertTrust(p->cert, &trust) != SECSuccess || !(trust.sslFlags & CERTDB_TRUSTED_CLIENT_CA)) continue;
      const unsigned char* pb = p->cert->derSubject.data;
      if (X509_NAME* pName = d2i_X509_NAME(nullptr, &pb, static_cast<long>(p->cert->derSubject.len)))
        sk_X509_NAME_push(pNames, pName);
    }
    CERT_DestroyCertList(pList);
  }
  SSL_CTX_set_client_CA_list(pCtx, pNames);
}

}  // namespace

void ASockSSL_SetEngine(int nEngine) { gnEngine = nEngine; }

namespace tls {

bool OpenSslChosen() { return gnEngine == ASOCKSSL_ENGINE_OPENSSL; }

int OpenSslServer_Init(char** apszNicknames, CERTCertificate* (*fnFind)(const char*), ASockSSLWarnFn fnWarn,
                       void* cxWarn) {
  OpenSslServer_Cleanup();
  std::string sErr;
  SSL_CTX* pCtx = NewContext(&sErr);
  if (!pCtx) {
    Warn(fnWarn, cxWarn, "TLS: cannot set up OpenSSL: " + sErr);
    return 0;
  }
  int nUsable = 0, nFound = 0;
  for (char** pp = apszNicknames; pp && *pp; ++pp) {
    // The NSS side has warned already about a nickname without certificate or key.
    CERTCertificate* pCert = fnFind(*pp);
    if (!pCert) continue;
    if (SECKEYPrivateKey* pKey = PK11_FindKeyByAnyCert(pCert, nullptr)) {
      ++nFound;
      if (AddCert(pCtx, pCert, pKey, &sErr))
        ++nUsable;
      else
        Warn(fnWarn, cxWarn, std::string("TLS: certificate \"") + *pp + "\" cannot serve: " + sErr);
      SECKEY_DestroyPrivateKey(pKey);
    }
    CERT_DestroyCertificate(pCert);
  }
  // Kept without a certificate too: a client's handshake then fails with
  // an alert, as with NSS, instead of waiting for an answer.
  if (nUsable == 0 && nFound > 0)
    Warn(fnWarn, cxWarn, "TLS: no server certificate is usable; TLS from clients will fail");
  SetClientCaNames(pCtx);
  gpCtx = pCtx;
  gbInUse = true;
  return nUsable;
}

void OpenSslServer_Cleanup() {
  gbInUse = false;
  SSL_CTX_free(gpCtx);
  gpCtx = nullptr;
}

bool OpenSslInUse() { return gbInUse; }

SSL_CTX* OpenSslServer_Ctx() { return gpCtx; }

}  // namespace tls
