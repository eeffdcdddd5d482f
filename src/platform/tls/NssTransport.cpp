// The NSS transport of one socket: importing the descriptor from a model
// under the shared side of the TLS state's mtx, then the non-blocking
// handshake, records and close. Used on the socket's dispatcher only, like
// the socket's own I/O.
#include "platform/tls/NssTransport.h"

#include <private/pprio.h>
#include <ssl.h>
#include <sslerr.h>

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <shared_mutex>
#include <unistd.h>

#include "platform/GDisp.h"
#include "platform/tls/NssError.h"
#include "platform/tls/TlsState.h"

namespace {

PRInt32 ClampLen(size_t nLen) { return nLen > INT_MAX ? INT_MAX : static_cast<PRInt32>(nLen); }

}  // namespace

void NssTransport::PortFree::operator()(char* p) const { PORT_Free(p); }

std::unique_ptr<NssTransport> NssTransport::Import(int fd, bool bServer, const char* pszPeerName, int* pnErr) {
  std::unique_ptr<NssTransport> pt(new NssTransport(fd));
  *pnErr = 0;
  auto broken = [&](int nErr) {
    pt->m_nBroken = nErr;
    *pnErr = nErr;
    return std::move(pt);
  };

  tls::State& st = tls::GetState();
  std::shared_lock lk(st.mtx);
  if (!st.bReady) return broken(EPROTO);

  PRFileDesc* pTcp = PR_ImportTCPSocket(fd);
  if (!pTcp) return broken(tls::ErrnoFromPr(PR_GetError()));
  pt->m_pfd = pTcp;  // from here on PR_Close closes fd
  PRSocketOptionData opt;
  opt.option = PR_SockOpt_Nonblocking;
  opt.value.non_blocking = PR_TRUE;
  if (PR_SetSocketOption(pTcp, &opt) != PR_SUCCESS) return broken(tls::ErrnoFromPr(PR_GetError()));

  PRFileDesc* pSsl = SSL_ImportFD(bServer ? st.pServerModel : st.pClientModel, pTcp);
  if (!pSsl) return broken(tls::ErrnoFromPr(PR_GetError()));
  pt->m_pfd = pSsl;

  // Certificates are checked against the database; what fails goes to the
  // bad-certificate hook, which rejects unless the caller set one.
  if (SSL_AuthCertificateHook(pSsl, SSL_AuthCertificate, CERT_GetDefaultCertDB()) != SECSuccess ||
      SSL_BadCertHook(pSsl, BadCertHandler, pt.get()) != SECSuccess)
    return broken(tls::ErrnoFromPr(PR_GetError()));
  if (bServer) {
    SSL_OptionSet(pSsl, SSL_REQUEST_CERTIFICATE, st.bRequestClientCert ? PR_TRUE : PR_FALSE);
    SSL_OptionSet(pSsl, SSL_REQUIRE_CERTIFICATE, SSL_REQUIRE_NEVER);
  } else {
    if (SSL_SetURL(pSsl, pszPeerName ? pszPeerName : "") != SECSuccess ||
        SSL_GetClientAuthDataHook(pSsl, NoClientCert, nullptr) != SECSuccess)
      return broken(tls::ErrnoFromPr(PR_GetError()));
  }
  if (SSL_ResetHandshake(pSsl, bServer ? PR_TRUE : PR_FALSE) != SECSuccess)
    return broken(tls::ErrnoFromPr(PR_GetError()));
  // Without a server certificate the handshake itself fails (the client gets
  // an alert); the caller learns it now.
  if (bServer && !st.bServerCerts) *pnErr = EPROTO;
  return pt;
}

NssTransport::~NssTransport() { Close(); }

ssize_t NssTransport::Fail(PRErrorCode nErr) {
  // Kept for the failure's log line: errno only says EPROTO.
  if (nErr != PR_WOULD_BLOCK_ERROR) m_nLastPrError = nErr;
  errno = tls::ErrnoFromPr(nErr);
  return -1;
}

bool NssTransport::Unusable() {
  if (m_nBroken) {
    errno = m_nBroken;
    return true;
  }
  if (!m_pfd) {
    errno = EBADF;
    return true;
  }
  return false;
}

