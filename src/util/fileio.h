// Small POSIX file helpers shared by the configuration, the history store,
// the model cache, the turn context and the downloads; errors read like
// "mkdir /path: permission denied".
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::util {

// Creates dir and its missing parents with mode (before the umask). An
// existing directory is success, also one that another process created
// meanwhile; an existing non-directory is "mkdir <dir>: not a directory".
Error MkdirAll(const std::string& dir, mode_t mode);

// Writes all of data to fd, resuming after short writes and EINTR; path only
// names the file in the error.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// The error kind of ReadFile when the file does not exist.
inline constexpr const char* kNotExistKind = "not_exist";

// No limit on the size of what ReadAll and ReadFile read.
inline constexpr std::size_t kNoSizeLimit = SIZE_MAX;

// Reads the whole file behind fd, resuming after EINTR. A regular file is read
// from its start with positional reads, whatever the descriptor's offset (an
// O_APPEND descriptor stands at the end after a write) and without moving it;
// anything else is read from where it stands. More than limit bytes is
// "read <path>: file too large"; path only names the file in errors.
Result<std::string> ReadAll(int fd, const std::string& path, std::size_t limit);

// Opens path read-only and reads it whole. A missing file is an error of kind
// kNotExistKind ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path, std::size_t limit);

// How ReplaceFile treats the file it replaces.
struct ReplaceOptions {
  // An existing file keeps its mode and, where permitted, its owner (a run
  // under sudo must not leave the user a file they cannot read); otherwise
  // the new file has mode 0600, as a new file always has.
  bool keepModeAndOwner = false;
  // The file holds a secret: whatever mode an existing file had, the new one
  // has mode 0600 (its owner is still kept with keepModeAndOwner).
  bool privateMode = false;
  // When path is a symbolic link, the file it points to is replaced.
  bool followSymlink = false;
  // Flush the data to disk before the rename.
  bool sync = true;
};

// The start of a temporary file's path in the directory of path:
// "<dir>/.qv-" ("./.qv-" for a bare name). Temporary names are this, a few
// random characters and ".tmp", at most 16 bytes in all, so a legal final
// name of any length (up to NAME_MAX) can always be written through one.
std::string TempPrefixBeside(const std::string& path);

// Replaces the file at path with data in one step: data goes to a private
// temporary file beside it ("<dir>/.qv-XXXXXX.tmp", mode 0600), which is renamed
// over path, so a reader sees the old file or the new one whole and two
// writers never share a temporary file. On failure the temporary file is
// removed and path is unchanged.
Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts);

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up without closing it (to close it by hand and see
  // the result).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvel::util
