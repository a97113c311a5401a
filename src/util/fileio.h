// Small POSIX file helpers shared by the configuration, the history store
// and the downloads; errors read like "mkdir /path: permission denied".
#pragma once

#include <sys/types.h>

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

}  // namespace quorvel::util
