// The OpenSSL side of TLS from clients: server contexts made from the
// certificates and keys of the NSS database and the TLS policy.
//
// Two contexts may be in use. The first one made at Init stays until
// Cleanup: every SSL is made from it, so its session cache serves TLS 1.2
// resumption by session ID across reloads. The newest context carries the
// certificates as last read; an SSL is moved to it before its handshake.
// Both are built with the same policy; the ticket keys are one ring for all
// (OpenSslTicketKeys.h).
//
// Locking: the context pointers are guarded by tls::State::mtx (unique in
// Init, Cleanup and a reload's swap; shared where a socket takes its SSL
// with OpenSslServer_NewSsl). The certificates a context was built with are
// guarded by tls::State::mtxReload, held by Init, Cleanup and reloads. A
// socket's SSL holds its own references on its contexts, so a context
// dropped at a reload or at Cleanup lives on under the sockets that use it.
// The engine choice is an atomic read at Init.
#pragma once
#include <openssl/ssl.h>

#include <vector>

#include "ASockSSL.h"
#include "NssServer.h"
#include "TlsPolicy.h"

namespace tls {

// ASockSSL_SetEngine's choice, for the next ASockSSL_Init.
bool OpenSslChosen();
// Whether the last ASockSSL_Init set up the OpenSSL engine: server sockets
// then get it, until ASockSSL_Cleanup.
bool OpenSslInUse();

// Builds the contexts from the server certificates NSS found, with the
// policy; returns how many certificates serve. Warnings as ASockSSL_Init
// gives them. Caller holds mtxReload and mtx unique.
int OpenSslServer_Init(const Policy& policy, const std::vector<ServerCert>& vCerts, const Warner& warn);
// Builds a context from the certificates as read again and swaps it in;
// returns how many serve, or -1 when the running context stays. A
// certificate that cannot be passed to OpenSSL keeps the one of its nickname
// read before. Caller holds mtxReload, not mtx.
int OpenSslServer_Reload(const std::vector<ServerCert>& vCerts, const Warner& warn);
// Caller holds mtxReload and mtx unique.
void OpenSslServer_Cleanup();
// A new server SSL on the newest context, or null when the OpenSSL engine is
// not in use or there is no memory. The caller holds mtx (shared or unique).
SSL* OpenSslServer_NewSsl();

}  // namespace tls
