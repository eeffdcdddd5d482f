// NSPR/NSS error codes as the rest of the platform speaks them.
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

}  // namespace tls
