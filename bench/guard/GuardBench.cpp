// What the pump's SMTP guard costs: its CPU per GiB of DATA body, read in
// the pieces the pump's client-to-relay buffers hold from a warm read-ahead,
// beside a plain copy of the same bytes (the work every relayed byte costs
// in user space anyway); and its CPU per
// session of the commands of a one-mail session. Divide by the proxy's CPU
// per GiB and per session (bench/proxy) for the guard's share.
//   bench_guard [--mib N] [--piece BYTES] [--sessions N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/ASPiperGuard.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A body of 76-byte lines, as mail bodies are, and the end-of-data line.
std::string MakeBody(size_t nBytes) {
  std::string s;
  s.reserve(nBytes + 80);
  const std::string line(74, 'a');
  while (s.size() < nBytes) s += line + "\r\n";
  s += ".\r\n";
  return s;
}

volatile unsigned char gSink;

}  // namespace

int main(int argc, char** argv) {
  size_t nMiB = 1024;
  size_t nPiece = 1024;  // the pump's client-to-relay buffer
  size_t nSessions = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) nMiB = strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--piece")) nPiece = strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--sessions")) nSessions = strtoul(argv[i + 1], nullptr, 10);
  }
  // The pump copies from the socket's read-ahead (64 KiB, warm in the cache
  // after the kernel's copy) into its buffer, then the guard reads that.
  const std::string sAhead = MakeBody(64 << 10);
  const size_t nAhead = sAhead.size() - 3;  // the end-of-data line comes only once, at the end
  std::vector<char> buf(nPiece);
  ASPiperGuard g;
  ASPiperGuard_Init(&g, false);
  std::string sData = "DATA\r\n";
  ASPiperGuard_Client(&g, sData.data(), sData.size(), false);
  ASPiperGuard_Relay(&g, "354 go\r\n", 8);
  const size_t nTotal = nMiB << 20;
  auto pass = [&](bool bGuard) {
    auto t0 = Clock::now();
    for (size_t nDone = 0, i = 0; nDone < nTotal; nDone += nPiece, i = (i + nPiece) % (nAhead - nPiece)) {
      memcpy(buf.data(), sAhead.data() + i, nPiece);
      if (bGuard) ASPiperGuard_Client(&g, buf.data(), nPiece, false);
      gSink = static_cast<unsigned char>(buf[nPiece - 1]);
    }
    return Seconds(t0);
  };
  // Alternating rounds; the quickest of each is the least disturbed.
  double dCopy = 1e9;
  double dGuard = 1e9;
  for (int nRound = 0; nRound < 5; ++nRound) {
    dCopy = std::min(dCopy, pass(false));
    dGuard = std::min(dGuard, pass(true));
  }
  if (g.nState != ASPIPERGUARD_BODY) {
    fprintf(stderr, "bench_guard: the body ended where it should not\n");
    return 1;
  }

  // One-mail sessions as smtp-source sends them, the replies as a relay gives them.
  const std::string sCommands = "EHLO client.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n";
  const std::string sMail = MakeBody(1024) + "QUIT\r\n";
  const std::string sReplies = "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n";
  const std::string sEnd = "250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n";
  const std::string sEhlo = "250-relay.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250 8BITMIME\r\n";
  std::string sIn;
  auto t0 = Clock::now();
  for (size_t k = 0; k < nSessions; ++k) {
    ASPiperGuard_Init(&g, false);
    sIn = sCommands;
    ASPiperGuard_Client(&g, sIn.data(), sIn.size(), false);
    ASPiperGuard_Relay(&g, sEhlo.data(), sEhlo.size());
    ASPiperGuard_Relay(&g, sReplies.data(), sReplies.size());
    sIn = sMail;
    ASPiperGuard_Client(&g, sIn.data(), sIn.size(), false);
    ASPiperGuard_Relay(&g, sEnd.data(), sEnd.size());
  }
  const double dSessions = Seconds(t0);

  const double dGiB = static_cast<double>(nTotal) / (1u << 30);
  printf("guard: %zu MiB of DATA body in %zu-byte pieces, the best of 5 rounds each\n", nMiB, nPiece);
  printf("  copy alone      %.3f s/GiB\n", dCopy / dGiB);
  printf("  copy and guard  %.3f s/GiB  (guard %.3f s/GiB, %.2f x the copy)\n", dGuard / dGiB,
         (dGuard - dCopy) / dGiB, dGuard / dCopy);
  printf("  one-mail session: %.2f us of guard per session (%zu sessions)\n", dSessions * 1e6 / nSessions, nSessions);
  return 0;
}
