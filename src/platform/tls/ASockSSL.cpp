// TLS on one ASock: switching the socket's transport to NSS and reading the
// TLS state back. Each call runs on the socket's dispatcher, like the
// socket's own I/O, so the transport needs no lock of its own.
#include "ASockSSL.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "NssError.h"
#include "NssTransport.h"
#include "OpenSslServer.h"
#include "OpenSslTransport.h"
#include "socket/ASockTransport.h"

namespace {

NssTransport* TlsOf(ASock* pas) { return pas ? dynamic_cast<NssTransport*>(ASock_Transport(pas)) : nullptr; }
OpenSslTransport* OsslOf(ASock* pas) {
  return pas ? dynamic_cast<OpenSslTransport*>(ASock_Transport(pas)) : nullptr;
}

// Puts the TLS transport (either engine's) on the socket. Input the socket
// still holds came in plain text (a client that sent more behind STARTTLS):
// it must never be read as if it came over TLS. With the handshake held,
// ASock_Recv hands out only that input and leaves the descriptor alone.
// ASockSSL_Pending reports it.
template <class Transport>
int Install(ASock* pas, std::unique_ptr<Transport> pt, int nErr) {
  Transport* p = pt.get();
  p->HoldHandshake(true);
  ASock_ReplaceTransport(pas, std::move(pt));
  char a[1024];
  size_t nDropped = 0;
  for (int n; (n = ASock_Recv(pas, a, sizeof a)) > 0;) nDropped += static_cast<size_t>(n);
  p->HoldHandshake(false);
  p->SetDroppedPlain(nDropped);
  return nErr ? -1 : 0;
}

// The name the server's certificate must carry: the host name the socket was
// connected by, else the peer's address (which certificates may name too).
std::string PeerName(ASock* pas, int fd) {
  if (const char* psz = ASock_HostName(pas); psz && *psz) return psz;
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  char sz[INET6_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) == 0) {
    if (ss.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, sz, sizeof sz);
    else if (ss.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, sz, sizeof sz);
  }
  return sz;
}

}  // namespace

int ASockSSL_Enable(ASock* pas, int nReserved) {
  if (!pas || !ASock_Transport(pas)) return -1;
  if (TlsOf(pas) || OsslOf(pas)) return -1;  // TLS is on already; a second layer would garble the stream
  const int fd = ASock_Fd(pas);
  const bool bServer = ASock_IsAccepted(pas);
  int nErr = 0;
  // Even when TLS cannot be set up the socket gets the TLS transport, which
  // then fails every I/O: a socket meant for TLS never talks in plain text.
  if (bServer && tls::OpenSslInUse()) {
    std::unique_ptr<OpenSslTransport> pt = OpenSslTransport::ImportServer(fd, &nErr);
    return Install(pas, std::move(pt), nErr);
  }
  const std::string sPeer = bServer ? std::string() : PeerName(pas, fd);
  std::unique_ptr<NssTransport> pt = NssTransport::Import(fd, bServer, sPeer.c_str(), &nErr);
  return Install(pas, std::move(pt), nErr);
}

int ASockSSL_ResetHandshake(ASock* pas, int bAsServer) {
  if (OpenSslTransport* po = OsslOf(pas)) return po->ResetHandshake(bAsServer != 0);
  NssTransport* pt = TlsOf(pas);
  return pt ? pt->ResetHandshake(bAsServer != 0) : -1;
}

int ASockSSL_SetBadCertHook(ASock* pas, ASockSSLBadCertFn fn, void* cx) {
  if (OpenSslTransport* po = OsslOf(pas)) return po->SetBadCertHook(fn, cx);
  NssTransport* pt = TlsOf(pas);
  return pt ? pt->SetBadCertHook(fn, cx) : -1;
}

int ASockSSL_SetClientAuthDataHook(ASock* pas, void* fn, void* cx) {
  if (OsslOf(pas)) return -1;  // a server socket offers no client certificate
  NssTransport* pt = TlsOf(pas);
  return pt ? pt->SetClientAuthDataHook(fn, cx) : -1;
}

// Decrypted bytes not yet read, plus the plain-text bytes dropped when TLS
// started: either means the peer sent ahead of the handshake.
std::string ASockSSL_FailureReason(ASock* pas) {
  if (OpenSslTransport* po = OsslOf(pas)) return po->FailureReason();
  NssTransport* pt = TlsOf(pas);
  if (!pt || pt->LastPrError() == 0) return std::string();
  return ": " + tls::PrErrorReason(pt->LastPrError());
}

int ASockSSL_Pending(ASock* pas) {
  NssTransport* pt = TlsOf(pas);
  OpenSslTransport* po = pt ? nullptr : OsslOf(pas);
  if (!pt && !po) return 0;
  size_t n = pt ? static_cast<size_t>(pt->Pending()) + pt->DroppedPlain()
                : static_cast<size_t>(po->DecryptedPending()) + po->DroppedPlain();
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int ASockSSL_SecurityStatus(ASock* pas, int* pnOn, char** ppszCipher, int* pnKeySize, int* pnSecretKeyBits,
                            struct CERTCertificateStr** ppPeerCert) {
  if (NssTransport* pt = TlsOf(pas))
    return pt->SecurityStatus(pnOn, ppszCipher, pnKeySize, pnSecretKeyBits, ppPeerCert);
  if (OpenSslTransport* po = OsslOf(pas))
    return po->SecurityStatus(pnOn, ppszCipher, pnKeySize, pnSecretKeyBits, ppPeerCert);
  if (pnOn) *pnOn = 0;
  if (ppszCipher) *ppszCipher = nullptr;
  if (pnKeySize) *pnKeySize = 0;
  if (pnSecretKeyBits) *pnSecretKeyBits = 0;
  if (ppPeerCert) *ppPeerCert = nullptr;
  return 0;
}
