// Reading one entry of the relay list, shared by the list and the
// configuration check so that both judge an entry alike.
#pragma once
#include <string_view>

// Splits the entry. Returns null with the host (pointing into sv), the port
// (0: none given, the scheme's default) and whether the TLS scheme named it;
// else what is wrong with the entry, which is then no relay.
const char* RelayEntry_Parse(std::string_view sv, const char* urlscheme, const char* sslurlscheme,
                             std::string_view* psvHost, unsigned* puPort, bool* pbSsl);

// As RelayEntry_Parse, for the verdict only.
const char* RelayEntry_Check(const char* pszEntry, const char* urlscheme, const char* sslurlscheme);
