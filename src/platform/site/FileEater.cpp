// Line-by-line file reader over stdio's getline, which grows its buffer to fit
// any line.
// No lock: one owner at a time, on the caller's thread.
#include "platform/FileEater.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

struct FileEater {
  FILE* pf;
  char* pszBuf;     // getline's buffer, reused from line to line
  size_t nBufSize;
};

FileEater* FileEater_New(const char* pszPath, int* pnErr) {
  int nErr = 0;
  FileEater* pfe = nullptr;
  FILE* pf = pszPath != nullptr ? fopen(pszPath, "re") : nullptr;
  if (pszPath == nullptr) {
    nErr = EINVAL;
  } else if (pf == nullptr) {
    nErr = errno;
  } else {
    // A directory opens for reading but never yields a line.
    struct stat st;
    if (fstat(fileno(pf), &st) != 0) {
      nErr = errno;
    } else if (S_ISDIR(st.st_mode)) {
      nErr = EISDIR;
    } else {
      // calloc leaves pszBuf null and nBufSize 0, which makes getline allocate the buffer itself.
      pfe = static_cast<FileEater*>(calloc(1, sizeof(FileEater)));
      if (pfe == nullptr) nErr = ENOMEM;
    }
  }
  if (pfe == nullptr) {
    if (pf != nullptr) fclose(pf);
    if (pnErr != nullptr) *pnErr = nErr;
    // Set after fclose, which may change errno.
    errno = nErr;
    return nullptr;
  }
  pfe->pf = pf;
  if (pnErr != nullptr) *pnErr = 0;
  return pfe;
}

// Returns 0 at the end of the file, -1 with errno set on failure, or the first nonzero value from
// fn, which stops the reading. A later call goes on with the next line.
int FileEater_EatByLine(FileEater* pfe, FileEaterLineFn fn, void* pCx) {
  for (;;) {
    errno = 0;
    ssize_t nRead = getline(&pfe->pszBuf, &pfe->nBufSize, pfe->pf);
    if (nRead < 0) {
      // getline returns -1 both at the end and on a read error; the stream's error flag tells them
      // apart.
      if (ferror(pfe->pf)) {
        if (errno == 0) errno = EIO;
        return -1;
      }
      return 0;
    }
    size_t nLen = static_cast<size_t>(nRead);
    if (nLen > 0 && pfe->pszBuf[nLen - 1] == '\n') {
      --nLen;
      // A CR is dropped only in front of an LF: "ab\r\n" gives length 2, but a last line "ab\r"
      // without LF keeps its CR.
      if (nLen > 0 && pfe->pszBuf[nLen - 1] == '\r') --nLen;
    }
    pfe->pszBuf[nLen] = '\0';
    if (nLen > static_cast<size_t>(INT_MAX)) {
      errno = EOVERFLOW;
      return -1;
    }
    int nRv = fn(pCx, pfe->pszBuf, static_cast<int>(nLen));
    if (nRv != 0) return nRv;
  }
}

void FileEater_Delete(FileEater* pfe) {
  if (pfe == nullptr) return;
  fclose(pfe->pf);
  free(pfe->pszBuf);
  free(pfe);
}
