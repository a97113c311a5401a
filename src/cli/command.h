// The command tree: commands, typed flags, positional-argument rules, help,
// suggestions and shell completion, with the parser behaviour of cobra-style
// command-line tools (help layout, "Error: ..." messages, exit status 1 for
// parser failures). Our own module: no C++ library gives this exact contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/procedure.h"

namespace quorvel::cli {

enum class FlagType { String, StringArray, Int, Double, Bool, Duration };

class Command;

// A value offered by shell completion, with its short description ("" for
// none). Shells that show descriptions put it beside the value.
struct Candidate {
  std::string value;
  std::string description;
};
// Produces the values that may complete a flag or a positional argument. It
// runs inside `__complete` with the flags typed so far already parsed into
// cmd, and the positional arguments typed so far; it must stay local (files
// on this machine, never a network request) and quick.
using CompleteFunc =
    std::function<std::vector<Candidate>(const Command& cmd, const std::vector<std::string>& positional)>;

// A flag's value, one alternative per FlagType in the same order.
using FlagValue =
    std::variant<std::string, std::vector<std::string>, int64_t, double, bool, std::chrono::nanoseconds>;

struct Flag {
  Flag() = default;
  // The type follows from the alternative the default holds.
  Flag(std::string name, char shorthand, FlagValue def, std::string usage);

  std::string name;
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::String;
  std::string usage;
  bool hidden = false;
  bool required = false;
  bool changed = false;  // given on the command line

  // The default, and the value after parsing (the default when not given);
  // both hold the alternative of `type`.
  const FlagValue& Default() const { return default_; }
  const FlagValue& Value() const { return value_; }
  template <class T>
  const T& Get() const {
    return std::get<T>(value_);
  }

  // A bound flag copies its value (and its presence) into the command's
  // options before the handler runs: handlers read fields, never names.
  std::function<void(const Flag&)> store;
  bool* changedTarget = nullptr;
  Flag& BindChanged(bool* target) {
    changedTarget = target;
    return *this;
  }

  // Values shell completion offers for this flag; none: file names.
  CompleteFunc completeValues;
  Flag& CompleteWith(CompleteFunc f) {
    completeValues = std::move(f);
    return *this;
  }
  // A fixed set of values (the ones the command accepts), offered by shell
  // completion and kept in `choices`.
  Flag& Choices(std::vector<Candidate> values);
  std::vector<Candidate> choices;

 private:
  friend class Parser;
  FlagValue default_, value_;
};

enum class ArgRule { Any, Exactly, AtMost, AtLeast, None };
struct Args {
  ArgRule rule = ArgRule::Any;
  int n = 0;
  static Args Any() { return {ArgRule::Any, 0}; }
  static Args Exactly(int n) { return {ArgRule::Exactly, n}; }
  static Args AtMost(int n) { return {ArgRule::AtMost, n}; }
  static Args AtLeast(int n) { return {ArgRule::AtLeast, n}; }
  static Args NoArgs() { return {ArgRule::None, 0}; }
};

// A handler returns when its command succeeded. A command that ends with a
// document (almost all) throws the output module's exit request; the few
// plain-text commands (the `env` subcommands, `login`) throw UsageError
// instead, which the parser reports like its own failures: "Error: " with the
// text and the command's usage on standard error, exit status 1.
using Handler = util::Procedure<Command&, const std::vector<std::string>&>;

// A failure a handler reports the way the parser reports a bad command line.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
  explicit UsageError(const Error& e) : std::runtime_error(e.text()) {}
};

class Command {
 public:
  Command(std::string use, std::string shortHelp, Args args = Args::Any(), Handler run = nullptr);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Description.
  std::string use;        // "status <job-id>"
  std::string shortHelp;  // one line
  std::string longHelp;   // optional
  Args args;
  Handler run;            // none: a group that prints its help
  bool hidden = false;
  bool disableFlagsInUseLine = false;  // no " [flags]" at the end of UseLine
  // Values shell completion offers for the next positional argument; none:
  // file names (while the argument rule allows one more).
  CompleteFunc completeArgs;

  // For a model that calls the command as a tool (`quorvel mcp`): what it
  // does, when to use it and what comes next, in a few sentences. Other
  // commands are named by their path in braces ("{job wait}"), which the tool
  // list reads as their tool names. Empty: the short help.
  std::string toolHelp;
  // What each positional argument of the use line is, by its name there
  // ({"job-id", "The ID of a generation job"}), for the same readers.
  std::vector<std::pair<std::string, std::string>> argHelp;

