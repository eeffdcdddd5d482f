// The OpenSSL server contexts: protocol settings from the TLS policy, the
// server certificates and keys passed over from the NSS database, and the
// certificate authorities whose clients are asked for a certificate.
// Locking as OpenSslServer.h says: the context pointers under
// tls::State::mtx, the certificates under mtxReload; gbInUse is atomic.
#include "platform/tls/OpenSslServer.h"

#include <certdb.h>
#include <pk11pub.h>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ASockSSLEngine.h"
#include "platform/tls/NssKeyExport.h"
#include "platform/tls/OpenSslTransport.h"
#include "platform/tls/OpenSslTicketKeys.h"

namespace {

std::atomic<int> gnEngine{ASOCKSSL_ENGINE_NSS};
SSL_CTX* gpSessionCtx = nullptr;  // the first context: its session cache; guarded by tls::State::mtx
SSL_CTX* gpCtx = nullptr;         // the newest context; guarded by tls::State::mtx
std::atomic<bool> gbInUse{false};  // gpCtx is set; read without the lock

// A certificate as passed to OpenSSL, with its chain and key; the newest
// context was built from these. Guarded by tls::State::mtxReload, with the
// policy the contexts are built with.
struct Served {
  std::string sNickname;
  X509* pX509 = nullptr;
  STACK_OF(X509)* pChain = nullptr;
  EVP_PKEY* pKey = nullptr;
};
std::vector<Served> gvServed;
tls::Policy gPolicy;

// What one read of the descriptor takes in: four full records.
constexpr size_t kReadBuffer = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

// Sessions resumed by ID are found only under this context's own ID.
const unsigned char kSessionIdContext[] = "smtp-server";

// NSS's order of the TLS 1.3 suites and of the TLS 1.2 ones it offers by
// default, chosen by the server as NSS chooses, whatever an OpenSSL
// configuration says: clients get the cipher they got from NSS. The suites
// of SSLCiphers keep this order too, as they do on the NSS engine.
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
const char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA";

std::string OpenSslText() {
  char sz[256] = "";
  ERR_error_string_n(ERR_get_error(), sz, sizeof sz);
  ERR_clear_error();
  return sz;
}

// The OpenSSL identifier of a group's code point; NID_undef when unknown.
int GroupNid(uint16_t nGroup) {
  switch (nGroup) {
    case 29: return NID_X25519;
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    case 256: return NID_ffdhe2048;
    case 257: return NID_ffdhe3072;
    case 258: return NID_ffdhe4096;
    case 259: return NID_ffdhe6144;
    case 260: return NID_ffdhe8192;
    default: return NID_undef;
  }
}

// The OpenSSL cipher list of the policy's TLS 1.2 suites, in NSS's order
// (kTls12Suites; those it does not name follow in the policy's order).
// Empty when the policy names none: the default list applies.
std::string CipherList(SSL_CTX* pCtx, const std::vector<uint16_t>& vSuites, bool* pbDhe) {
  *pbDhe = false;
  if (vSuites.empty()) return kTls12Suites;
  SSL* pSsl = SSL_new(pCtx);  // SSL_CIPHER_find looks among the library's suites through one
  if (!pSsl) return std::string();
  std::vector<std::string> vNames;
  for (uint16_t n : vSuites) {
    const unsigned char ab[2] = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    if (const SSL_CIPHER* pc = SSL_CIPHER_find(pSsl, ab)) {
      vNames.emplace_back(SSL_CIPHER_get_name(pc));
      if (SSL_CIPHER_get_kx_nid(pc) == NID_kx_dhe) *pbDhe = true;
    }
  }
  SSL_free(pSsl);
  const std::string sOrder = std::string(":") + kTls12Suites + ":";
  auto rank = [&](const std::string& s) {
    const size_t n = sOrder.find(":" + s + ":");
    return n == std::string::npos ? sOrder.size() : n;
  };
  std::stable_sort(vNames.begin(), vNames.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::string sList;
  for (const std::string& s : vNames) sList += (sList.empty() ? "" : ":") + s;
  return sList;
}

SSL_CTX* NewContext(const tls::Policy& policy, std::string* psErr) {
  // The process's own settings only: the system's OpenSSL configuration
  // (groups, protocol floors) is for the machine's other programs, and the
  // NSS engine does not read it either.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  SSL_CTX* pCtx = SSL_CTX_new(TLS_server_method());
  if (!pCtx) {
    *psErr = OpenSslText();
    return nullptr;
  }
  // The policy's code points are the wire's, as OpenSSL's version numbers are.
  SSL_CTX_set_min_proto_version(pCtx, policy.nMinVersion >= tls::kVersionTls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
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
  std::vector<int> vNids;
  for (uint16_t n : policy.vGroups.empty() ? tls::DefaultGroups() : policy.vGroups)
    if (int nNid = GroupNid(n); nNid != NID_undef) vNids.push_back(nNid);
  bool bDhe = false;
  const std::string sCiphers = CipherList(pCtx, policy.vCiphers, &bDhe);
  if (vNids.empty() || SSL_CTX_set1_groups(pCtx, vNids.data(), static_cast<int>(vNids.size())) != 1 ||
      SSL_CTX_set_ciphersuites(pCtx, kTls13Suites) != 1 || sCiphers.empty() ||
      SSL_CTX_set_cipher_list(pCtx, sCiphers.c_str()) != 1 ||
      SSL_CTX_set_session_id_context(pCtx, kSessionIdContext, sizeof kSessionIdContext - 1) != 1) {
    *psErr = ERR_peek_error() ? OpenSslText() : "no usable group or cipher suite";
    SSL_CTX_free(pCtx);
    return nullptr;
  }
  // DHE suites take their group from the size of the server's key.
  if (bDhe) SSL_CTX_set_dh_auto(pCtx, 1);
  SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_SERVER);
  if (policy.bTickets) {
    SSL_CTX_set_tlsext_ticket_key_evp_cb(pCtx, tls::TicketKeys_Callback);
  } else {
    // No tickets: TLS 1.2 resumes by session ID from the cache, TLS 1.3 not
    // at all (OpenSSL would otherwise send it tickets naming cached
    // sessions), as on the NSS engine.
    SSL_CTX_set_options(pCtx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(pCtx, 0);
  }
  // Client certificates are judged by NSS against the database's trust.
  SSL_CTX_set_cert_verify_callback(pCtx, OpenSslTransport::VerifyChain, nullptr);
  return pCtx;
}

void Release(Served* p) {
  X509_free(p->pX509);
  sk_X509_pop_free(p->pChain, X509_free);
  EVP_PKEY_free(p->pKey);
  *p = Served();
}

void Release(std::vector<Served>* pv) {
  for (Served& s : *pv) Release(&s);
  pv->clear();
}

bool Export(const tls::ServerCert& c, Served* pOut, std::string* psErr) {
  pOut->sNickname = c.sNickname;
  if (!tls::ExportChain(c.pCert, &pOut->pX509, &pOut->pChain, psErr)) return false;
  pOut->pKey = tls::ExportKey(c.pKey, psErr);
  return pOut->pKey != nullptr;
}

// Another reference to each part of an earlier export.
Served Copy(const Served& s) {
  Served c;
  c.sNickname = s.sNickname;
  X509_up_ref(s.pX509);
  c.pX509 = s.pX509;
  c.pChain = X509_chain_up_ref(s.pChain);
  EVP_PKEY_up_ref(s.pKey);
  c.pKey = s.pKey;
  return c;
}

bool Use(SSL_CTX* pCtx, const Served& s, std::string* psErr) {
  // One certificate per key type; a second of the same type replaces the first.
  if (SSL_CTX_use_cert_and_key(pCtx, s.pX509, s.pKey, s.pChain, 1) == 1) return true;
  *psErr = OpenSslText();
  return false;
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

// A context with the certificates: each exported from NSS, or, when that
// fails, the one of its nickname passed before (pvOld). *pvServed: what
// serves. Caller holds mtxReload.
SSL_CTX* BuildContext(const std::vector<tls::ServerCert>& vCerts, const std::vector<Served>* pvOld,
                      std::vector<Served>* pvServed, const tls::Warner& warn) {
  std::string sErr;
  SSL_CTX* pCtx = NewContext(gPolicy, &sErr);
  if (!pCtx) {
    warn("TLS: cannot set up OpenSSL: " + sErr);
    return nullptr;
  }
  for (const tls::ServerCert& c : vCerts) {
    Served s;
    bool bOk = Export(c, &s, &sErr);
    if (!bOk) {
      Release(&s);
      auto it = pvOld ? std::find_if(pvOld->begin(), pvOld->end(),
                                     [&](const Served& o) { return o.sNickname == c.sNickname; })
                      : std::vector<Served>::const_iterator();
      if (pvOld && it != pvOld->end()) {
        warn("TLS: certificate \"" + c.sNickname + "\" cannot serve: " + sErr + "; the certificate read before stays");
        s = Copy(*it);
        bOk = true;
      } else {
        warn("TLS: certificate \"" + c.sNickname + "\" cannot serve: " + sErr);
      }
    }
    if (bOk && Use(pCtx, s, &sErr)) {
      pvServed->push_back(s);
    } else {
      if (bOk) warn("TLS: certificate \"" + c.sNickname + "\" cannot serve: " + sErr);
      Release(&s);
    }
  }
  // Kept without a certificate too: a client's handshake then fails with
  // an alert, as with NSS, instead of waiting for an answer.
  if (pvServed->empty() && !vCerts.empty())
    warn("TLS: no server certificate is usable; TLS from clients will fail");
  SetClientCaNames(pCtx);
  return pCtx;
}

}  // namespace

void ASockSSL_SetEngine(int nEngine) { gnEngine = nEngine; }

namespace tls {

bool OpenSslChosen() { return gnEngine == ASOCKSSL_ENGINE_OPENSSL; }

int OpenSslServer_Init(const Policy& policy, const std::vector<ServerCert>& vCerts, const Warner& warn) {
  OpenSslServer_Cleanup();
  gPolicy = policy;
  TicketKeys_Start(policy.nTicketKeyLifetime);
  std::vector<Served> vServed;
  SSL_CTX* pCtx = BuildContext(vCerts, nullptr, &vServed, warn);
  if (!pCtx) {
    TicketKeys_Stop();
    return 0;
  }
  gvServed = std::move(vServed);
  gpSessionCtx = pCtx;
  SSL_CTX_up_ref(pCtx);
  gpCtx = pCtx;
  gbInUse = true;
  return static_cast<int>(gvServed.size());
}

int OpenSslServer_Reload(const std::vector<ServerCert>& vCerts, const Warner& warn) {
  if (!gbInUse) return -1;
  std::vector<Served> vServed;
  // Built outside mtx: handshakes go on from the running context meanwhile.
  SSL_CTX* pCtx = BuildContext(vCerts, &gvServed, &vServed, warn);
  if (!pCtx) return -1;
  SSL_CTX* pOld = nullptr;
  {
    std::unique_lock lk(GetState().mtx);
    if (gbInUse) {
      pOld = gpCtx;
      gpCtx = pCtx;
      pCtx = nullptr;
    }
  }
  // SSLs made from the old context hold references of their own.
  SSL_CTX_free(pOld);
  if (pCtx) {  // Cleanup came in between
    SSL_CTX_free(pCtx);
    Release(&vServed);
    return -1;
  }
  Release(&gvServed);
  gvServed = std::move(vServed);
  return static_cast<int>(gvServed.size());
}

void OpenSslServer_Cleanup() {
  gbInUse = false;
  SSL_CTX_free(gpCtx);
  SSL_CTX_free(gpSessionCtx);
  gpCtx = gpSessionCtx = nullptr;
  Release(&gvServed);
  TicketKeys_Stop();
}

bool OpenSslInUse() { return gbInUse; }

SSL* OpenSslServer_NewSsl() {
  if (!gpSessionCtx || !gpCtx) return nullptr;
  // Made from the first context, whose session cache it then uses for
  // lookups and new sessions; the newest context's certificates serve.
  SSL* pSsl = SSL_new(gpSessionCtx);
  if (pSsl && gpCtx != gpSessionCtx && SSL_set_SSL_CTX(pSsl, gpCtx) != gpCtx) {
    SSL_free(pSsl);
    return nullptr;
  }
  return pSsl;
}

}  // namespace tls
