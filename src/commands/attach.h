// `quorvel attach`: uploads files into the current agent turn.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

struct attachOptions {
  Factory* f = nullptr;
  std::vector<std::string> paths;  // positional arguments
};
void attachRun(attachOptions& o);
std::unique_ptr<cli::Command> attachCmd(Factory& f, RunFunc<attachOptions> runF = nullptr);

}  // namespace quorvel::commands
