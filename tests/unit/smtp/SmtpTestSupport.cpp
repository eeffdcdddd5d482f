/*
 * Runs one session record on a dispatcher thread of its own while the test thread plays both
 * client and relay over blocking sockets. SetUp builds the shared world, the dispatcher, the
 * record and the socket pairs; a test then posts work through OnDisp, talks through its two Peers
 * and waits for entries in g_world's event log. The session steps defined at the end append to
 * that log and, on a relay connect, take the parked socket out of g_world. The world's mutex
 * guards what both threads touch. TearDown has to delete the session's sockets on the dispatcher
 * before it stops the context and frees the record.
 */
#include <cstddef>  // before Asio (see GDispOps.h users): one aligned-alloc choice everywhere

#include "SmtpTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstring>
#include <future>
#include <thread>

#include "platform/ASock.h"
#include "platform/HmacMd5.h"
#include "platform/MemCx.h"
#include "transport/loadbalance.h"
#include "platform/runtime/GDispOps.h"
#include "session/ErSteps.h"

namespace smtptest {

// SetUp sets this before the dispatcher thread starts and TearDown clears it after the join, so
// the pointer itself is read without a lock.
FakeWorld* g_world = nullptr;

// ---- FakeWorld ----

void FakeWorld::Add(const std::string& s) {
  std::lock_guard<std::mutex> g(mt);
  vEvents.push_back(s);
  cv.notify_all();
}

bool FakeWorld::WaitFor(const std::string& s, bool bPrefix) {
  std::unique_lock<std::mutex> g(mt);
  // The log is searched before the first sleep, so an event added before the call counts too.
  // Events are not used up: a second wait for the same text returns at once, and Count is the way
  // to tell repeats apart.
  return cv.wait_for(g, std::chrono::milliseconds(kWaitMsecs), [&] {
    for (auto& e : vEvents)
      if (bPrefix ? e.rfind(s, 0) == 0 : e == s) return true;
    return false;
  });
}

std::vector<std::string> FakeWorld::Events() {
  std::lock_guard<std::mutex> g(mt);
  return vEvents;
}

int FakeWorld::Count(const std::string& s) {
  std::lock_guard<std::mutex> g(mt);
  int n = 0;
  for (auto& e : vEvents) n += e == s;
  return n;
}

// ---- Peer ----

namespace {

bool WaitReadable(int fd, int nMsecs) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, nMsecs) > 0;
}

}  // namespace

// Bytes after the line stay in m_sBuf. If one recv brings "250-A\r\n250 B\r\n", this call yields
// "250-A" and the next yields "250 B" without touching the socket. One deadline covers the whole
// line, so a peer that trickles bytes cannot stretch the wait.
bool Peer::ReadLine(std::string* ps) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMsecs);
  for (;;) {
    size_t nEnd = m_sBuf.find("\r\n");
    if (nEnd != std::string::npos) {
      *ps = m_sBuf.substr(0, nEnd);
      m_sBuf.erase(0, nEnd + 2);
      return true;
    }
    auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (nLeft.count() <= 0 || !WaitReadable(m_fd, static_cast<int>(nLeft.count()))) return false;
    char ab[4096];
    ssize_t n = ::recv(m_fd, ab, sizeof ab, 0);
    if (n <= 0) return false;
    m_sBuf.append(ab, static_cast<size_t>(n));
  }
}

std::vector<std::string> Peer::ReadReply() {
  std::vector<std::string> v;
  std::string s;
  // A time limit or end of stream in mid-reply returns the lines read so far; an empty vector
  // means that not even one line came.
  while (ReadLine(&s)) {
    v.push_back(s);
    // A bare "250" has no fourth character, so the size test ends the reply there.
    if (s.size() < 4 || s[3] != '-') break;
  }
  return v;
}

