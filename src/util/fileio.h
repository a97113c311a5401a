// Small POSIX file helpers shared by the configuration, the history store
// and the downloads; errors read like "mkdir /path: permission denied".
#pragma once

#include <sys/types.h>
#include <unistd.h>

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

 private:
  int fd_ = -1;
};

}  // namespace quorvel::util
