// A column-aligning text writer for plain-text listings.
//
// Text is collected line by line; a tab ends a cell. Consecutive lines that
// have a cell in the same column form a column block, and every cell of a
// block is padded with spaces to the width of the block's widest cell plus
// `padding`. A line without a tab ends every block above it. The text after
// the last tab of a line is written unchanged. Widths count characters, not
// bytes (an invalid UTF-8 byte counts as one), so names with accents line up.
//
// The layout is that of an elastic-tabstop writer with no minimum width,
// space padding and no flags: for one tab per line, each first cell of a run
// of tabbed lines is padded to the run's widest first cell plus `padding`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

class TabWriter {
 public:
  explicit TabWriter(std::size_t padding = 2) : padding_(padding) {}

  // Appends text; it may hold any number of tabs and line feeds.
  void Write(std::string_view text);

  // Returns the aligned text of everything written since the last Flush and
  // starts afresh. A last line without a line feed is kept without one.
  std::string Flush();

 private:
  struct Cell {
    std::string text;
    std::size_t width = 0;  // characters
  };
  using Line = std::vector<Cell>;  // all cells but the last end with a tab

  void format(std::string& out, std::vector<std::size_t>& widths, std::size_t line0, std::size_t line1) const;
  void writeLines(std::string& out, const std::vector<std::size_t>& widths, std::size_t line0,
                  std::size_t line1) const;

  std::size_t padding_;
  std::vector<Line> lines_{Line{Cell{}}};
};

}  // namespace quorvel::util
