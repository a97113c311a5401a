// `quorvel layers`: splits one picture into layers, as a job, and saves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

struct layersOptions {
  Factory* f = nullptr;
  std::string image;  // positional argument
  int64_t count = 6;
  std::string outputDir = ".";
  std::string prompt;
  std::chrono::nanoseconds timeout{0};
};

void layersRun(layersOptions& o);
std::unique_ptr<cli::Command> layersCmd(Factory& f, RunFunc<layersOptions> runF = nullptr);

}  // namespace quorvel::commands
