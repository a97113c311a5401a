// The command tree driven through Execute on a small fixture program "prog":
// flag syntax, argument rules, help layout, suggestions, flag groups, the
// help command and shell completion (including a real bash).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/command.h"
#include "cli/internal.h"

using quorvel::Error;
using quorvel::cli::Args;
using quorvel::cli::Command;
using quorvel::cli::Execute;
using namespace std::chrono_literals;

namespace {

// A flag's value after parsing, as the bound option field would receive it.
template <class T>
const T& flagValue(const Command& c, const std::string& name) {
  // T has to be the exact type the flag stores, as the callers here pass it: int64_t for an
  // IntFlag, std::chrono::nanoseconds for a DurationFlag, std::vector<std::string> for a
  // StringArrayFlag. A name the command lacks ends in the throw below, so a typing mistake in a
  // test shows up as an exception that names the flag and the command path.
  for (const auto& f : c.Flags()) {
    if (f->name == name) return f->Get<T>();
  }
  throw std::logic_error("no flag " + name + " on " + c.CommandPath());
}

// What the last handler saw.
struct Recorder {
  // Stays null until a handler has run, and afterwards keeps pointing at the last command that
  // ran, even when a later run fails before reaching its handler. Tests therefore compare it with
  // the expected command before reading values through it.
  Command* cmd = nullptr;
  std::vector<std::string> args;
  // Counts handler runs, so a test can prove that a refused command line, a help request or a
  // completion request ran no handler at all.
  int calls = 0;
};

// Makes a command whose handler only copies what it was given into rec. The handler keeps the raw
// pointer, so rec has to outlive the command. A null rec gives a handler that does nothing, which
// the program mode and the lazy-children tests use.
std::unique_ptr<Command> node(const std::string& use, const std::string& shortHelp, Args args, Recorder* rec) {
  return std::make_unique<Command>(use, shortHelp, args, [rec](Command& c, const std::vector<std::string>& a) {
    if (rec) {
      rec->cmd = &c;
      rec->args = a;
      rec->calls++;
    }
  });
}

// Builds the whole job subtree with one flag of each kind on status, which is why the flag syntax,
// help and completion tests mostly go through that command. Changing a name, default or help text
// here changes the expected strings in those tests.
std::unique_ptr<Command> jobGroup(Recorder* rec) {
  auto job = std::make_unique<Command>("job", "Manage jobs");
  auto status = node("status <job-id>", "Check a job", Args::Exactly(1), rec);
  status->StringFlag("output", 'o', "out.png", "Output file path");
  status->BoolFlag("wait", 'w', false, "Wait for the job");
  status->BoolFlag("verbose", 'v', false, "Verbose output");
  status->IntFlag("count", 'n', 0, "How many");
  // A 0 in place of the letter means the flag has no shorthand: help then indents it as "
  // --scale float", and completion offers --scale without a short form.
  status->DoubleFlag("scale", 0, 0.5, "Scale factor");
  status->DurationFlag("timeout", 't', 5min, "How long to wait");
  status->StringArrayFlag("tag", 0, {}, "Tag, repeatable");
  // BoolFlag returns the flag itself, so attributes can be set on the result. The expected help
  // and completion lists for status leave --debug out because of this one.
  status->BoolFlag("debug", 0, false, "Debug output").hidden = true;
  job->AddCommand(std::move(status));
  job->AddCommand(node("list", "List jobs", Args::NoArgs(), rec));
  auto waitMany = node("wait-many <job-id>...", "Wait for jobs", Args::AtLeast(1), rec);
  // Argument values as a service-backed list would give them: one with a
  // tab and a line feed in its description, one whose value cannot travel
  // through the line protocol.
  waitMany->completeArgs = [](const Command&, const std::vector<std::string>& typed) {
    std::vector<quorvel::cli::Candidate> ids{{"j-1", "first\tline\nsecond"}, {"j-2", ""}, {"bad\nid", "x"}};
    // Puts the number of positionals already typed into a candidate, so the completion test can
    // see what the callback received. With "j-1 --help=false t" on the line it becomes typed-1:
    // the flag is not counted, and neither is the word still being completed.
    ids.push_back({"typed-" + std::to_string(typed.size()), "arguments so far"});
    return ids;
  };
  job->AddCommand(std::move(waitMany));
  return job;
}

// Builds a fresh fixture tree whose recording handlers write to rec, which must outlive the tree
// or be null. Commands are added in no sorted order on purpose for the tests: the expected
// listings are alphabetical, so they show that sorting happens in the listing and not here.
std::unique_ptr<Command> buildTree(Recorder* rec) {
  auto root = std::make_unique<Command>("prog", "Prog does things");
  root->longHelp = "Prog is a test program.\n\nIt has commands.\n";

  // The job group is built only when a run reaches it or a listing needs it,
  // so every test below that goes through it covers lazily built children.
  root->AddLazyCommand("job", [rec] { return jobGroup(rec); });

  auto image = node("image [prompt]", "Make images", Args::AtMost(1), rec);
  image->BoolFlag("enhance", 0, true, "Enhance the prompt");
  image->IntFlag("n", 0, 1, "Number of images");
  image->StringArrayFlag("ref", 'r', {"a.png", "b c.png"}, "Reference image");
  // The backquoted word becomes the value's type name in help, and the quotes are dropped from the
  // text: the line reads "--out file          Write to file" instead of "--out string".
  image->StringFlag("out", 0, "", "Write to `file`");
  // Gives image both a handler and a subcommand. Its first positional can then be either: "models"
  // selects the child, while "a cat" goes to the handler of image. Its help shows two usage lines
  // for the same reason.
  image->AddCommand(node("models", "List image models", Args::Any(), rec));
  root->AddCommand(std::move(image));

  root->AddCommand(node("version", "Print the version", Args::Any(), rec));
  auto secret = node("secret", "Not listed", Args::Any(), rec);
  secret->hidden = true;
  root->AddCommand(std::move(secret));
  root->AddCommand(std::make_unique<Command>("fail", "Always fails", Args::Any(),
                                             [](Command&, const std::vector<std::string>&) {
                                               throw quorvel::cli::UsageError("boom happened");
                                             }));

  auto pick = node("pick", "Pick an output format", Args::Any(), rec);
  pick->BoolFlag("json", 0, false, "JSON");
  pick->BoolFlag("yaml", 0, false, "YAML");
  pick->BoolFlag("table", 0, false, "Table");
  pick->StringFlag("name", 0, "", "Name");
  // Its values depend on a flag typed before it.
  pick->StringFlag("region", 0, "", "Region")
      .CompleteWith([](const Command& c, const std::vector<std::string>&) {
        std::vector<quorvel::cli::Candidate> v{{"eu-west", "Europe"}, {"us-east", "US"}};
        // Reads --json from the command while its line is still being completed, so json-only
        // appears only if the flags before the current word were parsed first.
        if (flagValue<bool>(c, "json")) v.push_back({"json-only", ""});
        return v;
      });
  // The group is given in another order than the flags are defined in (json, yaml, table), so the
  // expected message "[yaml json table]" can only come from this call.
  pick->MarkFlagsMutuallyExclusive({"yaml", "json", "table"});
  // Marked before name, while the expected error lists "name", "region". The message order
  // therefore cannot be the order of these calls.
  pick->MarkFlagRequired("region");
  pick->MarkFlagRequired("name");
  root->AddCommand(std::move(pick));
  return root;
}

// When the bash completion test runs this binary under the name "prog", it
// acts as the fixture program instead of running the tests.
const bool kActsAsProgram = [] {
  // Without the variable this initializer does nothing and the tests run as usual. It runs while
  // namespace-scope objects are set up, before main, so in program mode the test framework never
  // gets to parse the arguments.
  if (!std::getenv("QV_CLI_TEST_PROG")) return false;
  // No argv is in reach before main, so the arguments come from the kernel's own record of this
  // process, where each one ends in a zero byte.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  // Splitting on the zero byte keeps empty arguments. A line such as "prog job " is completed with
  // an empty last word, and the bytes "__complete\0job\0\0" yield "__complete", "job" and "".
  // Splitting on blanks would lose that last word and break words that hold spaces.
  for (std::string arg; std::getline(f, arg, '\0');) argv.push_back(arg);
  // Drops the program name, since Execute takes only the words after it.
  argv.erase(argv.begin());
  int status = 0;
  {
    // The tree and the output strings live in an inner block because std::exit does not unwind the
    // stack: closing the block is what destroys them before the process ends.
    auto root = buildTree(nullptr);
    std::string out, err;
    status = Execute(*root, argv, out, err);
    std::cout << out;
    std::cerr << err;
  }
  std::cout.flush();
  // Ends the process with the fixture program's status, so the shell script sees the same exit
  // code that Execute returned and main is not entered.
  std::exit(status);
}();

struct Outcome {
  int status;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  // Declared before root, because members are built in order and destroyed in reverse: the
  // recorder exists before the handlers get its address and is still there when the tree is torn
  // down. The framework makes a new fixture object for each test, so neither carries over from one
  // test to the next.
  Recorder rec;
  std::unique_ptr<Command> root = buildTree(&rec);

