// The OpenSSL transport of a server socket: OpenSSL's handshake and records
// on the socket's descriptor, NSS's verdict on the client's certificate.
// Used on the socket's dispatcher only (see the header).
#include "OpenSslTransport.h"

#include <certdb.h>
#include <secerr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <shared_mutex>

#include "GDisp.h"
#include "NssError.h"
#include "OpenSslServer.h"
#include "TlsState.h"

namespace {

// NSS's names of the record ciphers, which the session's log line and the
// relay's XPEHLO carry whichever engine ran the handshake.
const char* NssCipherName(const SSL_CIPHER* pc) {
  switch (SSL_CIPHER_get_cipher_nid(pc)) {
    case NID_aes_128_gcm: return "AES-128-GCM";
    case NID_aes_256_gcm: return "AES-256-GCM";
    case NID_chacha20_poly1305: return "CHACHA20-POLY1305";
    case NID_aes_128_cbc: return "AES-128";
    case NID_aes_256_cbc: return "AES-256";
    default: return SSL_CIPHER_get_name(pc);
  }
}

// A certificate of the peer's chain as NSS's temporary certificate (the same
// object when the database already knows it), or null.
CERTCertificate* ToNss(X509* px) {
  unsigned char* pDer = nullptr;
  const int n = i2d_X509(px, &pDer);
  if (n <= 0) return nullptr;
  SECItem der{siBuffer, pDer, static_cast<unsigned int>(n)};
  CERTCertificate* pc = CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &der, nullptr, PR_FALSE, PR_TRUE);
  OPENSSL_free(pDer);
  return pc;
}

// The thread's error queue is emptied wherever a failure is read, so it is
// empty here unless something else left an error behind; looking is
// cheaper than clearing it before every call.
void ClearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string OpenSslReason() {
  const unsigned long n = ERR_get_error();
  if (n == 0) return std::string();
  char sz[256] = "";
  ERR_error_string_n(n, sz, sizeof sz);
  ERR_clear_error();
  return std::string(": ") + sz;
}

}  // namespace

std::unique_ptr<OpenSslTransport> OpenSslTransport::ImportServer(int fd, int* pnErr) {
  std::unique_ptr<OpenSslTransport> pt(new OpenSslTransport(fd));
  *pnErr = 0;
  auto broken = [&](int nErr) {
    pt->m_nBroken = nErr;
    *pnErr = nErr;
    return std::move(pt);
  };
  tls::State& st = tls::GetState();
  std::shared_lock lk(st.mtx);
  if (!st.bReady || !tls::OpenSslInUse()) return broken(EPROTO);
  SSL* pSsl = tls::OpenSslServer_NewSsl();  // holds its own references on its contexts
  if (!pSsl) return broken(ENOMEM);
  pt->m_pSsl = pSsl;
  SSL_set_app_data(pSsl, pt.get());
  if (SSL_set_fd(pSsl, fd) != 1) return broken(ENOMEM);
  // Asked for, never required, as the NSS engine does.
  if (st.bRequestClientCert) SSL_set_verify(pSsl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
  SSL_set_accept_state(pSsl);
  pt->m_nWant = WF_READ;  // the client speaks first
  // Without a server certificate the handshake itself fails (the client gets
  // an alert); the caller learns it now.
  if (!st.bServerCerts) *pnErr = EPROTO;
  return pt;
}

OpenSslTransport::~OpenSslTransport() { Close(); }

bool OpenSslTransport::Usable() {
  if (m_nBroken) {
    errno = m_nBroken;
    return false;
  }
  if (!m_pSsl) {
    errno = EBADF;
    return false;
  }
  return true;
}

int OpenSslTransport::Fail(int r) {
  const int nErrno = errno;
  switch (SSL_get_error(m_pSsl, r)) {
    case SSL_ERROR_WANT_READ:
      m_nWant = WF_READ;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      m_nWant = WF_WRITE;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      m_bFatal = true;
      if (std::string s = OpenSslReason(); !s.empty() && m_sFailure.empty()) m_sFailure = s;
      if (nErrno == 0 && m_sFailure.empty()) m_sFailure = ": " + tls::PrErrorReason(PR_END_OF_FILE_ERROR);
      errno = nErrno ? nErrno : ECONNRESET;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      // The peer's end where records were due (in a handshake): the same
      // words as NSS's for it.
      m_bFatal = true;
      if (m_sFailure.empty()) m_sFailure = ": " + tls::PrErrorReason(PR_END_OF_FILE_ERROR);
      errno = ECONNRESET;
      return -1;
    default:
      // NSS's verdict on a client certificate, when that was the cause,
      // says more than OpenSSL's "certificate verify failed".
      m_bFatal = true;
      if (std::string s = OpenSslReason(); !s.empty() && m_sFailure.empty()) m_sFailure = s;
      errno = EPROTO;
      return -1;
  }
}

ssize_t OpenSslTransport::Recv(void* pBuf, size_t nLen) {
  if (!Usable()) return -1;
  if (!m_bHandshakeDone && Handshake() != 0) return -1;
  auto* pb = static_cast<unsigned char*>(pBuf);
  size_t nTotal = 0;
  ClearStaleErrors();
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(m_pSsl, pb + nTotal, nLen - nTotal, &n) != 1) break;
    nTotal += n;
    // On while whole records wait inside, with no read of the descriptor.
    if (nTotal == nLen || !SSL_has_pending(m_pSsl)) return static_cast<ssize_t>(nTotal);
  }
  if (nTotal > 0) {
    // What stopped the loop comes again with the next call.
    ERR_clear_error();
    return static_cast<ssize_t>(nTotal);
  }
  // The peer's close_notify, or its FIN without one (SSL_OP_IGNORE_UNEXPECTED_EOF).
  if (SSL_get_error(m_pSsl, 0) == SSL_ERROR_ZERO_RETURN) return 0;
  const ssize_t r = Fail(0);
  // Waiting for the peer: an idle session keeps no record buffers (some
  // 80 KiB with the read-ahead). Refused while either holds bytes still to go.
  if (errno == EAGAIN && m_nWant == WF_READ) {
    (void)SSL_free_buffers(m_pSsl);
    errno = EAGAIN;
  }
  return r;
}

