// Builders of the command tree, one per command family. Each takes the
// factory its handlers draw on.
#pragma once

#include <memory>

#include "cli/command.h"
#include "commands/factory.h"
#include "commands/image.h"
#include "commands/video.h"

namespace quorvel::commands {

// The root command `quorvel` with its long help.
std::unique_ptr<cli::Command> rootCmd();

// Top-level commands.
std::unique_ptr<cli::Command> canvasCmd(Factory& f);
std::unique_ptr<cli::Command> modelsCmd(Factory& f);
std::unique_ptr<cli::Command> jobCmd(Factory& f);
std::unique_ptr<cli::Command> historyCmd(Factory& f);
std::unique_ptr<cli::Command> versionCmd(Factory& f);
std::unique_ptr<cli::Command> skillCmd(Factory& f);
std::unique_ptr<cli::Command> initCmd(Factory& f);
std::unique_ptr<cli::Command> envCmd(Factory& f);
std::unique_ptr<cli::Command> doctorCmd(Factory& f);  // hidden

// `image models` and `video models` (handlers live with the model listing).
std::unique_ptr<cli::Command> imageModelsCmd(Factory& f);
std::unique_ptr<cli::Command> videoModelsCmd(Factory& f);

// The line for standard error after an AUTH_FAILED document (without the
// program's prefix): where the token came from, whether it has expired, and
// what to run next. Reads the configuration as it is after the failure.
std::string authFailureNote(const Factory& f);

// Builds the whole tree in registration order.
std::unique_ptr<cli::Command> BuildTree(Factory& f);

}  // namespace quorvel::commands
