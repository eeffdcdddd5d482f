// One pooled connection: a state machine run by the continuations of its own
// dispatcher. Each wake-up (its socket is ready, its eventfd was kicked, or a
// deadline came) advances the state as far as it can without waiting, then
// waits again. Name lookup (c-ares), TCP connect, bind and searches are all
// non-blocking; only libldap's TLS handshake is synchronous, and it runs on a
// thread of its own, bounded by the operation timeout. A teardown during the
// handshake stops the socket's reading, which ends the handshake at once,
// and joins the thread before anything of the connection goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openldap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/ldap/LPoolTypes.h"
#include "platform/resolver/AsyncWait.h"

namespace lpool {

namespace {

void Conn_Wake(void* cx);
void Conn_Dropped(Conn* c);

std::chrono::seconds OpTimeout(const Conn* c) { return std::chrono::seconds(c->conf.op_timeout); }

bool UseTls(const Conn* c) { return c->conf.require_ssl; }

// ---- teardown ----

// Ends the TLS thread, if there is one: a handshake still under way is cut
// short by shutting down the socket's reading (libldap's wait for the
// directory then sees the end of the stream, whatever its timeout), and the
// thread is joined. Only reading: a write shutdown could raise SIGPIPE in the
// thread's next send. No lock held.
void Conn_StopTls(Conn* c) {
  bool bBusy;
  {
    std::lock_guard<std::mutex> lock(c->pool->mu);
    bBusy = c->bTlsBusy;
    if (bBusy) c->bTlsCut = true;
  }
  if (bBusy && c->fd >= 0) shutdown(c->fd, SHUT_RD);
  if (c->thTls.joinable()) c->thTls.join();
}

// Frees the connection. With bDeleteDisp its dispatcher goes too (a
// connection closed by the pool had it deleted already). Searches still on it
// end as if the server had gone; without bDeliver (the dispatcher context is
// being destroyed) they only let go of the pool. No lock held.
void Conn_Teardown(Conn* c, bool bDeleteDisp, bool bDeliver = true) {
  lpool_ctx* pool = c->pool;
  Conn_StopTls(c);
  std::vector<OpPtr> vLeft;
  bool bFreePool;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    for (auto& op : c->dqQueued) vLeft.push_back(op);
    for (auto& [id, op] : c->mInFlight) vLeft.push_back(op);
    c->dqQueued.clear();
    c->mInFlight.clear();
    for (auto& op : vLeft) {
      op->state = OpState::Done;
      op->conn = nullptr;
    }
    auto& v = pool->vConns;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    bFreePool = pool->bClosing && v.empty();
  }
  if (c->ld)
    ldap_unbind_ext(c->ld, nullptr, nullptr);  // closes fd
  else if (c->fd >= 0)
    close(c->fd);
  if (c->res) ASRes_Delete(c->res);
  close(c->efd);
  for (auto& op : vLeft) {
    if (bDeliver)
      Op_Deliver(op, SearchData_Code(LDAP_SERVER_DOWN));
    else
      lpool_release(op->pool);
  }
  if (bDeleteDisp) GDisp_Delete(c->pgd);
  delete c;
  if (bFreePool) Pool_Free(pool);
}

// The drop hook of the connection's wait: the pool cancelled it (closing), or
// the dispatcher context went away with it pending. Must not call back into
// the dispatcher.
void Conn_Dropped(Conn* c) {
  bool bDisposing;
  {
    std::lock_guard<std::mutex> lock(c->pool->mu);
    c->bWaiting = false;
    bDisposing = c->bDisposing;
  }
  // Not closed by the pool: the context went with the wait pending, and
  // nothing can be posted to it any more; the dispatcher, which nobody else
  // deletes, goes with the connection (deleting posts nothing).
  Conn_Teardown(c, !bDisposing, bDisposing);
}

// ---- failing searches ----

// Ends every search of the connection with nCode; the connection takes no
// more.
void Conn_FailAll(Conn* c, int nCode, std::vector<Outcome>& vOut) {
  std::lock_guard<std::mutex> lock(c->pool->mu);
  c->bDead = true;
  SearchDataPtr d = SearchData_Code(nCode);
  for (auto& op : c->dqQueued) {
    op->state = OpState::Done;
    op->conn = nullptr;
    vOut.push_back({op, d});
  }
  for (auto& [id, op] : c->mInFlight) {
    op->state = OpState::Done;
    op->conn = nullptr;
    vOut.push_back({op, d});
  }
  c->dqQueued.clear();
  c->mInFlight.clear();
  c->vAbandon.clear();
}

// Drops the handle or socket of the current attempt.
void Conn_CloseAttempt(Conn* c) {
  if (c->ld) {
    ldap_unbind_ext(c->ld, nullptr, nullptr);
    c->ld = nullptr;
    c->fd = -1;
  } else if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
  if (c->res) {
    ASRes_Delete(c->res);
    c->res = nullptr;
  }
  c->nCtlMsgid = -1;
}

void Conn_NextHost(Conn* c, std::vector<Outcome>& vOut);

// The host being tried cannot be used: mark it down and try the next one.
void Conn_HostFailed(Conn* c, const char* pszWhy, std::vector<Outcome>& vOut) {
  lpool_ctx* pool = c->pool;
  Conn_CloseAttempt(c);
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    ++pool->stats.connect_failures;
    if (c->conf.connfail_timeout > 0)
      pool->vHosts[c->nHost].tDownUntil = Clock::now() + std::chrono::seconds(c->conf.connfail_timeout);
  }
  if (c->conf.log_failover)
    Pool_Log(pool, LOG_FAILURE, "LDAP host %s:%d failed (%s); marked down for %d seconds\n", c->sHost.c_str(), c->nPort,
             pszWhy, c->conf.connfail_timeout);
  Conn_NextHost(c, vOut);
}

