// Opening a local input (a picture, the configuration, the history) without
// trusting what the path names: a FIFO would block the open or the read
// forever, a device such as /dev/zero never ends. Only a regular file is read.
#pragma once

#include <string>

#include "util/error.h"
#include "util/fileio.h"

namespace quorvel::util {

struct LocalFile {
  Fd fd;
  Error err;             // set when fd is not open
  bool missing = false;  // the path does not exist (ENOENT)
};

// Opens path with flags | O_NONBLOCK | O_CLOEXEC (mode for O_CREAT), then
// refuses anything but a regular file with "open <path>: not a regular
// file". A regular file gets its blocking mode back before it is returned.
LocalFile OpenRegularFile(const std::string& path, int flags, mode_t mode = 0600);

}  // namespace quorvel::util
