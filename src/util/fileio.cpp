#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/localfile.h"

namespace quorvel::util {

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, ENOTDIR);
  }
  // Create the parents first, then this one.
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // For "/a/b/" the trimmed parent is "/a/b", the slash is at 2 and the recursion gets "/a". A
  // bare name or a child of the root has no parent to create, which ends the recursion.
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(parent.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have created it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, err);
  }
  return {};
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(int fd, const std::string& path, std::size_t limit) {
  std::string data;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) data.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = regular ? ::pread(fd, buf, sizeof buf, off) : ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    // data.size() stays at or below limit, so the subtraction cannot wrap; adding n to the size
    // instead could overflow with kNoSizeLimit.
    if (static_cast<std::size_t>(n) > limit - data.size()) return SystemError("read", path, EFBIG);
    data.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return data;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  // Only a regular file: a FIFO planted at the path would block for ever.
  LocalFile file = OpenRegularFile(path, O_RDONLY);
  if (file.err) return file.missing ? Error(file.err.text(), kNotExistKind) : file.err;
  return ReadAll(file.fd.get(), path, limit);
}

std::string TempPrefixBeside(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "./.qv-";
  return path.substr(0, slash + 1) + ".qv-";
}

Error ReplaceFile(const std::string& target, std::string_view data, const ReplaceOptions& opts) {
  std::string path = target;
  struct stat st {};
  if (opts.followSymlink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  bool keep = opts.keepModeAndOwner && ::stat(path.c_str(), &st) == 0;
  std::string tmp = TempPrefixBeside(path) + "XXXXXX.tmp";
  Fd fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));  // mode 0600
  if (!fd) return SystemError("open", path, errno);
  Error err = WriteAll(fd.get(), data, tmp);
  if (!err && keep) {
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Not permitted for another owner: the file becomes ours, as a new one would.
    }
    if (!opts.privateMode && ::fchmod(fd.get(), st.st_mode & 07777) != 0) err = SystemError("chmod", tmp, errno);
  }
  if (!err && opts.sync && ::fsync(fd.get()) != 0) err = SystemError("sync", tmp, errno);
  if (::close(fd.release()) != 0 && !err) err = SystemError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SystemError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace quorvel::util