void Peer::Send(const std::string& s) {
  size_t nDone = 0;
  while (nDone < s.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error the assertion can report, where SIGPIPE would end the test process.
    ssize_t n = ::send(m_fd, s.data() + nDone, s.size() - nDone, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    nDone += static_cast<size_t>(n);
  }
}

bool Peer::ReadToEnd(std::string* ps) {
  *ps = m_sBuf;
  m_sBuf.clear();
  for (;;) {
    // The limit starts anew for each piece, unlike in ReadLine. On false, *ps still holds what had
    // arrived.
    if (!WaitReadable(m_fd, kWaitMsecs)) return false;
    char ab[4096];
    ssize_t n = ::recv(m_fd, ab, sizeof ab, 0);
    if (n == 0) return true;
    // A reset counts as closed: TCP sends one when a socket is closed with input still unread.
    if (n < 0) return errno == ECONNRESET;
    ps->append(ab, static_cast<size_t>(n));
  }
}

// End of stream also makes a socket readable, so a closed peer is not quiet.
bool Peer::Quiet(int nMsecs) { return m_sBuf.empty() && !WaitReadable(m_fd, nMsecs); }

void Peer::Close() {
  if (m_fd >= 0) ::close(m_fd);
  // The -1 makes a second Close do nothing, as when a test closes a peer before TearDown does.
  m_fd = -1;
}

// ---- XPEHLO lines ----

bool ParseXpehlo(const std::string& sLine, XpehloLine* px) {
  const std::string sVerb = "XPEHLO ";
  if (sLine.rfind(sVerb, 0) != 0) return false;
  std::string sRest = sLine.substr(sVerb.size());
  // The cut is at the last blank, so sCovered keeps the exact bytes sent, which Digest needs.
  // "XPEHLO a b c" gives sCovered "a b", sDigest "c" and three fields, hence false. Two blanks in
  // a row make an empty field, which counts towards the nine.
  size_t nLast = sRest.rfind(' ');
  if (nLast == std::string::npos) return false;
  px->sCovered = sRest.substr(0, nLast);
  px->sDigest = sRest.substr(nLast + 1);
  px->vFields.clear();
  size_t nStart = 0;
  for (;;) {
    size_t n = sRest.find(' ', nStart);
    px->vFields.push_back(sRest.substr(nStart, n == std::string::npos ? n : n - nStart));
    if (n == std::string::npos) break;
    nStart = n + 1;
  }
  return px->vFields.size() == 9;
}

std::string Digest(const std::string& sKey, const std::string& sCovered) {
  HMAC_MD5_CTX ctx;
  hmac_md5_init(&ctx, sKey.data(), static_cast<int>(sKey.size()));
  MD5Update(&ctx, sCovered.data(), static_cast<int>(sCovered.size()));
  unsigned char ab[16];
  hmac_md5_final(ab, &ctx);
  char sz[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one
  // starts at sz + 30 and ends in sz[32], filling the array exactly.
  for (int i = 0; i < 16; ++i) snprintf(sz + 2 * i, 3, "%02x", ab[i]);
  return sz;
}

// ---- the fixture ----

namespace {

int GetKey(char* pszName, void** ppValue) {
  std::function<void()> fnIn;
  {
    std::lock_guard<std::mutex> g(g_world->mt);
    // Failed lookups are counted as well.
    ++g_world->nGetKeys;
    if (strcmp(pszName, "authlist") != 0 || g_world->pList == nullptr) return -1;
    *ppValue = g_world->pList;
    // Swapping empties the member, so the hook runs once. It is called after the lock is released,
    // because it may itself call PutKey or Add, which take mt.
    fnIn.swap(g_world->fnInAuthListLookup);
  }
  if (fnIn) fnIn();
  return 0;
}

int PutKey(char* pszName, void* pValue) {
  if (strcmp(pszName, "authlist") != 0) return -1;
  std::lock_guard<std::mutex> g(g_world->mt);
  g_world->pList = static_cast<AuthList*>(pValue);
  return 0;
}

// A loopback TCP connection: [0] accepted, [1] the connecting side.
void TcpPair(int afd[2]) {
  int fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fdListen, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fdListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fdListen, 1), 0);
  socklen_t nLen = sizeof sin;
  // The port was left 0 for the kernel to choose; it is read back here for the connect below.
  ASSERT_EQ(::getsockname(fdListen, reinterpret_cast<sockaddr*>(&sin), &nLen), 0);
  afd[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(::connect(afd[1], reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  afd[0] = ::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(afd[0], 0);
  ::close(fdListen);
}

}  // namespace

struct HandshakeTest::Runner {
  std::thread th;
};

void HandshakeTest::SetUp() {
  g_world = new FakeWorld;
  pgdc = GDispCx_New(2);
  pgd = GDisp_New(pgdc);
  m_pRunner = new Runner;
  m_pRunner->th = std::thread([this] { GDispCx_Run(pgdc); });

  ppas = new ProxyAService{};
  ppas->cfg.smtpproxypass = sPassword.data();
  acb.version = ASERVICE_CALLBACK_VERSION;
  acb.AService_GetKey = GetKey;
  acb.AService_PutKey = PutKey;
  ppas->acb = &acb;

  me = new Er{};
  me->ullSid = 0x2a;  // as Er_Spawn would give it: never 0
  me->pmcx = DbllMemCx_New(nullptr, 0);
  me->pst = &st;
  me->pgd = pgd;
  me->plcx = log.Lcx();
  me->ppasOwner = ppas;
  me->pszClientIP = MemCx_PszDup(me->pmcx, "127.0.0.1");
  me->pst->failoversec = 10;

  int afdClient[2] = {-1, -1};
  TcpPair(afdClient);
  // A failed assertion inside TcpPair returns only from TcpPair; this check stops SetUp as well.
  ASSERT_FALSE(HasFatalFailure());
  me->pasC = ASock_SockNew(afdClient[0]);
  ASock_SetLineMode(me->pasC, 0, 0, 2048);
  client.Reset(afdClient[1]);

  int afdRelay[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afdRelay), 0);
  // This end is parked until loadbalance_connect or ConnectRelayNow takes it and leaves -1 behind.
  g_world->fdRelay = afdRelay[0];
  relay.Reset(afdRelay[1]);
}

void HandshakeTest::TearDown() {
  // Deleting on the dispatcher keeps these deletes from overlapping a session callback. pgd goes
  // last, after the sockets and the timer.
  OnDisp([this] {
    if (me->pasC != nullptr) ASock_Delete(me->pasC, 0);
    if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
    me->pasC = me->pasS = nullptr;
    if (me->pgdRelayTimer != nullptr) GDisp_Delete(me->pgdRelayTimer);
    GDisp_Delete(pgd);
  });
  GDispCx_Stop(pgdc);
  m_pRunner->th.join();
  delete m_pRunner;
  // The thread is joined, so callbacks run here are on the test thread. me, ppas and g_world are
  // freed only later because such callbacks may still use them.
  GDispCx_RunReady(pgdc);
  GDispCx_Delete(pgdc);
  {
    // The relay socket was never handed to the session.
    std::lock_guard<std::mutex> g(g_world->mt);
    if (g_world->fdRelay >= 0) ::close(g_world->fdRelay);
  }
  client.Close();
  relay.Close();
  // pszClientIP was allocated from this pool and gets no free of its own. The pool goes before me,
  // which holds the pointer to it.
  me->pmcx->Delete(me->pmcx);
  delete me;
  delete ppas;
  delete g_world;
  g_world = nullptr;
}

// Must not be called from the dispatcher: its only thread would wait for work that it alone can
// run. Waiting is also what lets the posted lambda use f and done by reference.
void HandshakeTest::OnDisp(const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(gdisp::Executor(pgd), [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kWaitMsecs)), std::future_status::ready);
}

void HandshakeTest::ConnectRelayNow() {
  OnDisp([this] {
    std::lock_guard<std::mutex> g(g_world->mt);
    me->pasS = ASock_SockNew(g_world->fdRelay);
    g_world->fdRelay = -1;
    ASock_SetLineMode(me->pasS, 0, 0, 2048);
  });
}

// Returning means that smtp_connect has returned, not that the handshake is over; for that a test
// waits on the peers or the event log.
void HandshakeTest::Connect(const std::string& sArg, int nEhlo) {
  OnDisp([this, sArg, nEhlo] {
    me->nEhlo = nEhlo;
    smtp_connect(me, sArg.data(), static_cast<int>(sArg.size()));
  });
}

// The checks are EXPECTs, so the reply goes out even after a bad line and the session can move on.
// Lines are given without CR LF; an empty vReply sends nothing.
XpehloLine HandshakeTest::AnswerXpehlo(const std::vector<std::string>& vReply) {
  XpehloLine x;
  std::string sLine;
  EXPECT_TRUE(relay.ReadLine(&sLine)) << "no XPEHLO line";
  EXPECT_TRUE(ParseXpehlo(sLine, &x)) << sLine;
  std::string sOut;
  for (auto& s : vReply) sOut += s + "\r\n";
  relay.Send(sOut);
  return x;
}

}  // namespace smtptest

