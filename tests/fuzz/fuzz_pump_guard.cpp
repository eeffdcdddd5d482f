// Feeds the input to the pump's SMTP guard as a session does: the first
// byte picks whether the relay offered CHUNKING and the size of the pieces
// the client's bytes arrive in; the rest, up to the first NUL, is the
// client's stream, and after it the relay's, handed over one line at a time
// whenever the guard waits for a reply. Checks: the relay gets as many
// bytes as the client sent, each the client's own or an 'X' where a letter
// stood; the same stream reaches the relay whatever the piece size; every
// wait ends once the relay's lines or its end have come; a refusal is
// counted for each run of bytes made X's.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/ASPiperGuard.h"
#include "FuzzUtil.h"

namespace {

struct Run {
  std::string sOut;
  uint64_t ullRefused = 0;
};

Run Drive(const std::string& sClient, const std::string& sRelay, bool bChunking, size_t nPiece) {
  ASPiperGuard g;
  ASPiperGuard_Init(&g, bChunking);
  Run r;
  std::string sBuf;
  size_t nFed = 0;
  size_t nRelay = 0;
  for (;;) {
    const size_t nTake = std::min(nPiece, sClient.size() - nFed);
    sBuf.append(sClient, nFed, nTake);
    nFed += nTake;
    const bool bEnd = nFed == sClient.size();
    for (;;) {
      ASPiperGuardCut cut = ASPiperGuard_Client(&g, sBuf.data(), sBuf.size(), bEnd);
      FUZZ_CHECK(cut.nPass <= sBuf.size());
      FUZZ_CHECK(!bEnd || cut.nWhy != ASPIPERGUARD_PARTIAL);
      r.sOut.append(sBuf, 0, cut.nPass);
      sBuf.erase(0, cut.nPass);
      while (ASPiperGuard_Awaiting(&g)) {
        if (nRelay == sRelay.size()) {
          ASPiperGuard_RelayEnded(&g);
          FUZZ_CHECK(!ASPiperGuard_Awaiting(&g));
          break;
        }
        const size_t nLF = sRelay.find('\n', nRelay);
        const size_t nLine = (nLF == std::string::npos ? sRelay.size() : nLF + 1) - nRelay;
        ASPiperGuard_Relay(&g, sRelay.data() + nRelay, nLine);
        nRelay += nLine;
      }
      if (cut.nWhy != ASPIPERGUARD_AWAIT || sBuf.empty()) break;
    }
    if (bEnd) break;
  }
  FUZZ_CHECK(sBuf.empty());
  r.ullRefused = g.ullRefused;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool bChunking = (data[0] & 0x80) != 0;
  const size_t nPiece = 1 + (data[0] & 0x1f);
  const std::string sAll(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nNul = sAll.find('\0');
  const std::string sClient = sAll.substr(0, nNul);
  const std::string sRelay = nNul == std::string::npos ? std::string() : sAll.substr(nNul + 1);

  const Run whole = Drive(sClient, sRelay, bChunking, sClient.size() + 1);
  FUZZ_CHECK(whole.sOut.size() == sClient.size());
  uint64_t ullRuns = 0;
  for (size_t i = 0; i < sClient.size(); ++i) {
    if (whole.sOut[i] == sClient[i]) continue;
    FUZZ_CHECK(whole.sOut[i] == 'X' && std::isalpha(static_cast<unsigned char>(sClient[i])));
    if (i == 0 || whole.sOut[i - 1] == sClient[i - 1]) ++ullRuns;
  }
  FUZZ_CHECK(ullRuns <= whole.ullRefused);
  const Run pieces = Drive(sClient, sRelay, bChunking, nPiece);
  FUZZ_CHECK(pieces.sOut == whole.sOut);
  FUZZ_CHECK(pieces.ullRefused == whole.ullRefused);
  return 0;
}
