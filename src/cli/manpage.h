// Manual pages in roff (man(7) macros) rendered from the command tree: one
// page for the root and one for every command a user can run or open, so the
// installed pages say exactly what `--help` says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace quorvel::cli {

struct ManPage {
  std::string name;  // "quorvel-job-status": the command path joined by '-'
  std::string roff;  // the page source, section 1
};

// Adds the built-in commands and help flags to the tree (as a run would) and
// renders the pages, root first, then depth-first in name order. Hidden
// commands and the `help` command get no page.
std::vector<ManPage> ManPages(Command& root, const std::string& version, const std::string& date);

// Text as roff reads it literally: backslashes escaped, a leading "." or "'"
// neutralised on every line, non-ASCII characters as \[uXXXX] escapes. With
// code set, hyphens become \- so that options copy as ASCII minus signs.
std::string RoffEscape(std::string_view text, bool code = false);

}  // namespace quorvel::cli