// ---- stand-ins for the steps the handshake hands over to ----

using smtptest::g_world;

static void TempfailWritten(void* p) {}

// Writes what is queued for the client with a 421 line after it, as the
// real temporary-failure mode does, so that a test sees everything the
// client would.
void smtp_tempfail(Er* me) {
  if (me->pasS != nullptr) {
    ASock_Delete(me->pasS, 0);
    me->pasS = nullptr;
  }
  me->nEhloReplyLen = 0;
  ASock_AsyncWrite(me->pasC, smtptest::kTempfailLine, static_cast<int>(strlen(smtptest::kTempfailLine)), &me->nRv,
                   me->pgd, TempfailWritten, me);
  // Logged once the write is queued, not once it is done; the 421 line itself has to be read from
  // the client peer.
  g_world->Add("tempfail");
}

// Runs as the write's completion, so "join" in the log means the flush has ended.
static void JoinFlushed(void* p) { g_world->Add("join"); }

void Er_Join(Er* me) {
  // The pump's first act: what is queued for the relay goes out.
  ASock_AsyncWrite(me->pasS, nullptr, 0, &me->nRv, me->pgd, JoinFlushed, me);
}

void Er_PassFirstCommand(Er* me, const char* pszLine, int nLen) {
  ASock_Buffer(me->pasS, pszLine, nLen);
  ASock_Buffer(me->pasS, "\r\n", 2);
  Er_Join(me);
}

