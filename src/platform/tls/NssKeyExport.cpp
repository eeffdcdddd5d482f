// Server keys from the NSS database to OpenSSL. NSS keeps the key inside its
// token and only hands it out wrapped; OpenSSL unwraps it into its own key
// object. Nothing is written to disk.
// No state of its own: it runs inside Init or a reload, under the locks its
// caller holds (OpenSslServer.h).
#include "platform/tls/NssKeyExport.h"

#include <pk11pub.h>
#include <secasn1.h>
#include <secoid.h>
#include <secport.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>

#include "platform/tls/NssError.h"

namespace tls {

namespace {

std::string OpenSslText() {
  char sz[256] = "";
  unsigned long n = ERR_get_error();
  ERR_error_string_n(n, sz, sizeof sz);
  ERR_clear_error();
  return sz;
}

// The one-time password: random bytes, wiped when the export is done.
struct OneTimePassword {
  std::array<unsigned char, 32> a{};
  ~OneTimePassword() { OPENSSL_cleanse(a.data(), a.size()); }
};

}  // namespace

EVP_PKEY* ExportKey(SECKEYPrivateKey* pKey, std::string* psErr) {
  OneTimePassword pw;
  // Printable bytes: PKCS #5 passwords are octets, but both libraries read
  // them as a C string on some paths.
  if (PK11_GenerateRandom(pw.a.data(), static_cast<int>(pw.a.size())) != SECSuccess) {
    *psErr = "no random bytes: " + PrErrorText(PORT_GetError());
    return nullptr;
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (auto& c : pw.a) c = static_cast<unsigned char>(kAlphabet[c & 63]);
  SECItem pwItem{siBuffer, pw.a.data(), static_cast<unsigned int>(pw.a.size())};

  // One iteration: the password is random and used once, so stretching it
  // would only cost time.
  PK11SlotInfo* pSlot = PK11_GetSlotFromPrivateKey(pKey);
  SECKEYEncryptedPrivateKeyInfo* pEpki = PK11_ExportEncryptedPrivKeyInfoV2(
      pSlot, SEC_OID_PKCS5_PBES2, SEC_OID_AES_256_CBC, SEC_OID_HMAC_SHA256, &pwItem, pKey, 1, nullptr);
  if (pSlot) PK11_FreeSlot(pSlot);
  if (!pEpki) {
    *psErr = "NSS cannot export the key: " + PrErrorText(PORT_GetError());
    return nullptr;
  }
  SECItem der{siBuffer, nullptr, 0};
  SECItem* pDer = SEC_ASN1EncodeItem(nullptr, &der, pEpki, SECKEY_EncryptedPrivateKeyInfoTemplate);
  SECKEY_DestroyEncryptedPrivateKeyInfo(pEpki, PR_TRUE);
  if (!pDer) {
    *psErr = "NSS cannot encode the key: " + PrErrorText(PORT_GetError());
    return nullptr;
  }

  EVP_PKEY* pPkey = nullptr;
  const unsigned char* p = der.data;
  X509_SIG* pSig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.len));
  SECITEM_FreeItem(&der, PR_FALSE);
  if (pSig) {
    // PKCS8_decrypt wipes its clear-text buffer; the PKCS #8 structure wipes
    // the key's octets when freed, and the key object keeps its numbers in
    // memory it clears when freed.
    PKCS8_PRIV_KEY_INFO* pP8 =
        PKCS8_decrypt(pSig, reinterpret_cast<const char*>(pw.a.data()), static_cast<int>(pw.a.size()));
    X509_SIG_free(pSig);
    if (pP8) {
      pPkey = EVP_PKCS82PKEY(pP8);
      PKCS8_PRIV_KEY_INFO_free(pP8);
    }
  }
  if (!pPkey) *psErr = "OpenSSL cannot read the exported key: " + OpenSslText();
  return pPkey;
}

X509* X509FromDer(const SECItem& der) {
  const unsigned char* p = der.data;
  return d2i_X509(nullptr, &p, static_cast<long>(der.len));
}

bool ExportChain(CERTCertificate* pCert, X509** ppX509, STACK_OF(X509)** ppChain, std::string* psErr) {
  *ppX509 = X509FromDer(pCert->derCert);
  if (!*ppX509) {
    *psErr = "OpenSSL cannot read the certificate: " + OpenSslText();
    return false;
  }
  *ppChain = sk_X509_new_null();
  // The issuers as NSS finds them for a server certificate; a certificate
  // whose issuers are not in the database goes out alone, as with NSS.
  if (CERTCertificateList* pList = CERT_CertChainFromCert(pCert, certUsageSSLServer, PR_FALSE)) {
    for (int i = 1; i < pList->len; ++i) {
      if (X509* px = X509FromDer(pList->certs[i])) sk_X509_push(*ppChain, px);
    }
    CERT_DestroyCertificateList(pList);
  }
  return true;
}

}  // namespace tls
