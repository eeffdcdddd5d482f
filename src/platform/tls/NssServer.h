// The server side of the NSS set-up, shared by ASockSSL_Init, the reload of
// the certificates and the socket import: the server certificates with their
// keys, the model server sockets are imported from, and the session-ticket
// key pair. Each function says which lock of tls::State its caller holds.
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

// Drops the references and empties *pv.
void ReleaseServerCerts(std::vector<ServerCert>* pv);

// Logs in to the key tokens once, so that every handshake can use the keys.
void LoginTokens(const Warner& warn);

// The certificate and key of each nickname, from the database as it is now.
// A nickname that cannot be used is a warning; when pvOld holds a
// certificate of that nickname, it is taken over (moved out of *pvOld) with
// the warning saying so.
std::vector<ServerCert> FindServerCerts(const std::vector<std::string>& vNicknames, std::vector<ServerCert>* pvOld,
                                        const Warner& warn);

// A new server model with the library options for servers, the policy and
// the certificates (ECDSA ones first, whatever their order: NSS offers a
// TLS 1.3 client the first configured certificate it can use). *pnServing:
// how many certificates serve. Null when no socket can be made.
PRFileDesc* NewServerModel(const Policy& policy, const std::vector<ServerCert>& vCerts, int* pnServing,
                           const Warner& warn);
// A new client model with the policy.
PRFileDesc* NewClientModel(const Policy& policy, const Warner& warn);

// The ticket key pair: a new one when tickets are on, then on the policy's
// schedule. The caller holds mtx unique (Init) or shared (a server socket
// being set up); the due check is one atomic read.
bool StartTicketKeys(State& st, const Warner& warn);
void RotateTicketKeysIfDue(State& st);
// At Cleanup (mtx unique): the pair goes.
void StopTicketKeys(State& st);

}  // namespace tls