// ---- connecting ----

void Conn_OnResolved(Conn* c, std::vector<Outcome>& vOut);

void Conn_NextHost(Conn* c, std::vector<Outcome>& vOut) {
  lpool_ctx* pool = c->pool;
  if (c->nTried >= c->vOrder.size()) {
    if (c->conf.log_failover && c->vOrder.size() > 1)
      Pool_Log(pool, LOG_FAILURE, "LDAP no directory host could be connected\n");
    c->state = ConnState::Dead;
    Conn_FailAll(c, LDAP_CONNECT_ERROR, vOut);
    return;
  }
  c->nHost = c->vOrder[c->nTried++];
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    const Host& h = pool->vHosts[c->nHost];
    c->sHost = h.sName;
    c->nPort = h.nPort ? h.nPort : (UseTls(c) ? c->conf.def_sslport : c->conf.def_port);
  }
  if (c->conf.sconf.log_proto)
    Pool_Log(pool, LOG_FAILURE, "LDAP connect %s://%s:%d\n", UseTls(c) ? "ldaps" : "ldap", c->sHost.c_str(), c->nPort);
  c->tStageDeadline = Clock::now() + OpTimeout(c);
  c->res = ASRes_GetHostByName(c->sHost.c_str());
  c->state = ConnState::Resolving;
  Conn_OnResolved(c, vOut);  // a numeric address is answered at once
}

void Conn_Bind(Conn* c, std::vector<Outcome>& vOut);
void Conn_StartTlsThread(Conn* c);