ssize_t OpenSslTransport::Send(const void* pBuf, size_t nLen) {
  if (!Usable()) return -1;
  if (!m_bHandshakeDone && Handshake() != 0) return -1;
  if (nLen == 0) return 0;
  size_t n = 0;
  ClearStaleErrors();
  // A record the descriptor did not take whole stays inside OpenSSL and the
  // call says "would block"; the writer's queue still starts with the same
  // bytes when it calls again, which is what OpenSSL needs.
  if (SSL_write_ex(m_pSsl, pBuf, nLen, &n) == 1) return static_cast<ssize_t>(n);
  return Fail(0);
}

int OpenSslTransport::Handshake() {
  if (m_bHold) {
    errno = EAGAIN;
    return -1;
  }
  if (!Usable()) return -1;
  if (m_bHandshakeDone) return 0;
  ClearStaleErrors();
  const int r = SSL_do_handshake(m_pSsl);
  if (r != 1) return Fail(r);
  m_bHandshakeDone = true;
  m_nWant = 0;
  OnHandshakeDone();
  if (m_bFatal) {
    m_nBroken = EPROTO;  // no record may pass on this session
    errno = EPROTO;
    return -1;
  }
  return 0;
}

void OpenSslTransport::OnHandshakeDone() {
  // As with NSS: the handshake's last flight may be the client's, which
  // nothing answers at once; its ACK should not wait for the delayed-ACK timer.
  ASock_QuickAck(m_nFd);
  m_sCipher = NssCipherName(SSL_get_current_cipher(m_pSsl));
  // A resumed session skips the verification; its certificate is judged
  // again, so that one that only the bad-certificate hook let in is never
  // taken for a verified one.
  if (SSL_session_reused(m_pSsl)) {
    if (X509* pLeaf = SSL_get0_peer_certificate(m_pSsl)) {
      if (!JudgeChain(SSL_get_peer_cert_chain(m_pSsl), pLeaf)) m_bFatal = true;
    }
  }
}

int OpenSslTransport::WaitFor(bool bForRead) {
  const int nAsked = bForRead ? WF_READ : WF_WRITE;
  if (!m_pSsl || m_nBroken) return nAsked;
  // A handshake may need the other direction than the call that ran it.
  return m_nWant ? m_nWant : nAsked;
}

int OpenSslTransport::DecryptedPending() {
  if (!m_pSsl || m_nBroken || !m_bHandshakeDone) return 0;
  return SSL_pending(m_pSsl);
}

int OpenSslTransport::Pending() {
  if (!m_pSsl || m_nBroken || !m_bHandshakeDone) return 0;
  if (int n = SSL_pending(m_pSsl); n > 0) return n;
  if (!SSL_has_pending(m_pSsl)) return 0;
  // Bytes read ahead: a whole record among them is input Recv hands out
  // now, while the descriptor may never become readable again for it.
  unsigned char c = 0;
  size_t n = 0;
  ClearStaleErrors();
  if (SSL_peek_ex(m_pSsl, &c, 1, &n) == 1) return std::max(SSL_pending(m_pSsl), 1);
  const int nErr = SSL_get_error(m_pSsl, 0);
  ERR_clear_error();
  // A part of a record: the rest comes with the descriptor's readiness. An
  // end or a failure: Recv tells it.
  return nErr == SSL_ERROR_WANT_READ ? 0 : 1;
}

