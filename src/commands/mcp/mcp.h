// `quorvel mcp`: its options, run function and builder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"
#include "util/error.h"

namespace quorvel::commands {

struct mcpOptions {
  Factory* f = nullptr;
  std::chrono::nanoseconds answerWithin{};
  std::vector<std::string> toolsets;
};

// Serves the Model Context Protocol on the factory's streams until the end
// of input, SIGINT or SIGTERM, then ends with status 0.
void mcpRun(mcpOptions& o);

std::unique_ptr<cli::Command> mcpCmd(Factory& f, RunFunc<mcpOptions> runF = nullptr);

}  // namespace quorvel::commands