// TCP is up: hand the socket to libldap and go on with TLS or the bind.
void Conn_OnTcp(Conn* c, std::vector<Outcome>& vOut) {
  std::string sUrl = std::string(UseTls(c) ? "ldaps://" : "ldap://") + c->sHost + ":" + std::to_string(c->nPort);
  LDAP* ld = nullptr;
  if (ldap_init_fd(c->fd, LDAP_PROTO_TCP, sUrl.c_str(), &ld) != LDAP_SUCCESS || !ld) {
    Conn_HostFailed(c, "no LDAP handle", vOut);
    return;
  }
  c->ld = ld;
  int nVersion = c->conf.ldap_version;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &nVersion);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (UseTls(c)) {
    Conn_StartTlsThread(c);
  } else if (c->conf.prefer_tls) {
    int nMsgid = -1;
    if (ldap_start_tls(ld, nullptr, nullptr, &nMsgid) != LDAP_SUCCESS) {
      Conn_HostFailed(c, "StartTLS not sent", vOut);
      return;
    }
    c->nCtlMsgid = nMsgid;
    c->state = ConnState::StartTls;
  } else {
    Conn_Bind(c, vOut);
  }
}

void Conn_Connect(Conn* c, const in_addr& addr, std::vector<Outcome>& vOut) {
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    Conn_HostFailed(c, strerror(errno), vOut);
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(c->nPort));
  sa.sin_addr = addr;
  // Requests are small and several may be under way: no Nagle delay.
  int nOne = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
  if (connect(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    Conn_OnTcp(c, vOut);
  } else if (errno == EINPROGRESS) {
    c->state = ConnState::Connecting;
  } else {
    Conn_HostFailed(c, strerror(errno), vOut);
  }
}

void Conn_OnResolved(Conn* c, std::vector<Outcome>& vOut) {
  hostent* he = nullptr;
  int rc = ASRes_GetResult(c->res, &he);
  if (rc == ASRES_PENDING) return;
  if (rc != 0 || !he || !he->h_addr_list || !he->h_addr_list[0]) {
    Conn_HostFailed(c, "name lookup failed", vOut);
    return;
  }
  in_addr addr;
  std::memcpy(&addr, he->h_addr_list[0], sizeof addr);
  ASRes_Delete(c->res);
  c->res = nullptr;
  Conn_Connect(c, addr, vOut);
}

void Conn_OnConnecting(Conn* c, std::vector<Outcome>& vOut) {
  pollfd p{c->fd, POLLOUT, 0};
  if (poll(&p, 1, 0) <= 0) return;  // woken by something else
  int nErr = 0;
  socklen_t nLen = sizeof nErr;
  if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) != 0) nErr = errno;
  if (nErr != 0) {
    Conn_HostFailed(c, strerror(nErr), vOut);
    return;
  }
  Conn_OnTcp(c, vOut);
}

// libldap drives the handshake itself, polling with the network timeout;
// that wait happens here, never on a dispatcher thread.
// Whoever tears the connection down joins this thread first, so c, its pool
// and its descriptors outlive it.
void Conn_TlsThread(Conn* c) {
  int rc = ldap_install_tls(c->ld);
  std::lock_guard<std::mutex> lock(c->pool->mu);
  c->bTlsBusy = false;
  c->nTlsResult = rc;
  if (!c->bTlsCut) Conn_Kick(c);
}

