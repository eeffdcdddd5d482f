// NSPR and NSS error codes turned into the errno values the socket layer
// reports. Pure: no state.
#include "platform/tls/NssError.h"

#include <secerr.h>
#include <sslerr.h>

#include <cerrno>

namespace tls {

int ErrnoFromPr(PRErrorCode nErr) {
  switch (nErr) {
    case PR_WOULD_BLOCK_ERROR:
      return EAGAIN;
    case PR_CONNECT_RESET_ERROR:
      return ECONNRESET;
    // The peer closed in the middle of a record or of the handshake.
    case PR_END_OF_FILE_ERROR:
      return ECONNRESET;
    // The process's own lack says so, as the system call's errno would: the
    // caller tells it apart from a peer's failure. NSS's allocation failure
    // is a SEC error and would otherwise read as a TLS failure.
    case PR_OUT_OF_MEMORY_ERROR:
    case SEC_ERROR_NO_MEMORY:
      return ENOMEM;
    case PR_PROC_DESC_TABLE_FULL_ERROR:
      return EMFILE;
    case PR_SYS_DESC_TABLE_FULL_ERROR:
      return ENFILE;
    case PR_INSUFFICIENT_RESOURCES_ERROR:
      return ENOBUFS;
    case PR_ADDRESS_NOT_AVAILABLE_ERROR:
      return EADDRNOTAVAIL;
    default:
      break;
  }
  if (IS_SSL_ERROR(nErr) || IS_SEC_ERROR(nErr)) return EPROTO;
  int nOs = PR_GetOSError();
  return nOs != 0 ? nOs : EIO;
}

std::string PrErrorText(PRErrorCode nErr) {
  const char* pszName = PR_ErrorToName(nErr);
  std::string s = pszName ? pszName : "error";
  s += " (" + std::to_string(nErr) + ")";
  return s;
}

std::string PrErrorReason(PRErrorCode nErr) {
  const char* pszName = PR_ErrorToName(nErr);
  const char* pszText = PR_ErrorToString(nErr, PR_LANGUAGE_I_DEFAULT);
  // An error no table knows still gets its number.
  std::string s = pszName ? pszName : "error " + std::to_string(nErr);
  if (pszText && *pszText) s += std::string(" (") + pszText + ")";
  return s;
}

}  // namespace tls
