// Reading one entry of the relay list, shared by the list and the
// configuration check so that both judge an entry alike.
// Pure functions, no state.
#pragma once
#include <string_view>

// How the proxy introduces the client to a relay (SmtpRelayDialect, and a
// per-relay scheme in SmtpRelays: "xpehlo://", "xclient://", "proxy://").
enum {
  RELAY_DIALECT_XPEHLO = 0,   // the keyed XPEHLO line (the default)
  RELAY_DIALECT_XCLIENT = 1,  // EHLO, then XCLIENT with the client's attributes
  RELAY_DIALECT_PROXY = 2,    // a PROXY protocol v2 header before the greeting
};
// The dialect a setting names ("xpehlo", "xclient", "proxy", case ignored);
// -1 for any other text or null.
int RelayDialect_Parse(const char* pszName);

// Splits the entry. Returns null with the host (pointing into sv), the port
// (0: none given, the scheme's default), whether the TLS scheme named it and
// the dialect a dialect scheme named (-1: none, the list's); else what is
// wrong with the entry, which is then no relay. The dialect schemes are plain
// TCP: the dialect and TLS to the relay are not combined in one entry.
const char* RelayEntry_Parse(std::string_view sv, const char* urlscheme, const char* sslurlscheme,
                             std::string_view* psvHost, unsigned* puPort, bool* pbSsl, int* pnDialect);

// As RelayEntry_Parse, for the verdict only.
const char* RelayEntry_Check(const char* pszEntry, const char* urlscheme, const char* sslurlscheme);

// For an entry that parses: what may mislead in how it is written (a scheme
// that is read past), or null.
const char* RelayEntry_Note(const char* pszEntry, const char* urlscheme);
