// The server side of the NSS set-up, shared by ASockSSL_Init and the reload
// of the certificates: the server certificates with their keys and the
// models sockets are imported from. Each function says which lock of tls::State its caller holds.
#pragma once
#include <cert.h>
#include <keyhi.h>
#include <prio.h>

#include <string>
#include <vector>

#include "ASockSSL.h"
#include "TlsPolicy.h"
#include "TlsState.h"

namespace tls {

struct Warner {
  ASockSSLWarnFn fn;
  void* cx;
  void operator()(std::string s) const {
    if (fn) fn(cx, s.data());
  }
};

// The certificate of a nickname, in any token; the caller destroys it. Null
// when there is none.
CERTCertificate* FindCert(const char* pszNick);

// Drops the references and empties *pv.
void ReleaseServerCerts(std::vector<ServerCert>* pv);

// Logs in to the key tokens once, so that every handshake can use the keys.
void LoginTokens(const Warner& warn);

// The certificate and key of each nickname, from the database as it is now.
// A nickname that cannot be used is a warning; when pvOld holds a
// certificate of that nickname, that one is kept (with references of its
// own) and the warning says so.
std::vector<ServerCert> FindServerCerts(const std::vector<std::string>& vNicknames,
                                        const std::vector<ServerCert>* pvOld, const Warner& warn);

// A new server model with the library options for servers, the policy and
// the certificates (ECDSA ones first, whatever their order: NSS offers a
// TLS 1.3 client the first configured certificate it can use). *pnServing:
// how many certificates serve. Null when no socket can be made.
PRFileDesc* NewServerModel(const Policy& policy, const std::vector<ServerCert>& vCerts, int* pnServing,
                           const Warner& warn);
// A new client model with the policy.
PRFileDesc* NewClientModel(const Policy& policy, const Warner& warn);

}  // namespace tls
