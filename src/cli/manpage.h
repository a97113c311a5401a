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

// One item of a reference section: a term set in bold (a variable, a path,
// an exit status) and the paragraph that explains it.
struct ManItem {
  std::string term;
  std::string text;
};

// A section the command tree cannot supply, appended to the root page.
struct ManSection {
  std::string title;  // "EXIT STATUS"
  std::string intro;  // prose before the items; may be empty
  std::vector<ManItem> items;
};

struct ManOptions {
  std::string version;  // shown in the page footer: "v1.2.3"
  std::string date;     // "2026-01-02"
  // Hidden commands that still get pages, each with the subcommands a user
  // can run, named by their path below the root ("env", "job secret"). The
  // root page lists them among its commands.
  std::vector<std::string> documentedHidden;
  // Sections of the root page after its commands, in this order.
  std::vector<ManSection> rootSections;
};

// Adds the built-in commands and help flags to the tree (as a run would) and
// renders the pages, root first, then depth-first in name order. Hidden
// commands other than those in documentedHidden, and the `help` command,
// get no page.
std::vector<ManPage> ManPages(Command& root, const ManOptions& options);

// quorvel's own settings for its pages: the hidden commands that are
// documented (`env`, `doctor`) and the EXIT STATUS, ENVIRONMENT and FILES
// sections of quorvel(1).
ManOptions QuorvelManOptions(const std::string& version, const std::string& date);

// Text as roff reads it literally: backslashes escaped, a leading "." or "'"
// neutralised on every line, non-ASCII characters as \[uXXXX] escapes. With
// code set, hyphens become \- so that options copy as ASCII minus signs.
std::string RoffEscape(std::string_view text, bool code = false);

// A file as Debian installs pages and changelogs: gzip at the highest
// compression level with no file name and a zero time stamp in the header
// (what `gzip -9n` writes), so the same text always gives the same bytes.
// Empty when compression fails.
std::string GzipReproducible(std::string_view data);

}  // namespace quorvel::cli
