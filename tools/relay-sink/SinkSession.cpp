// The SMTP conversation of one sink connection (SinkSession.h): splitting the
// client's bytes into command lines, answering them, and in DATA finding the
// terminator. Called with each read by the worker thread that owns the
// connection, so the session needs no lock; it adds to the shared
// statistics, which are atomic.
//
// What it trusts: whoever connects. A leading PROXY version 2 header is
// skipped unread, XCLIENT attributes are not checked, and the only check is
// an XPEHLO line's digest when a password is given. A command line longer
// than kSinkMaxCommandLine is dropped up to its end and refused.
#include "SinkSession.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "XpehloCheck.h"

namespace {

constexpr std::string_view kDataEnd = "\r\n.\r\n";
constexpr std::string_view kProxyV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
// The fixed part of a version 2 header: the signature, the version and
// command, the family, and the length of the rest (big-endian, bytes 14-15).
constexpr size_t kProxyV2Fixed = 16;
constexpr std::string_view kMailFrom = "FROM:";
constexpr std::string_view kRcptTo = "TO:";

// The length of a whole PROXY version 2 header at p (the proxy's "proxy"
// dialect sends it alone before the greeting, so it comes in one read), or 0.
// Its addresses are not used: the sink trusts whoever connects.
size_t ProxyHeaderLength(const char* p, size_t n) {
  if (n < kProxyV2Fixed || std::string_view(p, kProxyV2Signature.size()) != kProxyV2Signature) return 0;
  size_t nLen = kProxyV2Fixed + (static_cast<size_t>(static_cast<unsigned char>(p[14])) << 8) +
                static_cast<unsigned char>(p[15]);
  return nLen <= n ? nLen : 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
         });
}

bool StartsNoCase(std::string_view sv, std::string_view prefix) {
  return sv.size() >= prefix.size() && EqualNoCase(sv.substr(0, prefix.size()), prefix);
}

// The address of "FROM:<addr> params" (or of a bare "FROM:addr").
std::string_view ReversePath(std::string_view arg) {
  arg.remove_prefix(kMailFrom.size());
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  if (!arg.empty() && arg.front() == '<') {
    size_t nClose = arg.find('>');
    return arg.substr(1, nClose == std::string_view::npos ? std::string_view::npos : nClose - 1);
  }
  return arg.substr(0, arg.find(' '));
}

void ResetTransaction(SinkSession& s) {
  s.bMail = false;
  s.strFrom.clear();
  s.nRcpts = 0;
}

void StartData(SinkSession& s) {
  s.phase = SinkPhase::Data;
  memcpy(s.acTail, "\r\n", 2);
  s.nTail = 2;
  s.nBodyBytes = 0;
}

void FinishMessage(SinkSession& s, uint64_t nBodyBytes, std::string& strOut) {
  SinkStats_Message(*s.pStats, s.strFrom, s.nRcpts, nBodyBytes, s.xpehlo);
  strOut += "250 2.0.0 Ok\r\n";
  ResetTransaction(s);
  s.phase = SinkPhase::Command;
}

// Consumes body bytes up to and including the terminator; returns how many
// of the n bytes it took (all of them while the message goes on).
size_t ScanData(SinkSession& s, const char* p, size_t n, std::string& strOut) {
  // A terminator that begins in the kept tail ends within the first four new bytes.
  char acJoint[8];
  size_t nHead = std::min<size_t>(n, 4);
  memcpy(acJoint, s.acTail, s.nTail);
  memcpy(acJoint + s.nTail, p, nHead);
  for (size_t i = 0; i < s.nTail; ++i) {
    if (i + kDataEnd.size() <= s.nTail + nHead && memcmp(acJoint + i, kDataEnd.data(), kDataEnd.size()) == 0) {
      // The body ends after the terminator's CR LF; the tail's first byte
      // sits nTail bytes before the body bytes counted so far.
      uint64_t nBody = s.nBodyBytes + i + 2 - s.nTail;
      FinishMessage(s, nBody, strOut);
      return i + kDataEnd.size() - s.nTail;
    }
  }
  if (const void* pEnd = memmem(p, n, kDataEnd.data(), kDataEnd.size())) {
    size_t nAt = static_cast<size_t>(static_cast<const char*>(pEnd) - p);
    FinishMessage(s, s.nBodyBytes + nAt + 2, strOut);
    return nAt + kDataEnd.size();
  }
  s.nBodyBytes += n;
  if (n >= sizeof s.acTail) {
    memcpy(s.acTail, p + n - sizeof s.acTail, sizeof s.acTail);
    s.nTail = sizeof s.acTail;
  } else {
    size_t nJoint = s.nTail + n;
    size_t nKeep = std::min(nJoint, sizeof s.acTail);
    memcpy(s.acTail, acJoint + nJoint - nKeep, nKeep);
    s.nTail = nKeep;
  }
  return n;
}

