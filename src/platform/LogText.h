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
// LogCx_Printf needs.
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
      m_str = "(null)";
      return;
    }
    Append(std::string_view(psz, strlen(psz)), kDefaultMax);
  }
  // A line read from the network, nLen bytes (none when nLen is not positive).
  LogText(const char* p, int nLen) {
    Append(std::string_view(p != nullptr ? p : "", p != nullptr && nLen > 0 ? static_cast<size_t>(nLen) : 0),
           kDefaultMax);
  }

  const char* c_str() const { return m_str.c_str(); }
  const std::string& str() const { return m_str; }

 private:
  void Append(std::string_view sv, size_t nMax) {
    static const char kHex[] = "0123456789abcdef";
    const bool bCut = sv.size() > nMax;
    if (bCut) sv = sv.substr(0, nMax);
    m_str.reserve(sv.size() + 8);
    for (char ch : sv) {
      auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c <= 0x7e && c != '\\') {
        m_str.push_back(static_cast<char>(c));
      } else {
        m_str += "\\x";
        m_str.push_back(kHex[c >> 4]);
        m_str.push_back(kHex[c & 0xf]);
      }
    }
    if (bCut) m_str += "...";
  }

  std::string m_str;
};
