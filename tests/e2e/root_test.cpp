// The root command, `version` and the parser's answers to unknown commands,
// through the real binary.
#include <string>
#include <vector>

#include "buildinfo.h"
#include "e2e/harness.h"

namespace {

using qvtest::RunResult;

// Runs the built binary and compares its exit status, standard output and standard error with
// expected text. The long help is one constant made at start-up by joining fixed text and the
// issues address from buildinfo, and the help test expects the usage block right behind it. The
// version tests build on each other: one checks the printed JSON field by field, the next takes
// the output of `version` as its model for the flag. Each test makes its own runs, so their order
// does not matter.
const std::string kRootLongHelp =
    "Quorvel CLI \u2014 unified command-line interface for Quorvel AI.\n"
    "\n"
    "Primary commands:\n"
    "  image       Generate images from text, transform images (img2img), or composite references\n"
    "  video       Generate videos from text, or animate a still image (image-to-video)\n"
    "  canvas      Inspect the current Quorvel canvas and download objects\n"
    "  scrape      Scrape a web page for product data and reference images\n"
    "  models      List and inspect available AI models\n"
    "  job         Manage generation jobs (status, wait, download)\n"
    "  history     View local generation history\n"
    "\n"
    "Discovering capabilities:\n"
    "  quorvel models                List all available models\n"
    "  quorvel models params <key>   Show a model's supported parameters (dimensions,\n"
    "                                durations, aspect ratios, etc.)\n"
    "\n"
    "Utility commands:\n"
    "  login       Authenticate via browser\n"
    "  version     Print CLI version\n"
    "  init        Set up agent integrations (e.g., Claude Code)\n"
    "\n"
    "Report issues or suggest improvements:\n"
    "  " +
    std::string(quorvel::buildinfo::kIssuesURL) + "\n\n";

using RootTest = qvtest::E2ETest;

TEST_F(RootTest, BareInvocationAndHelpPrintTheRootHelp) {
  // The first element spells out its type because the element type of the list is deduced from it
  // alone; the bare braces after it are then converted to the same vector type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args.empty() ? "(no arguments)" : args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // substr stops at the end of a shorter output, so truncated help shows up as a mismatch and
    // not as an exception.
    EXPECT_EQ(r.out.substr(0, kRootLongHelp.size()), kRootLongHelp);
    // The search starts where the long help ends and has to succeed at that very position, so
    // nothing may stand between the two texts.
    EXPECT_EQ(r.out.find("Usage:\n  quorvel [command]\n", kRootLongHelp.size()), kRootLongHelp.size()) << r.out;
  }
}

TEST_F(RootTest, VersionPrintsTheEnvelopeWithFourKeysInOrder) {
  // The second row shows that `version` ignores an extra word, unlike the root, which takes a
  // stray word for a command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"version", "extra"}}) {
    SCOPED_TRACE(args.size());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto doc = r.json();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.size(), 2u);
    // The first key depends on an object that keeps the printed order: sorted by name, "data"
    // would come before "success".
    EXPECT_EQ(doc.begin().key(), "success");
    EXPECT_EQ(doc["success"], true);
    const auto& data = doc["data"];
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "build_date", "compiler"}));
    EXPECT_EQ(data["version"], quorvel::buildinfo::kVersion);
    EXPECT_EQ(data["commit"], quorvel::buildinfo::kCommit);
    EXPECT_EQ(data["build_date"], quorvel::buildinfo::kBuildDate);
    std::string compiler = data["compiler"];
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    EXPECT_TRUE(compiler.rfind("g++ ", 0) == 0 || compiler.rfind("clang ", 0) == 0) << compiler;
    // Indented by two spaces, one newline at the end.
    EXPECT_EQ(r.out.rfind("{\n  \"success\": true,\n  \"data\": {\n    \"version\": ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST_F(RootTest, VersionFlagOfTheRootIsTheVersionCommand) {
  const RunResult version = Run({"version"});
  // The rows below compare against this run, so the test stops here if it failed; two equal
  // failures would otherwise pass.
  ASSERT_EQ(version.status, 0) << version.err;
  // Each row prints exactly what `quorvel version` prints.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--version=true"}, {"--version", "--version"}}) {
    SCOPED_TRACE(args.back());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, version.status);
    EXPECT_EQ(r.out, version.out);
    EXPECT_EQ(r.err, version.err);
  }
  // The root help lists the flag.
  RunResult help = Run({"--help"});
  EXPECT_NE(help.out.find("\nFlags:\n  -h, --help      help for quorvel\n      --version   version for quorvel\n"),
            std::string::npos)
      << help.out;

  // One command line with its expected exit status and the beginning of each stream. Only prefixes
  // are held, because help and usage text follow in several rows.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // prefix of standard output
    std::string errStart;  // prefix of standard error
  };
  const std::vector<Case> cases = {
      // Help wins over the version, as on every command.
      {{"--version", "--help"}, 0, "Quorvel CLI", ""},
      // Switched off: the root alone, which prints its help.
      {{"--version=false"}, 0, "Quorvel CLI", ""},
      // A word after it is still a mistyped command.
      {{"--version", "extra"}, 1, "", "Error: unknown command \"extra\" for \"quorvel\"\n"},
      // Subcommands do not take it: an unknown flag, as before.
      {{"job", "--version"}, 1, "", "Error: unknown flag: --version\nUsage:\n  quorvel job [command]\n"},
      {{"version", "--version"}, 1, "", "Error: unknown flag: --version\nUsage:\n  quorvel version [flags]\n"},
      {{"job", "status", "x", "--version"}, 1, "", "Error: unknown flag: --version\n"},
      // No shorthand.
      {{"-v"}, 1, "", "Error: unknown shorthand flag: 'v' in -v\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    // An empty prefix stands for an empty stream.
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << label << r.out;
    // The prefix check alone accepts any output when the prefix is "", so comparing the two
    // emptiness results is what demands an empty stream, and a non-empty one where a prefix is
    // given.
    EXPECT_EQ(c.outStart.empty(), r.out.empty()) << label << r.out;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << label << r.err;
    EXPECT_EQ(c.errStart.empty(), r.err.empty()) << label << r.err;
  }
}

TEST_F(RootTest, UnknownCommandsFailOnStandardError) {
  RunResult r = Run({"nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: unknown command \"nosuch\" for \"quorvel\""), std::string::npos) << r.err;
  // No command is spelled closely enough to "nosuch", so the suggestion block has to be absent.
  EXPECT_EQ(r.err.find("Did you mean this?"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Run 'quorvel --help' for usage."), std::string::npos) << r.err;

  // Two letters of "version" are swapped, close enough for the parser to offer it; the heading is
  // followed directly by a tab and the command.
  r = Run({"versoin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: unknown command \"versoin\" for \"quorvel\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Did you mean this?\n\tversion\n"), std::string::npos) << r.err;
}

}  // namespace
