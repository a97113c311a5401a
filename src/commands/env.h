// The hidden `env` group (list, set, use, current, delete): named service
// environments. Its handlers print plain text for a person and throw their
// failures as cli::UsageError ("Error: ..." and the usage, exit status 1).
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/factory.h"
#include "util/error.h"

namespace quorvel::commands {

struct envOptions {
  Factory* f = nullptr;
  std::string name;    // set, use, delete
  std::string apiURL;  // set
  std::string appURL;  // set
};

void envListRun(envOptions& o);
void envSetRun(envOptions& o);
void envUseRun(envOptions& o);
void envCurrentRun(envOptions& o);
void envDeleteRun(envOptions& o);

std::unique_ptr<cli::Command> envCmd(Factory& f);
std::unique_ptr<cli::Command> envListCmd(Factory& f, RunFunc<envOptions> runF = nullptr);
std::unique_ptr<cli::Command> envSetCmd(Factory& f, RunFunc<envOptions> runF = nullptr);
std::unique_ptr<cli::Command> envUseCmd(Factory& f, RunFunc<envOptions> runF = nullptr);
std::unique_ptr<cli::Command> envCurrentCmd(Factory& f, RunFunc<envOptions> runF = nullptr);
std::unique_ptr<cli::Command> envDeleteCmd(Factory& f, RunFunc<envOptions> runF = nullptr);

}  // namespace quorvel::commands