void Command(SinkSession& s, std::string_view line, std::string& strOut) {
  size_t nSpace = line.find(' ');
  std::string_view verb = line.substr(0, nSpace);
  std::string_view arg = nSpace == std::string_view::npos ? std::string_view() : line.substr(nSpace + 1);

  if (EqualNoCase(verb, "XPEHLO")) {
    ResetTransaction(s);
    if (!s.pConfig->password) {
      s.xpehlo = XpehloState::Unchecked;
    } else if (XpehloCheck_DigestOk(arg, *s.pConfig->password)) {
      s.xpehlo = XpehloState::Ok;
    } else {
      // The session no longer speaks for any identified client.
      s.xpehlo = XpehloState::None;
      s.pStats->nBadDigests.fetch_add(1, std::memory_order_relaxed);
      strOut += "535 5.7.0 bad XPEHLO digest\r\n";
      return;
    }
    strOut += s.pReplies->strEhlo;
  } else if (EqualNoCase(verb, "XCLIENT")) {
    // The attributes are taken on trust; the answer is a new greeting.
    ResetTransaction(s);
    strOut += s.pReplies->strGreeting;
  } else if (EqualNoCase(verb, "EHLO")) {
    ResetTransaction(s);
    strOut += s.pReplies->strEhlo;
  } else if (EqualNoCase(verb, "HELO")) {
    ResetTransaction(s);
    strOut += s.pReplies->strHelo;
  } else if (EqualNoCase(verb, "MAIL")) {
    if (!StartsNoCase(arg, kMailFrom)) {
      strOut += "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
      return;
    }
    ResetTransaction(s);
    s.bMail = true;
    s.strFrom = ReversePath(arg);
    strOut += "250 2.1.0 Ok\r\n";
  } else if (EqualNoCase(verb, "RCPT")) {
    if (!StartsNoCase(arg, kRcptTo)) {
      strOut += "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
    } else if (!s.bMail) {
      strOut += "503 5.5.1 MAIL first\r\n";
    } else {
      ++s.nRcpts;
      strOut += "250 2.1.5 Ok\r\n";
    }
  } else if (EqualNoCase(verb, "DATA")) {
    if (s.nRcpts == 0) {
      // A pipelining client whose MAIL or RCPT failed must not have its body
      // read as commands, nor taken as a message.
      strOut += "503 5.5.1 RCPT first\r\n";
      return;
    }
    strOut += "354 End data with <CR><LF>.<CR><LF>\r\n";
    StartData(s);
  } else if (EqualNoCase(verb, "RSET")) {
    ResetTransaction(s);
    strOut += "250 2.0.0 Ok\r\n";
  } else if (EqualNoCase(verb, "NOOP")) {
    strOut += "250 2.0.0 Ok\r\n";
  } else if (EqualNoCase(verb, "QUIT")) {
    strOut += "221 2.0.0 Bye\r\n";
    s.phase = SinkPhase::Closed;
  } else {
    strOut += "500 5.5.2 command not recognized\r\n";
  }
}

void EndLine(SinkSession& s, std::string_view line, std::string& strOut) {
  if (s.bOverlong) {
    s.bOverlong = false;
    strOut += "500 5.5.2 line too long\r\n";
    return;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Command(s, line, strOut);
}

}  // namespace

SinkReplies SinkReplies_Build(const SinkConfig& config) {
  SinkReplies r;
  r.strGreeting = "220 " + config.strName + " ESMTP relay-sink\r\n";
  r.strHelo = "250 " + config.strName + "\r\n";
  r.strEhlo = (config.vKeywords.empty() ? "250 " : "250-") + config.strName + "\r\n";
  for (size_t i = 0; i < config.vKeywords.size(); ++i) {
    r.strEhlo += (i + 1 == config.vKeywords.size() ? "250 " : "250-") + config.vKeywords[i] + "\r\n";
  }
  return r;
}

void SinkSession_Init(SinkSession& s, const SinkConfig& config, const SinkReplies& replies, SinkStats& stats) {
  s = SinkSession{};
  s.pConfig = &config;
  s.pReplies = &replies;
  s.pStats = &stats;
}

bool SinkSession_Feed(SinkSession& s, const char* p, size_t n, std::string& strOut) {
  if (s.bFirstRead && n > 0) {
    s.bFirstRead = false;
    size_t nHeader = ProxyHeaderLength(p, n);
    p += nHeader;
    n -= nHeader;
  }
  while (n > 0 && s.phase != SinkPhase::Closed) {
    if (s.phase == SinkPhase::Data) {
      size_t nUsed = ScanData(s, p, n, strOut);
      p += nUsed;
      n -= nUsed;
      continue;
    }
    const auto* pNewline = static_cast<const char*>(memchr(p, '\n', n));
    if (pNewline == nullptr) {
      if (!s.bOverlong && s.strLine.size() + n > kSinkMaxCommandLine) {
        s.bOverlong = true;
        s.strLine.clear();
      }
      if (!s.bOverlong) s.strLine.append(p, n);
      break;
    }
    size_t nLine = static_cast<size_t>(pNewline - p);
    if (s.strLine.empty()) {
      // The usual case: the whole line is in this read.
      if (nLine > kSinkMaxCommandLine) s.bOverlong = true;
      EndLine(s, std::string_view(p, nLine), strOut);
    } else {
      if (s.strLine.size() + nLine > kSinkMaxCommandLine) s.bOverlong = true;
      if (!s.bOverlong) s.strLine.append(p, nLine);
      std::string strLine = std::move(s.strLine);
      s.strLine.clear();
      EndLine(s, strLine, strOut);
    }
    p += nLine + 1;
    n -= nLine + 1;
  }
  return s.phase != SinkPhase::Closed;
}
