// URL splitting for the site's directory and web addresses.
//
//   scheme://host[:port][/path[?attrs[?scope[?filter[?extensions]]]]]
//
// Schemes: ldap (port 389), ldaps (636, secure), http (80), https (443,
// secure), in any case. A text without "://" is read as host[:port][/path]
// under the default scheme. For LDAP URLs the path is the base DN and the
// query parts are those of an LDAP URL; for http the query is not split.
// Percent escapes (%XX) are decoded in the path and the query parts; a bad
// escape, an escaped NUL, an empty or non-numeric port, a port outside 1-65535,
// user information ("user@"), blanks or control characters fail the parse.
//
// All texts of the record point into the record's own store: they stay valid
// as long as the record, whatever becomes of the parsed text (a plain copy of
// the record still points into the original). A URL longer than about 1 KB
// fails.
//
// Pure: url_parse writes only the caller's record.
#pragma once

enum {
  URLPARSE_HOST = 1,    // a host was given
  URLPARSE_PORT = 2,    // a port was given (port holds the scheme's default otherwise)
  URLPARSE_LDAP = 4,    // an LDAP URL (dn, attrs, scope, filter, exts are set)
  URLPARSE_SECURE = 8,  // the scheme names a TLS connection (ldaps, https)
};

enum { URLPARSE_SCOPE_NONE = -1, URLPARSE_SCOPE_BASE = 0, URLPARSE_SCOPE_ONE = 1, URLPARSE_SCOPE_SUB = 2 };

struct urlparse {
  const char* scheme;  // lower case
  const char* host;    // null when the URL names none ("ldap:///o=x")
  int port;
  unsigned int flags;  // URLPARSE_*
  const char* path;    // decoded, without the leading '/'; "" when none
  const char* dn;      // LDAP: the base DN (the path); null otherwise
  const char* attrs;   // LDAP: the attribute list as written; null when none
  int scope;           // LDAP: URLPARSE_SCOPE_*
  const char* filter;  // LDAP: null when none
  const char* exts;    // LDAP: extensions; null when none
  char acStore[1040];
};

// Parses nLen bytes of pszUrl (-1: up to its terminator; the text is not
// changed) into *pu. pszDefaultScheme applies to a text without a scheme
// (null: "ldap"). nReserved and nParts are reserved (callers pass 0 and 76).
// Returns 0, or nonzero when the text is not a URL this parser accepts (*pu
// then holds no texts).
int url_parse(urlparse* pu, const char* pszUrl, int nLen, const char* pszDefaultScheme, int nReserved, int nParts);
