// copy_file: copy into a temporary file beside the target, then move it into
// place, so that a half-written copy is never visible under the target name.
// No state: blocking file I/O on the caller's thread.
#include "platform/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Closes a descriptor and, unless released, removes the temporary file.
struct TempFile {
  int fd = -1;
  std::string path;
  ~TempFile() {
    int nSaved = errno;
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
    errno = nSaved;
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    int nSaved = errno;
    if (fd >= 0) close(fd);
    errno = nSaved;
  }
};

int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t nDone = write(fd, p, n);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return 0;
}

}  // namespace

int copy_file(const char* pszFrom, const char* pszTo, int bOverwrite) {
  if (pszFrom == nullptr || pszTo == nullptr || *pszTo == '\0') {
    errno = EINVAL;
    return -1;
  }
  Fd src;
  src.fd = open(pszFrom, O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return -1;
  struct stat st;
  if (fstat(src.fd, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (!bOverwrite && access(pszTo, F_OK) == 0) {
    errno = EEXIST;
    return -1;
  }

  // The temporary file lives in the target's directory so that the final
  // rename or link never crosses file systems.
  std::string_view to(pszTo);
  size_t nSlash = to.rfind('/');
  std::string dir = nSlash == std::string_view::npos ? std::string() : std::string(to.substr(0, nSlash + 1));
  std::string base(nSlash == std::string_view::npos ? to : to.substr(nSlash + 1));
  TempFile tmp;
  std::string tmpl = dir + "." + base + ".XXXXXX";
  tmp.fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) return -1;
  tmp.path = tmpl;

  char buf[64 * 1024];
  for (;;) {
    ssize_t nRead = read(src.fd, buf, sizeof buf);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (nRead == 0) break;
    if (WriteAll(tmp.fd, buf, static_cast<size_t>(nRead)) != 0) return -1;
  }
  if (fchmod(tmp.fd, st.st_mode & 0777) != 0) return -1;
  if (fsync(tmp.fd) != 0) return -1;
  int fd = tmp.fd;
  tmp.fd = -1;
  if (close(fd) != 0) return -1;

  if (bOverwrite) {
    if (rename(tmp.path.c_str(), pszTo) != 0) return -1;
    tmp.path.clear();
  } else {
    // Both fail with EEXIST when the target appeared meanwhile. link serves
    // file systems without RENAME_NOREPLACE; the temporary name is removed then.
    if (renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, pszTo, RENAME_NOREPLACE) == 0) {
      tmp.path.clear();
    } else if (errno != EINVAL && errno != ENOSYS) {
      return -1;
    } else if (link(tmp.path.c_str(), pszTo) != 0) {
      return -1;
    }
  }
  return 0;
}
