// Feeds the input as a relay's byte stream to the relay handshake (greeting,
// XPEHLO, the EHLO/HELO reply and its filter) between a raw client and a raw
// relay, with the session steps it hands over to replaced by the unit tests'
// stand-ins, and checks what each side gets. A finished EHLO/HELO reply:
// CR LF lines without CR or LF inside, each a 2xx status line whose fourth
// character is '-' on every line but the last; no line longer than the
// longest relay line (besides the STARTTLS line the proxy adds); for HELO a
// single line; for EHLO no STARTTLS, TLS or LANG line from the relay. A
// failed handshake: the client gets the stand-in's 421 line and nothing of
// the relay's reply. A first command other than EHLO/HELO: the client gets
// nothing and the relay gets the command whole after XPEHLO.
// The first byte picks EHLO, HELO or another first command, whether the
// proxy offers STARTTLS, whether X-CUSTOM is a configured keyword, and the
// relay's dialect (XPEHLO, XCLIENT with its own EHLO and new greetings read
// from the same stream, or a PROXY header first).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ASock.h"
#include "FuzzUtil.h"
#include "smtp/RelayHandshake.h"
#include "SmtpTestSupport.h"
#include "platform/runtime/GDispOps.h"
#include "session/ErSteps.h"

using smtptest::g_world;

namespace {

GDispCx* Context() {
  static GDispCx* pgdc = [] {
    GDispCx* p = GDispCx_New(1);
    std::thread([p] { GDispCx_Run(p); }).detach();
    return p;
  }();
  return pgdc;
}

void OnDisp(GDisp* pgd, const std::function<void()>& f) {
  std::promise<void> done;
  asio::post(gdisp::Executor(pgd), [&] {
    f();
    done.set_value();
  });
  FUZZ_CHECK(done.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready);
}

std::vector<std::string_view> CrLfLines(std::string_view sv, std::string_view* pRest = nullptr) {
  std::vector<std::string_view> v;
  size_t nPos = 0;
  for (size_t nEnd; (nEnd = sv.find("\r\n", nPos)) != std::string_view::npos; nPos = nEnd + 2)
    v.push_back(sv.substr(nPos, nEnd - nPos));
  if (pRest != nullptr) *pRest = sv.substr(nPos);
  return v;
}

// Reads until n bytes have come (or the peer closes, or 20 s pass).
std::string ReadBytes(int fd, size_t n) {
  std::string s;
  char ab[4096];
  while (s.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0) break;
    ssize_t nGot = recv(fd, ab, std::min(sizeof ab, n - s.size()), 0);
    if (nGot <= 0) break;
    s.append(ab, static_cast<size_t>(nGot));
  }
  return s;
}

std::string ReadToEnd(int fd) {
  std::string s;
  char ab[4096];
  for (ssize_t n; (n = recv(fd, ab, sizeof ab, 0)) > 0;) s.append(ab, static_cast<size_t>(n));
  return s;
}