void Conn_StartTlsThread(Conn* c) {
  auto left = c->tStageDeadline - Clock::now();
  long nMs = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  timeval tv{nMs / 1000, (nMs % 1000) * 1000};
  ldap_set_option(c->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  c->state = ConnState::Tls;
  {
    std::lock_guard<std::mutex> lock(c->pool->mu);
    c->bTlsBusy = true;
  }
  try {
    c->thTls = std::thread([c] { Conn_TlsThread(c); });
  } catch (const std::system_error& e) {
    // No thread to be had (its limit, its memory): this connection fails as
    // a handshake that failed, through the same wake-up.
    Pool_Log(c->pool, LOG_FAILURE, "LDAP TLS with %s:%d: cannot start its thread: %s\n", c->sHost.c_str(), c->nPort,
             e.what());
    std::lock_guard<std::mutex> lock(c->pool->mu);
    c->bTlsBusy = false;
    c->nTlsResult = LDAP_LOCAL_ERROR;
    Conn_Kick(c);
  }
}

void Conn_OnTlsDone(Conn* c, std::vector<Outcome>& vOut) {
  {
    std::lock_guard<std::mutex> lock(c->pool->mu);
    if (c->bTlsBusy) return;  // kicked by something else
  }
  // It has finished (only its last unlock may be left), or never started.
  if (c->thTls.joinable()) c->thTls.join();
  if (c->nTlsResult != LDAP_SUCCESS) {
    Conn_HostFailed(c, ldap_err2string(c->nTlsResult), vOut);
    return;
  }
  if (c->conf.sconf.log_proto) Pool_Log(c->pool, LOG_FAILURE, "LDAP TLS up with %s:%d\n", c->sHost.c_str(), c->nPort);
  Conn_Bind(c, vOut);
}

void Conn_SetReady(Conn* c) {
  c->state = ConnState::Ready;
  lpool_ctx* pool = c->pool;
  std::lock_guard<std::mutex> lock(pool->mu);
  c->bReady = true;
  c->tReady = Clock::now();
  ++pool->stats.connects;
  pool->vHosts[c->nHost].tDownUntil = {};
}

void Conn_Bind(Conn* c, std::vector<Outcome>& vOut) {
  lpool_ctx* pool = c->pool;
  if (pool->sBindDN.empty()) {  // anonymous: nothing to send
    Conn_SetReady(c);
    return;
  }
  berval cred;
  cred.bv_val = const_cast<char*>(pool->sBindPass.data());
  cred.bv_len = pool->sBindPass.size();
  int nMsgid = -1;
  int rc = ldap_sasl_bind(c->ld, pool->sBindDN.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &nMsgid);
  if (c->conf.sconf.log_proto)
    Pool_Log(pool, LOG_FAILURE, "LDAP bind %s:%d dn=\"%s\" password=<hidden>: %s\n", c->sHost.c_str(), c->nPort,
             pool->sBindDN.c_str(), rc == LDAP_SUCCESS ? "sent" : ldap_err2string(rc));
  if (rc != LDAP_SUCCESS) {
    Conn_HostFailed(c, ldap_err2string(rc), vOut);
    return;
  }
  c->nCtlMsgid = nMsgid;
  c->state = ConnState::Binding;
}

// ---- reading answers ----

void Conn_OnControl(Conn* c, LDAPMessage* msg, std::vector<Outcome>& vOut) {
  int nCode = LDAP_OTHER;
  char* pszError = nullptr;
  ldap_parse_result(c->ld, msg, &nCode, nullptr, &pszError, nullptr, nullptr, 0);
  std::string sError = pszError ? pszError : "";
  ldap_memfree(pszError);
  c->nCtlMsgid = -1;
  lpool_ctx* pool = c->pool;
  if (c->state == ConnState::StartTls) {
    if (c->conf.sconf.log_proto)
      Pool_Log(pool, LOG_FAILURE, "LDAP StartTLS %s:%d: %d (%s)\n", c->sHost.c_str(), c->nPort, nCode,
               ldap_err2string(nCode));
    if (nCode == LDAP_SUCCESS)
      Conn_StartTlsThread(c);
    else
      Conn_Bind(c, vOut);  // declined: go on in the clear
    return;
  }
  // The bind.
  if (c->conf.sconf.log_proto)
    Pool_Log(pool, LOG_FAILURE, "LDAP bind result %s:%d: %d (%s)\n", c->sHost.c_str(), c->nPort, nCode,
             ldap_err2string(nCode));
  if (nCode == LDAP_SUCCESS) {
    Conn_SetReady(c);
    return;
  }
  // A refused bind is the configuration's fault, not the host's: no failover.
  Pool_Log(pool, LOG_FAILURE, "LDAP bind as \"%s\" to %s:%d refused: %d (%s)%s%s\n", pool->sBindDN.c_str(),
           c->sHost.c_str(), c->nPort, nCode, ldap_err2string(nCode), sError.empty() ? "" : " ", sError.c_str());
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    ++pool->stats.bind_failures;
  }
  c->state = ConnState::Dead;
  Conn_FailAll(c, nCode, vOut);
}