int OpenSslTransport::ShutdownSend() {
  if (!Usable()) return -1;
  if (m_bSendShut) return 0;
  if (m_bHandshakeDone && !m_bFatal) {
    ERR_clear_error();
    const int r = SSL_shutdown(m_pSsl);  // 0: close_notify sent, the peer's not yet read
    if (r < 0 && Fail(r) < 0 && errno == EAGAIN) return -1;
  }
  // The alert first, then the FIN; reads go on.
  m_bSendShut = true;
  const int nErr = m_bFatal ? errno : 0;
  if (::shutdown(m_nFd, SHUT_WR) != 0 && errno != ENOTCONN) return -1;
  if (nErr == 0) return 0;
  errno = nErr;
  return -1;
}

void OpenSslTransport::Close() {
  if (m_pSsl) {
    // A close_notify when it goes at once, as NSS sends one on PR_Close.
    if (m_bHandshakeDone && !m_bFatal && !m_bSendShut && !m_nBroken) {
      ERR_clear_error();
      SSL_shutdown(m_pSsl);
    }
    ERR_clear_error();
    SSL_free(m_pSsl);
    m_pSsl = nullptr;
  }
  if (m_nFd >= 0) {
    ::close(m_nFd);
    m_nFd = -1;
  }
}

int OpenSslTransport::ResetHandshake(bool bAsServer) {
  // Only the server's first handshake runs here.
  if (!m_pSsl || m_nBroken || !bAsServer || m_bHandshakeDone) return -1;
  return 0;
}

int OpenSslTransport::SetBadCertHook(ASockSSLBadCertFn fn, void* cx) {
  m_fnBadCert = fn;
  m_cxBadCert = cx;
  return m_pSsl && !m_nBroken ? 0 : -1;
}

int OpenSslTransport::SecurityStatus(int* pnOn, char** ppszCipher, int* pnKeySize, int* pnSecretKeyBits,
                                     CERTCertificate** ppPeerCert) {
  const bool bOn = m_pSsl && !m_nBroken && m_bHandshakeDone;
  int nAlgBits = 0, nSecretBits = 0;
  if (bOn) nSecretBits = SSL_CIPHER_get_bits(SSL_get_current_cipher(m_pSsl), &nAlgBits);
  if (pnOn) *pnOn = bOn ? 1 : 0;
  if (pnKeySize) *pnKeySize = nAlgBits;
  if (pnSecretKeyBits) *pnSecretKeyBits = nSecretBits;
  if (ppszCipher) *ppszCipher = bOn ? m_sCipher.data() : nullptr;
  if (ppPeerCert) {
    *ppPeerCert = nullptr;
    X509* pLeaf = bOn ? SSL_get0_peer_certificate(m_pSsl) : nullptr;
    if (pLeaf) {
      if (CERTCertificate* pc = ToNss(pLeaf)) {
        if (!m_vPeerCerts.empty() && m_vPeerCerts.back().get() == pc)
          CERT_DestroyCertificate(pc);
        else
          m_vPeerCerts.emplace_back(pc);
        *ppPeerCert = m_vPeerCerts.back().get();
      }
    }
  }
  return 0;
}

bool OpenSslTransport::JudgeChain(STACK_OF(X509)* pChain, X509* pLeaf) {
  // The intermediates go in as temporary certificates, as NSS imports a
  // peer's chain, and are held until the verification is done.
  std::vector<std::unique_ptr<CERTCertificate, CertFree>> vHeld;
  for (int i = 0; pChain && i < sk_X509_num(pChain); ++i) {
    X509* px = sk_X509_value(pChain, i);
    if (X509_cmp(px, pLeaf) == 0) continue;
    if (CERTCertificate* pc = ToNss(px)) vHeld.emplace_back(pc);
  }
  std::unique_ptr<CERTCertificate, CertFree> pCert(ToNss(pLeaf));
  // What NSS's own handshake does with a client's certificate.
  SECStatus rv = pCert ? CERT_VerifyCertNow(CERT_GetDefaultCertDB(), pCert.get(), PR_TRUE, certUsageSSLClient, nullptr)
                       : SECFailure;
  if (rv == SECSuccess) return true;
  const PRErrorCode nErr = pCert ? PORT_GetError() : SEC_ERROR_BAD_DER;
  if (m_fnBadCert && m_fnBadCert(m_cxBadCert) == 0) return true;
  m_sFailure = ": " + tls::PrErrorReason(nErr);
  return false;
}

int OpenSslTransport::VerifyChain(X509_STORE_CTX* pStore, void*) {
  auto* pSsl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* pt = pSsl ? static_cast<OpenSslTransport*>(SSL_get_app_data(pSsl)) : nullptr;
  X509* pLeaf = X509_STORE_CTX_get0_cert(pStore);
  if (pt && pLeaf && pt->JudgeChain(X509_STORE_CTX_get0_untrusted(pStore), pLeaf)) {
    X509_STORE_CTX_set_error(pStore, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(pStore, X509_V_ERR_CERT_REJECTED);
  return 0;
}
