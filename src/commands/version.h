// `quorvel version` (also `quorvel --version`): its options, run function
// and builder.
#pragma once

#include <memory>

#include "cli/command.h"
#include "commands/factory.h"
#include "util/error.h"

namespace quorvel::commands {

struct versionOptions {
  Factory* f = nullptr;
};

// Prints the build's version, commit, date and compiler.
void versionRun(versionOptions& o);
std::unique_ptr<cli::Command> versionCmd(Factory& f, RunFunc<versionOptions> runF = nullptr);

}  // namespace quorvel::commands