void Er_GetAuth(void* p) {
  auto* me = static_cast<Er*>(p);
  // A positive nRv is the line's length; zero or a negative value is logged as a code, such as
  // "getauth:rv -2".
  g_world->Add("getauth:" + (me->nRv > 0 ? std::string(me->pszLine, static_cast<size_t>(me->nRv))
                                          : "rv " + std::to_string(me->nRv)));
}

// The command read without the service behind it (it never drains here).
void Er_AwaitCommand(Er* me, GDispCallbackFn fn) {
  ASock_LineModeRoundTrip(me->pasC, nullptr, 0, &me->pszLine, &me->nRv, me->pgd, fn, me);
}

void Er_GreetClient(Er* me) {
  ASock_Printf(me->pasC, "220 ESMTP test banner\r\n");
  g_world->Add("banner");
  ASock_SetLineMode(me->pasC, 0, 0, 2048);
  g_world->Add("setup");
  ASock_LineModeRoundTrip(me->pasC, nullptr, 0, &me->pszLine, &me->nRv, me->pgd, Er_GetAuth, me);
}

// Outputs are filled and "connect" is logged before rf is resumed, with mt already released. On a
// non-zero status *sock and *host are left as they were, and the parked socket stays for TearDown
// to close.
void loadbalance_connect(loadbalance* lb, uint64_t ullSid, int* outstatus, ASock** sock, LogCx* plcx, MemCx* pmcx,
                         char** host, unsigned long failoversecs, GDisp* pgd, GDispCallbackFn rf, void* rx) {
  {
    std::lock_guard<std::mutex> g(g_world->mt);
    *outstatus = g_world->nConnectStatus;
    if (g_world->nConnectStatus == 0) {
      *sock = ASock_SockNew(g_world->fdRelay);
      g_world->fdRelay = -1;
      *host = MemCx_PszDup(pmcx, "relay.fake");
    }
  }
  g_world->Add("connect");
  GDisp_Resume(pgd, rf, rx);
}

// The connection-time access check's steps: these tests never run that check.
void Er_Started(void*) { g_world->Add("unexpected:Er_Started"); }
// These leave an entry in the log instead of ending the process, so a stray call shows up among
// the events.
void Er_Refused(Er*, int) { g_world->Add("unexpected:Er_Refused"); }
void Er_Close(void*) { g_world->Add("unexpected:Er_Close"); }

int loadbalance_markdown(loadbalance* lb, const char* pszHost, unsigned long failoversecs) {
  g_world->Add(std::string("markdown:") + pszHost);
  return 1;
}

int loadbalance_dialect(loadbalance* lb, const char* pszHost) {
  std::lock_guard<std::mutex> g(g_world->mt);
  return g_world->nDialect;
}

int loadbalance_size(loadbalance* lb) {
  std::lock_guard<std::mutex> g(g_world->mt);
  return g_world->nRelays;
}