void Log_Answer(lpool_ctx* pool, int nMsgid, const SearchData& d) {
  Pool_Log(pool, LOG_FAILURE, "LDAP result msgid=%d: %d (%s), %zu entries\n", nMsgid, d.nCode, ldap_err2string(d.nCode),
           d.vEntries.size());
  for (const auto& e : d.vEntries) {
    Pool_Log(pool, LOG_FAILURE, "LDAP entry \"%s\"\n", e.sDN.c_str());
    for (const auto& a : e.vAttrs)
      Pool_Log(pool, LOG_FAILURE, "LDAP   %s: %zu value(s)%s\n", a.sName.c_str(), a.vValues.size(),
               a.bBinary ? ", binary" : "");
  }
}

void Conn_OnAnswer(Conn* c, LDAPMessage* msg, std::vector<Outcome>& vOut) {
  lpool_ctx* pool = c->pool;
  const int nMsgid = ldap_msgid(msg);
  OpPtr op;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    auto it = c->mInFlight.find(nMsgid);
    if (it == c->mInFlight.end()) return;  // cancelled meanwhile
    op = std::move(it->second);
    c->mInFlight.erase(it);
    op->state = OpState::Done;
    op->conn = nullptr;
  }
  SearchDataPtr d = SearchData_FromMessage(c->ld, msg);
  if (op->sc.log_proto) Log_Answer(pool, nMsgid, *d);
  if (!op->sCacheKey.empty() && d->nCode == LDAP_SUCCESS) {
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->cache.Put(op->sCacheKey, d, Clock::now());
  }
  vOut.push_back({std::move(op), std::move(d)});
}

// The connection broke (server gone, or an answer that cannot be read).
void Conn_Broken(Conn* c, int nCode, std::vector<Outcome>& vOut) {
  if (c->state != ConnState::Ready) {
    Conn_HostFailed(c, ldap_err2string(nCode), vOut);
    return;
  }
  if (c->conf.log_failover)
    Pool_Log(c->pool, LOG_FAILURE, "LDAP connection to %s:%d lost: %s\n", c->sHost.c_str(), c->nPort,
             ldap_err2string(nCode));
  c->state = ConnState::Dead;
  Conn_FailAll(c, LDAP_SERVER_DOWN, vOut);
}

void Conn_Read(Conn* c, std::vector<Outcome>& vOut) {
  for (;;) {
    LDAPMessage* msg = nullptr;
    timeval tvPoll{0, 0};
    int rc = ldap_result(c->ld, LDAP_RES_ANY, LDAP_MSG_ALL, &tvPoll, &msg);
    if (rc == 0) return;
    if (rc < 0) {
      int nErr = LDAP_SERVER_DOWN;
      ldap_get_option(c->ld, LDAP_OPT_RESULT_CODE, &nErr);
      if (msg) ldap_msgfree(msg);
      Conn_Broken(c, nErr, vOut);
      return;
    }
    const ConnState before = c->state;
    if (ldap_msgid(msg) == c->nCtlMsgid && (before == ConnState::Binding || before == ConnState::StartTls))
      Conn_OnControl(c, msg, vOut);
    else
      Conn_OnAnswer(c, msg, vOut);
    ldap_msgfree(msg);
    // The handle belongs to the TLS thread now, or is gone.
    if (c->state == ConnState::Tls || c->state == ConnState::Dead || !c->ld) return;
  }
}

// ---- sending and deadlines ----

