// `quorvel ask`: asks the user a structured question inside an agent turn and
// waits for the reply.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

struct askOptions {
  Factory* f = nullptr;
  std::string json;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool multiple = false;
};
void askRun(askOptions& o);
std::unique_ptr<cli::Command> askCmd(Factory& f, RunFunc<askOptions> runF = nullptr);

}  // namespace quorvel::commands
