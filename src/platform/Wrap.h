// Access rules in the TCP-wrapper style. The rule language is described in
// docs/access-rules.md; in short, a rule text holds rules separated by ';' or
// line ends:
//
//   [+|-] daemons : clients
//
// '+' (or no sign) grants, '-' denies. Daemon patterns are ALL or names
// matched against pszDaemon, optionally "daemon@serverpattern". Client
// patterns are ALL, LOCAL, KNOWN, UNKNOWN, PARANOID, host names, ".domain"
// suffixes, addresses, "a.b." prefixes, net/mask, net/bits and
// "user@hostpattern"; either list may end in "EXCEPT list".
//
// The first rule that matches decides. When none matches, the answer is deny
// if the rule set holds at least one granting rule, grant otherwise (so an
// empty rule set grants).
//
// Checking is synchronous and lazy: a fact the request does not have yet (the
// client's or the server's host name, the client's ident user) is asked for
// only when a rule whose outcome depends on it has to be evaluated, and the
// caller fills it in and checks again.
//
// A rule set is shared: checks take the shared side of its lock, adding and
// clearing the exclusive side (SiteUtil.h gives the site library's rules).
#pragma once
#include <netinet/in.h>

struct Wrap;
struct WrapRequest;

// One end of the connection.
struct HostInfo {
  // Filled from the socket by the library when sin_family is still 0 (a
  // caller that knows the addresses may fill sinAddr itself; szAddr is then
  // derived from it). An IPv6 side has sin_family AF_INET6 and its address
  // in sin6Addr (a caller that knows it sets both; with sin6Addr left zero
  // the address counts as unknown and no address pattern covers the side).
  // An IPv4-mapped IPv6 address from the socket is kept as IPv4.
  struct sockaddr_in sinAddr;
  char szAddr[16];  // dotted text of sinAddr
  struct sockaddr_in6 sin6Addr;  // the IPv6 address when sinAddr.sin_family is AF_INET6
  char szAddr6[46];              // its text (INET6_ADDRSTRLEN)
  // Host name: null = not looked up yet; "UNKNOWN" (no reverse name) or
  // "DNSSPOOFER" (the forward lookup did not confirm it) = looked up, no
  // usable name; an empty text counts as "UNKNOWN". Not owned by the library.
  const char* pszName;
  WrapRequest* pwr;  // back pointer, set by the library
};

// The request. Zero-fill it, set s and pszDaemon; the caller fills the names
// and the ident user as Wrap_CheckRequest asks for them.
struct WrapRequest {
  int s;                  // connected socket the addresses are read from
  const char* pszDaemon;  // service name the daemon patterns are matched against
  // Ident user: null = not asked yet; "UNKNOWN" = the query failed or named no
  // user (a caller must store "UNKNOWN", not null, after an answer without a
  // user, or the check asks again). Not owned by the library.
  const char* pszIdent;
  HostInfo hiServer;
  HostInfo hiClient;
  // A label of the caller's (for its log lines); the library does not read it.
  const char* pszRuleset;
  // The peer's address as the caller learnt it when it accepted the
  // connection (family 0 when it has none). It spares the system call where
  // only the address is wanted (WrapRequest_ToTransportInfo); a check still
  // asks the socket, which also tells whether the peer is there at all.
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
  } saPeerAccepted;
  // Bits WRAP_FILLED_* for the parts the library filled in itself. The library
  // allocates nothing in the request, so nothing in it needs freeing.
  unsigned bfThingsToFree;
  // The rule that decided the last check, as written (cut to fit); empty
  // when no rule matched and the default decided.
  char szDecidedBy[160];
};

// Sets one side's address from a sockaddr_in or sockaddr_in6 (an IPv4-mapped
// IPv6 address becomes IPv4, as when read from the socket), for a caller that
// has it already (accept returns the peer's) and so spares the system call.
// Other families leave the side as it was.
void HostInfo_SetAddress(HostInfo* phi, const struct sockaddr* psa);

enum {
  WRAP_FILLED_CLIENT_ADDR = 1,
  WRAP_FILLED_SERVER_ADDR = 2,
};

// Answers of Wrap_CheckRequest besides 0 (grant) and WRAP_DENY.
enum {
  WRAP_DENY = -1,
  // No answer at all: the client's address had to be read from the socket
  // and could not be, because the connection has no peer any more (the
  // client reset it, which can happen before the first check). Negative, so
  // that a caller that knows only grant and deny still refuses.
  WRAP_CLIENT_GONE = -2,
  // No answer: a rule text given to the rule set could not be read. What
  // that text said is unknown, so the others must not decide alone (a deny
  // that fails to load would turn into a grant). Negative, for the same
  // reason as above.
  WRAP_UNREADABLE = -3,
  WRAP_NEED_CLIENT_NAME = 1,
  WRAP_NEED_SERVER_NAME = 2,
  WRAP_NEED_IDENT = 3,
};

// An empty rule set with one reference. Rule sets are safe to use from any
// thread; a check sees the rules as they were when it started.
Wrap* Wrap_New(void);
void Wrap_AddRef(Wrap* pw);
// Drops a reference; the last one frees the rule set.
void Wrap_Release(Wrap* pw);

// Empties the rule set, and forgets a text that could not be read.
void Wrap_ClearFilters(Wrap* pw);
// Adds one rule text (one or more rules) before the text at position nIndex
// (-1 or past the end: at the end). Returns 0, or nonzero when the text is not
// valid rule syntax (or null); a rejected text adds none of its rules, and
// from then on every check of the rule set answers WRAP_UNREADABLE until
// Wrap_ClearFilters.
int Wrap_AddFilter(Wrap* pw, int nIndex, const char* pszText);

// Whether a rule text can be read, for a caller that wants to tell before any
// connection comes (a configuration check). 0 when it can; otherwise nonzero
// with the first rule that cannot be read copied into pszBad (cut to nBad - 1
// bytes, terminated) when nBad > 0. A null text cannot be read.
int Wrap_CheckText(const char* pszText, char* pszBad, int nBad);

// 0 grant, WRAP_DENY, or WRAP_NEED_* when a rule that must be evaluated needs
// a fact the request lacks; WRAP_UNREADABLE, whatever the request, when a text
// added since the last Wrap_ClearFilters was refused. Fills the request's addresses from its socket when
// they are not filled yet; WRAP_CLIENT_GONE (also with a null rule set) when
// the client's address is missing and the socket has no peer to read it from.
int Wrap_CheckRequest(Wrap* pw, WrapRequest* pwr);

// Nonzero when the request's socket has no peer any more (a reset
// connection). A fact gathered about the connection after that (an ident
// answer) says nothing about the client.
int WrapRequest_ClientGone(const WrapRequest* pwr);

// Writes the connection's transport text, "tcp:CLIENT:PORT-SERVER:PORT" (for
// instance "tcp:198.51.100.7:40312-192.0.2.10:25"; an IPv6 end in brackets,
// "tcp:[2001:db8::7]:40312-[2001:db8::1]:25"), terminated, into pszBuf.
// The text never holds blanks or control characters. Returns its length, or 0
// (with an empty text when nBuf > 0) when the addresses are unknown or the
// text does not fit in nBuf bytes. Fills the addresses like Wrap_CheckRequest.
int WrapRequest_ToTransportInfo(WrapRequest* pwr, char* pszBuf, int nBuf);
