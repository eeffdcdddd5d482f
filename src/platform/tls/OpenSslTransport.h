// TLS from a client under an ASock, on OpenSSL: the handshake and records
// run in OpenSSL over the socket's own descriptor; the client's certificate
// is judged by NSS against the database's trust and handed out as NSS's
// certificate, so that everything above sees what the NSS engine gives.
//
// Threading: like the socket, a transport is used on its socket's dispatcher
// only, so it needs no lock of its own (the verify callback runs inside its
// Handshake). It reads the shared server context under tls::State::mtx once,
// when it is made.
#pragma once
#include <cert.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "ASockSSL.h"
#include "socket/ASockTransport.h"

class OpenSslTransport final : public ASockTransport {
 public:
  // Takes over fd whatever happens; as NssTransport::Import, a transport that
  // cannot be set up fails every operation (*pnErr gets the errno).
  static std::unique_ptr<OpenSslTransport> ImportServer(int fd, int* pnErr);
  ~OpenSslTransport() override;

  ssize_t Recv(void* pBuf, size_t nLen) override;
  ssize_t Send(const void* pBuf, size_t nLen) override;
  int Handshake() override;
  bool HandshakeDue() const override { return m_pSsl && !m_nBroken && !m_bHandshakeDone; }
  int WaitFor(bool bForRead) override;
  int Pending() override;
  // Decrypted bytes not yet read, as NSS counts them for ASockSSL_Pending:
  // records read ahead but not yet opened are not among them.
  int DecryptedPending();
  int ShutdownSend() override;
  void Close() override;

  void HoldHandshake(bool bHold) { m_bHold = bHold; }
  void SetDroppedPlain(size_t n) { m_nDroppedPlain = n; }
  size_t DroppedPlain() const { return m_nDroppedPlain; }
  // Why the last operation failed, ": reason" for a log line; empty: no reason known.
  const std::string& FailureReason() const { return m_sFailure; }

  int ResetHandshake(bool bAsServer);
  int SetBadCertHook(ASockSSLBadCertFn fn, void* cx);
  // As NssTransport::SecurityStatus: NSS's cipher names and certificates.
  int SecurityStatus(int* pnOn, char** ppszCipher, int* pnKeySize, int* pnSecretKeyBits,
                     CERTCertificate** ppPeerCert);

  // The server context's whole-chain verification: NSS decides.
  static int VerifyChain(X509_STORE_CTX* pStore, void* arg);

 private:
  explicit OpenSslTransport(int fd) : m_nFd(fd) {}
  // An OpenSSL result r <= 0 of the last call as errno (-1 returned).
  int Fail(int r);
  bool Usable();
  // NSS's verdict on the peer's chain (leaf first); on a failure the bad
  // certificate hook decides. True: go on.
  bool JudgeChain(STACK_OF(X509)* pChain, X509* pLeaf);
  void OnHandshakeDone();

  struct CertFree {
    void operator()(CERTCertificate* p) const { CERT_DestroyCertificate(p); }
  };

  int m_nFd;
  SSL* m_pSsl = nullptr;
  int m_nBroken = 0;     // errno of every operation when TLS could not be set up
  int m_nWant = 0;       // WF_READ/WF_WRITE the last blocked call waits for
  bool m_bFatal = false;  // a fatal error: no close_notify may follow
  bool m_bHandshakeDone = false;
  bool m_bHold = false;
  bool m_bSendShut = false;
  size_t m_nDroppedPlain = 0;
  std::string m_sFailure;
  ASockSSLBadCertFn m_fnBadCert = nullptr;
  void* m_cxBadCert = nullptr;
  std::string m_sCipher;  // NSS's name of the negotiated cipher
  // Handed out by SecurityStatus; kept as long as the transport.
  std::vector<std::unique_ptr<CERTCertificate, CertFree>> m_vPeerCerts;
};
