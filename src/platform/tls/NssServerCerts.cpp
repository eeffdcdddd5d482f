// The server certificates and the models sockets are imported from: found
// by nickname, ordered so that the best certificate a client supports
// serves, read again at a reload. The reload builds a whole new server model
// beside the running one and swaps it in under the state's lock, so that a
// socket is always imported from a complete model.
#include <cert.h>
#include <certdb.h>
#include <pk11pub.h>
#include <ssl.h>
#include <sslproto.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "NssError.h"
#include "NssServer.h"
#include "OpenSslServer.h"

namespace tls {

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

namespace {

// The old certificate of the nickname, with references of its own; false
// when there is none.
bool CopyOld(const std::string& sNick, const std::vector<ServerCert>* pvOld, ServerCert* pOut) {
  if (!pvOld) return false;
  auto it = std::find_if(pvOld->begin(), pvOld->end(), [&](const ServerCert& c) { return c.sNickname == sNick; });
  if (it == pvOld->end()) return false;
  pOut->pCert = CERT_DupCertificate(it->pCert);
  pOut->pKey = SECKEY_CopyPrivateKey(it->pKey);
  if (!pOut->pKey) {
    CERT_DestroyCertificate(pOut->pCert);
    pOut->pCert = nullptr;
    return false;
  }
  return true;
}

// ECDSA before RSA: a TLS 1.3 server in NSS takes the first configured
// certificate whose key can sign with a scheme the client offers.
int KeyRank(const ServerCert& c) { return SECKEY_GetPrivateKeyType(c.pKey) == ecKey ? 0 : 1; }

// ECDSA schemes first, for the server's own signature and for what it asks
// of client certificates. SHA-1 is not offered.
constexpr SSLSignatureScheme kServerSchemes[] = {
    ssl_sig_ecdsa_secp256r1_sha256, ssl_sig_ecdsa_secp384r1_sha384, ssl_sig_ecdsa_secp521r1_sha512,
    ssl_sig_rsa_pss_rsae_sha256,    ssl_sig_rsa_pss_rsae_sha384,    ssl_sig_rsa_pss_rsae_sha512,
    ssl_sig_rsa_pss_pss_sha256,     ssl_sig_rsa_pss_pss_sha384,     ssl_sig_rsa_pss_pss_sha512,
    ssl_sig_rsa_pkcs1_sha256,       ssl_sig_rsa_pkcs1_sha384,       ssl_sig_rsa_pkcs1_sha512,
};

PRFileDesc* NewModel() {
  PRFileDesc* pTcp = PR_NewTCPSocket();
  if (!pTcp) return nullptr;
  PRFileDesc* pModel = SSL_ImportFD(nullptr, pTcp);
  if (!pModel) PR_Close(pTcp);
  return pModel;
}

// The TLS 1.2 suites as the policy allows (TLS 1.3's own suites stay on),
// and the groups in the policy's order.
bool ApplyPolicy(PRFileDesc* pModel, const Policy& policy, const Warner& warn) {
  if (!policy.vCiphers.empty()) {
    const PRUint16* pSuites = SSL_GetImplementedCiphers();
    for (PRUint16 i = 0, n = SSL_GetNumImplementedCiphers(); i < n; ++i) {
      const PRUint16 nSuite = pSuites[i];
      if ((nSuite >> 8) == 0x13) continue;  // TLS_AES_128_GCM_SHA256 and its kin
      const bool bOn = std::find(policy.vCiphers.begin(), policy.vCiphers.end(), nSuite) != policy.vCiphers.end();
      if (SSL_CipherPrefSet(pModel, nSuite, bOn ? PR_TRUE : PR_FALSE) != SECSuccess && bOn)
        warn("TLS: cipher suite " + CipherName(nSuite) + " cannot be enabled: " + PrErrorText(PR_GetError()));
    }
  }
  std::vector<SSLNamedGroup> vGroups;
  for (uint16_t n : policy.vGroups.empty() ? DefaultGroups() : policy.vGroups)
    vGroups.push_back(static_cast<SSLNamedGroup>(n));
  if (SSL_NamedGroupConfig(pModel, vGroups.data(), static_cast<unsigned>(vGroups.size())) != SECSuccess) {
    warn("TLS: cannot set the key exchange groups: " + PrErrorText(PR_GetError()));
    return false;
  }
  return true;
}

}  // namespace

void ReleaseServerCerts(std::vector<ServerCert>* pv) {
  for (ServerCert& c : *pv) {
    if (c.pKey) SECKEY_DestroyPrivateKey(c.pKey);
    if (c.pCert) CERT_DestroyCertificate(c.pCert);
  }
  pv->clear();
}

void LoginTokens(const Warner& warn) {
  if (PK11SlotList* pSlots = PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_TRUE, nullptr)) {
    for (PK11SlotListElement* p = pSlots->head; p; p = p->next) {
      if (PK11_NeedLogin(p->slot) && !PK11_IsLoggedIn(p->slot, nullptr) &&
          PK11_Authenticate(p->slot, PR_TRUE, nullptr) != SECSuccess)
        warn(std::string("TLS: cannot open the key database \"") + PK11_GetTokenName(p->slot) +
             "\" (key password missing or wrong)");
    }
    PK11_FreeSlotList(pSlots);
  }
}