void Conn_Send(Conn* c, std::vector<Outcome>& vOut) {
  lpool_ctx* pool = c->pool;
  std::vector<int> vAbandon;
  std::vector<OpPtr> vSend;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    vAbandon.swap(c->vAbandon);
    while (!c->dqQueued.empty() && c->mInFlight.size() + vSend.size() < kMaxInFlight) {
      OpPtr op = std::move(c->dqQueued.front());
      c->dqQueued.pop_front();
      op->state = OpState::Sending;
      vSend.push_back(std::move(op));
    }
    c->nSending = vSend.size();
  }
  for (int id : vAbandon) ldap_abandon_ext(c->ld, id, nullptr, nullptr);
  bool bBroken = false;
  for (auto& op : vSend) {
    std::vector<char*> vAttrs;
    for (auto& a : op->vAttrs) vAttrs.push_back(a.data());
    vAttrs.push_back(nullptr);
    int nDeref = op->sc.derefAliases;
    ldap_set_option(c->ld, LDAP_OPT_DEREF, &nDeref);
    timeval tvLimit{op->sc.timeLimit, 0};
    int nMsgid = -1;
    int rc = bBroken ? LDAP_SERVER_DOWN
                     : ldap_search_ext(c->ld, op->sBase.c_str(), op->nScope, op->sFilter.c_str(),
                                       op->bAllAttrs ? nullptr : vAttrs.data(), op->sc.attrsonly, nullptr, nullptr,
                                       op->sc.timeLimit > 0 ? &tvLimit : nullptr, op->sc.sizeLimit, &nMsgid);
    if (op->sc.log_proto && !bBroken) {
      std::string sAttrs;
      for (auto& a : op->vAttrs) sAttrs += (sAttrs.empty() ? "" : ",") + a;
      Pool_Log(pool, LOG_FAILURE, "LDAP search msgid=%d %s:%d base=\"%s\" scope=%d filter=\"%s\" attrs=%s: %s\n",
               nMsgid, c->sHost.c_str(), c->nPort, op->sBase.c_str(), op->nScope, op->sFilter.c_str(),
               op->bAllAttrs ? "*" : sAttrs.c_str(), rc == LDAP_SUCCESS ? "sent" : ldap_err2string(rc));
    }
    if (rc == LDAP_SERVER_DOWN) bBroken = true;
    bool bAbandon = false;
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      --c->nSending;
      if (op->state == OpState::Cancelled) {
        bAbandon = rc == LDAP_SUCCESS;
      } else if (rc == LDAP_SUCCESS) {
        op->state = OpState::InFlight;
        op->nMsgid = nMsgid;
        c->mInFlight.emplace(nMsgid, op);
        ++pool->stats.searches;
      } else if (rc == LDAP_SERVER_DOWN) {
        // Back on the queue: Conn_Broken below fails it with the others.
        op->state = OpState::Queued;
        c->dqQueued.push_back(op);
      } else {
        // The request itself was refused (a malformed filter, say).
        op->state = OpState::Done;
        op->conn = nullptr;
        vOut.push_back({op, SearchData_Code(rc)});
      }
    }
    if (bAbandon) ldap_abandon_ext(c->ld, nMsgid, nullptr, nullptr);
  }
  if (bBroken) Conn_Broken(c, LDAP_SERVER_DOWN, vOut);
}

