// Counting messages and printing their lines and the summary. Called from
// every worker thread: the counts are relaxed atomics, and each line goes
// out in one write so lines of different threads never interleave.
#include "SinkStats.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr size_t kMaxFromShown = 256;

const char* XpehloName(XpehloState state) {
  switch (state) {
    case XpehloState::Ok:
      return "ok";
    case XpehloState::Unchecked:
      return "unchecked";
    case XpehloState::None:
      break;
  }
  return "none";
}

}  // namespace

void SinkStats_Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody reads the lines any more; the counts still hold
    }
    // write may take only part: if 60 of 100 bytes went out, the next round sends the other 40.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void SinkStats_Message(SinkStats& stats, std::string_view from, uint64_t nRcpts, uint64_t nBodyBytes,
                       XpehloState xpehlo) {
  // fetch_add returns the old count, so the first message is number 1 and no two threads get the
  // same number.
  uint64_t n = stats.nMessages.fetch_add(1, std::memory_order_relaxed) + 1;
  stats.nBytes.fetch_add(nBodyBytes, std::memory_order_relaxed);
  if (stats.bQuiet) return;
  std::string strLine = "message " + std::to_string(n) + " from=<";
  // The address is the client's text: keep the line one printable line.
  for (char c : from.substr(0, kMaxFromShown)) {
    auto b = static_cast<unsigned char>(c);
    strLine += (b < 0x20 || b >= 0x7f) ? '?' : c;
  }
  strLine += "> rcpts=" + std::to_string(nRcpts) + " bytes=" + std::to_string(nBodyBytes) +
             " xpehlo=" + XpehloName(xpehlo) + "\n";
  SinkStats_Write(strLine);
}

void SinkStats_PrintSummary(const SinkStats& stats) {
  // The counters are loaded one by one, so they agree with each other only once no thread is
  // counting.
  SinkStats_Write("relay-sink: " + std::to_string(stats.nMessages.load()) + " messages, " +
                  std::to_string(stats.nBytes.load()) + " bytes, " + std::to_string(stats.nBadDigests.load()) +
                  " bad digests\n");
}
