/*
 * Opens a path without blocking and hands back the descriptor only once it is known to be a
 * regular file.
 */
#include "util/localfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quorvel::util {

LocalFile OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  LocalFile out;
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    out.missing = e == ENOENT;
    out.err = SystemError("open", path, e);
    return out;
  }
  out.fd = Fd(fd);
  // Checked on the open descriptor, not the path, so the answer holds for this very file even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = SystemError("fstat", path, errno);
    out.fd.reset();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.err = Error("open " + path + ": not a regular file");
    out.fd.reset();
    return out;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return out;
}

}  // namespace quorvel::util