// Ends the searches whose time is up, and the connection attempt whose time
// is up.
void Conn_Expire(Conn* c, std::vector<Outcome>& vOut) {
  const Clock::time_point now = Clock::now();
  lpool_ctx* pool = c->pool;
  // Before TCP is up the directory cannot be reached: 91; after, it does not
  // answer: 85.
  const bool bReached = c->state != ConnState::New && c->state != ConnState::Resolving &&
                        c->state != ConnState::Connecting;
  std::vector<int> vAbandon;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    SearchDataPtr d = SearchData_Code(bReached ? LDAP_TIMEOUT : LDAP_CONNECT_ERROR);
    for (auto it = c->dqQueued.begin(); it != c->dqQueued.end();) {
      if (now >= (*it)->tDeadline) {
        (*it)->state = OpState::Done;
        (*it)->conn = nullptr;
        vOut.push_back({*it, d});
        it = c->dqQueued.erase(it);
      } else {
        ++it;
      }
    }
    SearchDataPtr dTimeout = SearchData_Code(LDAP_TIMEOUT);
    for (auto it = c->mInFlight.begin(); it != c->mInFlight.end();) {
      if (now >= it->second->tDeadline) {
        it->second->state = OpState::Done;
        it->second->conn = nullptr;
        vOut.push_back({it->second, dTimeout});
        vAbandon.push_back(it->first);
        it = c->mInFlight.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (c->ld && c->state == ConnState::Ready)
    for (int id : vAbandon) ldap_abandon_ext(c->ld, id, nullptr, nullptr);
  const bool bConnecting = c->state != ConnState::Ready && c->state != ConnState::Dead && c->state != ConnState::New;
  if (bConnecting && now >= c->tStageDeadline) {
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      if (c->bTlsBusy) return;  // the handshake ends by its own timeout
    }
    Conn_HostFailed(c, "timed out", vOut);
  }
}

void Conn_Step(Conn* c, std::vector<Outcome>& vOut) {
  switch (c->state) {
    case ConnState::New: {
      {
        std::lock_guard<std::mutex> lock(c->pool->mu);
        c->vOrder = Hosts_Order(c->pool->vHosts, Clock::now());
      }
      Conn_NextHost(c, vOut);
      break;
    }
    case ConnState::Resolving:
      Conn_OnResolved(c, vOut);
      break;
    case ConnState::Connecting:
      Conn_OnConnecting(c, vOut);
      break;
    case ConnState::Tls:
      Conn_OnTlsDone(c, vOut);
      break;
    case ConnState::StartTls:
    case ConnState::Binding:
    case ConnState::Ready:
      Conn_Read(c, vOut);
      break;
    case ConnState::Dead:
      break;
  }
  if (c->state == ConnState::Ready) Conn_Send(c, vOut);
  Conn_Expire(c, vOut);
}

// ---- waiting ----

void AddFd(WaitingFor& wf, int fd, int nEvents) {
  if (fd >= 0 && wf.nFds < 4) wf.aFds[wf.nFds++] = WaitingForFd{fd, nEvents};
}

// Under mu: what the next wait is for, and until when.
void Conn_PlanWait(Conn* c, Clock::time_point now) {
  WaitingFor& wf = c->wf;
  wf = WaitingFor{};
  int nLibMsecs = -1;
  switch (c->state) {
    case ConnState::Resolving:
      if (const WaitingFor* pr = ASRes_WaitingFor(c->res)) {
        for (int i = 0; i < pr->nFds && i < 3; ++i) AddFd(wf, pr->aFds[i].fd, pr->aFds[i].nEvents);
        nLibMsecs = pr->nMsecs;
      }
      break;
    case ConnState::Connecting:
      AddFd(wf, c->fd, WF_WRITE);
      break;
    case ConnState::StartTls:
    case ConnState::Binding:
    case ConnState::Ready:
      AddFd(wf, c->fd, WF_READ);
      break;
    default:
      break;
  }
  AddFd(wf, c->efd, WF_READ);

  Clock::time_point tNext = Clock::time_point::max();
  // A handshake under way ends by its own network timeout.
  if (c->state != ConnState::Ready && !c->bTlsBusy) tNext = std::min(tNext, c->tStageDeadline);
  for (auto& op : c->dqQueued) tNext = std::min(tNext, op->tDeadline);
  for (auto& [id, op] : c->mInFlight) tNext = std::min(tNext, op->tDeadline);
  if (c->state == ConnState::Ready && c->conf.conn_ttl > 0)
    tNext = std::min(tNext, c->tReady + std::chrono::seconds(c->conf.conn_ttl));
  long nMs = -1;
  if (tNext != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(tNext - now).count();
    nMs = std::max<long>(0, left);
  }
  if (nLibMsecs >= 0 && (nMs < 0 || nLibMsecs < nMs)) nMs = nLibMsecs;
  wf.nMsecs = static_cast<int>(std::min<long>(nMs, 1 << 30));
}

// After a step: close the connection when it is finished with, or wait again.
void Conn_Rearm(Conn* c) {
  lpool_ctx* pool = c->pool;
  bool bClose;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    const Clock::time_point now = Clock::now();
    const bool bIdle = c->dqQueued.empty() && c->mInFlight.empty();
    const bool bRetired = c->uConfGen != pool->uConfGen ||
                          (c->bReady && c->conf.conn_ttl > 0 && now >= c->tReady + std::chrono::seconds(c->conf.conn_ttl));
    bClose = pool->bClosing || c->state == ConnState::Dead || (bRetired && bIdle);
    if (bClose) {
      c->bDead = true;
    } else {
      Conn_PlanWait(c, now);
      c->bWaiting = true;
      // Started under mu, so that the pool, closing, finds either a running
      // connection or a wait it can cancel.
      resolver::AsyncWait(c->pgd, &c->wf, Conn_Wake, c, [c] { Conn_Dropped(c); });
    }
  }
  if (bClose) {
    if (c->conf.sconf.log_proto && c->state == ConnState::Ready)
      Pool_Log(pool, LOG_FAILURE, "LDAP closing connection to %s:%d\n", c->sHost.c_str(), c->nPort);
    Conn_Teardown(c, true);
  }
}

