// Manual pages rendered from the command tree: roff escaping of help texts,
// which commands get a page, and that each page carries the flags, defaults
// and cross references that help shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cli/manpage.h"
#include "commands/commands.h"
#include "unit/handler_harness.h"

using quorvel::Error;
using quorvel::cli::Args;
using quorvel::cli::Command;
using quorvel::cli::ManPage;
using quorvel::cli::ManPages;
using quorvel::cli::RoffEscape;

namespace {

TEST(RoffEscape, TextIsReadLiterally) {
  struct Case {
    std::string in;
    bool code;
    std::string want;
  };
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

std::unique_ptr<Command> leaf(const std::string& use, const std::string& shortHelp, Args args) {
  return std::make_unique<Command>(use, shortHelp, args,
                                   [](Command&, const std::vector<std::string>&) { return Error{}; });
}

// A small program whose help texts carry everything roff would misread.
std::unique_ptr<Command> fixture() {
  auto root = std::make_unique<Command>("prog", "Prog does things");
  root->longHelp = "Prog makes pictures.\n\nExamples:\n  prog job status J\n\t.indented dot\n";
  auto job = std::make_unique<Command>("job", "Manage jobs");
  auto status = leaf("status <job-id>", "Check a job", Args::Exactly(1));
  status->longHelp = ".so /etc/passwd\n'also a request\nPaths like C:\\temp work.\n";
  status->StringFlag("output", 'o', "out.png", "Write to `file`");
  status->BoolFlag("wait", 0, false, "Wait for the job\n.second line");
  status->BoolFlag("debug", 0, false, "Debug output").hidden = true;
  job->AddCommand(std::move(status));
  auto secret = leaf("secret", "Not listed", Args::Any());
  secret->hidden = true;
  job->AddCommand(std::move(secret));
  root->AddCommand(std::move(job));
  root->AddCommand(leaf("version", "Print the version", Args::NoArgs()));
  return root;
}

const ManPage& page(const std::vector<ManPage>& pages, const std::string& name) {
  auto it = std::find_if(pages.begin(), pages.end(), [&](const ManPage& p) { return p.name == name; });
  if (it == pages.end()) throw std::runtime_error("no page " + name);
  return *it;
}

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
    if (l.empty() || (l[0] != '.' && l[0] != '\'')) continue;
    EXPECT_TRUE(kOwn.count(l.substr(0, l.find(' '))) == 1) << p.name << ": " << l;
  }
}

TEST(ManPages, OnePagePerCommandAUserCanReach) {
  auto root = fixture();
  std::vector<std::string> names;
  for (const ManPage& p : ManPages(*root, "v1.2.3", "2026-01-02")) names.push_back(p.name);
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
  EXPECT_EQ(names, want);
}

TEST(ManPages, HelpTextCannotInjectRequests) {
  auto root = fixture();
  const auto pages = ManPages(*root, "v1.2.3", "2026-01-02");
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
  const auto pages = ManPages(*root, "v1.2.3", "2026-01-02");
  const std::string& status = page(pages, "prog-job-status").roff;
  struct Want {
    const char* text;
    bool present;
  };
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
  for (const Want& w : wants) EXPECT_EQ(status.find(w.text) != std::string::npos, w.present) << w.text << "\n" << status;

  const std::string& job = page(pages, "prog-job").roff;
  EXPECT_NE(job.find(".SH COMMANDS\n.TP\n\\fBstatus\\fR\nCheck a job\n"), std::string::npos) << job;
  EXPECT_EQ(job.find("secret"), std::string::npos) << job;
  EXPECT_NE(job.find(".SH SEE ALSO\n.BR prog (1),\n.BR prog\\-job\\-status (1)\n"), std::string::npos) << job;
}

// The real tree: every page is unique, escapes its texts, and refers only to
// pages that exist.
TEST(ManPages, RealTreeCrossReferencesResolve) {
  qvunit::InProcess p;
  auto root = quorvel::commands::BuildTree(p.factory());
  const auto pages = ManPages(*root, "v0.0.0-dev", "2026-01-02");
  std::set<std::string> names;
  for (const ManPage& pg : pages) EXPECT_TRUE(names.insert(pg.name).second) << "twice: " << pg.name;
  for (const char* must : {"quorvel", "quorvel-job", "quorvel-job-status", "quorvel-models-list", "quorvel-image"}) {
    EXPECT_EQ(names.count(must), 1u) << must;
  }
  for (const ManPage& pg : pages) {
    expectOnlyOwnRequests(pg);
    for (const std::string& l : lines(pg.roff)) {
      if (l.rfind(".BR ", 0) != 0) continue;
      std::string ref = l.substr(4, l.find(' ', 4) - 4);
      std::string plain;
      for (size_t i = 0; i < ref.size(); i++) {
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

}  // namespace
