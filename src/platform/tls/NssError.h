// NSPR/NSS error codes as the rest of the platform speaks them.
// Pure: a mapping of codes, no state.
#pragma once
#include <prerror.h>

#include <string>

namespace tls {

// The errno for an NSPR error: EAGAIN for would-block, the system error for
// system failures, ENOMEM, EMFILE, ENFILE, ENOBUFS or EADDRNOTAVAIL for the
// process's own lack of a resource, EPROTO for TLS and certificate failures.
int ErrnoFromPr(PRErrorCode nErr);

// "SEC_ERROR_UNKNOWN_ISSUER (-8179)" for warnings.
std::string PrErrorText(PRErrorCode nErr);

// "SSL_ERROR_NO_CYPHER_OVERLAP (Cannot communicate securely with peer: no
// common encryption algorithm(s).)": NSS's name and text, for a log line
// that says why a handshake failed.
std::string PrErrorReason(PRErrorCode nErr);

}  // namespace tls
