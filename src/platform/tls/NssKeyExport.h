// Passing a server certificate and its private key from the NSS database to
// OpenSSL, in memory only.
// Called with the TLS state's locks held by the caller; no state of its own.
#pragma once
#include <cert.h>
#include <keyhi.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace tls {

// The key of pCert as an OpenSSL key. NSS wraps it under a random one-time
// password (PKCS #8, PBES2 with AES-256-CBC); OpenSSL unwraps it. The
// password and every buffer that held the key in clear are cleansed before
// they are freed; the encrypted form is all that passes between the two.
// Null on failure, with *psErr saying why.
EVP_PKEY* ExportKey(SECKEYPrivateKey* pKey, std::string* psErr);

// The certificate and the chain NSS would send with it (issuers up to, not
// including, the root), DER-decoded for OpenSSL. The caller frees both
// (*ppChain may be empty, never null on success).
bool ExportChain(CERTCertificate* pCert, X509** ppX509, STACK_OF(X509)** ppChain, std::string* psErr);

// A certificate's DER as an OpenSSL certificate, or null.
X509* X509FromDer(const SECItem& der);

}  // namespace tls
