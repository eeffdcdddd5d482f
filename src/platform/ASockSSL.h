// TLS for ASock on NSS: the database, the relay side and, by default, the
// clients' side. With ASockSSL_SetEngine (ASockSSLEngine.h) the clients'
// side runs on OpenSSL behind the same calls, with the database's
// certificates, keys and trust. One initialisation per process.
//
// Rules every caller can rely on:
// - The calls on one socket (ASockSSL_Enable to ASockSSL_FailureReason) run
//   on the socket's dispatcher group, as its I/O does, and need no lock. The
//   handshake never blocks: it runs inside the socket's next I/O, and its
//   failure is that operation's failure. The certificate hooks are called
//   there too, during the handshake.
// - The process-wide calls (Init, Cleanup, SetPolicy, ReloadServerCerts,
//   ServerReady, RequestClientCert) are safe from any thread: they take the
//   TLS state's lock, shared where they only read it (TlsState.h).
// - A reload builds the new server set beside the running one and swaps it
//   in: a handshake sees the old set or the new one, never a mix, and a
//   socket keeps the certificates it was set up with.
#pragma once
#include <string>

#include "platform/ASock.h"

struct CERTCertificateStr;
namespace tls {
struct Policy;
}

typedef void (*ASockSSLWarnFn)(void* cx, char* pszMessage);
// Returns 0 to accept a certificate that failed verification.
typedef int (*ASockSSLBadCertFn)(void* cx);

// Opens the NSS database in pszDbDir (sql format; pszCertPrefix/pszKeyPrefix
// and pszSecmodFile as NSS names them, null for the defaults), reads the key
// password from pszKeyPasswdFile when set, finds the server certificates by
// the nicknames (null: none, then only the client side works), and puts the
// server session cache into pszCacheDir. Warnings go to fnWarn(cxWarn, text).
// Returns nonzero when TLS is usable.
int ASockSSL_Init(const char* pszDbDir, const char* pszCertPrefix, const char* pszKeyPrefix,
                  const char* pszSecmodFile, const char* pszKeyPasswdFile, char** apszCertNicknames,
                  const char* pszCacheDir, ASockSSLWarnFn fnWarn, void* cxWarn);
void ASockSSL_Cleanup(void);
// The protocol versions, suites, groups and session tickets that the next
// ASockSSL_Init applies (TlsPolicy.h); a TLS layer already set up keeps its
// own. Without a call, tls::Policy's defaults apply.
void ASockSSL_SetPolicy(const tls::Policy& policy);
// Reads the server certificates and keys of ASockSSL_Init's nicknames again,
// from the database as it is now: handshakes that start afterwards use them,
// sockets set up before keep theirs. A nickname that is no longer found (or
// whose key is gone) keeps the certificate it had, with a warning. Returns
// how many certificates serve new handshakes; 0 also when TLS is not set up.
int ASockSSL_ReloadServerCerts(ASockSSLWarnFn fnWarn, void* cxWarn);
// Nonzero when the server side can handshake: the library is set up and at
// least one of the nicknamed certificates was found with its private key.
// ASockSSL_Init succeeds without one (the client side still works).
int ASockSSL_ServerReady(void);

// Puts TLS on the socket: the server side on an accepted socket, the client
// side on a connected one. The handshake runs with the next I/O. 0 on success.
int ASockSSL_Enable(ASock* pas, int nReserved);
// bAsServer nonzero: the next I/O runs the server side of the handshake.
int ASockSSL_ResetHandshake(ASock* pas, int bAsServer);
int ASockSSL_SetBadCertHook(ASock* pas, ASockSSLBadCertFn fn, void* cx);
// fn null: the client side offers no certificate.
int ASockSSL_SetClientAuthDataHook(ASock* pas, void* fn, void* cx);
// Nonzero when the database holds at least one trusted certificate authority
// (servers then ask clients for a certificate).
int ASockSSL_RequestClientCert(void);
// Bytes decrypted and waiting inside the TLS layer.
int ASockSSL_Pending(ASock* pas);
// Any pointer may be null. *ppszCipher belongs to the socket (NSS's name, such
// as "AES-128-GCM"); *ppPeerCert belongs to the socket too (CERT_DupCertificate
// to keep it longer). Without TLS: on 0, cipher null, sizes 0, no certificate.
int ASockSSL_SecurityStatus(ASock* pas, int* pnOn, char** ppszCipher, int* pnKeySize, int* pnSecretKeyBits,
                            struct CERTCertificateStr** ppPeerCert);
// Why the socket's TLS last failed, as ": NAME (NSS's text)" to append to a
// failure line; empty when NSS reported no error (or there is no TLS).
std::string ASockSSL_FailureReason(ASock* pas);
