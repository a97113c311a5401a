// The tools of `quorvel mcp`, generated from the command tree so that they
// can never drift from the command line: one tool per command an agent
// should have, named after its path, described by its short help, with an
// input schema built from its positional arguments and flags. A call's
// arguments are checked against that schema and turned back into the
// command line the command would get from a shell.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::commands::mcp {

// What the schema says of a duration: "300ms", "1.5s", "1h30m", "0".
inline constexpr const char* kDurationPattern = "^(0|([0-9]+(\\.[0-9]*)?|\\.[0-9]+)(ns|us|\xC2\xB5s|ms|s|m|h))+$";

// The argument of every tool that waits or transfers that bounds how long
// the call may take before it answers with the status so far (a duration;
// "0" waits to the end). It never reaches the command line.
inline constexpr const char* kAnswerWithinArg = "answer-within";

// The arguments of a generation tool (image, video) that go on past the
// job's start in the same call: "wait" until the job ends, "download" its
// first file once it has (to the "output" path when given). They never reach
// the command line: the server runs job wait on the new job.
inline constexpr const char* kWaitArg = "wait";
inline constexpr const char* kDownloadArg = "download";

struct Tool {
  std::string name;               // "job_wait"
  std::vector<std::string> path;  // {"job", "wait"}; its first word is the tool's family
  bool readOnly = false;          // changes nothing on the service or on disk
  bool destructive = false;       // may remove or overwrite what was there
  bool longRunning = false;       // waits or transfers: runs in the lane of long calls
  bool generation = false;        // starts a job: takes kWaitArg and kDownloadArg
  output::Json definition;        // the tools/list entry

  // How the arguments map back to a command line.
  struct Positional {
    std::string name;
    bool required = false;
    bool variadic = false;  // an array of values
  };
  std::vector<Positional> positionals;
  struct Option {
    std::string name;
    cli::FlagType type = cli::FlagType::String;
    std::vector<std::string> choices;  // empty: any value
    char shorthand = 0;
  };
  std::vector<Option> options;
  std::vector<std::string> requiredOptions;
  // A positional argument that must not be blank (a command given a blank
  // one would print its help), unless the option nonBlankUnless is given.
  std::string nonBlank;
  std::string nonBlankUnless;
};

// The tools of the tree rooted at root (the whole command tree), in the
// order the table of tool commands gives. A description is the command's
// tool help (its short help when it has none), with the commands it names in
// braces written as tool names, and for a tool that waits or transfers a
// sentence on how it answers at its bound.
std::vector<Tool> BuildTools(const cli::Command& root);

// The tools of the given families ("job", "image", ...: the first word of a
// tool's path), in their order; none given: all of them. A family no tool
// has is an error that lists the families there are.
Result<std::vector<Tool>> SelectTools(std::vector<Tool> tools, const std::vector<std::string>& families);

// The tool call a follow-up command line of a document stands for
// ("quorvel job download gen_1 -o ./image-gen_1.png --overwrite" is
// {"tool": "job_download", "arguments": {"job-id": "gen_1", "output": ...,
// "overwrite": true}}), read as a POSIX shell reads it; an error when it is
// not a call of one of the tools.
Result<output::Json> ToolCallOf(const std::vector<Tool>& tools, const std::string& line);

// The document with a "next" array beside its follow-up command lines (its
// keys ending in "_command", at the top or in "data"): each line that is a
// call of one of the tools, as that call. Unchanged when there is none.
output::Json WithNextCalls(const std::vector<Tool>& tools, const output::Json& document);

// The command line (after the program's name) for a call with these
// arguments (an object, or null for none), or the error that names the
// argument at fault: unknown, of the wrong type, out of its choices, or a
// required one missing. kAnswerWithinArg of a long-running tool, and
// kWaitArg and kDownloadArg of a generation tool, are checked but left out
// of the line.
Result<std::vector<std::string>> CommandLine(const Tool& tool, const nlohmann::json& arguments);

}  // namespace quorvel::commands::mcp
