#include "util/tabwriter.h"

#include <algorithm>

#include "util/strings.h"

namespace quorvel::util {

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().push_back(Cell{});
    } else if (c == '\n') {
      lines_.push_back(Line{Cell{}});
    } else {
      lines_.back().back().text += c;
    }
  }
}

std::string TabWriter::Flush() {
  for (auto& line : lines_) {
    for (auto& cell : line) cell.width = RuneCount(cell.text);
  }
  std::string out;
  std::vector<std::size_t> widths;
  format(out, widths, 0, lines_.size());
  lines_.assign(1, Line{Cell{}});
  return out;
}

// Finds the column blocks of column widths.size() within [line0, line1),
// fixes each block's width and aligns the columns to its right recursively.
void TabWriter::format(std::string& out, std::vector<std::size_t>& widths, std::size_t line0,
                       std::size_t line1) const {
  const std::size_t column = widths.size();
  for (std::size_t cur = line0; cur < line1; cur++) {
    if (column + 1 >= lines_[cur].size()) continue;  // no tab-ended cell in this column
    writeLines(out, widths, line0, cur);
    line0 = cur;
    std::size_t width = 0;
    for (; cur < line1 && column + 1 < lines_[cur].size(); cur++) {
      width = std::max(width, lines_[cur][column].width + padding_);
    }
    widths.push_back(width);
    format(out, widths, line0, cur);
    widths.pop_back();
    line0 = cur;
  }
  writeLines(out, widths, line0, line1);
}

void TabWriter::writeLines(std::string& out, const std::vector<std::size_t>& widths, std::size_t line0,
                           std::size_t line1) const {
  for (std::size_t i = line0; i < line1; i++) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); j++) {
      out += line[j].text;
      if (j < widths.size() && widths[j] > line[j].width) out.append(widths[j] - line[j].width, ' ');
    }
    if (i + 1 < lines_.size()) out += '\n';  // the last line has no line feed of its own
  }
}

}  // namespace quorvel::util