ssize_t NssTransport::Recv(void* pBuf, size_t nLen) {
  if (Unusable()) return -1;
  PRInt32 n = PR_Recv(m_pfd, pBuf, ClampLen(nLen), 0, PR_INTERVAL_NO_WAIT);
  return n >= 0 ? n : Fail(PR_GetError());
}

ssize_t NssTransport::Send(const void* pBuf, size_t nLen) {
  if (Unusable()) return -1;
  PRInt32 n = PR_Send(m_pfd, pBuf, ClampLen(nLen), 0, PR_INTERVAL_NO_WAIT);
  return n >= 0 ? n : Fail(PR_GetError());
}

int NssTransport::Handshake() {
  if (m_bHold) {
    errno = EAGAIN;
    return -1;
  }
  if (Unusable()) return -1;
  if (m_bHandshakeDone) return 0;
  if (SSL_ForceHandshake(m_pfd) != SECSuccess) return static_cast<int>(Fail(PR_GetError()));
  if (!ResumedPeerOk()) {
    const PRErrorCode nErr = PR_GetError();
    m_nBroken = EPROTO;  // no record may pass on this session
    return static_cast<int>(Fail(nErr ? nErr : SSL_ERROR_BAD_CERTIFICATE));
  }
  m_bHandshakeDone = true;
  // The handshake may end on a flight from the peer that nothing here
  // answers (a TLS 1.3 client's Finished, when no session ticket follows; a
  // resumed TLS 1.2 handshake's): its ACK would wait for the delayed-ACK
  // timer, and a peer with Nagle's algorithm on holds its next short write
  // (the EHLO after STARTTLS) until then, some 40 ms.
  ASock_QuickAck(m_nFd);
  return 0;
}

bool NssTransport::ResumedPeerOk() {
  SSLChannelInfo info;
  if (SSL_GetChannelInfo(m_pfd, &info, sizeof info) != SECSuccess || !info.resumed) return true;
  CERTCertificate* pCert = SSL_PeerCertificate(m_pfd);
  if (!pCert) return true;
  CERT_DestroyCertificate(pCert);
  // NSS does not judge the certificate of a resumed session again, nor
  // remember that only the bad-certificate hook let it in: judged here as in
  // a full handshake, so that the hook is asked again.
  PRIntn bServer = PR_FALSE;
  SSL_OptionGet(m_pfd, SSL_HANDSHAKE_AS_SERVER, &bServer);
  if (SSL_AuthCertificate(CERT_GetDefaultCertDB(), m_pfd, PR_TRUE, bServer ? PR_TRUE : PR_FALSE) == SECSuccess)
    return true;
  const PRErrorCode nErr = PR_GetError();
  if (BadCertHandler(this, m_pfd) == SECSuccess) return true;
  PR_SetError(nErr, 0);
  return false;
}

int NssTransport::WaitFor(bool bForRead) {
  const int nAsked = bForRead ? WF_READ : WF_WRITE;
  if (!m_pfd || m_nBroken) return nAsked;
  // The SSL layer knows whether the handshake or its own held-back output
  // needs the other direction.
  PRInt16 nOut = 0;
  PRInt16 nFlags = m_pfd->methods->poll(m_pfd, bForRead ? PR_POLL_READ : PR_POLL_WRITE, &nOut);
  int nWf = ((nFlags & PR_POLL_READ) ? WF_READ : 0) | ((nFlags & PR_POLL_WRITE) ? WF_WRITE : 0);
  return nWf ? nWf : nAsked;
}

int NssTransport::Pending() {
  if (!m_pfd || m_nBroken) return 0;
  int n = SSL_DataPending(m_pfd);
  return n > 0 ? n : 0;
}

int NssTransport::Flush() {
  if (m_nBroken) {
    errno = m_nBroken;
    return -1;
  }
  // After the send side's shutdown there is nothing left to push (and NSS
  // refuses every send).
  if (!m_pfd || !m_bHandshakeDone || m_bSendShut) return 0;
  // An empty send pushes out what NSS holds and fails with would-block while
  // some of it is left.
  static const char kNothing = 0;
  if (PR_Send(m_pfd, &kNothing, 0, 0, PR_INTERVAL_NO_WAIT) >= 0) return 0;
  return static_cast<int>(Fail(PR_GetError()));
}

