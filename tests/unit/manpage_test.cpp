// Manual pages rendered from the command tree: roff escaping of help texts,
// which commands get a page, that each page carries the flags, defaults and
// cross references that help shows, the reference sections of quorvel(1)
// against the README's tables, and the compression the pages ship with.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli/manpage.h"
#include "commands/commands.h"
#include "output/output.h"
#include "unit/handler_harness.h"

using quorvel::Error;
using quorvel::cli::Args;
using quorvel::cli::Command;
using quorvel::cli::GzipReproducible;
using quorvel::cli::ManOptions;
using quorvel::cli::ManPage;
using quorvel::cli::ManPages;
using quorvel::cli::ManSection;
using quorvel::cli::QuorvelManOptions;
using quorvel::cli::RoffEscape;

namespace {

TEST(RoffEscape, TextIsReadLiterally) {
  struct Case {
    std::string in;
    // True for text a user types, where "-" must become "\-" so that it stays a plain ASCII
    // hyphen; prose such as "well-known" keeps its hyphen.
    bool code;
    std::string want;
  };
  // A dot or apostrophe is a request only at the start of a line, so "\&" goes there, after a
  // newline too, and not into "mid.dle". A backslash becomes "\e", or "\fB" in a path would switch
  // the font. Non-ASCII characters are written by code point with at least four hex digits. Each
  // byte that is not valid UTF-8 gives one U+FFFD, so the cut sequence of two bytes gives two. The
  // bell is dropped and the tab kept.
  const Case cases[] = {
      {"plain words", false, "plain words"},
      {".TH injected", false, "\\&.TH injected"},
      {"'br", false, "\\&'br"},
      {"first\n.second\n'third\nfourth.", false, "first\n\\&.second\n\\&'third\nfourth."},
      {"mid.dle and it's", false, "mid.dle and it's"},
      {"C:\\path\\fB", false, "C:\\epath\\efB"},
      {"--out-dir", true, "\\-\\-out\\-dir"},
      {"well-known", false, "well-known"},
      {"Quorvel CLI \xE2\x80\x94 AI", false, "Quorvel CLI \\[u2014] AI"},
      {"caf\xC3\xA9", false, "caf\\[u00E9]"},
      {"\xF0\x9F\x98\x80", false, "\\[u1F600]"},
      {"bad \xFF byte", false, "bad \\[uFFFD] byte"},
      {"cut \xE2\x80", false, "cut \\[uFFFD]\\[uFFFD]"},
      {"overlong \xC0\xAF", false, "overlong \\[uFFFD]\\[uFFFD]"},
      {"bell\x07 and\ttab", false, "bell and\ttab"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoffEscape(c.in, c.code), c.want) << c.in;
}

// The empty callback is what makes the command runnable. A command built without one, like job
// below, is a group, and whether it gets a page depends on its children.
std::unique_ptr<Command> leaf(const std::string& use, const std::string& shortHelp, Args args) {
  return std::make_unique<Command>(use, shortHelp, args,
                                   [](Command&, const std::vector<std::string>&) {});
}

// A small program whose help texts carry everything roff would misread.
std::unique_ptr<Command> fixture() {
  auto root = std::make_unique<Command>("prog", "Prog does things");
  // The last line has its dot behind a tab. That is not the start of the line, so the dot needs no
  // guard and must come through unchanged.
  root->longHelp = "Prog makes pictures.\n\nExamples:\n  prog job status J\n\t.indented dot\n";
  auto job = std::make_unique<Command>("job", "Manage jobs");
  auto status = leaf("status <job-id>", "Check a job", Args::Exactly(1));
  // Three hazards in one text: ".so" would include a file, the apostrophe also begins a request,
  // and the backslash in "C:\temp" would begin an escape.
  status->longHelp = ".so /etc/passwd\n'also a request\nPaths like C:\\temp work.\n";
  // The back-quoted word names the flag's value: the page shows it in italics after the flag, and
  // without the quotes in the description.
  status->StringFlag("output", 'o', "out.png", "Write to `file`");
  // The second line of the description begins with a dot, so flag texts need the same guard as the
  // long help.
  status->BoolFlag("wait", 0, false, "Wait for the job\n.second line");
  status->BoolFlag("debug", 0, false, "Debug output").hidden = true;
  job->AddCommand(std::move(status));
  // Runnable but hidden, so it gets a page only when documentedHidden names it.
  auto secret = leaf("secret", "Not listed", Args::Any());
  secret->hidden = true;
  job->AddCommand(std::move(secret));
  root->AddCommand(std::move(job));
  root->AddCommand(leaf("version", "Print the version", Args::NoArgs()));
  return root;
}

// A fixed version and date let the tests compare the heading line exactly.
ManOptions plain() {
  ManOptions o;
  o.version = "v1.2.3";
  o.date = "2026-01-02";
  return o;
}

// The result refers into the given vector, so the caller has to keep that vector in a variable; a
// temporary would leave the reference dangling.
const ManPage& page(const std::vector<ManPage>& pages, const std::string& name) {
  auto it = std::find_if(pages.begin(), pages.end(), [&](const ManPage& p) { return p.name == name; });
  // It throws because gtest's fatal assertions work only in functions that return void. gtest
  // reports the exception as a failure of the test.
  if (it == pages.end()) throw std::runtime_error("no page " + name);
  return *it;
}

// The newlines are dropped, and one that ends the text adds no empty last line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line roff takes as a request must be one the renderer writes itself;
// anything else means help text reached roff unescaped.
void expectOnlyOwnRequests(const ManPage& p) {
  static const std::set<std::string> kOwn = {".TH", ".SH", ".TP", ".PP", ".nf", ".fi", ".nh", ".ad", ".BR"};
  for (const std::string& l : lines(p.roff)) {
    // A guarded line starts with the backslash of "\&", so it is skipped here as ordinary text.
    if (l.empty() || (l[0] != '.' && l[0] != '\'')) continue;
    // The request is the text up to the first space. ".nf" has none, and substr then takes the
    // whole line.
    EXPECT_TRUE(kOwn.count(l.substr(0, l.find(' '))) == 1) << p.name << ": " << l;
  }
}

TEST(ManPages, OnePagePerCommandAUserCanReach) {
  auto root = fixture();
  std::vector<std::string> names;
  for (const ManPage& p : ManPages(*root, plain())) names.push_back(p.name);
  // The built-in completion command is documented too; hidden commands and
  // `help` are not.
  const std::vector<std::string> want = {"prog",
                                         "prog-completion",
                                         "prog-completion-bash",
                                         "prog-completion-fish",
                                         "prog-completion-powershell",
                                         "prog-completion-zsh",
                                         "prog-job",
                                         "prog-job-status",
                                         "prog-version"};
  // Vectors are compared, so the order of the pages counts as well as their names.
  EXPECT_EQ(names, want);
}

TEST(ManPages, HelpTextCannotInjectRequests) {
  auto root = fixture();
  const auto pages = ManPages(*root, plain());
  for (const ManPage& p : pages) expectOnlyOwnRequests(p);
  const std::string& status = page(pages, "prog-job-status").roff;
  EXPECT_NE(status.find("\\&.so /etc/passwd\n\\&'also a request\nPaths like C:\\etemp work."), std::string::npos)
      << status;
  EXPECT_NE(status.find("Wait for the job\n\\&.second line\n"), std::string::npos) << status;
  // Indented example lines keep their layout in a no-fill block.
  const std::string& top = page(pages, "prog").roff;
  EXPECT_NE(top.find(".PP\nExamples:\n.nf\n  prog job status J\n\t.indented dot\n.fi\n"), std::string::npos) << top;
}

TEST(ManPages, PagesCarryWhatHelpShows) {
  auto root = fixture();
  const auto pages = ManPages(*root, plain());
  const std::string& status = page(pages, "prog-job-status").roff;
  // A text and whether the page must contain it. A false entry is searched for in the whole page,
  // so "debug" catches both the hidden flag's name and its description.
  struct Want {
    const char* text;
    bool present;
  };
  // The fixture declares no help flag, yet the page must list -h. Hyphens are escaped in the title
  // and in what a user types, but not in the date.
  const Want wants[] = {
      {".TH \"PROG\\-JOB\\-STATUS\" \"1\" \"2026-01-02\" \"prog v1.2.3\"", true},
      {".SH NAME\nprog\\-job\\-status \\- Check a job\n", true},
      {".SH SYNOPSIS\n.nf\n\\fBprog job status\\fR <job\\-id> [flags]\n.fi\n", true},
      {"\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIfile\\fR\nWrite to file (default \"out.png\")\n", true},
      {"\\fB\\-\\-wait\\fR\nWait for the job\n", true},
      {"\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for status\n", true},
      {"debug", false},
      {".SH SEE ALSO\n.BR prog\\-job (1)\n", true},
  };
  for (const Want& w : wants)
    EXPECT_EQ(status.find(w.text) != std::string::npos, w.present) << w.text << "\n" << status;

  const std::string& job = page(pages, "prog-job").roff;
  EXPECT_NE(job.find(".SH COMMANDS\n.TP\n\\fBstatus\\fR\nCheck a job\n"), std::string::npos) << job;
  EXPECT_EQ(job.find("secret"), std::string::npos) << job;
  // The parent comes first, then the children; a comma follows each reference but the last.
  EXPECT_NE(job.find(".SH SEE ALSO\n.BR prog (1),\n.BR prog\\-job\\-status (1)\n"), std::string::npos) << job;
}

// The real tree: every page is unique, escapes its texts, and refers only to
// pages that exist.
TEST(ManPages, RealTreeCrossReferencesResolve) {
  qvunit::InProcess p;
  auto root = quorvel::commands::BuildTree(p.factory());
  const auto pages = ManPages(*root, QuorvelManOptions("v0.0.0-dev", "2026-01-02"));
  std::set<std::string> names;
  // insert reports false for a name already in the set, which is how a second page of the same
  // name shows up.
  for (const ManPage& pg : pages) EXPECT_TRUE(names.insert(pg.name).second) << "twice: " << pg.name;
  for (const char* must : {"quorvel", "quorvel-job", "quorvel-job-status", "quorvel-models-list", "quorvel-image"}) {
    EXPECT_EQ(names.count(must), 1u) << must;
  }
  // A second pass, because a page may refer to one that comes later and the set of names must be
  // complete first.
  for (const ManPage& pg : pages) {
    expectOnlyOwnRequests(pg);
    for (const std::string& l : lines(pg.roff)) {
      if (l.rfind(".BR ", 0) != 0) continue;
      // From ".BR quorvel\-job (1)," this takes "quorvel\-job", the text between the request and
      // the next space.
      std::string ref = l.substr(4, l.find(' ', 4) - 4);
      std::string plain;
      for (size_t i = 0; i < ref.size(); i++) {
        // Turns "\-" back into "-": the extra step of i skips the second character. At the last
        // character compare sees just one, which cannot match.
        if (ref.compare(i, 2, "\\-") == 0) {
          plain += '-';
          i++;
        } else {
          plain += ref[i];
        }
      }
      EXPECT_EQ(names.count(plain), 1u) << pg.name << " refers to " << plain;
    }
  }
}

// Hidden commands get a page only when named, by their path below the root,
// and only if a user could run or open them.
TEST(ManPages, HiddenCommandsOnlyWhenDocumented) {
  struct Case {
    std::vector<std::string> documented;
    bool secretPage;
  };
  const Case cases[] = {
      {{}, false},
      {{"job secret"}, true},
      {{"secret"}, false},           // a path from the root, not a bare name
      {{"job secret extra"}, false},
      {{"job"}, false},              // naming the group does not reach its hidden child
      {{"version", "job secret"}, true},
  };
  for (const Case& c : cases) {
    auto root = fixture();
    ManOptions o = plain();
    o.documentedHidden = c.documented;
    const auto pages = ManPages(*root, o);
    const bool found =
        std::any_of(pages.begin(), pages.end(), [](const ManPage& p) { return p.name == "prog-job-secret"; });
    EXPECT_EQ(found, c.secretPage) << ::testing::PrintToString(c.documented);
    const std::string& job = page(pages, "prog-job").roff;
    // The parent's list and its cross reference must agree with the page's existence, or the
    // parent would point to a page that is not there.
    EXPECT_EQ(job.find(".TP\n\\fBsecret\\fR\nNot listed\n") != std::string::npos, c.secretPage) << job;
    EXPECT_EQ(job.find(".BR prog\\-job\\-secret (1)") != std::string::npos, c.secretPage) << job;
  }
}

TEST(ManPages, HiddenGroupWithoutRunnableChildrenGetsNoPage) {
  auto root = fixture();
  // No callback and no children, so there is nothing to run, and naming the command in
  // documentedHidden is not enough.
  auto empty = std::make_unique<Command>("empty", "A group with nothing to run");
  empty->hidden = true;
  root->AddCommand(std::move(empty));
  ManOptions o = plain();
  o.documentedHidden = {"empty"};
  for (const ManPage& p : ManPages(*root, o)) EXPECT_NE(p.name, "prog-empty");
}

// The root page alone carries the extra sections, after its commands and
// before SEE ALSO, each item a tagged paragraph with an escaped term.
TEST(ManPages, RootSectionsRenderOnTheRootPageOnly) {
  auto root = fixture();
  ManOptions o = plain();
  // The first section has two paragraphs and a description that begins with a dot. The second has
  // no introduction, so its first item must follow the heading directly.
  o.rootSections = {ManSection{"EXIT STATUS", "Statuses.\n\nSecond paragraph.", {{"0", "Success."}, {"1", ".fails"}}},
                    ManSection{"FILES", "", {{"~/.prog/config-file.json", "The configuration."}}}};
  const auto pages = ManPages(*root, o);
  const std::string& top = page(pages, "prog").roff;
  const std::string want =
      ".SH EXIT STATUS\nStatuses.\n.PP\nSecond paragraph.\n.TP\n\\fB0\\fR\nSuccess.\n.TP\n\\fB1\\fR\n\\&.fails\n"
      ".SH FILES\n.TP\n\\fB~/.prog/config\\-file.json\\fR\nThe configuration.\n.SH SEE ALSO\n";
  EXPECT_NE(top.find(want), std::string::npos) << top;
  // If COMMANDS were absent, find would give npos, the largest value, and the comparison would
  // fail too.
  EXPECT_LT(top.find(".SH COMMANDS"), top.find(".SH EXIT STATUS")) << top;
  expectOnlyOwnRequests(page(pages, "prog"));
  for (const ManPage& p : pages) {
    if (p.name != "prog") {
      EXPECT_EQ(p.roff.find("EXIT STATUS"), std::string::npos) << p.name;
    }
  }
}

// The body of a section of a page ("" when the page lacks it).
std::string section(const std::string& roff, const std::string& title) {
  const std::string head = ".SH " + title + "\n";
  const size_t at = roff.find(head);
  if (at == std::string::npos) return "";
  const size_t begin = at + head.size();
  // The section ends before the next heading, or at the end of the page for the last one. The + 1
  // below keeps the newline that closes its last line, so lines and items can be matched whole.
  const size_t end = roff.find("\n.SH ", begin);
  return roff.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

// The terms of a section's tagged paragraphs, roff's "\-" read back as "-".
std::vector<std::string> terms(const std::string& body) {
  std::vector<std::string> out;
  const std::vector<std::string> ls = lines(body);
  // The bound leaves a line after each ".TP" examined, so reading the term at i + 1 stays in
  // range.
  for (size_t i = 0; i + 1 < ls.size(); i++) {
    if (ls[i] != ".TP") continue;
    std::string t = ls[i + 1];
    // "\fB" and "\fR" take three characters each. With at least six, the two cannot overlap and
    // the subtractions cannot wrap.
    if (t.rfind("\\fB", 0) != 0 || t.size() < 6 || t.compare(t.size() - 3, 3, "\\fR") != 0) {
      ADD_FAILURE() << "term not in bold: " << t;
      continue;
    }
    t = t.substr(3, t.size() - 6);
    std::string plainText;
    for (size_t k = 0; k < t.size(); k++) {
      // Steps over the backslash so that just the hyphen is copied: "config\-file.json" becomes
      // "config-file.json". Other escapes stay as they are.
      if (t.compare(k, 2, "\\-") == 0) k++;
      plainText += t[k];
    }
    out.push_back(plainText);
  }
  return out;
}

// The first column of the table under a README heading, one string per row
// below the header.
std::vector<std::string> readmeFirstColumn(const std::string& heading) {
  const std::string file = __FILE__;
  // The README is found from the path the compiler recorded for this source, so the test needs the
  // source tree in place when it runs.
  const std::string readme = file.substr(0, file.rfind("/tests/unit/")) + "/README.md";
  std::ifstream in(readme);
  // Not fatal, as the function returns a value. An unreadable README gives an empty list, which
  // the callers' minimum sizes turn into a failure.
  EXPECT_TRUE(in.good()) << readme;
  std::vector<std::string> out;
  // under is true below the wanted heading, inTable from the first table row there, and header
  // until the title row has been dropped.
  bool under = false, inTable = false, header = true;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("#", 0) == 0) {
      if (inTable) break;
      under = l == heading;
      continue;
    }
    if (!under) continue;
    // Prose between the heading and its table is skipped; the first line after the table that is
    // not a row ends the reading.
    if (l.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    // The cell lies between the first two bars: "| `A` | x |" gives " `A` ", which the next two
    // lines trim. A blank cell trims to "" and is skipped below.
    std::string cell = l.substr(1, l.find('|', 1) - 1);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    if (header) {
      header = false;
      continue;
    }
    if (cell.find_first_not_of("-:") == std::string::npos) continue;  // the rule below the header
    out.push_back(cell);
  }
  return out;
}

// Cells and man page terms go through the same splitting, so the layouts may differ: "`A`, `B`"
// and "A, B" both give A and B. The set drops order and duplicates.
std::set<std::string> splitNames(const std::vector<std::string>& cells) {
  std::set<std::string> out;
  for (std::string cell : cells) {
    for (char& ch : cell) {
      if (ch == '`') ch = ' ';
    }
    std::istringstream words(cell);
    for (std::string w; words >> w;) {
      // A word read with >> has at least one character, so back() is valid. A lone comma becomes
      // empty and is left out.
      if (w.back() == ',') w.pop_back();
      if (!w.empty()) out.insert(w);
    }
  }
  return out;
}

class QuorvelPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree is destroyed when SetUp returns; the tests use only the pages rendered from it.
    auto root = quorvel::commands::BuildTree(harness_.factory());
    pages_ = ManPages(*root, QuorvelManOptions("v0.0.0-dev", "2026-01-02"));
    top_ = page(pages_, "quorvel").roff;
  }
  qvunit::InProcess harness_;
  std::vector<ManPage> pages_;
  std::string top_;
};