  // Tree. Returns the added child.
  Command* AddCommand(std::unique_ptr<Command> child);
  // A child built only when it is first needed: when the parser reaches
  // `name`, or when help, suggestions, completion or the manual pages list
  // the children. A run goes down one branch, so the others cost nothing at
  // start. The built command's name must be `name`.
  using Builder = std::function<std::unique_ptr<Command>()>;
  void AddLazyCommand(std::string name, Builder build);
  // Every child, built.
  const std::vector<std::unique_ptr<Command>>& Commands() const;
  // Gives this command a `--version` flag that runs the child `name` in its
  // place, as if that had been typed: `prog --version` is `prog version`,
  // the same output and exit status. The flag is this command's own, so a
  // subcommand given `--version` still refuses it as an unknown flag.
  void SetVersionCommand(const std::string& name);
  Command* Parent() const { return parent_; }
  Command* Find(const std::string& name) const;  // direct child by name (built)
  std::string Name() const;                      // first word of `use`
  std::string CommandPath() const;               // "quorvel job status"
  std::string UseLine() const;                   // "quorvel job status <job-id> [flags]"

  // Flag definitions (shorthand 0 for none). Each returns the flag.
  Flag& StringFlag(const std::string& name, char shorthand, const std::string& def, const std::string& usage);
  Flag& StringArrayFlag(const std::string& name, char shorthand, const std::vector<std::string>& def,
                        const std::string& usage);
  Flag& IntFlag(const std::string& name, char shorthand, int64_t def, const std::string& usage);
  Flag& DoubleFlag(const std::string& name, char shorthand, double def, const std::string& usage);
  Flag& BoolFlag(const std::string& name, char shorthand, bool def, const std::string& usage);
  Flag& DurationFlag(const std::string& name, char shorthand, std::chrono::nanoseconds def, const std::string& usage);
  // The same, bound to a field of the command's options.
  Flag& StringVar(std::string* target, const std::string& name, char shorthand, const std::string& def,
                  const std::string& usage);
  Flag& StringArrayVar(std::vector<std::string>* target, const std::string& name, char shorthand,
                       const std::vector<std::string>& def, const std::string& usage);
  Flag& IntVar(int64_t* target, const std::string& name, char shorthand, int64_t def, const std::string& usage);
  Flag& DoubleVar(double* target, const std::string& name, char shorthand, double def, const std::string& usage);
  Flag& BoolVar(bool* target, const std::string& name, char shorthand, bool def, const std::string& usage);
  Flag& DurationVar(std::chrono::nanoseconds* target, const std::string& name, char shorthand,
                    std::chrono::nanoseconds def, const std::string& usage);
  // Copies every bound flag's value into its field (done by Execute).
  void StoreBoundFlags() const;
  void MarkFlagRequired(const std::string& name);
  void MarkFlagsMutuallyExclusive(const std::vector<std::string>& names);

  // Flag values after parsing (the default when not given). Handlers read
  // their options' fields; completion functions, which have no options,
  // read the flags typed so far by name.
  Flag* LookupFlag(const std::string& name);  // nullptr when unknown
  const std::string& GetString(const std::string& name) const;
  bool Changed(const std::string& name) const;  // given on the command line
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }

  // Help and usage text, exactly as printed.
  std::string HelpText() const;
  std::string UsageText() const;

 private:
  friend class Parser;
  // children_[i] is null until lazy_[i] has built it. Building is not a
  // change anyone can see, so the const queries may do it.
  struct Lazy {
    std::string name;
    Builder build;
  };
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::vector<Lazy> lazy_;
  bool prepared_ = false;  // the parser has prepared this command: children built later are prepared too
  Command* child(size_t i) const;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::vector<std::string>> exclusiveGroups_;
  Command* parent_ = nullptr;
  // Built-in commands (help, completion) write to the streams given to Execute.
  using StreamHandler =
      util::Procedure<Command&, const std::vector<std::string>&, std::string&, std::string&>;
  StreamHandler builtinRun_;
  bool builtinHelp_ = false;  // the `help` command added by Execute
  std::string versionCommand_;  // the child `--version` runs; "": no such flag
  bool runnable() const { return run != nullptr || builtinRun_ != nullptr; }
  const Flag& flagOrDie(const std::string& name) const;
};

// Parses argv (without the program name) against the tree rooted at root,
// adding the built-in `help` and `completion` commands and the -h/--help flag,
// and runs the chosen handler. Help goes to out; parser errors and errors
// returned by handlers go to err (both appended to). Returns the process exit
// status (0 or 1). Output-module exits (output::ExitRequest) propagate to the
// caller.
int Execute(Command& root, const std::vector<std::string>& argv, std::string& out, std::string& err);

}  // namespace quorvel::cli
