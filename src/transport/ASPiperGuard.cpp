// The pump's SMTP view of a relayed session (see ASPiperGuard.h).
//
// A line ends at LF, with or without the CR before it: relays that take a
// bare LF as a line end must not see a command where the guard sees none.
// For the same reason a body ends at the first line "." whatever its line
// end, and a BDAT count is trusted only in its strict form, from a relay
// that offered CHUNKING; anything less sure is read as command lines.
#include "transport/ASPiperGuard.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The longest first word looked at: XFORWARD, STARTTLS.
constexpr size_t kVerbMax = 8;

// Where a body line stands on the way to the end-of-data line.
enum { BODY_LINE_START = 0, BODY_DOT = 1, BODY_DOT_CR = 2, BODY_MID_LINE = 3 };

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool EndsWord(char c) { return IsBlank(c) || c == '\n'; }

bool WordIs(std::string_view word, const char* pszCommand) {
  return word.size() == strlen(pszCommand) && strncasecmp(word.data(), pszCommand, word.size()) == 0;
}

// A STARTTLS (or its short form) that a relay took would hide everything
// after it from the guard.
bool IsRefused(std::string_view word) {
  return ASPiperGuard_IsIntroduction(word.data(), word.size()) || WordIs(word, "starttls") || WordIs(word, "tls");
}

// The first word of a command line, all of it in p[0..n).
void Guard_LineWord(ASPiperGuard* me, char* p, size_t n) {
  me->nLine = ASPIPERGUARD_PLAIN;
  me->nArgsLen = 0;
  if (n > kVerbMax) return;
  std::string_view word(p, n);
  if (IsRefused(word)) {
    memset(p, 'X', n);
    ++me->ullRefused;
  } else if (WordIs(word, "quit")) {
    me->bQuit = true;
  } else if (WordIs(word, "data")) {
    me->nLine = ASPIPERGUARD_DATA;
  } else if (WordIs(word, "bdat")) {
    me->nLine = ASPIPERGUARD_BDAT;
  }
}

// "BDAT" SP count [SP "LAST"], blanks around the words and one CR at the end
// allowed; the count fits 19 digits. Anything else: not a chunk to skip.
bool Guard_ChunkSize(const ASPiperGuard* me, uint64_t* pullSize) {
  if (me->nArgsLen >= sizeof me->achArgs) return false;
  std::string_view args(me->achArgs, me->nArgsLen);
  size_t i = 0;
  auto skipBlanks = [&] {
    size_t nFrom = i;
    while (i < args.size() && IsBlank(args[i])) ++i;
    return i > nFrom;
  };
  if (!skipBlanks()) return false;
  size_t nDigits = 0;
  uint64_t ull = 0;
  while (i < args.size() && args[i] >= '0' && args[i] <= '9') {
    if (++nDigits > 19) return false;
    ull = ull * 10 + static_cast<uint64_t>(args[i] - '0');
    ++i;
  }
  if (nDigits == 0) return false;
  if (skipBlanks() && i + 4 <= args.size() && WordIs(args.substr(i, 4), "last")) {
    i += 4;
    skipBlanks();
  }
  if (i != args.size()) return false;
  *pullSize = ull;
  return true;
}

void Guard_LineEnd(ASPiperGuard* me) {
  ++me->ullRequests;
  me->nState = ASPIPERGUARD_LINE_START;
  uint64_t ullSize = 0;
  if (me->nLine == ASPIPERGUARD_DATA) {
    me->nState = ASPIPERGUARD_DATA_REPLY;
    me->ullDataRequest = me->ullRequests;
  } else if (me->nLine == ASPIPERGUARD_BDAT && me->bChunking && Guard_ChunkSize(me, &ullSize) && ullSize > 0) {
    me->nState = ASPIPERGUARD_CHUNK;
    me->ullChunkLeft = ullSize;
  }
}

// The first LF in p[i..n) that is the last byte or has a '.' behind it: the
// only places where a body can end. Bodies are most of the bytes a client
// sends, so this looks at 16 or 32 of them at a time.
size_t Guard_NextDotLine(const char* p, size_t i, size_t n);

