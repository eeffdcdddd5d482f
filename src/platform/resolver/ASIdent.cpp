// RFC 1413 ident client: one non-blocking TCP exchange over IPv4 or IPv6,
// driven by its caller like an ASRes query.
#include "platform/ASIdent.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/MsecClock.h"

namespace {

std::atomic<int> gnTimeoutMsecs{10000};
std::atomic<int> gnPort{113};

// An ident reply is at most 1000 characters (RFC 1413).
constexpr size_t kMaxReply = 1000;

enum class Step { Connecting, Sending, Reading, Done };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool ParsePort(std::string_view s, int* pn) {
  s = Trim(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *pn);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

struct ASIdent {
  int fd = -1;
  Step step = Step::Connecting;
  uint32_t nDeadline = 0;  // GetNowMsecs() value at which the query gives up
  int nClientPort = 0;     // the client's port: the first of the pair asked about
  int nServerPort = 0;
  std::string sRequest;
  size_t nSent = 0;
  std::string sReply;
  int nResult = ASIDENT_PENDING;
  bool bHasUser = false;
  std::string sUser;
  WaitingFor wf{};
};

namespace {

void Close(ASIdent* pai) {
  if (pai->fd >= 0) close(pai->fd);
  pai->fd = -1;
}

void Fail(ASIdent* pai) {
  Close(pai);
  pai->step = Step::Done;
  pai->nResult = ASIDENT_FAILED;
}

// "<ports> : USERID : <os>[,<charset>] : <user>"; any other reply fails, and
// so does an answer about another pair of ports.
void ParseReply(ASIdent* pai, std::string_view line) {
  Close(pai);
  pai->step = Step::Done;
  pai->nResult = ASIDENT_FAILED;
  size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return;
  size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return;
  std::string_view ports = line.substr(0, c1);
  size_t comma = ports.find(',');
  int nClient = 0, nServer = 0;
  if (comma == std::string_view::npos || !ParsePort(ports.substr(0, comma), &nClient) ||
      !ParsePort(ports.substr(comma + 1), &nServer) || nClient != pai->nClientPort || nServer != pai->nServerPort)
    return;
  if (Trim(line.substr(c1 + 1, c2 - c1 - 1)) != "USERID") return;
  size_t c3 = line.find(':', c2 + 1);
  if (c3 == std::string_view::npos) return;
  // The user id is everything after the third colon; it may hold colons.
  std::string_view user = Trim(line.substr(c3 + 1));
  pai->nResult = ASIDENT_ANSWERED;
  pai->bHasUser = !user.empty();
  pai->sUser.assign(user);
}

bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) > 0 && p.revents != 0;
}

void Progress(ASIdent* pai) {
  if (pai->step == Step::Connecting) {
    if (!Ready(pai->fd, POLLOUT)) return;
    int nErr = 0;
    socklen_t n = sizeof nErr;
    if (getsockopt(pai->fd, SOL_SOCKET, SO_ERROR, &nErr, &n) != 0 || nErr != 0) return Fail(pai);
    pai->step = Step::Sending;
  }
  if (pai->step == Step::Sending) {
    while (pai->nSent < pai->sRequest.size()) {
      ssize_t k = send(pai->fd, pai->sRequest.data() + pai->nSent, pai->sRequest.size() - pai->nSent, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Fail(pai);
      }
      pai->nSent += static_cast<size_t>(k);
    }
    pai->step = Step::Reading;
  }
  if (pai->step == Step::Reading) {
    char buf[512];
    for (;;) {
      ssize_t k = recv(pai->fd, buf, sizeof buf, 0);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return Fail(pai);
      }
      if (k == 0) {
        // Closed without a line end: take what came, if anything.
        if (pai->sReply.empty()) return Fail(pai);
        std::string line = std::move(pai->sReply);
        return ParseReply(pai, line);
      }
      pai->sReply.append(buf, static_cast<size_t>(k));
      size_t nl = pai->sReply.find('\n');
      if (nl != std::string::npos) {
        std::string line = pai->sReply.substr(0, nl);
        return ParseReply(pai, line);
      }
      if (pai->sReply.size() > kMaxReply) return Fail(pai);
    }
  }
}

int RemainingMsecs(const ASIdent* pai) {
  return MsecDeadline_Left(GetNowMsecs(), pai->nDeadline);
}

}  // namespace

