// Manual pages from the command tree. Every text comes from the same fields
// that help prints (use line, long help, flag descriptions with defaults),
// so a page cannot say something `--help` does not.
#include "cli/manpage.h"

#include <cstdint>

#include "cli/internal.h"
#include "util/strings.h"

namespace quorvel::cli {
namespace {

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when
// the bytes are not a valid, shortest-form sequence.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (b0 >= 0xF5) len = 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 2 ? b0 & 0x1Fu : len == 3 ? b0 & 0x0Fu : b0 & 0x07u;
  for (size_t k = 1; k < len; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// groff's \[uXXXX]: four hexadecimal digits, or five or six without a
// leading zero.
std::string hexCodePoint(uint32_t cp) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int shift = cp > 0xFFFFF ? 20 : cp > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4) {
    out += digits[(cp >> shift) & 0xF];
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& s) { return util::Split(s, "\n"); }

bool indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Help prose: paragraphs between blank lines are filled; indented lines
// (examples, tables of commands) keep their layout.
void appendProse(std::string& page, const std::string& text) {
  bool literal = false, pendingParagraph = false, any = false;
  for (const std::string& raw : splitLines(trimRight(text))) {
    const std::string line = trimRight(raw);
    if (blank(line)) {
      pendingParagraph = any;
      continue;
    }
    const bool wantLiteral = indented(line);
    if (literal && (!wantLiteral || pendingParagraph)) {
      page += ".fi\n";
      literal = false;
    }
    if (pendingParagraph) {
      page += ".PP\n";
      pendingParagraph = false;
    }
    if (wantLiteral && !literal) {
      page += ".nf\n";
      literal = true;
    }
    page += RoffEscape(line, literal) + "\n";
    any = true;
  }
  if (literal) page += ".fi\n";
}

std::string pageName(const Command& c) {
  std::string path = c.CommandPath();
  for (char& ch : path) {
    if (ch == ' ') ch = '-';
  }
  return path;
}

bool hasPage(const Command& c) { return Parser::IsAvailable(c) || c.Parent() == nullptr; }

std::vector<const Command*> childrenWithPages(const Command& c) {
  std::vector<const Command*> out;
  for (const Command* child : Parser::SortedChildren(c)) {
    if (hasPage(*child)) out.push_back(child);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// The lines of help's "Usage:" block, the command path in bold.
void appendSynopsis(std::string& page, const Command& c) {
  page += ".SH SYNOPSIS\n.nf\n";
  const std::string path = c.CommandPath();
  bool inUsage = false;
  for (const std::string& line : splitLines(c.UsageText())) {
    if (line == "Usage:") {
      inUsage = true;
      continue;
    }
    if (!inUsage) continue;
    if (blank(line)) break;
    std::string use = line.substr(line.find_first_not_of(' '));
    if (util::HasPrefix(use, path)) {
      page += "\\fB" + RoffEscape(path, true) + "\\fR" + RoffEscape(use.substr(path.size()), true) + "\n";
    } else {
      page += RoffEscape(use, true) + "\n";
    }
  }
  page += ".fi\n";
}

void appendOptions(std::string& page, const Command& c) {
  const std::vector<const Flag*> flags = Parser::VisibleFlagsSorted(c);
  if (flags.empty()) return;
  page += ".SH OPTIONS\n";
  for (const Flag* f : flags) {
    std::string varname, usage;
    DescribeFlag(*f, varname, usage);
    page += ".TP\n";
    if (f->shorthand) page += "\\fB\\-" + RoffEscape(std::string(1, f->shorthand), true) + "\\fR, ";
    page += "\\fB\\-\\-" + RoffEscape(f->name, true) + "\\fR";
    if (!varname.empty()) page += " \\fI" + RoffEscape(varname, true) + "\\fR";
    page += "\n";
    // Continuation lines of a description stay one paragraph under the flag.
    for (const std::string& line : splitLines(trimRight(usage))) {
      if (!blank(line)) page += RoffEscape(line.substr(line.find_first_not_of(" \t"))) + "\n";
    }
  }
}

std::string renderPage(const Command& c, const std::string& version, const std::string& date) {
  const std::string name = pageName(c);
  std::string page;
  page += ".TH \"" + RoffEscape(upper(name), true) + "\" \"1\" \"" + RoffEscape(date) + "\" \"" +
          RoffEscape(c.CommandPath().substr(0, c.CommandPath().find(' ')) + " " + version) + "\" \"User Commands\"\n";
  page += ".nh\n.ad l\n";
  page += ".SH NAME\n" + RoffEscape(name, true) + " \\- " + RoffEscape(util::Split(c.shortHelp, "\n")[0]) + "\n";
  appendSynopsis(page, c);
  page += ".SH DESCRIPTION\n";
  appendProse(page, c.longHelp.empty() ? c.shortHelp : c.longHelp);
  appendOptions(page, c);

  const std::vector<const Command*> children = childrenWithPages(c);
  if (!children.empty()) {
    page += ".SH COMMANDS\n";
    for (const Command* child : children) {
      page += ".TP\n\\fB" + RoffEscape(child->Name(), true) + "\\fR\n" +
              RoffEscape(util::Split(child->shortHelp, "\n")[0]) + "\n";
    }
  }
  std::vector<std::string> related;
  if (c.Parent()) related.push_back(pageName(*c.Parent()));
  for (const Command* child : children) related.push_back(pageName(*child));
  if (!related.empty()) {
    page += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); i++) {
      page += ".BR " + RoffEscape(related[i], true) + " (1)" + (i + 1 < related.size() ? "," : "") + "\n";
    }
  }
  return page;
}

void collect(const Command& c, const std::string& version, const std::string& date, std::vector<ManPage>& out) {
  out.push_back({pageName(c), renderPage(c, version, date)});
  for (const Command* child : childrenWithPages(c)) collect(*child, version, date, out);
}

}  // namespace

std::string RoffEscape(std::string_view text, bool code) {
  std::string out;
  out.reserve(text.size() + 8);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); i++) {
    const char ch = text[i];
    // A control character at the start of a line would be read as a request.
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    lineStart = ch == '\n';
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x80) {
      uint32_t cp = 0;
      const size_t len = decodeUtf8(text, i, cp);
      if (len == 0) {
        out += "\\[uFFFD]";
        continue;
      }
      out += "\\[u" + hexCodePoint(cp) + "]";
      i += len - 1;
      continue;
    }
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-' && code) {
      out += "\\-";
    } else if (byte < 0x20 && ch != '\n' && ch != '\t') {
      continue;  // other control bytes have no place in a page
    } else if (byte == 0x7F) {
      continue;
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<ManPage> ManPages(Command& root, const std::string& version, const std::string& date) {
  Parser::Prepare(root);
  std::vector<ManPage> out;
  collect(root, version, date, out);
  return out;
}

}  // namespace quorvel::cli
