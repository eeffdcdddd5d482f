#include "NssError.h"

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
    case PR_OUT_OF_MEMORY_ERROR:
      return ENOMEM;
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
