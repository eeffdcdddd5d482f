// The process-wide NSS state that ASockSSL_Init builds and ASockSSL_Cleanup
// takes down, as the socket side of the TLS layer sees it.
// Its locks and what each guards are given field by field below.
#pragma once
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/TlsPolicy.h"

struct PRFileDesc;
struct NSSInitContextStr;
struct SECKEYPrivateKeyStr;
struct CERTCertificateStr;

namespace tls {

// One nicknamed server certificate with its key, holding a reference to each.
struct ServerCert {
  std::string sNickname;
  CERTCertificateStr* pCert = nullptr;
  SECKEYPrivateKeyStr* pKey = nullptr;
};

struct State {
  // Shared: a socket being set up from a model, RequestClientCert, a reload
  // reading the server model. Unique: Init, Cleanup, SetPolicy and a reload
  // putting its new server model in place. Guards the fields from bReady to
  // policy.
  std::shared_mutex mtx;
  bool bReady = false;
  NSSInitContextStr* pContext = nullptr;
  // Sockets are imported from these: the server model carries the server
  // certificates and keys, both carry the library options.
  PRFileDesc* pServerModel = nullptr;
  PRFileDesc* pClientModel = nullptr;
  bool bServerCerts = false;
  tls::Policy policy;  // as given to ASockSSL_SetPolicy; applied by Init

  // Held across a whole reload of the server certificates, so that two
  // refreshes at once cannot build on the same old model and lose one's
  // certificates. Taken before mtx, never while mtx is held. Guards
  // vNicknames and vServerCerts.
  std::mutex mtxReload;
  std::vector<std::string> vNicknames;  // as ASockSSL_Init got them
  // What the server model was built with: a nickname that a reload cannot
  // find keeps its certificate from here.
  std::vector<ServerCert> vServerCerts;

  // Set by ASockSSL_RequestClientCert; read when a server socket is set up.
  std::atomic<bool> bRequestClientCert{false};
};

State& GetState();

}  // namespace tls
