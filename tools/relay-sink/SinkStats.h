// What the sink has taken in, shared by every event loop thread, and the
// lines it prints about it on standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

enum class XpehloState { None, Unchecked, Ok };

struct SinkStats {
  std::atomic<uint64_t> nMessages{0};
  std::atomic<uint64_t> nBytes{0};       // body bytes as received, dot-stuffing included
  std::atomic<uint64_t> nBadDigests{0};  // XPEHLO lines refused with 535
  bool bQuiet = false;                   // set before the threads start, read only after
};

// Counts one message and, unless quiet, prints its line (one write, so lines
// of different threads never interleave).
void SinkStats_Message(SinkStats& stats, std::string_view from, uint64_t nRcpts, uint64_t nBodyBytes,
                       XpehloState xpehlo);
void SinkStats_PrintSummary(const SinkStats& stats);
// Writes all of text to standard output.
void SinkStats_Write(std::string_view text);