#if defined(__x86_64__)
// The lanes of p[k..k+32) that hold an LF with a dot behind it.
__attribute__((target("avx2"))) inline uint32_t Guard_DotLineMask(const char* p, size_t k) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 1));
  return static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('.')))));
}

__attribute__((target("avx2"))) size_t Guard_NextDotLineAvx2(const char* p, size_t i, size_t n) {
  auto mask = [p](size_t k) __attribute__((target("avx2"))) { return Guard_DotLineMask(p, k); };
  // Two steps a turn, one branch: bodies are long and places to stop rare.
  for (; i + 64 < n; i += 64) {
    const uint64_t u = mask(i) | (static_cast<uint64_t>(mask(i + 32)) << 32);
    if (u != 0) return i + static_cast<size_t>(__builtin_ctzll(u));
  }
  for (; i + 32 < n; i += 32) {
    const uint32_t u = mask(i);
    if (u != 0) return i + static_cast<size_t>(__builtin_ctz(u));
  }
  return i;
}

size_t Guard_NextDotLineSse2(const char* p, size_t i, size_t n) {
  const __m128i vLF = _mm_set1_epi8('\n');
  const __m128i vDot = _mm_set1_epi8('.');
  for (; i + 16 < n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vLF), _mm_cmpeq_epi8(b, vDot))));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  return i;
}

// A static initialiser may run before the compiler's own CPU probe.
const bool gbAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

size_t Guard_NextDotLine(const char* p, size_t i, size_t n) {
#if defined(__x86_64__)
  // Wide steps up to where fewer than a step's bytes (plus the one behind) are left.
  i = gbAvx2 ? Guard_NextDotLineAvx2(p, i, n) : Guard_NextDotLineSse2(p, i, n);
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' && (i + 1 == n || p[i + 1] == '.')) return i;
  }
  return n;
}

// Body bytes from i on; returns where the scan stopped (after the end-of-data
// line, or n).
size_t Guard_Body(ASPiperGuard* me, const char* p, size_t i, size_t n) {
  while (i < n) {
    if (me->nBodyCol == BODY_MID_LINE) {
      const size_t nLF = Guard_NextDotLine(p, i, n);
      if (nLF == n) return n;
      i = nLF + 1;
      me->nBodyCol = BODY_LINE_START;
      continue;
    }
    const char c = p[i++];
    bool bEnd = false;
    switch (me->nBodyCol) {
      case BODY_LINE_START:
        me->nBodyCol = c == '.' ? BODY_DOT : c == '\n' ? BODY_LINE_START : BODY_MID_LINE;
        break;
      case BODY_DOT:
        bEnd = c == '\n';
        me->nBodyCol = c == '\r' ? BODY_DOT_CR : c == '\n' ? BODY_LINE_START : BODY_MID_LINE;
        break;
      default:  // BODY_DOT_CR
        bEnd = c == '\n';
        me->nBodyCol = c == '\n' ? BODY_LINE_START : BODY_MID_LINE;
        break;
    }
    if (bEnd) {
      ++me->ullRequests;  // the end of the body gets the mail's reply
      me->nState = ASPIPERGUARD_LINE_START;
      return i;
    }
  }
  return n;
}

}  // namespace

bool ASPiperGuard_IsIntroduction(const char* p, size_t n) {
  std::string_view word(p, n);
  return WordIs(word, "xclient") || WordIs(word, "xforward") || WordIs(word, "xpehlo");
}

void ASPiperGuard_Init(ASPiperGuard* me, bool bChunking) {
  *me = ASPiperGuard{};
  me->bChunking = bChunking;
}

