// ASCII-only case handling for protocol and configuration texts (bytes
// outside A-Z / a-z, UTF-8 included, are left as they are).
//
// The rules every caller of the site library (src/platform/site: these
// utilities, the access rules, the connection counts and rates, the bad-guys
// table, the address lists, the option file) can rely on:
// - No call waits on the network or on a dispatcher. An access check is
//   synchronous and names the fact it still lacks (a host name, an ident
//   user) for the caller to find (Wrap.h). Only the loaders read files: the
//   option file, FileEater, copy_file.
// - The shared tables (Wrap, ConnCounter, ConnRate, BadGuysList) are safe
//   from any thread: each keeps its state under a lock of its own, a leaf
//   held for its own work only, under which nothing of the caller runs (the
//   bad-guys table's test clock aside). The limits and penalties are fixed
//   when a table is made, and Wrap's rule texts change under its lock; each
//   is reference counted and freed by its last release.
// - Lists that are fixed once read (AddrList, the ConnLimits lists) are read
//   without a lock; the parsers and matchers (addresses, rules, URLs, case,
//   SipHash, HMAC-MD5) are pure functions of their arguments.
#pragma once

// Change s in place and return it; null is returned unchanged.
char* ascii_ucase(char* s);
char* ascii_lcase(char* s);

// Nonzero when a and b are equal ignoring ASCII case (null equals only null).
int ascii_strcaseeq(const char* a, const char* b);
