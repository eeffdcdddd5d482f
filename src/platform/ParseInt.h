// A whole decimal number of a command-line text, within a range: the text is
// the number and nothing else (no blanks, no '+', nothing after it).
// Header-only and stateless, so that the host and relay-sink, which links
// no platform library, read their numbers alike.
#pragma once
#include <charconv>
#include <string_view>

// Sets n and returns true when sv is a number in [nMin, nMax]; leaves n as it
// was otherwise.
inline bool ParseInt(std::string_view sv, int nMin, int nMax, int& n) {
  int v = 0;
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
  if (ec != std::errc() || p != sv.data() + sv.size() || v < nMin || v > nMax) return false;
  n = v;
  return true;
}
