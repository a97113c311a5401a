// The agent-turn commands: `attach`, `ask`, the `skill` group and the
// deprecated `init claude-code`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

// Declares the agent-turn commands in a repeated pattern: an options struct, a run function that
// does the work from that struct, and a builder that returns the command. Flags and positional
// arguments are stored in the options first, and the run function then reads its whole input from
// there, the Factory pointer included. The builders that take runF default it to null.
struct attachOptions {
  Factory* f = nullptr;
  std::vector<std::string> paths;  // positional arguments
};
void attachRun(attachOptions& o);
std::unique_ptr<cli::Command> attachCmd(Factory& f, RunFunc<attachOptions> runF = nullptr);

struct askOptions {
  Factory* f = nullptr;
  // The whole question spec as one JSON text; header, question, options and multiple describe a
  // single question field by field instead.
  std::string json;
  std::string header;
  std::string question;
  // One "Label|Description" string per choice, still unsplit when it is handed to
  // turn::askBuildPayload.
  std::vector<std::string> options;
  bool multiple = false;
};
void askRun(askOptions& o);
std::unique_ptr<cli::Command> askCmd(Factory& f, RunFunc<askOptions> runF = nullptr);

// The `skill` group (install, uninstall, list) and the `init` group with its
// deprecated `claude-code`.
std::unique_ptr<cli::Command> skillCmd(Factory& f);
std::unique_ptr<cli::Command> initCmd(Factory& f);

struct skillInstallOptions {
  Factory* f = nullptr;
  std::string scope;
  bool force = false;
};
void skillInstallRun(skillInstallOptions& o);
std::unique_ptr<cli::Command> skillInstallCmd(Factory& f, RunFunc<skillInstallOptions> runF = nullptr);

struct skillUninstallOptions {
  Factory* f = nullptr;
  std::string scope;
};
void skillUninstallRun(skillUninstallOptions& o);
std::unique_ptr<cli::Command> skillUninstallCmd(Factory& f, RunFunc<skillUninstallOptions> runF = nullptr);

struct skillListOptions {
  Factory* f = nullptr;
};
void skillListRun(skillListOptions& o);
std::unique_ptr<cli::Command> skillListCmd(Factory& f, RunFunc<skillListOptions> runF = nullptr);

struct initClaudeCodeOptions {
  Factory* f = nullptr;
  bool force = false;
};
void initClaudeCodeRun(initClaudeCodeOptions& o);
std::unique_ptr<cli::Command> initClaudeCodeCmd(Factory& f, RunFunc<initClaudeCodeOptions> runF = nullptr);

}  // namespace quorvel::commands