  // Runs one command line on the shared tree. The output strings are new for each call, but the
  // tree is not, so a second run within a test also checks that nothing is left over from the
  // first.
  Outcome run(const std::vector<std::string>& argv) {
    std::string out, err;
    int status = Execute(*root, argv, out, err);
    return {status, out, err};
  }
  // Each argv prints `want` on standard output, nothing else, status 0.
  void expectHelp(const std::vector<std::vector<std::string>>& argvs, const std::string& want) {
    for (const auto& argv : argvs) {
      std::string label;
      // The quotes keep empty arguments visible in failure messages: the argv {""} is labelled ''
      // and can be told from an empty argv, which has no label.
      for (auto& a : argv) label += "'" + a + "' ";
      Outcome o = run(argv);
      EXPECT_EQ(o.status, 0) << label;
      EXPECT_EQ(o.out, want) << label;
      EXPECT_EQ(o.err, "") << label;
    }
  }
  // Finds a command by its path below the root, for example "job status". The path must name
  // existing commands, since Find gives null for an unknown word and the result is used without a
  // check. An empty path gives the root.
  Command& cmd(const std::string& path) {
    Command* c = root.get();
    std::istringstream words(path);
    for (std::string w; words >> w;) c = c->Find(w);
    return *c;
  }
};

// Writes the values of status on one line, so that one string comparison covers the flags a case
// sets and also those it must leave alone. It needs a command with exactly these flag names,
// because flagValue throws on a missing one.
std::string valuesOf(const Command& c) {
  std::ostringstream s;
  s << "output=" << c.GetString("output") << " wait=" << flagValue<bool>(c, "wait")
    << " verbose=" << flagValue<bool>(c, "verbose") << " count=" << flagValue<int64_t>(c, "count")
    << " scale=" << flagValue<double>(c, "scale") << " timeout="
    << std::chrono::duration_cast<std::chrono::milliseconds>(flagValue<std::chrono::nanoseconds>(c, "timeout")).count()
    << "ms tags=";
  // Brackets around each element show where one ends: the single value "a,b" followed by "c"
  // prints as [a,b][c], while a list split on the comma would print [a][b][c].
  for (auto& t : flagValue<std::vector<std::string>>(c, "tag")) s << "[" << t << "]";
  s << " changed=";
  // Walks the flags in the order they were defined, not the order typed, so "-w id1 -o x" is
  // expected to end in "changed=output,wait,".
  for (auto& f : c.Flags()) {
    if (c.Changed(f->name)) s << f->name << ",";
  }
  return s.str();
}

// The defaults from jobGroup as valuesOf prints them; five minutes become 300000ms. It stops right
// after "tags=" so that a case can add its list elements and then its " changed=" part.
constexpr const char* kDefaults = "output=out.png wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags=";

TEST_F(CliTest, FlagSyntax) {
  struct Case {
    // The words passed to Execute, then the positionals the handler should see joined with blanks,
    // then the full line expected from valuesOf.
    std::vector<std::string> argv;
    std::string positional;
    std::string values;
  };
  const std::string d = kDefaults;
  const std::vector<Case> cases = {
      {{"job", "status", "id1"}, "id1", d + " changed="},
      {{"job", "status", "id1", "--output", "x"},
       "id1",
       "output=x wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      {{"job", "status", "--output=x", "id1"},
       "id1",
       "output=x wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      {{"job", "status", "-o", "x", "id1"},
       "id1",
       "output=x wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      {{"job", "status", "-ox", "id1"},
       "id1",
       "output=x wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      {{"job", "status", "-o=x", "id1"},
       "id1",
       "output=x wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      // A value may start with a dash, and may be empty.
      {{"job", "status", "-o", "-v", "id1"},
       "id1",
       "output=-v wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      {{"job", "status", "--output=", "id1"},
       "id1",
       "output= wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
      // Booleans take no value, except written with "=".
      {{"job", "status", "--wait", "id1"},
       "id1",
       "output=out.png wait=1 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=wait,"},
      {{"job", "status", "--wait=false", "id1"}, "id1", d + " changed=wait,"},
      {{"job", "status", "-w=false", "id1"}, "id1", d + " changed=wait,"},
      {{"job", "status", "-wv", "id1"},
       "id1",
       "output=out.png wait=1 verbose=1 count=0 scale=0.5 timeout=300000ms tags= changed=wait,verbose,"},
      {{"job", "status", "-wn7", "id1"},
       "id1",
       "output=out.png wait=1 verbose=0 count=7 scale=0.5 timeout=300000ms tags= changed=wait,count,"},
      // Numbers with base prefixes and signs; durations in their notation.
      {{"job", "status", "id1", "--count", "0x10"},
       "id1",
       "output=out.png wait=0 verbose=0 count=16 scale=0.5 timeout=300000ms tags= changed=count,"},
      {{"job", "status", "id1", "-n=-3"},
       "id1",
       "output=out.png wait=0 verbose=0 count=-3 scale=0.5 timeout=300000ms tags= changed=count,"},
      {{"job", "status", "id1", "--scale", "1e3"},
       "id1",
       "output=out.png wait=0 verbose=0 count=0 scale=1000 timeout=300000ms tags= changed=scale,"},
      {{"job", "status", "id1", "--timeout", "1h30m"},
       "id1",
       "output=out.png wait=0 verbose=0 count=0 scale=0.5 timeout=5400000ms tags= changed=timeout,"},
      {{"job", "status", "id1", "-t", "1.5s"},
       "id1",
       "output=out.png wait=0 verbose=0 count=0 scale=0.5 timeout=1500ms tags= changed=timeout,"},
      // Lists repeat and never split on commas.
      {{"job", "status", "id1", "--tag", "a,b", "--tag=c"}, "id1", d + "[a,b][c] changed=tag,"},
      // Flags and positionals interleave; "--" ends the flags.
      {{"job", "status", "-w", "id1", "-o", "x"},
       "id1",
       "output=x wait=1 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,wait,"},
      {{"job", "status", "--", "-w"}, "-w", d + " changed="},
      {{"job", "status", "-"}, "-", d + " changed="},
      // Flags before the subcommand name belong to the subcommand.
      {{"job", "-o", "x", "status", "id1"},
       "id1",
       "output=x wait=0 verbose=0 count=0 scale=0.5 timeout=300000ms tags= changed=output,"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.argv) label += a + " ";
    Outcome o = run(c.argv);
    // An assertion rather than an expectation: if the run failed, the recorder would still hold
    // the command and arguments of an earlier case, and the checks below would compare stale data.
    ASSERT_EQ(o.status, 0) << label << o.err;
    // Also guards the dereference of rec.cmd further down, which is null if no handler has run
    // yet.
    ASSERT_EQ(rec.cmd, &cmd("job status")) << label;
    std::string positional;
    for (auto& a : rec.args) positional += (positional.empty() ? "" : " ") + a;
    EXPECT_EQ(positional, c.positional) << label;
    EXPECT_EQ(valuesOf(*rec.cmd), c.values) << label;
    EXPECT_EQ(o.out, "") << label;
  }
}

TEST_F(CliTest, ValuesAreResetBetweenRuns) {
  ASSERT_EQ(run({"job", "status", "id1", "-o", "x", "--tag", "a", "-w"}).status, 0);
  ASSERT_EQ(run({"job", "status", "id2"}).status, 0);
  // The empty list after "changed=" matters as much as the values: the second run must also forget
  // which flags the first one set, not only restore the defaults.
  EXPECT_EQ(valuesOf(cmd("job status")), std::string(kDefaults) + " changed=");
  // A list flag given again starts from scratch rather than from the last run.
  ASSERT_EQ(run({"job", "status", "id3", "--tag", "b"}).status, 0);
  EXPECT_EQ(flagValue<std::vector<std::string>>(cmd("job status"), "tag"), std::vector<std::string>{"b"});
  ASSERT_EQ(run({"image"}).status, 0);
  // With no -r given the handler sees the default list, and "b c.png" is still one element despite
  // its space.
  EXPECT_EQ(flagValue<std::vector<std::string>>(cmd("image"), "ref"), (std::vector<std::string>{"a.png", "b c.png"}));
  ASSERT_EQ(run({"image", "-r", "z.png"}).status, 0);
  // The first value given replaces the default list instead of extending it, so the result is one
  // element and not three.
  EXPECT_EQ(flagValue<std::vector<std::string>>(cmd("image"), "ref"), std::vector<std::string>{"z.png"});
}

// Readers outside the parser (schemas, listings) take a flag's type, its
// default and its fixed choices from the tree; a run changes only the value.
TEST_F(CliTest, DefaultsTypesAndChoicesStayReadableAfterARun) {
  using quorvel::cli::FlagType;
  using quorvel::cli::FlagValue;
  // Sets each of the six flags checked below to something other than its default, so that a mix-up
  // of default and current value cannot go unnoticed.
  ASSERT_EQ(run({"job", "status", "id1", "-o", "x", "-w", "-n", "3", "--scale", "2", "-t", "1s", "--tag", "a"}).status,
            0);
  struct Case {
    std::string name;
    FlagType type;
    // The entries below are spelled with the stored type, such as int64_t{0} or
    // std::string("out.png"), because the alternative held is part of the comparison: equal
    // numbers of different types would not match.
    FlagValue def, value;
  };
  const std::vector<Case> cases = {
      {"output", FlagType::String, std::string("out.png"), std::string("x")},
      {"wait", FlagType::Bool, false, true},
      {"count", FlagType::Int, int64_t{0}, int64_t{3}},
      {"scale", FlagType::Double, 0.5, 2.0},
      {"timeout", FlagType::Duration, std::chrono::nanoseconds(5min), std::chrono::nanoseconds(1s)},
      {"tag", FlagType::StringArray, std::vector<std::string>{}, std::vector<std::string>{"a"}},
  };
  Command& status = cmd("job status");
  for (const Case& c : cases) {
    const quorvel::cli::Flag* f = status.LookupFlag(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->type, c.type) << c.name;
    // The numeric value of a FlagType must equal the position of its alternative in FlagValue. A
    // new flag type has to be added at the same place in both, or code that goes from one to the
    // other picks the wrong alternative.
    EXPECT_EQ(f->Default().index(), static_cast<size_t>(c.type)) << c.name;
    EXPECT_EQ(f->Default(), c.def) << c.name;
    EXPECT_EQ(f->Value(), c.value) << c.name;
  }

  // This command is never run and has no parent, so it shows that choices can be read from the
  // definition alone. A choice may have an empty description, and a flag without choices reports
  // an empty list.
  Command leaf("leaf", "Leaf");
  leaf.StringFlag("kind", 0, "", "Kind").Choices({{"image", "pictures"}, {"video", ""}});
  leaf.StringFlag("free", 0, "", "Anything");
  const auto& choices = leaf.LookupFlag("kind")->choices;
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].value, "image");
  EXPECT_EQ(choices[0].description, "pictures");
  EXPECT_EQ(choices[1].value, "video");
  EXPECT_TRUE(leaf.LookupFlag("free")->choices.empty());
}

// Parser failures: "Error: <message>", then the usage, on standard error.
TEST_F(CliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // In "-wx" the w is accepted first, so the message quotes only what is left of the cluster,
  // "-x". Messages about a bad value name the flag with its shorthand, as in "-n, --count", or
  // only by its long name where it has none. The exclusivity case also gives both required flags,
  // so that nothing but the group rule can fail.
  const std::vector<Case> cases = {
      {{"job", "status", "id", "--bogus"}, "unknown flag: --bogus"},
      {{"job", "status", "id", "--bogus=1"}, "unknown flag: --bogus"},
      {{"job", "status", "id", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"job", "status", "id", "-wx"}, "unknown shorthand flag: 'x' in -x"},
      {{"job", "status", "id", "--output"}, "flag needs an argument: --output"},
      {{"job", "status", "id", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"job", "status", "id", "---x"}, "bad flag syntax: ---x"},
      {{"job", "status", "id", "--count", "abc"},
       "invalid argument \"abc\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"job", "status", "id", "--count", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-n, --count\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"job", "status", "id", "--count=1.5"},
       "invalid argument \"1.5\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {{"job", "status", "id", "--scale", "x"},
       "invalid argument \"x\" for \"--scale\" flag: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"job", "status", "id", "--timeout", "5"},
       "invalid argument \"5\" for \"-t, --timeout\" flag: time: missing unit in duration \"5\""},
      {{"job", "status", "id", "--wait=maybe"},
       "invalid argument \"maybe\" for \"-w, --wait\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      // The four argument rules.
      {{"job", "status"}, "accepts 1 arg(s), received 0"},
      {{"job", "status", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"image", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"job", "wait-many"}, "requires at least 1 arg(s), only received 0"},
      {{"job", "list", "extra"}, "unknown command \"extra\" for \"prog job list\""},
      // Flag groups: exclusivity names the group as defined and the flags set in order.
      {{"pick", "--name", "n", "--region", "r", "--table", "--json"},
       "if any flags in the group [yaml json table] are set none of the others can be; [json table] were all set"},
      {{"pick", "--json"}, "required flag(s) \"name\", \"region\" not set"},
      {{"pick", "--region", "r"}, "required flag(s) \"name\" not set"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.argv) label += a + " ";
    // Cleared for each case so that the check at the end of the loop speaks for this command line
    // alone.
    rec.calls = 0;
    Outcome o = run(c.argv);
    Command* target = root.get();
    // Finds the command whose usage should follow the error by stepping down whenever a word names
    // a child and skipping the rest. For "job status id --bogus" it stops at status, because "id"
    // and "--bogus" match nothing there.
    for (auto& a : c.argv) {
      if (Command* next = target->Find(a)) target = next;
    }
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_EQ(o.out, "") << label;
    // Compares the whole of standard error, so extra text fails too. The added line feed is the
    // blank line that closes the usage block.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + target->UsageText() + "\n") << label;
    EXPECT_EQ(rec.calls, 0) << label;
  }
}

TEST_F(CliTest, ArgumentRulesAcceptTheirCounts) {
  for (const auto& argv : std::vector<std::vector<std::string>>{{"image"},
                                                                {"image", "a cat"},
                                                                {"job", "wait-many", "a", "b", "c"},
                                                                {"job", "list"},
                                                                {"version", "x", "y"}}) {
    Outcome o = run(argv);
    EXPECT_EQ(o.status, 0) << argv[0] << o.err;
    // Skips the command words to get the expected arguments: two for those under job, one
    // otherwise. "job wait-many a b c" must hand over a, b and c, and "image" alone an empty list.
    EXPECT_EQ(rec.args, std::vector<std::string>(argv.begin() + (argv[0] == "job" ? 2 : 1), argv.end()));
  }
  // The first positional of a command with subcommands is tried as a subcommand.
  ASSERT_EQ(run({"image", "models"}).status, 0);
  EXPECT_EQ(rec.cmd, &cmd("image models"));
}

TEST_F(CliTest, HandlerErrorPrintsMessageAndUsage) {
  // The error is thrown from inside the handler, after parsing succeeded, yet it is reported in
  // the same form as a parser error: message, usage of the failing command, status 1.
  Outcome o = run({"fail"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: boom happened\nUsage:\n  prog fail [flags]\n\nFlags:\n  -h, --help   help for fail\n\n");
}

// A handler reports a failure only by throwing: one that returns an error
// value is refused where it is stored, since the value would be dropped.
TEST(CliHandler, TakesOnlyCallablesThatReturnNothing) {
  auto returnsError = [](Command&, const std::vector<std::string>&) { return Error("lost"); };
  auto returnsNothing = [](Command&, const std::vector<std::string>&) {};
  // Checked while compiling, so a Handler that began to accept such a callable would stop the
  // build instead of failing a test.
  static_assert(!std::is_constructible_v<quorvel::cli::Handler, decltype(returnsError)>);
  static_assert(std::is_constructible_v<quorvel::cli::Handler, decltype(returnsNothing)>);
  static_assert(std::is_constructible_v<quorvel::cli::Handler, std::nullptr_t>);
  quorvel::cli::Handler h = returnsNothing;
  EXPECT_TRUE(static_cast<bool>(h));
  // An empty handler can be stored and tests as false, which lets code tell a command without a
  // handler from one that has one.
  EXPECT_FALSE(static_cast<bool>(quorvel::cli::Handler(nullptr)));
}

// completion and help are not in buildTree but added by the library, and secret is missing because
// it is hidden. Names are padded so that descriptions start twelve characters after the start of
// the name, as in the shorter listings further down.
const char* const kRootHelp =
    "Prog is a test program.\n"
    "\n"
    "It has commands.\n"
    "\n"
    "Usage:\n"
    "  prog [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  fail        Always fails\n"
    "  help        Help about any command\n"
    "  image       Make images\n"
    "  job         Manage jobs\n"
    "  pick        Pick an output format\n"
    "  version     Print the version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for prog\n"
    "\n"
    "Use \"prog [command] --help\" for more information about a command.\n";

TEST_F(CliTest, RootHelp) {
  // No words at all and a single empty word both count as asking for help; the empty word is not
  // reported as an unknown command.
  expectHelp({{}, {"--help"}, {"-h"}, {"help"}, {""}}, kRootHelp);
}

TEST_F(CliTest, GroupHelp) {
  const std::string want =
      "Manage jobs\n"
      "\n"
      "Usage:\n"
      "  prog job [command]\n"
      "\n"
      "Available Commands:\n"
      "  list        List jobs\n"
      "  status      Check a job\n"
      "  wait-many   Wait for jobs\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for job\n"
      "\n"
      "Use \"prog job [command] --help\" for more information about a command.\n";
  // A group prints its help alone, with -h and through `help`.
  expectHelp({{"job"}, {"job", "-h"}, {"help", "job"}}, want);
}

TEST_F(CliTest, LeafHelpShowsFlagsWithTypesAndDefaults) {
  // Flags are sorted by long name, with the help flag in its place among them. A default is shown
  // only when it is not the zero value of its type: 0.5 and "out.png" appear, while the 0 of
  // --count, the false of --wait and the empty list of --tag do not. Five minutes are written as
  // 5m0s.
  const std::string want =
      "Check a job\n"
      "\n"
      "Usage:\n"
      "  prog job status <job-id> [flags]\n"
      "\n"
      "Flags:\n"
      "  -n, --count int          How many\n"
      "  -h, --help               help for status\n"
      "  -o, --output string      Output file path (default \"out.png\")\n"
      "      --scale float        Scale factor (default 0.5)\n"
      "      --tag stringArray    Tag, repeatable\n"
      "  -t, --timeout duration   How long to wait (default 5m0s)\n"
      "  -v, --verbose            Verbose output\n"
      "  -w, --wait               Wait for the job\n";
  // Help wins over missing arguments and other flags.
  expectHelp({{"job", "status", "--help"}, {"job", "status", "-wh"}, {"help", "job", "status"}}, want);
  // Even "-wh", where another flag comes first in the cluster, must stop before the handler.
  EXPECT_EQ(rec.calls, 0);

  // A true default is printed, since false is the zero value of a boolean. A list default is
  // joined with commas and not quoted, so "b c.png" appears with its bare space. The empty default
  // of --out is left out.
  const std::string image =
      "Make images\n"
      "\n"
      "Usage:\n"
      "  prog image [prompt] [flags]\n"
      "  prog image [command]\n"
      "\n"
      "Available Commands:\n"
      "  models      List image models\n"
      "\n"
      "Flags:\n"
      "      --enhance           Enhance the prompt (default true)\n"
      "  -h, --help              help for image\n"
      "      --n int             Number of images (default 1)\n"
      "      --out file          Write to file\n"
      "  -r, --ref stringArray   Reference image (default [a.png,b c.png])\n"
      "\n"
      "Use \"prog image [command] --help\" for more information about a command.\n";
  expectHelp({{"image", "--help"}}, image);
  // HelpText has to give the same bytes that a run with --help prints, for callers that want the
  // text without running anything.
  EXPECT_EQ(cmd("image").HelpText(), image);
}

TEST_F(CliTest, HiddenCommandsRunButAreNotListed) {
  EXPECT_EQ(run({"--help"}).out.find("secret"), std::string::npos);
  Outcome o = run({"secret", "a"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(rec.cmd, &cmd("secret"));
  o = run({"secret", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Not listed\n\nUsage:\n  prog secret [flags]\n\nFlags:\n  -h, --help   help for secret\n");
}

TEST_F(CliTest, UnknownCommandsWithSuggestions) {
  struct Case {
    std::string typed;
    std::string suggestions;  // "" for none
  };
  // "versoin" has two letters swapped, which counts as two single-letter changes. "secre" is a
  // prefix of an existing command and gets no suggestion only because that command is hidden.
  const std::vector<Case> cases = {
      {"versoin", "\tversion\n"},  // two edits
      {"jo", "\tjob\n"},           // prefix
      {"JOB", "\tjob\n"},          // case does not matter
      {"pik", "\tpick\n"},
      {"i", "\timage\n"},
      {"secre", ""},  // hidden commands are never suggested
      {"nosuch", ""},
  };
  for (const Case& c : cases) {
    // The extra --wait is not a flag of the root either. The expected message still speaks of the
    // command, so the unknown word has to be reported before flags are looked at.
    Outcome o = run({c.typed, "--wait"});
    std::string want = "Error: unknown command \"" + c.typed + "\" for \"prog\"\n";
    if (!c.suggestions.empty()) want += "\nDid you mean this?\n" + c.suggestions + "\n";
    want += "Run 'prog --help' for usage.\n";
    EXPECT_EQ(o.status, 1) << c.typed;
    EXPECT_EQ(o.err, want) << c.typed;
    EXPECT_EQ(o.out, "") << c.typed;
  }
}

// A word under a group that names none of its subcommands is a mistyped
// command: refused like one at the top level, never answered with the
// group's help and status 0.
TEST_F(CliTest, UnknownSubcommandsOfGroups) {
  struct Case {
    std::vector<std::string> argv;
    std::string typed, path, suggestions;
  };
  // The -h after "nosuch" does not win here, unlike on a command that exists. "WAIT" matches
  // wait-many as a prefix without regard to case, and the last entry shows that the built-in
  // completion group follows the same rule.
  const std::vector<Case> cases = {
      {{"job", "stauts", "abc"}, "stauts", "prog job", "\tstatus\n"},
      {{"job", "lst"}, "lst", "prog job", "\tlist\n"},
      {{"job", "nosuch", "-h"}, "nosuch", "prog job", ""},
      {{"job", "WAIT"}, "WAIT", "prog job", "\twait-many\n"},
      {{"completion", "bas"}, "bas", "prog completion", "\tbash\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.argv);
    std::string want = "Error: unknown command \"" + c.typed + "\" for \"" + c.path + "\"\n";
    if (!c.suggestions.empty()) want += "\nDid you mean this?\n" + c.suggestions + "\n";
    want += "Run '" + c.path + " --help' for usage.\n";
    EXPECT_EQ(o.status, 1) << c.typed;
    EXPECT_EQ(o.err, want) << c.typed;
    EXPECT_EQ(o.out, "") << c.typed;
  }
  EXPECT_EQ(rec.calls, 0);
  // A command with a handler of its own still takes its argument.
  EXPECT_EQ(run({"image", "a prompt"}).status, 0);
  EXPECT_EQ(rec.cmd, &cmd("image"));
  EXPECT_EQ(rec.args, std::vector<std::string>{"a prompt"});
}

TEST_F(CliTest, HelpCommand) {
  Outcome o = run({"help", "nosuch"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // An unknown topic is not treated as a failure: the status stays 0, although the message and the
  // root's usage go to standard error and standard output stays empty.
  EXPECT_EQ(o.err, "Unknown help topic [`nosuch`]\n" + root->UsageText());

  o = run({"help", "--help"});
  EXPECT_EQ(o.out,
            "Help provides help for any command in the application.\n"
            "Simply type prog help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  prog help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n");
  // The built-ins are added once however many runs use the tree.
  int helps = 0;
  // Two runs have used this tree by now, so built-ins added on each run would make the count 2.
  for (auto& c : root->Commands()) helps += c->Name() == "help";
  EXPECT_EQ(helps, 1);
}

// Integer and float flag values accept the literal forms of the conventions
// we follow (base prefixes, digit separators, hex floats, inf/nan) and
// nothing looser.
template <class T>
struct ParseCase {
  const char* in;
  T want;
  // The complete error text, not a part of it. When it is set, want is only a filler and is not
  // compared.
  const char* err;  // nullptr when valid
};

template <class T, size_t N>
void checkParses(const ParseCase<T> (&cases)[N], quorvel::Result<T> (*parse)(std::string_view)) {
  // N is taken from the array, so a table can grow without a count to maintain. The parser comes
  // in as a plain function pointer whose result type must match the table's T.
  for (const ParseCase<T>& c : cases) {
    auto r = parse(c.in);
    if (c.err) {
      EXPECT_EQ(r.err.text(), c.err) << c.in;
    } else {
      // A failed assertion leaves only this helper: the remaining cases of the table are skipped,
      // but the calling test goes on with its next table.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
      EXPECT_EQ(r.value, c.want) << c.in;
    }
  }
}

// Lazily added children: built once, when a run reaches them or a listing
// needs them, never for a run down another branch; once built they behave
// as children added whole (help flag, values reset between runs).
TEST(CliLazy, ChildrenAreBuiltWhenReachedOrListed) {
  std::map<std::string, int> built;
  Command root("prog", "Prog");
  for (std::string name : {"a", "b"}) {
    // The name is captured by value because the builder runs long after the loop variable is gone.
    // The map is captured by reference so that the test sees the count, and it must outlive the
    // tree.
    root.AddLazyCommand(name, [name, &built] {
      built[name]++;
      auto c = node(name + " [x]", "Command " + name, Args::Any(), nullptr);
      c->StringFlag("name", 'n', "dflt", "Name");
      return c;
    });
  }
  std::string out, err;
  ASSERT_EQ(Execute(root, {"a", "-n", "given"}, out, err), 0) << err;
  // Comparing the whole map also proves that "b" was not built: its entry would exist only if its
  // builder had run.
  EXPECT_EQ(built, (std::map<std::string, int>{{"a", 1}}));
  EXPECT_EQ(root.Find("a")->GetString("name"), "given");
  ASSERT_EQ(Execute(root, {"a"}, out, err), 0) << err;
  EXPECT_EQ(root.Find("a")->GetString("name"), "dflt");
  // The second run reset the flag to "dflt" but did not build the command again, so the reset
  // works on the existing object.
  EXPECT_EQ(built, (std::map<std::string, int>{{"a", 1}}));

  out.clear();
  ASSERT_EQ(Execute(root, {"b", "--help"}, out, err), 0) << err;
  // The wide gap lines the help flag up with "-n, --name string", which shows that it was laid out
  // together with the flags the builder defined.
  EXPECT_NE(out.find("  -h, --help          help for b\n"), std::string::npos) << out;
  EXPECT_EQ(built, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));

  // A new tree, where no run has reached a child yet, so the listing below is what forces both to
  // be built: their short descriptions are known only after building.
  Command other("prog", "Prog");
  int otherBuilt = 0;
  other.AddLazyCommand("a", [&otherBuilt] {
    otherBuilt++;
    return node("a", "Command a", Args::Any(), nullptr);
  });
  other.AddLazyCommand("b", [] { return node("b", "Command b", Args::Any(), nullptr); });
  out.clear();
  ASSERT_EQ(Execute(other, {"--help"}, out, err), 0) << err;
  EXPECT_NE(out.find("\n  a           Command a\n  b           Command b\n"), std::string::npos) << out;
  EXPECT_EQ(otherBuilt, 1);
  err.clear();
  EXPECT_EQ(Execute(other, {"c"}, out, err), 1);
  EXPECT_NE(err.find("unknown command \"c\" for \"prog\""), std::string::npos) << err;
}

TEST(CliLazy, ABuilderThatMakesAnotherCommandIsAFault) {
  Command root("prog", "Prog");
  root.AddLazyCommand("a", [] { return node("b", "Command b", Args::Any(), nullptr); });
  std::string out, err;
  // The registered name and the name of the built command must agree. A mismatch leaves Execute as
  // a std::logic_error, unlike wrong user input, which is reported through status 1 and the error
  // text.
  EXPECT_THROW(Execute(root, {"a"}, out, err), std::logic_error);
}

TEST(CliValues, NumberSyntax) {
  // A leading 0 alone means octal, so "017" is 1*8+7 = 15 and "08" is invalid because 8 is no
  // octal digit. An underscore may stand between digits or after a base prefix, as in "0x_ff", but
  // not first, last or doubled. One above INT64_MAX is a range error and does not wrap.
  const ParseCase<int64_t> ints[] = {
      {"42", 42, nullptr},
      {"+7", 7, nullptr},
      {"0b101", 5, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"0X1f", 31, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"08", 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"_1", 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1__0", 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"1_", 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  checkParses(ints, quorvel::cli::ParseIntText);

  const double inf = std::numeric_limits<double>::infinity();
  // The exponent of a hex float is a power of two: "0x1p-2" is 1/4 and "0x1.8P1" is 1.5*2 = 3.
  // That exponent is mandatory, so "0x10" is refused here although it is a valid integer. Too
  // large a value is an error, while too small a one quietly becomes 0.
  const ParseCase<double> floats[] = {
      {"1.5", 1.5, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"-2e-3", -0.002, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"0x1.8P1", 3, nullptr},
      {"inf", inf, nullptr},
      {"-Infinity", -inf, nullptr},
      {"1e-400", 0, nullptr},  // underflow is no error
      {"1e400", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"0x10", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {".", 0, "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"+nan", 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {"infin", 0, "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"1.5x", 0, "strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
  };
  checkParses(floats, quorvel::cli::ParseFloatText);
  // Checked apart from the table, since NaN is not equal to itself and the comparison in
  // checkParses would fail on a correct result.
  EXPECT_TRUE(std::isnan(quorvel::cli::ParseFloatText("NaN").value));
}

// ---- completion ----

TEST_F(CliTest, CompleteProtocol) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  // The last word is the one being completed and may be empty. The answer is one candidate per
  // line, with a tab before its description, and a closing line that starts with a colon: ":0"
  // leaves the shell to complete file names, ":4" does not. For "--region=e" the candidate repeats
  // "--region=", because it stands for the whole word. The id with a line feed is dropped, as it
  // would read as two candidates.
  const std::vector<Case> cases = {
      {{"__complete", "jo"}, "job\tManage jobs\n:4\n"},
      {{"__complete", ""},
       "completion\tGenerate the autocompletion script for the specified shell\nfail\tAlways fails\n"
       "help\tHelp about any command\nimage\tMake images\njob\tManage jobs\npick\tPick an output format\n"
       "version\tPrint the version\n:4\n"},
      {{"__complete", "job", "s"}, "status\tCheck a job\n:4\n"},
      {{"__completeNoDesc", "job", ""}, "list\nstatus\nwait-many\n:4\n"},
      {{"__complete", "job", "status", "--t"}, "--tag\tTag, repeatable\n--timeout\tHow long to wait\n:4\n"},
      {{"__completeNoDesc", "job", "status", "-"},
       "--count\n-n\n--help\n-h\n--output\n-o\n--scale\n--tag\n--timeout\n-t\n--verbose\n-v\n--wait\n-w\n:4\n"},
      // Flags already given are not offered again, except lists.
      {{"__completeNoDesc", "job", "status", "--wait", "--tag", "a", "--w"}, ":4\n"},
      {{"__completeNoDesc", "job", "status", "--tag", "a", "--ta"}, "--tag\n:4\n"},
      // A flag value or a free argument: the shell completes file names.
      {{"__complete", "job", "status", "-o", ""}, ":0\n"},
      {{"__complete", "job", "status", "--output=x"}, ":0\n"},
      {{"__complete", "job", "status", ""}, ":0\n"},
      // ... but not where the command takes no more arguments.
      {{"__complete", "job", "status", "id", ""}, ":4\n"},
      {{"__complete", "job", "list", ""}, ":4\n"},
      // Required flags come first.
      {{"__completeNoDesc", "pick", "--"}, "--name\n--region\n:4\n"},
      {{"__completeNoDesc", "pick", "--name", "x", "--"}, "--region\n:4\n"},
      {{"__completeNoDesc", "image", ""}, "models\n:4\n"},
      // Hidden commands are not offered; after "--" no flags are.
      {{"__complete", "secr"}, ":4\n"},
      {{"__complete", "job", "status", "--", "--w"}, ":0\n"},
      // `help` completes the command path.
      {{"__completeNoDesc", "help", "j"}, "job\n:4\n"},
      {{"__completeNoDesc", "help", "job", "w"}, "wait-many\n:4\n"},
      // Values of a flag, after "--flag" or "--flag=", with the flags typed
      // before it parsed; none on a flag without values (file names).
      {{"__complete", "pick", "--region", ""}, "eu-west\tEurope\nus-east\tUS\n:4\n"},
      {{"__complete", "pick", "--region", "u"}, "us-east\tUS\n:4\n"},
      {{"__complete", "pick", "--region=e"}, "--region=eu-west\tEurope\n:4\n"},
      {{"__completeNoDesc", "pick", "--json", "--region", "j"}, "json-only\n:4\n"},
      {{"__complete", "pick", "--region", "x"}, ":4\n"},
      {{"__complete", "pick", "--name", ""}, ":0\n"},
      {{"__complete", "pick", "--name=a"}, ":0\n"},
      // Values of an argument; descriptions kept on one line, values that
      // would break the protocol left out.
      {{"__complete", "job", "wait-many", ""}, "j-1\tfirst line second\nj-2\ntyped-0\targuments so far\n:4\n"},
      {{"__completeNoDesc", "job", "wait-many", "j-1", "--help=false", "t"}, "typed-1\n:4\n"},
      // A boolean flag just before takes no value: the word is an argument.
      {{"__complete", "job", "wait-many", "--help", ""},
       "j-1\tfirst line second\nj-2\ntyped-0\targuments so far\n:4\n"},
      {{"__completeNoDesc", "job", "wait-many", "j-1", "-h", "t"}, "typed-1\n:4\n"},
      {{"__completeNoDesc", "job", "wait-many", "-"}, "--help\n-h\n:4\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& a : c.argv) label += "'" + a + "' ";
    Outcome o = run(c.argv);
    EXPECT_EQ(o.status, 0) << label;
    EXPECT_EQ(o.out, c.out) << label;
  }
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(CliTest, CompletionScripts) {
  struct Case {
    std::string shell;
    std::string registration;
  };
  // Each registration line is searched with its leading line feed, so it must start a line of the
  // script and cannot match in the middle of other text.
  const std::vector<Case> cases = {
      {"bash", "\ncomplete -o default -F __start_prog prog\n"},
      {"zsh", "\ncompdef _prog prog\n"},
      {"fish", "\ncomplete -c prog -f -a '(__prog_perform_completion)'\n"},
      {"powershell", "\nRegister-ArgumentCompleter -Native -CommandName 'prog' -ScriptBlock {\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run({"completion", c.shell});
    EXPECT_EQ(o.status, 0) << c.shell;
    EXPECT_NE(o.out.find(c.registration), std::string::npos) << c.shell;
    // The blanks on both sides make this a whole word, so "__completeNoDesc" does not satisfy it.
    EXPECT_NE(o.out.find(" __complete "), std::string::npos) << c.shell;
    o = run({"completion", c.shell, "--no-descriptions"});
    EXPECT_NE(o.out.find(" __completeNoDesc "), std::string::npos) << c.shell;
  }
  // A search from the back limited to position 0 is a test for a prefix: zsh recognises a
  // completion file by "#compdef" on its very first line.
  EXPECT_EQ(run({"completion", "zsh"}).out.rfind("#compdef prog\n", 0), 0u);

  Outcome o = run({"completion", "bash", "extra"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "Error: unknown command \"extra\" for \"prog completion bash\"\n"
            "Usage:\n  prog completion bash\n\nFlags:\n"
            "  -h, --help              help for bash\n"
            "      --no-descriptions   disable completion descriptions\n\n");
  o = run({"completion"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Available Commands:\n  bash        Generate the autocompletion script for bash\n"),
            std::string::npos);
}

// Sources the generated script in a real bash and calls the completion
// function the way readline does, with this test binary acting as "prog".
TEST(CliBashCompletion, CompletesCommandAndFlagNames) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X in place, so it needs this writable string, and the final name can
  // be read from it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "qv-cli-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // Through this process's own exe link rather than the path it reads: a
  // rebuild during a long run replaces that file, and the path then names a
  // program that is not this one (or nothing at all).
  fs::create_symlink("/proc/" + std::to_string(getpid()) + "/exe", dir / "prog");
  const fs::path script = dir / "check.sh";
  // The stream is a temporary that is destroyed at the end of this statement, so the script is
  // written out and closed before bash opens it.
  std::ofstream(script) << R"SH(
source <(prog completion bash) || exit 9
complete -p prog
try() {
  local line=$1
  read -ra COMP_WORDS <<< "$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  __start_prog prog "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "$line|${COMPREPLY[*]}"
}
try "prog jo"
try "prog "
try "prog job "
try "prog job status --ou"
try "prog job status -"
try "prog job status -o "
try "prog image m"
try "prog completion b"
try "prog pick --region "
try "prog job wait-many j"
)SH";
  const std::string command =
      "QV_CLI_TEST_PROG=1 PATH='" + dir.string() + "':\"$PATH\" bash --norc --noprofile '" + script.string() + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // Waits for bash to end. The result is a wait status that is 0 only after a normal exit with
  // code 0, so the "exit 9" for a script that could not be sourced is caught here. This process
  // has to stay alive until then, because the link goes through its own entry under /proc.
  int status = pclose(p);
  // Removes the link itself and not the program it points to. It comes before the checks, so the
  // directory is gone whether or not they hold.
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  // Only names reach COMPREPLY in these cases, without their descriptions. After "-o " the reply
  // is empty, and "-o default" in the registration is what lets bash go on with file names. For
  // "j" the candidate typed-0 is filtered out because it does not start with that letter.
  EXPECT_EQ(out,
            "complete -o default -F __start_prog prog\n"
            "prog jo|job\n"
            "prog |completion fail help image job pick version\n"
            "prog job |list status wait-many\n"
            "prog job status --ou|--output\n"
            "prog job status -|--count -n --help -h --output -o --scale --tag --timeout -t --verbose -v --wait -w\n"
            "prog job status -o |\n"
            "prog image m|models\n"
            "prog completion b|bash\n"
            "prog pick --region |eu-west us-east\n"
            "prog job wait-many j|j-1 j-2\n");
}

}  // namespace