void ASIdent_SetTimeout(int nMsecs) { gnTimeoutMsecs.store(nMsecs < 0 ? 0 : nMsecs); }

void ASIdent_SetPort(int nPort) { gnPort.store(nPort); }

ASIdent* ASIdent_New(const struct sockaddr* psaClient, const struct sockaddr* psaServer) {
  auto* pai = new ASIdent;
  pai->nDeadline = GetNowMsecs() + static_cast<uint32_t>(gnTimeoutMsecs.load());
  const int nFamily = psaClient->sa_family;
  if ((nFamily != AF_INET && nFamily != AF_INET6) || psaServer->sa_family != nFamily) {
    Fail(pai);
    return pai;
  }
  // The two ends and the service's address, in the connection's family.
  sockaddr_storage ssLocal{};
  sockaddr_storage ssPeer{};
  socklen_t nLen = 0;
  if (nFamily == AF_INET6) {
    const auto* psin6Client = reinterpret_cast<const sockaddr_in6*>(psaClient);
    const auto* psin6Server = reinterpret_cast<const sockaddr_in6*>(psaServer);
    pai->nClientPort = ntohs(psin6Client->sin6_port);
    pai->nServerPort = ntohs(psin6Server->sin6_port);
    auto& local = reinterpret_cast<sockaddr_in6&>(ssLocal);
    auto& peer = reinterpret_cast<sockaddr_in6&>(ssPeer);
    // The scope of a link-local address comes along with it.
    local = *psin6Server;
    local.sin6_port = 0;
    peer = *psin6Client;
    peer.sin6_port = htons(static_cast<uint16_t>(gnPort.load()));
    nLen = sizeof(sockaddr_in6);
  } else {
    const auto* psinClient = reinterpret_cast<const sockaddr_in*>(psaClient);
    const auto* psinServer = reinterpret_cast<const sockaddr_in*>(psaServer);
    pai->nClientPort = ntohs(psinClient->sin_port);
    pai->nServerPort = ntohs(psinServer->sin_port);
    auto& local = reinterpret_cast<sockaddr_in&>(ssLocal);
    auto& peer = reinterpret_cast<sockaddr_in&>(ssPeer);
    local = *psinServer;
    local.sin_port = 0;
    peer = *psinClient;
    peer.sin_port = htons(static_cast<uint16_t>(gnPort.load()));
    nLen = sizeof(sockaddr_in);
  }
  pai->sRequest = std::to_string(pai->nClientPort) + " , " + std::to_string(pai->nServerPort) + "\r\n";

  pai->fd = socket(nFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (pai->fd < 0) {
    Fail(pai);
    return pai;
  }
  // From the address the client reached us on, so that the ident service
  // sees the connection it is asked about come from the same host.
  (void)bind(pai->fd, reinterpret_cast<const sockaddr*>(&ssLocal), nLen);  // unbound is still worth a try

  if (connect(pai->fd, reinterpret_cast<const sockaddr*>(&ssPeer), nLen) == 0)
    pai->step = Step::Sending;
  else if (errno != EINPROGRESS)
    Fail(pai);
  return pai;
}

const WaitingFor* ASIdent_WaitingFor(ASIdent* pai) {
  WaitingFor& wf = pai->wf;
  wf = WaitingFor{};
  if (pai->step == Step::Done) {
    wf.nMsecs = 0;
    return &wf;
  }
  wf.nFds = 1;
  wf.aFds[0].fd = pai->fd;
  wf.aFds[0].nEvents = pai->step == Step::Reading ? WF_READ : WF_WRITE;
  wf.nMsecs = RemainingMsecs(pai);
  return &wf;
}

int ASIdent_GetResult(ASIdent* pai, char** ppszUser) {
  if (pai->step != Step::Done) {
    Progress(pai);
    if (pai->step != Step::Done && RemainingMsecs(pai) == 0) Fail(pai);
  }
  if (pai->step != Step::Done) return ASIDENT_PENDING;
  if (ppszUser) *ppszUser = pai->nResult == ASIDENT_ANSWERED && pai->bHasUser ? pai->sUser.data() : nullptr;
  return pai->nResult;
}

void ASIdent_Delete(ASIdent* pai) {
  if (!pai) return;
  Close(pai);
  delete pai;
}
