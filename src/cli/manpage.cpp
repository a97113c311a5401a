// Manual pages from the command tree. Every text comes from the same fields
// that help prints (use line, long help, flag descriptions with defaults),
// so a page cannot say something `--help` does not.
#include "cli/manpage.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "cli/internal.h"
#include "output/output.h"
#include "util/env.h"
#include "util/strings.h"

namespace quorvel::cli {
namespace {

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when
// the bytes are not a valid, shortest-form sequence.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only start overlong two-byte
  // forms, so both groups get length 0. Bytes from 0xF5 up land in the three-byte case here and
  // are put back to 0 by the next statement.
  size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (b0 >= 0xF5) len = 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The mask strips the length marker from the lead byte; each continuation byte then adds six
  // bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  cp = len == 2 ? b0 & 0x1Fu : len == 3 ? b0 & 0x0Fu : b0 & 0x07u;
  for (size_t k = 1; k < len; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Rejects longer encodings of a value that fits a shorter one: E0 80 AF decodes to 0x2F, below
  // the three-byte minimum 0x800. Surrogates and values past 0x10FFFF fail too. cp has been
  // written by then, so a caller may use it only when the returned length is not 0.
  const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// groff's \[uXXXX]: four hexadecimal digits, or five or six without a
// leading zero.
std::string hexCodePoint(uint32_t cp) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The first shift fixes the digit count: 0xE9 starts at 12 and gives "00E9", 0x1F600 starts at
  // 16 and gives "1F600".
  for (int shift = cp > 0xFFFFF ? 20 : cp > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4) {
    out += digits[(cp >> shift) & 0xF];
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& s) { return util::Split(s, "\n"); }

// Looks at the first byte only; an empty line does not count as indented.
bool indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// True for an empty line as well. Callers test this before they take a substring from the first
// non-blank byte, because that position exists only when the line is not blank.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Help prose: paragraphs between blank lines are filled; indented lines
// (examples, tables of commands) keep their layout.
void appendProse(std::string& page, const std::string& text) {
  // literal is true while a .nf block is open, pendingParagraph remembers a blank line not yet
  // written out, and any tells whether text has been written. For "A", an empty line, "  b", "C"
  // the output is A, .PP, .nf, "  b", .fi, C.
  bool literal = false, pendingParagraph = false, any = false;
  for (const std::string& raw : splitLines(trimRight(text))) {
    const std::string line = trimRight(raw);
    if (blank(line)) {
      // Blank lines before the first text leave this false, so a section never opens with .PP;
      // several blank lines in a row give a single .PP.
      pendingParagraph = any;
      continue;
    }
    const bool wantLiteral = indented(line);
    // A literal block also ends at a blank line, even if the next line is indented again: .fi, .PP
    // and a new .nf follow in that order, so that .PP never falls inside unfilled text.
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
    // Literal lines are mostly examples to be copied, so their hyphens are written as minus signs;
    // filled prose keeps plain hyphens. Trailing blanks are already gone from the line.
    page += RoffEscape(line, literal) + "\n";
    any = true;
  }
  // Text that ends in an indented block leaves .nf in force; without this the sections that follow
  // would be set unfilled.
  if (literal) page += ".fi\n";
}

// The same name serves as ManPage name, page title, NAME entry and cross reference, so these agree
// with each other. "quorvel job status" becomes "quorvel-job-status".
std::string pageName(const Command& c) {
  std::string path = c.CommandPath();
  for (char& ch : path) {
    if (ch == ' ') ch = '-';
  }
  return path;
}

// The command path below the root: "job status" of "quorvel job status".
std::string pathBelowRoot(const Command& c) {
  const std::string path = c.CommandPath();
  const size_t space = path.find(' ');
  // The root's path has no space and gives an empty string. The cut is at the first space, so the
  // root's own name must not contain one.
  return space == std::string::npos ? "" : path.substr(space + 1);
}

bool documentedHidden(const Command& c, const ManOptions& o) {
  // Being listed is not enough: the command must also have a handler or an available subcommand,
  // otherwise its page would describe something that cannot be used.
  if (!c.hidden || !(c.run != nullptr || Parser::HasAvailableSubCommands(c))) return false;
  // The comparison is with the whole path, so "env" matches that command alone; its subcommands
  // are judged one by one through hasPage.
  return std::find(o.documentedHidden.begin(), o.documentedHidden.end(), pathBelowRoot(c)) != o.documentedHidden.end();
}

bool hasPage(const Command& c, const ManOptions& o) {
  // The root gets a page unconditionally, which gives the walk in collect its starting point.
  return c.Parent() == nullptr || Parser::IsAvailable(c) || documentedHidden(c, o);
}

// The COMMANDS list, the SEE ALSO list and the recursion in collect all take their children from
// here, so a page refers only to pages that are rendered too. The order is that of SortedChildren.
std::vector<const Command*> childrenWithPages(const Command& c, const ManOptions& o) {
  std::vector<const Command*> out;
  for (const Command* child : Parser::SortedChildren(c)) {
    if (hasPage(*child, o)) out.push_back(child);
  }
  return out;
}

std::string upper(std::string s) {
  for (char& ch : s) {
    // Only ASCII letters change. Bytes of multi-byte characters pass through untouched, so
    // RoffEscape can still decode them afterwards.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// The lines of help's "Usage:" block, the command path in bold.
void appendSynopsis(std::string& page, const Command& c) {
  // No-fill mode keeps each usage line on a line of its own; filling would run several forms of
  // the command together.
  page += ".SH SYNOPSIS\n.nf\n";
  const std::string path = c.CommandPath();
  bool inUsage = false;
  for (const std::string& line : splitLines(c.UsageText())) {
    // Everything before the exact line "Usage:" is skipped, and the first blank line after it ends
    // the block, so later parts of the usage text, such as flag lists, stay out of the synopsis.
    if (line == "Usage:") {
      inUsage = true;
      continue;
    }
    if (!inUsage) continue;
    if (blank(line)) break;
    std::string use = line.substr(line.find_first_not_of(' '));
    // For the line "  quorvel job status [flags]" the path "quorvel job status" goes in bold and "
    // [flags]" follows in roman. A line that does not begin with the path is written without bold.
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
  // A command with no visible flags gets no OPTIONS heading at all.
  if (flags.empty()) return;
  page += ".SH OPTIONS\n";
  for (const Flag* f : flags) {
    std::string varname, usage;
    DescribeFlag(*f, varname, usage);
    // .TP takes the next output line as the tag and what follows as the indented body. The short
    // form, long form and placeholder must therefore share one line, and the line break comes only
    // after the placeholder.
    page += ".TP\n";
    if (f->shorthand) page += "\\fB\\-" + RoffEscape(std::string(1, f->shorthand), true) + "\\fR, ";
    page += "\\fB\\-\\-" + RoffEscape(f->name, true) + "\\fR";
    // A bool flag has no placeholder, so its tag ends with the name. A string flag "output" with
    // shorthand "o" would read -o, --output string, the last word in italics.
    if (!varname.empty()) page += " \\fI" + RoffEscape(varname, true) + "\\fR";
    page += "\n";
    // Continuation lines of a description stay one paragraph under the flag.
    for (const std::string& line : splitLines(trimRight(usage))) {
      // Leading blanks are cut because roff breaks the line at one that starts with a space, and
      // blank lines are dropped because they would put vertical space into the paragraph.
      if (!blank(line)) page += RoffEscape(line.substr(line.find_first_not_of(" \t"))) + "\n";
    }
  }
}

// A reference section: its prose, then one tagged paragraph per item.
void appendSection(std::string& page, const ManSection& section) {
  page += ".SH " + RoffEscape(upper(section.title), true) + "\n";
  // An empty intro writes nothing, so the first item follows the heading directly.
  if (!section.intro.empty()) appendProse(page, section.intro);
  for (const ManItem& item : section.items) {
    page += ".TP\n\\fB" + RoffEscape(item.term, true) + "\\fR\n" + RoffEscape(item.text) + "\n";
  }
}

std::string renderPage(const Command& c, const ManOptions& o) {
  const std::string name = pageName(c);
  std::string page;
  // The .TH arguments are title, section, date, source and manual name. The source is the root's
  // name, cut from the path at its first space, plus the version: "quorvel v1.2.3". For the root
  // itself find gives npos and substr keeps the whole path.
  page += ".TH \"" + RoffEscape(upper(name), true) + "\" \"1\" \"" + RoffEscape(o.date) + "\" \"" +
          RoffEscape(c.CommandPath().substr(0, c.CommandPath().find(' ')) + " " + o.version) +
          "\" \"User Commands\"\n";
  // Turns hyphenation off and sets text flush left, so command and option names are neither split
  // at a line end nor stretched apart.
  page += ".nh\n.ad l\n";
  // Tools that index manual pages read this section as "name \- description" on one line, so only
  // the first line of the short help is used.
  page += ".SH NAME\n" + RoffEscape(name, true) + " \\- " + RoffEscape(util::Split(c.shortHelp, "\n")[0]) + "\n";
  appendSynopsis(page, c);
  page += ".SH DESCRIPTION\n";
  // A command without long help still gets a description, taken from its short help.
  appendProse(page, c.longHelp.empty() ? c.shortHelp : c.longHelp);
  appendOptions(page, c);

  const std::vector<const Command*> children = childrenWithPages(c, o);
  if (!children.empty()) {
    page += ".SH COMMANDS\n";
    for (const Command* child : children) {
      // Here too a child's short help is cut to its first line, which becomes the body under the
      // bold name.
      page += ".TP\n\\fB" + RoffEscape(child->Name(), true) + "\\fR\n" +
              RoffEscape(util::Split(child->shortHelp, "\n")[0]) + "\n";
    }
  }
  // The sections about exit statuses, variables and files hold for the whole program, so they
  // appear once, on the root page, and not on each command's page.
  if (c.Parent() == nullptr) {
    for (const ManSection& section : o.rootSections) appendSection(page, section);
  }
  // The parent comes first, then the children. A command below the root has a parent and so gets
  // this section even when it is a leaf.
  std::vector<std::string> related;
  if (c.Parent()) related.push_back(pageName(*c.Parent()));
  for (const Command* child : children) related.push_back(pageName(*child));
  if (!related.empty()) {
    page += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); i++) {
      // .BR sets its arguments alternately bold and roman and joins them without the space between
      // them, so the output reads "quorvel-job(1),". The last entry has no comma.
      page += ".BR " + RoffEscape(related[i], true) + " (1)" + (i + 1 < related.size() ? "," : "") + "\n";
    }
  }
  return page;
}

void collect(const Command& c, const ManOptions& o, std::vector<ManPage>& out) {
  // The page is added before the recursion, which puts a parent ahead of its children. A command
  // without a page is not entered, so nothing below it gets a page either.
  out.push_back({pageName(c), renderPage(c, o)});
  for (const Command* child : childrenWithPages(c, o)) collect(*child, o, out);
}

// The exit statuses: one item per status, the status taken from the error
// codes the output module maps to it, so a changed mapping shows here.
ManSection exitStatusSection() {
  struct Row {
    std::vector<std::string> codes;  // error codes ending with this status
    std::string meaning;
  };
  // Only the first code of a row is looked up for the number; the others are just named beside it.
  // Codes may share a row only while the output module maps them to the same status.
  const Row rows[] = {
      {{output::kInternal, output::kNotFound},
       "an unexpected failure, or a job, canvas or file that does not exist; also parser errors (an unknown "
       "command or flag, a wrong number of arguments), which print the usage on standard error"},
      {{output::kAuthFailed}, "no workspace or token is known, or the service refused the token"},
      {{output::kValidationError}, "a flag or argument was refused, or an output file exists"},
      {{output::kGenerationFailed}, "the job failed, it has no asset, or the credits do not suffice"},
      {{output::kTimeout}, "waiting for a job ran out of time"},
      {{output::kConcurrencyLimitReached}, "the workspace runs as many jobs as it may"},
  };
  ManSection s{"EXIT STATUS",
               "Every invocation prints one document on standard output; its exit status classifies it. An "
               "error document names its code, and each code has one status.",
               {}};
  // Success has no error code to look up, so its status is written out here.
  s.items.push_back({"0", "Success, also of job wait for a job that failed (without --download), and of help."});
  for (const Row& row : rows) {
    std::string codes;
    for (const std::string& code : row.codes) codes += (codes.empty() ? "" : ", ") + code;
    s.items.push_back({std::to_string(output::exitCodeForErrorCode(row.codes.front())),
                       codes + ": " + row.meaning + "."});
  }
  // The numbers are fixed text: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
  s.items.push_back({"130, 143",
                     "job wait, job wait-many or job download stopped by SIGINT (Ctrl-C) or SIGTERM: the progress "
                     "line is cleared, a partial download removed, and an INTERNAL document \"interrupted by SIGINT\" "
                     "(or SIGTERM) printed; the status is 128 plus the signal number."});
  return s;
}

// Every variable the client reads, the names from util/env.h where the
// client reads them itself (the proxy variables are libcurl's).
ManSection environmentSection() {
  using namespace env;
  // The braces fill ManSection in field order: title, intro, items. Terms built from the constants
  // follow a renamed variable; Join with an empty separator merely concatenates, which lets the
  // descriptions name other variables through their constants as well.
  return {
      "ENVIRONMENT",
      "Unset and empty are the same.",
      {
          {kEnvEnv,
           "The environment to use: local, prod or one added with quorvel env set. Wins over the choice "
           "stored by quorvel env use. Read by every command."},
          {kEnvAPIURL,
           "The API base address of every service call; wins over everything else. A trailing / "
           "is dropped."},
          {kEnvAPIBaseURL, util::Join({"The same, when ", kEnvAPIURL, " is unset."}, "")},
          {kEnvCLIToken,
           util::Join({"The token of every service call; wins over ", kEnvToken, " and the configuration file."}, "")},
          {kEnvToken, util::Join({"The token, when ", kEnvCLIToken, " is unset."}, "")},
          {kEnvWorkspace, "The workspace ID of the commands that need one; wins over the configuration file."},
          {kEnvLogRequests,
           "With 1, true or yes: one line per request on standard error (pictures and turn "
           "tokens redacted, headers never shown)."},
          {kEnvUserID,
           "Keeps a separate history file per user of one workspace "
           "(<workspace>.user-<id>.jsonl)."},
          {kEnvOutputDir, util::Join({"The default output directory of scrape ($", kEnvOutputDir, "/scrape)."}, "")},
          {kEnvOutputManifest,
           "A JSON Lines file that receives one line per file written by job download, "
           "job wait --download and the other commands that write files."},
          {kEnvTurnID, "The agent turn the client runs in (attach, agent turns)."},
          {kEnvCanvasID,
           "The canvas of the canvas commands and agent turns, when no argument or --canvas "
           "names one."},
          {kEnvCanvasAgentChatID, "The agent chat of the turn."},
          {kEnvCanvasTurnToken, "The turn token sent with generations inside an agent turn."},
          {kEnvCanvasContextFile, "A JSON file holding the turn context instead of the variables above."},
          {kEnvHome,
           "Where the configuration (~/.quorvel/config.json), the history (~/.quorvel/history/) and "
           "the user's skills (~/.claude/skills/) are."},
          {kEnvXDGCacheHome,
           "The cache directory when it is an absolute path (else ~/.cache); the model "
           "catalogue is cached in quorvel/models/ beneath it."},
          {kEnvTmpDir, "Where attach and ask write the files of a turn (else /tmp)."},
          {util::Join({kEnvSSLCertFile, kEnvSSLCertDir}, ", "),
           "A certificate bundle and a directory of certificates that replace the system trust store for "
           "every https request."},
          {"http_proxy, HTTPS_PROXY, ALL_PROXY", "The proxy of every request, read by libcurl."},
          {"NO_PROXY, no_proxy", "Hosts reached without the proxy; loopback addresses never use one."},
      }};
}

// The files the client reads and writes, and where the installation puts
// the completion scripts.
ManSection filesSection() {
  // The empty intro makes appendSection go straight to the items. Variable names such as
  // QUORVEL_USER_ID and XDG_CACHE_HOME are spelled out in these texts, so a change in util/env.h
  // has to be repeated here by hand.
  return {"FILES",
          "",
          {
              {"~/.quorvel/config.json",
               "The configuration: environments with their addresses and tokens, the current environment and the "
               "workspace. Written by login and the env commands under a lock (config.json.lock beside it), "
               "mode 0600. quorvel doctor shows what it holds, never the token."},
              {"~/.quorvel/history/<workspace>.jsonl",
               "The local history: one line per job started in the workspace, without picture data or turn "
               "tokens (<workspace>.user-<id>.jsonl with QUORVEL_USER_ID). Changed only under a lock; the "
               "directory has mode 0700, the files 0600."},
              {"$XDG_CACHE_HOME/quorvel/models/",
               "The cached model catalogue (~/.cache/quorvel/models/ when XDG_CACHE_HOME is unset or not "
               "absolute), one file per service address. Shell completion of --model reads it; models list "
               "--refresh renews it."},
              {"~/.claude/skills/<skill>/SKILL.md, .claude/skills/<skill>/SKILL.md",
               "The skills quorvel skill install writes for Claude Code: in the home directory (scope user) or "
               "the working directory (scope project). quorvel init claude-code writes command files to "
               ".claude/commands/."},
              {"/usr/share/bash-completion/completions/quorvel",
               "The bash completion script, loaded on demand by the bash-completion package."},
              {"/usr/share/zsh/vendor-completions/_quorvel", "The zsh completion script."},
              {"/usr/share/fish/vendor_completions.d/quorvel.fish",
               "The fish completion script. The scripts are installed under the installation prefix (/usr for "
               "the package); quorvel completion <shell> prints the same script."},
          }};
}

}  // namespace

std::string RoffEscape(std::string_view text, bool code) {
  std::string out;
  out.reserve(text.size() + 8);
  // Each call treats its text as the start of an output line. For a fragment placed in mid-line
  // this can add a \& too many, which prints nothing.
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
      // Only the one bad byte is replaced, and decoding resumes at the byte after it, so a broken
      // sequence cannot swallow valid text that follows.
      if (len == 0) {
        out += "\\[uFFFD]";
        continue;
      }
      out += "\\[u" + hexCodePoint(cp) + "]";
      // The loop adds one more itself. For C3 A9 the length is 2, i moves on by 1 here, and the
      // output is \[u00E9].
      i += len - 1;
      continue;
    }
    if (ch == '\\') {
      // \e prints the escape character itself; a bare backslash would start an escape sequence
      // with whatever comes next.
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

std::vector<ManPage> ManPages(Command& root, const ManOptions& options) {
  // Must run before collect, which only reads the tree: the built-in commands and help flags have
  // to be in place to appear in the pages.
  Parser::Prepare(root);
  std::vector<ManPage> out;
  collect(root, options, out);
  return out;
}

ManOptions QuorvelManOptions(const std::string& version, const std::string& date) {
  ManOptions o;
  o.version = version;
  // The date is taken from the caller and not from the clock, so building the same version again
  // can give identical pages.
  o.date = date;
  // Hidden from help to keep its list short, but a user who meets them in
  // the README or an error message finds their pages.
  o.documentedHidden = {"env", "doctor"};
  // The root page shows the sections in this order.
  o.rootSections = {exitStatusSection(), environmentSection(), filesSection()};
  return o;
}

std::string GzipReproducible(std::string_view data) {
  // zlib counts input in a uInt; a larger size would be cut off in the cast below. An empty result
  // can only mean failure, since even empty input compresses to a gzip header and trailer.
  if (data.size() > UINT_MAX) return "";
  z_stream zs{};
  // Window bits 15 + 16 ask for a gzip wrapper. Without a header of our own
  // zlib writes no file name and a zero time stamp; level 9 marks the header
  // "maximum compression", as gzip -9 does.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound gives the largest size the output can have, so one deflate call with Z_FINISH is
  // enough and no loop is needed.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  // zlib declares next_in without const but does not write through it, so the cast leaves the
  // caller's data unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const uLong written = zs.total_out;
  deflateEnd(&zs);
  // Checked after deflateEnd so that zlib's state is freed on failure too. Anything but
  // Z_STREAM_END means the stream is incomplete and must not be returned.
  if (rc != Z_STREAM_END) return "";
  out.resize(written);
  return out;
}

}  // namespace quorvel::cli
