// What the pump's SMTP guard costs: its CPU per GiB of DATA body, read in
// the pieces the pump's client-to-relay buffers hold, beside a plain copy of
// the same bytes (the work every relayed byte costs anyway); and its CPU per
// session of the commands of a one-mail session. Divide by the proxy's CPU
// per GiB and per session (bench/proxy) for the guard's share.
//   bench_guard [--mib N] [--piece BYTES] [--sessions N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ASPiperGuard.h"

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
  size_t nMiB = 256;
  size_t nPiece = 1024;  // the pump's client-to-relay buffer
  size_t nSessions = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) nMiB = strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--piece")) nPiece = strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--sessions")) nSessions = strtoul(argv[i + 1], nullptr, 10);
  }
  std::string sBody = MakeBody(nMiB << 20);
  std::vector<char> buf(nPiece);

  // Baseline: the copy into the pump's buffer that every byte takes.
  auto t0 = Clock::now();
  for (size_t i = 0; i < sBody.size(); i += nPiece) {
    const size_t n = std::min(nPiece, sBody.size() - i);
    memcpy(buf.data(), sBody.data() + i, n);
    gSink = static_cast<unsigned char>(buf[n - 1]);
  }
  const double dCopy = Seconds(t0);

  ASPiperGuard g;
  ASPiperGuard_Init(&g, false);
  std::string sData = "DATA\r\n";
  ASPiperGuard_Client(&g, sData.data(), sData.size(), false);
  ASPiperGuard_Relay(&g, "354 go\r\n", 8);
  t0 = Clock::now();
  for (size_t i = 0; i < sBody.size(); i += nPiece) {
    const size_t n = std::min(nPiece, sBody.size() - i);
    memcpy(buf.data(), sBody.data() + i, n);
    ASPiperGuard_Client(&g, buf.data(), n, false);
    gSink = static_cast<unsigned char>(buf[n - 1]);
  }
  const double dGuard = Seconds(t0);
  if (g.nState != ASPIPERGUARD_LINE_START) {
    fprintf(stderr, "bench_guard: the body did not end where it should\n");
    return 1;
  }

  // One-mail sessions as smtp-source sends them, the replies as a relay gives them.
  const std::string sCommands = "EHLO client.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n";
  const std::string sMail = MakeBody(1024) + "QUIT\r\n";
  const std::string sReplies = "250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n";
  const std::string sEnd = "250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n";
  const std::string sEhlo = "250-relay.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250 8BITMIME\r\n";
  std::string sIn;
  t0 = Clock::now();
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

  const double dGiB = static_cast<double>(sBody.size()) / (1u << 30);
  printf("guard: %zu MiB body in %zu-byte pieces\n", nMiB, nPiece);
  printf("  copy alone      %.3f s/GiB\n", dCopy / dGiB);
  printf("  copy and guard  %.3f s/GiB  (guard %.3f s/GiB, %.2f x the copy)\n", dGuard / dGiB,
         (dGuard - dCopy) / dGiB, dGuard / dCopy);
  printf("  one-mail session: %.2f us of guard per session (%zu sessions)\n", dSessions * 1e6 / nSessions, nSessions);
  return 0;
}
