// The process-wide NSS state that ASockSSL_Init builds and ASockSSL_Cleanup
// takes down, as the socket side of the TLS layer sees it.
#pragma once
#include <atomic>
#include <shared_mutex>

struct PRFileDesc;
struct NSSInitContextStr;

namespace tls {

struct State {
  // Shared: a socket being set up from a model, RequestClientCert. Unique:
  // Init and Cleanup. Guards every field but bRequestClientCert.
  std::shared_mutex mtx;
  bool bReady = false;
  NSSInitContextStr* pContext = nullptr;
  // Sockets are imported from these: the server model carries the server
  // certificates and keys, both carry the library options.
  PRFileDesc* pServerModel = nullptr;
  PRFileDesc* pClientModel = nullptr;
  bool bServerCerts = false;
  // Set by ASockSSL_RequestClientCert; read when a server socket is set up.
  std::atomic<bool> bRequestClientCert{false};
};

State& GetState();

}  // namespace tls
