// Peer-supplied text on its way into a log line. Relay replies, client host
// names, EHLO arguments and certificate fields come from the network: a CR or
// LF in them would end the log line and let the peer write a line of its own.
// LogText keeps printable ASCII as it is and writes every other byte (control
// bytes, DEL, bytes above 0x7e) and the backslash itself as \xNN, so that the
// log shows exactly which bytes came. Long texts are cut after nMax bytes of
// input, marked with "...".
//
//   LogCx_Printf(plcx, LOG_FAILURE, "... from %s: %s\n", host, LogText(line, n).c_str());
//
// The temporary lives until the end of the full expression, which is all that
// LogCx_Printf needs. A text that fits kInline bytes once escaped (a reply
// line, a host name) is kept inside the object, so a log line allocates
// nothing for it.
//
// Pure: a LogText owns its escaped copy and shares nothing.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

class LogText {
 public:
  static constexpr size_t kDefaultMax = 1024;

  explicit LogText(std::string_view sv, size_t nMax = kDefaultMax) { Append(sv, nMax); }
  // A null text is logged as "(null)", as printf would have.
  explicit LogText(const char* psz) {
    if (psz == nullptr) {
      Append(std::string_view("(null)"), kDefaultMax);
      return;
    }
    Append(std::string_view(psz, strlen(psz)), kDefaultMax);
  }
  // A line read from the network, nLen bytes (none when nLen is not positive).
  LogText(const char* p, int nLen) {
    Append(std::string_view(p != nullptr ? p : "", p != nullptr && nLen > 0 ? static_cast<size_t>(nLen) : 0),
           kDefaultMax);
  }

  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;

  const char* c_str() const { return m_bHeap ? m_str.c_str() : m_ac; }
  std::string str() const { return c_str(); }

 private:
  static constexpr size_t kInline = 160;

  // The escaped length of sv (cut to nMax, with its mark).
  static size_t EscapedSize(std::string_view sv, size_t nMax) {
    const bool bCut = sv.size() > nMax;
    if (bCut) sv = sv.substr(0, nMax);
    size_t n = bCut ? 3 : 0;
    for (char ch : sv) n += Plain(static_cast<unsigned char>(ch)) ? 1 : 4;
    return n;
  }
  static bool Plain(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '\\'; }

  void Append(std::string_view sv, size_t nMax) {
    static const char kHex[] = "0123456789abcdef";
    const size_t nOut = EscapedSize(sv, nMax);
    char* p = m_ac;
    if (nOut >= kInline) {
      m_bHeap = true;
      m_str.resize(nOut);
      p = m_str.data();
    }
    const bool bCut = sv.size() > nMax;
    if (bCut) sv = sv.substr(0, nMax);
    for (char ch : sv) {
      auto c = static_cast<unsigned char>(ch);
      if (Plain(c)) {
        *p++ = static_cast<char>(c);
      } else {
        *p++ = '\\';
        *p++ = 'x';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xf];
      }
    }
    if (bCut) {
      std::memcpy(p, "...", 3);
      p += 3;
    }
    if (!m_bHeap) *p = '\0';
  }

  bool m_bHeap = false;
  char m_ac[kInline];
  std::string m_str;
};
