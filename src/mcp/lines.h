// The server's input: one message per line from a descriptor, read in
// chunks, each line at most a given size. A longer line is reported once and
// its bytes are dropped up to its line feed, so one oversized message never
// costs more memory than the limit and the lines after it are read as usual.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::mcp {

class LineReader {
 public:
  // Reads fd; a byte readable on wakeFd (-1: none) interrupts a wait for
  // input (a signal handler writes one there).
  LineReader(int fd, int wakeFd, std::size_t maxBytes);

  enum class Status {
    Line,     // `line` holds the next line, without its "\n"
    TooLong,  // the next line is longer than maxBytes: it is skipped
    End,      // end of input (or a read error); nothing more comes
    Woken,    // wakeFd became readable (its bytes are left unread)
  };
  Status Next(std::string& line);

 private:
  int fd_;
  int wakeFd_;
  std::size_t max_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool skipping_ = false;    // dropping the rest of an oversized line
  bool ended_ = false;
};

}  // namespace quorvel::mcp
