// Pieces shared by the files of the command-tree module; not for other modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace quorvel::cli {

// Directive bits of the completion protocol: the last line of `__complete`
// output is ":" and their sum; the shell scripts act on them.
inline constexpr int kCompError = 1;
inline constexpr int kCompNoSpace = 2;
inline constexpr int kCompNoFileComp = 4;

// The hidden commands that the completion scripts call.
inline constexpr const char* kCompleteCmd = "__complete";
inline constexpr const char* kCompleteNoDescCmd = "__completeNoDesc";

struct FindResult {
  Command* cmd = nullptr;
  std::vector<std::string> args;  // what is left for cmd's flags and positionals
  std::string error;              // unknown top-level command (with suggestions)
};

struct ParseResult {
  std::vector<std::string> positional;
  std::string error;
  bool sawDash = false;  // "--" ended the flags
};

// The parser's view of the tree (friend of Command).
class Parser {
 public:
  // Adds the built-in commands and the help flags, and resets every flag to
  // its default, so that one tree can serve several runs.
  static void Prepare(Command& root);
  // The same for one subtree (its children built so far; children built
  // later are prepared as they are built).
  static void PrepareTree(Command& c);
  // Walks down the tree along the leading command names of args.
  static FindResult Find(Command& root, const std::vector<std::string>& args);
  // Parses cmd's flags out of args; the rest are positional arguments.
  static ParseResult ParseFlags(Command& cmd, const std::vector<std::string>& args);
  // Sets a flag from its text, as given on the command line.
  static Error SetFlag(Flag& f, const std::string& value);

  static bool IsAvailable(const Command& c);
  static bool HasAvailableSubCommands(const Command& c);
  static std::vector<const Command*> SortedChildren(const Command& c);
  static Command* HelpCommand(const Command& c);  // the built-in `help` under c, if any
  static Flag* FindFlag(const Command& c, std::string_view name);
  static Flag* FindShorthand(const Command& c, char shorthand);
  static std::vector<const Flag*> VisibleFlagsSorted(const Command& c);
  // Gives c a built-in handler that writes to Execute's streams.
  static void SetBuiltin(Command& c, Command::StreamHandler h) { c.builtinRun_ = std::move(h); }
  static int Execute(Command& root, const std::vector<std::string>& argv, std::string& out, std::string& err);

  static const std::vector<std::vector<std::string>>& ExclusiveGroups(const Command& c) { return c.exclusiveGroups_; }

 private:
  // Checks cmd's positional arguments and flag rules, then runs its handler.
  static int Run(Command& cmd, const std::vector<std::string>& positional, std::string& out, std::string& err);
};

// Flag defaults as help shows them, and whether a default counts as zero
// (zero defaults are not shown).
std::string DefaultText(const Flag& f);
bool DefaultIsZero(const Flag& f);
// The value placeholder after the flag name in help ("string", "int", ...).
std::string TypeDisplayName(FlagType t);
// A flag as its help line shows it: the value placeholder (empty for a bool)
// and the description with its default.
void DescribeFlag(const Flag& f, std::string& varname, std::string& usage);

// Number and boolean parsing with the accepted forms and error texts of the
// command-line conventions we follow ("strconv.ParseInt: parsing \"x\": invalid syntax").
Result<int64_t> ParseIntText(std::string_view s);
Result<double> ParseFloatText(std::string_view s);
Result<bool> ParseBoolText(std::string_view s);

// Levenshtein distance, case-insensitive, on bytes.
int EditDistance(std::string_view a, std::string_view b);

// The built-in `completion` command with its four shells, and the handler
// of the hidden `__complete` protocol command.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);
void RunComplete(Command& root, const std::vector<std::string>& args, bool withDescriptions, std::string& out,
                 std::string& err);

}  // namespace quorvel::cli