void Drain(int efd) {
  uint64_t v;
  while (read(efd, &v, sizeof v) > 0) {
  }
}

// The connection's continuation: one step of the state machine.
void Conn_Wake(void* cx) {
  auto* c = static_cast<Conn*>(cx);
  lpool_ctx* pool = c->pool;
  bool bDisposing, bClosing;
  {
    std::lock_guard<std::mutex> lock(pool->mu);
    c->bWaiting = false;
    bDisposing = c->bDisposing;
    bClosing = pool->bClosing;
  }
  if (bDisposing) {  // the pool deletes the dispatcher
    Conn_Teardown(c, false);
    return;
  }
  if (bClosing) {
    Conn_Teardown(c, true);
    return;
  }
  Drain(c->efd);
  std::vector<Outcome> vOut;
  Conn_Step(c, vOut);
  // Delivering may release the pool's last reference; this connection is
  // running, so the closing pool leaves it to Conn_Rearm.
  Outcomes_Deliver(vOut);
  Conn_Rearm(c);
}

}  // namespace

Conn* Conn_New(lpool_ctx* pool, GDispCx* pgdc) {
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return nullptr;
  auto* c = new Conn;
  c->pool = pool;
  c->efd = efd;
  c->conf = pool->conf;
  c->uConfGen = pool->uConfGen;
  c->pgd = GDisp_New(pgdc);
  pool->vConns.push_back(c);
  // The first step runs at once on the connection's own dispatcher.
  c->wf = WaitingFor{};
  c->wf.nFds = 1;
  c->wf.aFds[0] = WaitingForFd{efd, WF_READ};
  c->wf.nMsecs = 0;
  c->bWaiting = true;
  resolver::AsyncWait(c->pgd, &c->wf, Conn_Wake, c, [c] { Conn_Dropped(c); });
  return c;
}

void Conn_Kick(Conn* c) {
  uint64_t one = 1;
  ssize_t n = write(c->efd, &one, sizeof one);
  (void)n;  // a full counter already wakes it
}

bool Conn_Takes(const Conn* c, Clock::time_point now) {
  if (c->bDead || c->bDisposing || c->uConfGen != c->pool->uConfGen) return false;
  if (c->bReady && c->conf.conn_ttl > 0 && now >= c->tReady + std::chrono::seconds(c->conf.conn_ttl)) return false;
  return true;
}

size_t Conn_Load(const Conn* c) { return c->dqQueued.size() + c->mInFlight.size() + c->nSending; }

}  // namespace lpool
