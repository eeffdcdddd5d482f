// TLS under an ASock: NSS layered on an NSPR descriptor imported from the
// socket's own descriptor, driven without blocking.
#pragma once
#include <cert.h>
#include <prerror.h>
#include <prio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ASockSSL.h"
#include "platform/socket/ASockTransport.h"

class NssTransport final : public ASockTransport {
 public:
  // Takes over fd whatever happens. When TLS cannot be set up the transport
  // still owns fd but fails every operation (*pnErr gets the errno), so that
  // a socket meant for TLS never talks in plain text. pszPeerName: the name
  // the client side checks the server certificate against.
  static std::unique_ptr<NssTransport> Import(int fd, bool bServer, const char* pszPeerName, int* pnErr);
  ~NssTransport() override;

  ssize_t Recv(void* pBuf, size_t nLen) override;
  ssize_t Send(const void* pBuf, size_t nLen) override;
  int Handshake() override;
  bool HandshakeDue() const override { return m_pfd && !m_nBroken && !m_bHandshakeDone; }
  int WaitFor(bool bForRead) override;
  int Pending() override;
  int Flush() override;
  int ShutdownSend() override;
  void Close() override;

  // While held, Handshake() only says "would block" (the socket's queued
  // plain input is being taken out meanwhile).
  void HoldHandshake(bool bHold) { m_bHold = bHold; }
  // Plain-text bytes that had arrived before TLS started and were dropped.
  void SetDroppedPlain(size_t n) { m_nDroppedPlain = n; }
  size_t DroppedPlain() const { return m_nDroppedPlain; }
  // The NSS error of the last operation that failed (not "would block"); 0: none.
  PRErrorCode LastPrError() const { return m_nLastPrError; }

  int ResetHandshake(bool bAsServer);
  int SetBadCertHook(ASockSSLBadCertFn fn, void* cx);
  int SetClientAuthDataHook(void* fn, void* cx);
  // As ASockSSL_SecurityStatus; the texts and certificates handed out stay
  // valid as long as the transport.
  int SecurityStatus(int* pnOn, char** ppszCipher, int* pnKeySize, int* pnSecretKeyBits,
                     CERTCertificate** ppPeerCert);

 private:
  explicit NssTransport(int fd) : m_nFd(fd) {}
  ssize_t Fail(PRErrorCode nErr);
  // Whether the layer cannot carry bytes (broken, or closed): errno says why.
  bool Unusable();
  // A resumed session's peer certificate passes as in a full handshake (the
  // bad-certificate hook decides on a failure); false: refuse the session.
  bool ResumedPeerOk();
  static SECStatus BadCertHandler(void* arg, PRFileDesc* pfd);
  static SECStatus NoClientCert(void* arg, PRFileDesc* pfd, CERTDistNames* pCaNames, CERTCertificate** ppCert,
                                SECKEYPrivateKey** ppKey);

  struct PortFree {
    void operator()(char* p) const;
  };
  struct CertFree {
    void operator()(CERTCertificate* p) const { CERT_DestroyCertificate(p); }
  };

  int m_nFd;                   // the OS descriptor; closed through m_pfd once imported
  PRFileDesc* m_pfd = nullptr;  // the SSL layer (or only NSPR's, when SSL failed)
  int m_nBroken = 0;           // errno of every operation when TLS could not be set up
  bool m_bHandshakeDone = false;
  bool m_bHold = false;
  bool m_bSendShut = false;  // close_notify and FIN have gone (or were tried)
  size_t m_nDroppedPlain = 0;
  PRErrorCode m_nLastPrError = 0;
  ASockSSLBadCertFn m_fnBadCert = nullptr;
  void* m_cxBadCert = nullptr;
  // What SecurityStatus handed out; kept until the transport goes, since a
  // renegotiation may change them while callers still hold the old ones.
  std::vector<std::unique_ptr<char, PortFree>> m_vCipherNames;
  std::vector<std::unique_ptr<CERTCertificate, CertFree>> m_vPeerCerts;
};
