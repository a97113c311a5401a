#include "util/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "util/random.h"

namespace quorvel::util {

namespace {

constexpr int kMaxRemoveDepth = 64;
constexpr int kTempAttempts = 16;

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + (dir.back() == '/' ? "" : "/") + std::string(name);
}

// The directory part of path with its slash ("" for a bare name), to name a
// temporary file beside it in messages.
std::string dirPrefix(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

Result<std::string> tempName() {
  auto bytes = RandomBytes(6);
  if (!bytes.ok()) return bytes.err;
  static const char* kHex = "0123456789abcdef";
  std::string name = ".qv-";
  for (unsigned char b : bytes.value) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

// Opens one level below dir, making it first when asked. O_NOFOLLOW makes a
// link in its place fail instead of leading elsewhere.
Result<Fd> openLevel(int dir, const std::string& elem, const std::string& path, mode_t mode, bool create) {
  for (bool made = false;;) {
    int fd = ::openat(dir, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    const int err = errno;
    if (err == ENOENT && create && !made) {
      // EEXIST means something appeared meanwhile: the open decides what it is.
      if (::mkdirat(dir, elem.c_str(), mode) != 0 && errno != EEXIST) return SystemError("mkdir", path, errno);
      made = true;
      continue;
    }
    if (err == ENOENT) return Error(SystemError("open", path, err).text(), kNotExistKind);
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Error(path + " is a symbolic link, not a directory");
      }
      return SystemError("mkdir", path, ENOTDIR);
    }
    return SystemError("open", path, err);
  }
}

Error removeAt(int dir, const std::string& name, const std::string& path, int depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return SystemError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxRemoveDepth) return Error(path + ": nested too deeply");
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP && errno != ENOTDIR) return SystemError("open", path, errno);
    if (fd >= 0) {
      std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
      if (!d) {
        int err = errno;
        ::close(fd);
        return SystemError("open", path, err);
      }
      // The names are read first: removing entries while reading the
      // directory may make readdir skip some.
      std::vector<std::string> names;
      errno = 0;
      while (struct dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      if (errno != 0) return SystemError("readdir", path, errno);
      for (const auto& n : names) {
        if (Error e = removeAt(::dirfd(d.get()), n, joinPath(path, n), depth + 1)) return e;
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return SystemError("unlinkat", path, errno);
      }
      return {};
    }
    // Replaced by something that is not a directory since the lstat: removed
    // as an entry below.
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return SystemError("unlinkat", path, errno);
  return {};
}

}  // namespace

Result<Fd> OpenDirBeneath(const std::string& base, std::string_view rel, mode_t mode, bool create) {
  const std::string start = base.empty() ? "." : base;
  Fd dir(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir && errno == ENOENT && create) {
    // The base is trusted, so making it by name is safe.
    if (Error e = MkdirAll(start, mode)) return e;
    dir = Fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) {
    const int err = errno;
    Error e = SystemError("open", start, err);
    return err == ENOENT ? Error(e.text(), kNotExistKind) : e;
  }
  std::string path = base;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string elem(rel.substr(pos, slash - pos));
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    path = joinPath(path, elem);
    auto next = openLevel(dir.get(), elem, path, mode, create);
    if (!next.ok()) return next.err;
    dir = std::move(next.value);
  }
  return dir;
}

Result<EntryKind> EntryAt(int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryKind::Absent;
    return SystemError("lstat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

Error ReplaceAt(int dirfd, const std::string& name, std::string_view data, mode_t mode, const std::string& path) {
  auto kind = EntryAt(dirfd, name, path);
  if (!kind.ok()) return kind.err;
  // A FIFO or a device is never opened (opening a FIFO for writing blocks
  // until someone reads it); a directory could not be renamed over anyway.
  if (kind.value == EntryKind::Directory || kind.value == EntryKind::Other) {
    return Error(path + " is not a regular file");
  }
  std::string tmp;
  Fd fd;
  for (int attempt = 0; !fd; attempt++) {
    auto t = tempName();
    if (!t.ok()) return t.err;
    tmp = t.value;
    fd = Fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && (errno != EEXIST || attempt + 1 >= kTempAttempts)) {
      return SystemError("open", dirPrefix(path) + tmp, errno).Wrap("failed to create temp file");
    }
  }
  Error err = WriteAll(fd.get(), data, path);
  // A regular file that is replaced keeps its permission bits (a document
  // made private stays private); a link, or nothing, gets mode. The entry is
  // looked at again, never followed: it may have changed since.
  struct stat old {};
  if (!err && kind.value == EntryKind::Regular && ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 0777) != 0) {
    err = SystemError("chmod", path, errno);
  }
  if (::close(fd.release()) != 0 && !err) err = SystemError("close", path, errno);
  if (!err && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) err = SystemError("rename", path, errno);
  if (err) ::unlinkat(dirfd, tmp.c_str(), 0);
  return err;
}

Error RemoveAllAt(int dirfd, const std::string& name, const std::string& path) {
  return removeAt(dirfd, name, path, 0);
}

}  // namespace quorvel::util
