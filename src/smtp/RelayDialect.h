// What the two dialects other than XPEHLO put on the wire, built apart from
// the socket steps so that they can be checked alone:
//
//   xclient  XCLIENT NAME=... ADDR=... PORT=... HELO=... PROTO=... LOGIN=...
//            after the relay's EHLO reply has offered XCLIENT and the
//            attributes; values xtext, "[UNAVAILABLE]" or "[TEMPUNAVAIL]".
//   proxy    a PROXY protocol version 2 header, the first bytes on the
//            relay connection.
//
// The relay must trust the proxy's address for either: neither carries a
// digest.
//
// Pure functions of their arguments: no lock, no socket, no state.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "session/ErGreeting.h"

// xtext (RFC 3461): '!' to '~' but '+' and '=' stand for themselves, any
// other byte is '+' and two upper-case hex digits. The XCLIENT values and
// the user field of XPEHLO both use it.
std::string Xtext(std::string_view sv);

// Whether the reverse lookup's result (not null) says the client has no
// name: empty, or its "UNKNOWN"/"DNSSPOOFER" marker, case ignored.
bool client_name_absent(const char* pszName);

// The XCLIENT attributes the proxy knows, as bits.
enum : unsigned {
  XCLIENT_NAME = 1u << 0,
  XCLIENT_ADDR = 1u << 1,
  XCLIENT_PORT = 1u << 2,
  XCLIENT_HELO = 1u << 3,
  XCLIENT_PROTO = 1u << 4,
  XCLIENT_LOGIN = 1u << 5,
};

// The attributes named after the XCLIENT keyword of an EHLO reply line
// (svArgs: the text after "XCLIENT"), case ignored; names the proxy does not
// send are passed over.
unsigned xclient_offered(std::string_view svArgs);

// What the proxy knows of the client. A null text is not known.
struct XclientClient {
  const char* pszName;  // the reverse name; null: not looked up, "UNKNOWN"/"DNSSPOOFER": none
  const char* pszAddr;  // the address as text (IPv4 dotted, or IPv6)
  const char* pszPort;  // the port, decimal
  std::string_view svHelo;  // the EHLO/HELO argument; empty: none given
  int nEhlo;                // ErGreeting: ER_GREETING_NONE when no greeting yet
  const char* pszLogin;     // the user of a certificate login, or null
};

// The XCLIENT commands that tell the relay about the client, each without its
// CR LF: only the attributes in uOffered, each at most once, every command
// within the 512 characters SMTP allows a command line. One command unless
// the values are long; none when no attribute is offered.
std::vector<std::string> xclient_lines(const XclientClient& client, unsigned uOffered);

// The TLS state of the client connection for the PROXY header.
struct ProxyTls {
  const char* pszVersion;  // "TLSv1.3" and the like, or null when not known
  const char* pszCipher;   // the cipher's name, or null when not known
};

// One end of the client's connection, as the session's texts give it.
struct ProxyEnd {
  const char* pszAddr;  // IPv4 dotted or IPv6 text
  const char* pszPort;  // decimal
};

// A PROXY protocol version 2 header for the client's TCP connection (IPv4
// when both ends are, else IPv6 with an IPv4 end in its mapped form; an end
// that does not read gives a header without addresses, and the relay keeps
// the connection's own), with the TLS flag and the cipher and version fields
// when ptls is set.
std::string proxyv2_header(const ProxyEnd& client, const ProxyEnd& server, const ProxyTls* ptls);

// A PROXY protocol version 2 header with the LOCAL command and no addresses:
// the proxy's own connection (a relay check), which the relay takes as it is
// and as no client's.
std::string proxyv2_local_header();
