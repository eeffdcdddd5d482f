// The OpenSSL side of TLS from clients: one server context per process, made
// at ASockSSL_Init from the certificates and keys of the NSS database.
//
// Locking: the context pointer is guarded by tls::State::mtx (unique in Init
// and Cleanup, which call OpenSslServer_Init/_Cleanup; shared where a socket
// takes its reference with OpenSslServer_Ctx). A socket's SSL holds its own
// reference, so a context dropped at cleanup lives on under the sockets that
// still use it. The engine choice is an atomic read at Init.
#pragma once
#include <cert.h>
#include <openssl/ssl.h>

#include "ASockSSL.h"

namespace tls {

// ASockSSL_SetEngine's choice, for the next ASockSSL_Init.
bool OpenSslChosen();
// Whether the last ASockSSL_Init set up the OpenSSL engine: server sockets
// then get it, until ASockSSL_Cleanup.
bool OpenSslInUse();

// Builds the context from the nicknamed certificates (found by fnFind) and
// their keys; returns how many serve. Warnings as ASockSSL_Init gives them.
int OpenSslServer_Init(char** apszNicknames, CERTCertificate* (*fnFind)(const char*), ASockSSLWarnFn fnWarn,
                       void* cxWarn);
void OpenSslServer_Cleanup();
// The server context, or null when the OpenSSL engine is not in use. The
// caller holds tls::State::mtx (shared or unique).
SSL_CTX* OpenSslServer_Ctx();

}  // namespace tls
