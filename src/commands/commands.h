// Builders of the command tree, one per command family (src/commands/<family>.cpp).
#pragma once

#include <memory>

#include "cli/command.h"

namespace quorvel::commands {

// The root command `quorvel` with its long help.
std::unique_ptr<cli::Command> rootCmd();

// Top-level commands, in registration order.
std::unique_ptr<cli::Command> imageCmd();
std::unique_ptr<cli::Command> layersCmd();
std::unique_ptr<cli::Command> videoCmd();
std::unique_ptr<cli::Command> canvasCmd();
std::unique_ptr<cli::Command> scrapeCmd();
std::unique_ptr<cli::Command> modelsCmd();
std::unique_ptr<cli::Command> attachCmd();
std::unique_ptr<cli::Command> askCmd();
std::unique_ptr<cli::Command> jobCmd();
std::unique_ptr<cli::Command> historyCmd();
std::unique_ptr<cli::Command> loginCmd();
std::unique_ptr<cli::Command> versionCmd();
std::unique_ptr<cli::Command> skillCmd();
std::unique_ptr<cli::Command> initCmd();
std::unique_ptr<cli::Command> EnvCmd();

// `image models` and `video models` (handlers live with the model listing).
std::unique_ptr<cli::Command> imageModelsCmd();
std::unique_ptr<cli::Command> videoModelsCmd();

// Builds the whole tree in registration order.
std::unique_ptr<cli::Command> BuildTree();

}  // namespace quorvel::commands