bool Ended(const std::string& s) { return s == "tempfail" || s == "join" || s.rfind("getauth:", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int nEhlo = data[0] % 3;
  const bool bSSLOK = (data[0] & 4) != 0;
  const bool bKeyword = (data[0] & 8) != 0;
  const int nDialect = (data[0] >> 4) % 3;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nLongest = 0;
  for (std::string_view line : CrLfLines(stream)) nLongest = std::max(nLongest, line.size());

  static ProxyAService* ppas = [] {
    auto* p = new ProxyAService{};
    p->cfg.smtpproxypass = const_cast<char*>("fuzz-secret");
    return p;
  }();
  ppas->bSSLOK = bSSLOK;
  ppas->cfg.bSecure = bSSLOK;
  static fuzz::QuietLog log;

  g_world = new smtptest::FakeWorld;
  int afdRelay[2], afdClient[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afdRelay) == 0);
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afdClient) == 0);
  g_world->fdRelay = afdRelay[0];  // "connected" by the relay list stand-in
  g_world->nDialect = nDialect;
  FUZZ_CHECK(send(afdRelay[1], stream.data(), stream.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(stream.size()));
  shutdown(afdRelay[1], SHUT_WR);
  shutdown(afdClient[1], SHUT_WR);  // the client's next command read ends the run

  std::string sKeyword = "X-CUSTOM";
  char* apszKeywords[] = {sKeyword.data(), nullptr};
  ErSettings st{};
  auto* me = new Er{};
  me->pmcx = DbllMemCx_New(nullptr, 0);
  me->pst = &st;
  me->pgd = GDisp_New(Context());
  me->plcx = &log.lcx;
  me->ppasOwner = ppas;
  me->pszClientIP = MemCx_PszDup(me->pmcx, "127.0.0.1");
  me->pszClientPort = MemCx_PszDup(me->pmcx, "127.0.0.1:40000");
  me->pszServerIP = MemCx_PszDup(me->pmcx, "127.0.0.1");
  me->pszServerPort = MemCx_PszDup(me->pmcx, "127.0.0.1:25");
  me->pst->failoversec = 10;
  me->pst->ehlokeywords = bKeyword ? apszKeywords : nullptr;
  me->pasC = ASock_SockNew(afdClient[0]);
  ASock_SetLineMode(me->pasC, 0, 0, 2048);

  const std::string sArg = nEhlo == ER_GREETING_NONE ? "MAIL FROM:<a@b.example>" : "client.example";
  OnDisp(me->pgd, [&] {
    me->nEhlo = nEhlo;
    smtp_connect(me, sArg.data(), static_cast<int>(sArg.size()));
  });
  {
    std::unique_lock<std::mutex> g(g_world->mt);
    FUZZ_CHECK(g_world->cv.wait_for(g, std::chrono::seconds(20), [] {
      return std::any_of(g_world->vEvents.begin(), g_world->vEvents.end(), Ended);
    }));
  }
  std::vector<std::string> vEvents = g_world->Events();
  const bool bTempfail = std::find(vEvents.begin(), vEvents.end(), "tempfail") != vEvents.end();
  // The stand-in's 421 is written in the background: wait for it before the
  // socket goes.
  std::string sClient;
  if (bTempfail) sClient = ReadBytes(afdClient[1], strlen(smtptest::kTempfailLine));
  OnDisp(me->pgd, [&] {
    if (me->pasC != nullptr) ASock_Delete(me->pasC, 0);
    if (me->pasS != nullptr) ASock_Delete(me->pasS, 0);
    if (me->pgdRelayTimer != nullptr) GDisp_Delete(me->pgdRelayTimer);
    GDisp_Delete(me->pgd);
  });
  if (g_world->fdRelay >= 0) close(g_world->fdRelay);  // never handed to the session
  sClient += ReadToEnd(afdClient[1]);
  const std::string sRelay = ReadToEnd(afdRelay[1]);
  close(afdClient[1]);
  close(afdRelay[1]);
  me->pmcx->Delete(me->pmcx);
  delete me;
  delete g_world;
  g_world = nullptr;

  if (bTempfail) {
    FUZZ_CHECK(sClient == smtptest::kTempfailLine);
    return 0;
  }
  if (nEhlo == ER_GREETING_NONE) {
    FUZZ_CHECK(std::find(vEvents.begin(), vEvents.end(), "join") != vEvents.end());
    FUZZ_CHECK(sClient.empty());
    const std::string sCommand = sArg + "\r\n";
    static const char* const apszFirst[] = {"XPEHLO ", "EHLO [127.0.0.1]\r\nXCLIENT ", "\r\n\r\n"};
    FUZZ_CHECK(sRelay.size() > sCommand.size() && sRelay.rfind(apszFirst[nDialect], 0) == 0 &&
               sRelay.compare(sRelay.size() - sCommand.size(), sCommand.size(), sCommand) == 0);
    return 0;
  }
  std::string_view rest;
  std::vector<std::string_view> vLines = CrLfLines(sClient, &rest);
  FUZZ_CHECK(rest.empty());
  FUZZ_CHECK(!vLines.empty());
  // The xclient and proxy dialects pass the relay's refusal of the client's
  // EHLO or HELO on as it came: one status on every line, each line's
  // separator saying whether another follows.
  if (nDialect != 0 && (vLines[0][0] == '4' || vLines[0][0] == '5')) {
    for (size_t i = 0; i < vLines.size(); ++i) {
      std::string_view line = vLines[i];
      FUZZ_CHECK(line.size() >= 4 && line.compare(0, 3, vLines[0].substr(0, 3)) == 0 &&
                 isdigit(static_cast<unsigned char>(line[1])) && isdigit(static_cast<unsigned char>(line[2])));
      FUZZ_CHECK(line[3] == (i + 1 == vLines.size() ? ' ' : '-'));
      FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    }
    FUZZ_CHECK(vLines[0].compare(0, 3, "421") != 0);
    return 0;
  }
  if (nEhlo == ER_GREETING_HELO) FUZZ_CHECK(vLines.size() == 1);
  const bool bAddedTls = nEhlo == ER_GREETING_EHLO && bSSLOK;
  if (bAddedTls) FUZZ_CHECK(vLines.back() == "250 STARTTLS" && vLines.size() >= 2);
  for (size_t i = 0; i < vLines.size(); ++i) {
    std::string_view line = vLines[i];
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(line.size() >= 4 && line[0] == '2' && isdigit(static_cast<unsigned char>(line[1])) &&
               isdigit(static_cast<unsigned char>(line[2])));
    FUZZ_CHECK(line[3] == (i + 1 == vLines.size() ? ' ' : '-'));
    if (bAddedTls && i + 1 == vLines.size()) break;
    FUZZ_CHECK(line.size() <= nLongest);
    if (i > 0) {
      std::string sKeywordPart(line.substr(4));
      for (const char* pszDropped : {"STARTTLS", "TLS", "LANG"}) FUZZ_CHECK(!smtp_ehlomatch(sKeywordPart.c_str(), pszDropped));
    }
  }
  return 0;
}