int NssTransport::ShutdownSend() {
  if (Unusable()) return -1;
  if (m_bSendShut) return 0;
  // NSS sends the close_notify alert once, without retrying, and shuts the
  // descriptor's send side right behind it: a full send buffer would lose
  // the alert. Wait until the descriptor takes bytes again.
  pollfd p{m_nFd, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  m_bSendShut = true;
  // On the SSL layer, not the descriptor: the alert first, then the FIN.
  // Reads go on (NSS refuses only sends after this).
  if (PR_Shutdown(m_pfd, PR_SHUTDOWN_SEND) == PR_SUCCESS) return 0;
  return static_cast<int>(Fail(PR_GetError()));
}

void NssTransport::Close() {
  if (m_pfd) {
    PR_Close(m_pfd);  // sends close_notify when it can; closes the descriptor
    m_pfd = nullptr;
    m_nFd = -1;
  } else if (m_nFd >= 0) {
    ::close(m_nFd);
    m_nFd = -1;
  }
}

int NssTransport::ResetHandshake(bool bAsServer) {
  if (!m_pfd || m_nBroken) return -1;
  if (SSL_ResetHandshake(m_pfd, bAsServer ? PR_TRUE : PR_FALSE) != SECSuccess) return -1;
  m_bHandshakeDone = false;
  return 0;
}

int NssTransport::SetBadCertHook(ASockSSLBadCertFn fn, void* cx) {
  m_fnBadCert = fn;
  m_cxBadCert = cx;
  return m_pfd && !m_nBroken ? 0 : -1;
}

int NssTransport::SetClientAuthDataHook(void* fn, void* cx) {
  if (!m_pfd || m_nBroken) return -1;
  SSLGetClientAuthData f = fn ? reinterpret_cast<SSLGetClientAuthData>(fn) : NoClientCert;
  return SSL_GetClientAuthDataHook(m_pfd, f, fn ? cx : nullptr) == SECSuccess ? 0 : -1;
}

int NssTransport::SecurityStatus(int* pnOn, char** ppszCipher, int* pnKeySize, int* pnSecretKeyBits,
                                 CERTCertificate** ppPeerCert) {
  int nOn = 0, nKeySize = 0, nSecretKeyBits = 0;
  char* pszCipher = nullptr;
  if (m_pfd && !m_nBroken &&
      SSL_SecurityStatus(m_pfd, &nOn, &pszCipher, &nKeySize, &nSecretKeyBits, nullptr, nullptr) != SECSuccess) {
    nOn = nKeySize = nSecretKeyBits = 0;
    pszCipher = nullptr;
  }
  if (pszCipher) {
    if (!m_vCipherNames.empty() && std::strcmp(m_vCipherNames.back().get(), pszCipher) == 0)
      PORT_Free(pszCipher);
    else
      m_vCipherNames.emplace_back(pszCipher);
  }
  if (pnOn) *pnOn = nOn;
  if (pnKeySize) *pnKeySize = nKeySize;
  if (pnSecretKeyBits) *pnSecretKeyBits = nSecretKeyBits;
  if (ppszCipher) *ppszCipher = nOn && !m_vCipherNames.empty() ? m_vCipherNames.back().get() : nullptr;
  if (ppPeerCert) {
    *ppPeerCert = nullptr;
    if (nOn) {
      if (CERTCertificate* pCert = SSL_PeerCertificate(m_pfd)) {
        if (!m_vPeerCerts.empty() && CERT_CompareCerts(m_vPeerCerts.back().get(), pCert))
          CERT_DestroyCertificate(pCert);
        else
          m_vPeerCerts.emplace_back(pCert);
        *ppPeerCert = m_vPeerCerts.back().get();
      }
    }
  }
  return 0;
}

SECStatus NssTransport::BadCertHandler(void* arg, PRFileDesc*) {
  auto* pt = static_cast<NssTransport*>(arg);
  if (pt->m_fnBadCert && pt->m_fnBadCert(pt->m_cxBadCert) == 0) return SECSuccess;
  return SECFailure;  // NSS keeps the verification error as the handshake's
}

SECStatus NssTransport::NoClientCert(void*, PRFileDesc*, CERTDistNames*, CERTCertificate**, SECKEYPrivateKey**) {
  return SECFailure;  // no certificate offered
}
