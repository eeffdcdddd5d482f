// The plain transport: the socket's own descriptor, non-blocking.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/GDisp.h"
#include "platform/socket/ASockTransport.h"

namespace {

class PlainTransport final : public ASockTransport {
 public:
  explicit PlainTransport(int fd) : m_fd(fd) {}
  // Destroyed without closing: replacing the transport hands the descriptor on.
  ~PlainTransport() override = default;

  ssize_t Recv(void* pBuf, size_t nLen) override {
    ssize_t n;
    // Only an interrupted call is retried; EAGAIN goes back as -1 with errno intact, which the
    // caller turns into a wait.
    do n = ::recv(m_fd, pBuf, nLen, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t Send(const void* pBuf, size_t nLen) override {
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process.
    do n = ::send(m_fd, pBuf, nLen, MSG_NOSIGNAL | (m_bMore ? MSG_MORE : 0));
    while (n < 0 && errno == EINTR);
    return n;
  }

  // Affects later sends only: a tail the kernel already holds back needs the push that
  // ASock_SetSendMore queues.
  void SetMore(bool bMore) override { m_bMore = bMore; }

  bool IsPlain() const override { return true; }

  int Handshake() override { return 0; }
  int WaitFor(bool bForRead) override { return bForRead ? WF_READ : WF_WRITE; }
  int Pending() override { return 0; }

  // Receiving stays open, which the orderly close's drain relies on.
  int ShutdownSend() override { return ::shutdown(m_fd, SHUT_WR); }

  void Close() override {
    if (m_fd >= 0) ::close(m_fd);
    // A second Close must not hit a descriptor number the system has since reused.
    m_fd = -1;
  }

 private:
  int m_fd;
  bool m_bMore = false;
};

}  // namespace

std::unique_ptr<ASockTransport> ASockTransport_NewPlain(int fd) { return std::make_unique<PlainTransport>(fd); }