std::vector<ServerCert> FindServerCerts(const std::vector<std::string>& vNicknames,
                                        const std::vector<ServerCert>* pvOld, const Warner& warn) {
  std::vector<ServerCert> v;
  for (const std::string& sNick : vNicknames) {
    ServerCert c;
    c.sNickname = sNick;
    c.pCert = FindCert(sNick.c_str());
    std::string sWhy;
    if (!c.pCert) {
      sWhy = "TLS: no certificate with nickname \"" + sNick + "\"";
    } else if (!(c.pKey = PK11_FindKeyByAnyCert(c.pCert, nullptr))) {
      sWhy = "TLS: no private key for certificate \"" + sNick + "\"";
      CERT_DestroyCertificate(c.pCert);
      c.pCert = nullptr;
    }
    if (sWhy.empty()) {
      v.push_back(c);
    } else if (CopyOld(sNick, pvOld, &c)) {
      warn(sWhy + "; the certificate read before stays");
      v.push_back(c);
    } else {
      warn(sWhy);
    }
  }
  std::stable_sort(v.begin(), v.end(), [](const ServerCert& a, const ServerCert& b) { return KeyRank(a) < KeyRank(b); });
  return v;
}

PRFileDesc* NewServerModel(const Policy& policy, const std::vector<ServerCert>& vCerts, int* pnServing,
                           const Warner& warn) {
  *pnServing = 0;
  PRFileDesc* pModel = NewModel();
  if (!pModel) {
    warn("TLS: cannot make a TLS socket: " + PrErrorText(PR_GetError()));
    return nullptr;
  }
  // A client's renegotiation costs a full handshake each time and nothing
  // here needs one: the server side refuses it. Its renegotiation_info
  // extension is still answered (RFC 5746), which clients that insist on
  // secure renegotiation need in order to connect at all. The client side
  // keeps NSS's default, so that a relay may still renegotiate.
  if (SSL_OptionSet(pModel, SSL_ENABLE_RENEGOTIATION, SSL_RENEGOTIATE_NEVER) != SECSuccess) {
    warn("TLS: cannot turn off renegotiation for clients: " + PrErrorText(PR_GetError()));
    PR_Close(pModel);
    return nullptr;
  }
  if (!ApplyPolicy(pModel, policy, warn) ||
      SSL_OptionSet(pModel, SSL_ENABLE_SESSION_TICKETS, policy.bTickets ? PR_TRUE : PR_FALSE) != SECSuccess ||
      SSL_SignatureSchemePrefSet(pModel, kServerSchemes, sizeof kServerSchemes / sizeof kServerSchemes[0]) !=
          SECSuccess) {
    warn("TLS: cannot set the server's options: " + PrErrorText(PR_GetError()));
    PR_Close(pModel);
    return nullptr;
  }
  for (const ServerCert& c : vCerts) {
    // The model holds references of its own.
    if (SSL_ConfigServerCert(pModel, c.pCert, c.pKey, nullptr, 0) == SECSuccess)
      ++*pnServing;
    else
      warn("TLS: certificate \"" + c.sNickname + "\" cannot serve: " + PrErrorText(PR_GetError()));
  }
  return pModel;
}

PRFileDesc* NewClientModel(const Policy& policy, const Warner& warn) {
  PRFileDesc* pModel = NewModel();
  if (!pModel) {
    warn("TLS: cannot make a TLS socket: " + PrErrorText(PR_GetError()));
    return nullptr;
  }
  if (!ApplyPolicy(pModel, policy, warn)) {
    PR_Close(pModel);
    return nullptr;
  }
  return pModel;
}

}  // namespace tls

int ASockSSL_ReloadServerCerts(ASockSSLWarnFn fnWarn, void* cxWarn) {
  tls::State& st = tls::GetState();
  const tls::Warner warn{fnWarn, cxWarn};
  std::lock_guard lkReload(st.mtxReload);
  tls::Policy policy;
  {
    std::shared_lock lk(st.mtx);
    if (!st.bReady) return 0;
    policy = st.policy;
  }
  if (st.vNicknames.empty()) return 0;
  // The new model is built outside the state's lock: handshakes go on from
  // the running one meanwhile. vServerCerts is ours (mtxReload).
  tls::LoginTokens(warn);
  std::vector<tls::ServerCert> vNew = tls::FindServerCerts(st.vNicknames, &st.vServerCerts, warn);
  int nServing = 0;
  PRFileDesc* pModel = tls::NewServerModel(policy, vNew, &nServing, warn);
  if (!pModel) {
    // The running model stays, and with it the certificates it holds.
    warn("TLS: the server certificates were not read again; the running ones stay");
    tls::ReleaseServerCerts(&vNew);
    return 0;
  }
  PRFileDesc* pOldModel = nullptr;
  {
    std::unique_lock lk(st.mtx);
    if (st.bReady) {
      pOldModel = st.pServerModel;
      st.pServerModel = pModel;
      st.bServerCerts = st.bServerCerts || nServing > 0;
      pModel = nullptr;
    }
  }
  // No socket is being imported from the old model any more (that takes mtx
  // shared); sockets imported from it hold references of their own.
  if (pOldModel) PR_Close(pOldModel);
  if (pModel) {  // Cleanup came in between
    PR_Close(pModel);
    tls::ReleaseServerCerts(&vNew);
    return 0;
  }
  // Clients' TLS on OpenSSL: a new context from the same certificates.
  if (tls::OpenSslInUse()) {
    nServing = tls::OpenSslServer_Reload(vNew, warn);
    if (nServing > 0) {
      std::unique_lock lk(st.mtx);
      st.bServerCerts = st.bReady;
    }
    nServing = std::max(nServing, 0);
  }
  tls::ReleaseServerCerts(&st.vServerCerts);
  st.vServerCerts = std::move(vNew);
  return nServing;
}