ASPiperGuardCut ASPiperGuard_Client(ASPiperGuard* me, char* p, size_t n, bool bEnd) {
  size_t i = 0;
  while (i < n) {
    switch (me->nState) {
      case ASPIPERGUARD_LINE_START: {
        while (i < n && IsBlank(p[i])) ++i;
        if (i == n) break;
        if (p[i] == '\n') {  // a line of blanks is still answered
          ++i;
          ++me->ullRequests;
          break;
        }
        size_t j = i;
        while (j < n && j - i <= kVerbMax && !EndsWord(p[j])) ++j;
        // A short word at the end may go on in the next bytes: held back
        // until it is complete, as only a whole word can be made unknown.
        if (j == n && j - i <= kVerbMax && !bEnd) return {i, ASPIPERGUARD_PARTIAL};
        Guard_LineWord(me, p + i, j - i);
        i = j;
        me->nState = ASPIPERGUARD_LINE;
        break;
      }
      case ASPIPERGUARD_LINE: {
        const void* pLF = memchr(p + i, '\n', n - i);
        const size_t nEnd = pLF ? static_cast<size_t>(static_cast<const char*>(pLF) - p) : n;
        if (me->nLine == ASPIPERGUARD_BDAT) {
          // One byte past the record's size marks a line too long to trust.
          const size_t nRoom = sizeof me->achArgs - std::min(me->nArgsLen, sizeof me->achArgs);
          const size_t nCopy = std::min(nEnd - i, nRoom);
          memcpy(me->achArgs + me->nArgsLen, p + i, nCopy);
          me->nArgsLen += nCopy;
          if (nEnd - i > nRoom) me->nArgsLen = sizeof me->achArgs;
        }
        if (!pLF) return {n, ASPIPERGUARD_ALL};
        i = nEnd + 1;
        Guard_LineEnd(me);
        if (me->nState == ASPIPERGUARD_DATA_REPLY) return {i, i < n ? ASPIPERGUARD_AWAIT : ASPIPERGUARD_ALL};
        break;
      }
      case ASPIPERGUARD_DATA_REPLY:
        return {i, ASPIPERGUARD_AWAIT};
      case ASPIPERGUARD_BODY:
        i = Guard_Body(me, p, i, n);
        break;
      default: {  // ASPIPERGUARD_CHUNK
        const uint64_t ullTake = std::min<uint64_t>(n - i, me->ullChunkLeft);
        i += static_cast<size_t>(ullTake);
        me->ullChunkLeft -= ullTake;
        if (me->ullChunkLeft == 0) me->nState = ASPIPERGUARD_LINE_START;
        break;
      }
    }
  }
  return {n, ASPIPERGUARD_ALL};
}

void ASPiperGuard_FirstCommand(ASPiperGuard* me, const char* p, size_t n) {
  std::string line(p, n);
  line += "\r\n";
  ASPiperGuard_Client(me, line.data(), line.size(), false);
}

bool ASPiperGuard_Awaiting(const ASPiperGuard* me) { return me->nState == ASPIPERGUARD_DATA_REPLY; }

bool ASPiperGuard_Relay(ASPiperGuard* me, const char* p, size_t n) {
  bool bEndedWait = false;
  size_t i = 0;
  while (i < n) {
    if (me->nReplyCol >= 4) {
      const void* pLF = memchr(p + i, '\n', n - i);
      if (!pLF) return bEndedWait;
      i = static_cast<size_t>(static_cast<const char*>(pLF) - p);
    }
    const char c = p[i++];
    if (c != '\n') {
      if (me->nReplyCol < 4) me->achReply[me->nReplyCol++] = c;
      continue;
    }
    // "250-" goes on; "250 ", "250" or anything shorter is a reply's last line.
    const bool bLast = me->nReplyCol < 4 || me->achReply[3] != '-';
    const bool b354 = me->nReplyCol >= 3 && memcmp(me->achReply, "354", 3) == 0;
    me->nReplyCol = 0;
    if (!bLast) continue;
    ++me->ullReplies;
    if (me->nState == ASPIPERGUARD_DATA_REPLY && me->ullReplies >= me->ullDataRequest) {
      me->nState = b354 ? ASPIPERGUARD_BODY : ASPIPERGUARD_LINE_START;
      me->nBodyCol = BODY_LINE_START;
      bEndedWait = true;
    }
  }
  return bEndedWait;
}

void ASPiperGuard_RelayEnded(ASPiperGuard* me) {
  me->bRelayEnded = true;
  if (me->nState == ASPIPERGUARD_DATA_REPLY) me->nState = ASPIPERGUARD_LINE_START;
}
