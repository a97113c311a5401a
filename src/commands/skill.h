// The `skill` group (install, uninstall, list) and the `init` group with its
// deprecated `claude-code`: the agent skill files in a project or home.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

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