TEST_F(QuorvelPage, SectionsInManPagesOrder) {
  size_t last = 0;
  for (const char* title : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                            "FILES", "SEE ALSO"}) {
    const size_t at = top_.find(std::string(".SH ") + title + "\n");
    // Fatal, because npos stored in last would make the sections after it look out of order too.
    ASSERT_NE(at, std::string::npos) << title << " missing:\n" << top_;
    EXPECT_GT(at, last) << title << " out of order";
    last = at;
  }
}

// Every variable of README's table is explained in ENVIRONMENT, and nothing
// else is: the two lists cannot drift apart.
TEST_F(QuorvelPage, EnvironmentMatchesReadme) {
  const std::set<std::string> readme = splitNames(readmeFirstColumn("## Environment variables"));
  // Without a minimum, two empty lists would be equal and the comparison below would prove
  // nothing.
  ASSERT_GE(readme.size(), 20u);
  EXPECT_EQ(readme.count("QUORVEL_TOKEN"), 1u);
  EXPECT_EQ(splitNames(terms(section(top_, "ENVIRONMENT"))), readme);
}

// The statuses are README's, and each error code sits under the status the
// output module gives it.
TEST_F(QuorvelPage, ExitStatusMatchesReadmeAndCodes) {
  const std::string body = section(top_, "EXIT STATUS");
  const std::vector<std::string> readme = readmeFirstColumn("## Exit statuses");
  ASSERT_GE(readme.size(), 8u);
  // Compared as vectors, so order and repeats count here, unlike the variables above.
  EXPECT_EQ(terms(body), readme);
  namespace out = quorvel::output;
  for (const char* code : {out::kInternal, out::kNotFound, out::kAuthFailed, out::kValidationError,
                           out::kGenerationFailed, out::kTimeout, out::kConcurrencyLimitReached}) {
    // The whole item line is matched, closing font change included, so a status cannot match as
    // the beginning of a longer one.
    const std::string item = ".TP\n\\fB" + std::to_string(out::exitCodeForErrorCode(code)) + "\\fR\n";
    const size_t at = body.find(item);
    ASSERT_NE(at, std::string::npos) << code;
    // The item ends at the next ".TP". For the last item this is npos, and substr then runs to the
    // end of the section.
    const size_t next = body.find(".TP", at + item.size());
    EXPECT_NE(body.substr(at, next - at).find(code), std::string::npos) << code << " not under its status:\n" << body;
  }
}

