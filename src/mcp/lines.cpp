/*
 * Splits a descriptor's bytes into lines through a buffer that outlives each call. Next first
 * serves what is already buffered, then deals with an oversized or final line, and only then waits
 * in poll and reads more. Several lines from one read are therefore returned one per call without
 * waiting.
 */
#include "mcp/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::mcp {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, int wakeFd, std::size_t maxBytes) : fd_(fd), wakeFd_(wakeFd), max_(maxBytes) {}

LineReader::Status LineReader::Next(std::string& line) {
  for (;;) {
    const std::size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (skipping_) {
        // The tail of a line already reported as too long.
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        skipping_ = false;
        continue;
      }
      // The whole line is already buffered, so it is dropped at once and `skipping_` is not
      // needed.
      if (nl > max_) {
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Status::TooLong;
      }
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return Status::Line;
    }
    // The next search starts here, so a line arriving in many chunks is not rescanned. With a
    // limit of 10, 10 bytes without a feed wait for more; 11 are refused.
    scanned_ = buf_.size();
    if (skipping_) {
      buf_.clear();
      scanned_ = 0;
    } else if (buf_.size() > max_) {
      buf_.clear();
      scanned_ = 0;
      skipping_ = true;
      return Status::TooLong;
    }
    if (ended_) {
      // A last line without a line feed still counts; the rest of an
      // oversized one does not.
      if (skipping_ || buf_.empty()) return Status::End;
      line.swap(buf_);
      buf_.clear();
      scanned_ = 0;
      return Status::Line;
    }

    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      continue;
    }
    if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) return Status::Woken;
    // A hang-up or error without POLLIN also goes on to read, which reports the end.
    if (fds[0].revents == 0) continue;
    char chunk[kChunk];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ended_ = true;
    } else if (got == 0) {
      ended_ = true;
    } else {
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace quorvel::mcp
