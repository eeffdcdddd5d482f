// One line of the virtual-domain file split into fields, and the canonical
// form of a server address. Both work on the caller's buffers; no state, no
// lock.
#pragma once

#include "platform/MemCx.h"

// The fields of one line; they point into the line buffer, which the
// tokeniser has cut up in place. apszFields ends with a null entry.
struct VDLine {
  int nNumFields;
  char** apszFields;
};

// Splits pszLine in place into fields separated by spaces and tabs. A field
// is a bare word or a quoted text ("..." or '...'): a backslash directly
// before the field's own quote character makes that quote part of the text
// (the backslash goes); other backslashes stay. The field array comes from
// pmcx. Returns the field count, 0 for a line without fields and for a
// rejected line: an unterminated quote, a quote inside a bare word, or a
// closing quote not followed by a blank or the line end.
int vdstrchop(char* pszLine, VDLine* pvdl, MemCx* pmcx);

// The size of the output buffer of CanonicalizePortString: room for
// "[" INET6_ADDRSTRLEN "]:65535".
enum { VD_PORT_STRING_MAX = 56 };

// A server address into its canonical text:
//   "a.b.c.d" or "a.b.c.d:port" into the dotted address;
//   "[ipv6]" or "[ipv6]:port" (any text inet_pton takes for an IPv6
//   address) into "[" the address as inet_ntop writes it "]";
// followed by ":" and the decimal port when the port is above 0 (port 0 to
// 65535, with "0x" and leading "0" prefixes). pszOutput holds
// VD_PORT_STRING_MAX bytes. FALSE for null input, a bad port, an IPv4
// address inet_addr refuses (255.255.255.255 included), an IPv6 address
// inet_pton refuses and an IPv6 address without brackets.
int CanonicalizePortString(const char* pszInput, char* pszOutput);