TEST_F(QuorvelPage, FilesNameWhereTheClientKeepsThings) {
  const std::vector<std::string> got = terms(section(top_, "FILES"));
  for (const char* want : {"~/.quorvel/config.json", "~/.quorvel/history/<workspace>.jsonl",
                           "$XDG_CACHE_HOME/quorvel/models/", "/usr/share/bash-completion/completions/quorvel",
                           "/usr/share/zsh/vendor-completions/_quorvel",
                           "/usr/share/fish/vendor_completions.d/quorvel.fish"}) {
    // Counted rather than just found, so a path listed twice fails as well.
    EXPECT_EQ(std::count(got.begin(), got.end(), want), 1) << want;
  }
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const std::string& t) {
    return t.find("~/.claude/skills/") != std::string::npos;
  })) << "no skill location";
}

// env and doctor are hidden from help but documented, with env's
// subcommands; other hidden commands stay without a page.
TEST_F(QuorvelPage, DocumentedHiddenCommands) {
  std::set<std::string> names;
  for (const ManPage& p : pages_) names.insert(p.name);
  for (const char* want : {"quorvel-doctor", "quorvel-env", "quorvel-env-current", "quorvel-env-delete",
                           "quorvel-env-list", "quorvel-env-set", "quorvel-env-use"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
  for (const char* hidden : {"quorvel-ask", "quorvel-__complete", "quorvel-help"}) {
    EXPECT_EQ(names.count(hidden), 0u) << hidden;
  }
  const std::string see = section(top_, "SEE ALSO");
  EXPECT_NE(see.find(".BR quorvel\\-doctor (1)"), std::string::npos) << see;
  EXPECT_NE(see.find(".BR quorvel\\-env (1)"), std::string::npos) << see;
  EXPECT_NE(page(pages_, "quorvel-env-set").roff.find("\\fB\\-\\-api\\-url\\fR"), std::string::npos);
}

// gzip -9n: magic, deflate, no flags (no file name), a zero time stamp,
// "maximum compression", Unix; the same bytes every time, and they inflate
// back to the input.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  // 15 asks for the largest window, and the added 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares the input pointer without const; inflate does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Each round hands inflate an empty 4096-byte buffer. Any code but Z_OK stops the loop:
  // Z_STREAM_END on success, an error on damaged or cut input.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the number of bytes it wrote.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes";
  inflateEnd(&zs);
  return out;
}

TEST(GzipReproducible, HeaderAndRoundTrip) {
  std::string big;
  // Only 97 different flags over 20,000 rounds, so the text repeats heavily, which the size limit
  // at the end of the test relies on.
  for (int i = 0; i < 20000; i++) big += ".TP\n\\fB--flag-" + std::to_string(i % 97) + "\\fR\nSome text.\n";
  // The binary input passes its length, 10, because it begins with a NUL.
  const std::string inputs[] = {"", "x", ".TH \"QUORVEL\" \"1\"\n", std::string("\0\xff\x80 binary", 10), big};
  for (const std::string& in : inputs) {
    const std::string gz = GzipReproducible(in);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so 18 is a lower bound
    // even for empty input.
    ASSERT_GE(gz.size(), 18u) << in.size();
    const std::string header = gz.substr(0, 10);
    EXPECT_EQ(header, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10)) << in.size();
    EXPECT_EQ(gunzip(gz), in);
    EXPECT_EQ(GzipReproducible(in), gz) << "not reproducible, size " << in.size();
  }
  EXPECT_LT(GzipReproducible(big).size(), big.size() / 20);
}

}  // namespace
