#include "commands/commands.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> BuildTree() {
  auto root = rootCmd();
  // Top-level commands in registration order. Each family adds its line here
  // when its handlers exist.
  root->AddCommand(imageCmd());
  root->AddCommand(videoCmd());
  root->AddCommand(modelsCmd());
  root->AddCommand(jobCmd());
  root->AddCommand(historyCmd());
  root->AddCommand(versionCmd());
  root->AddCommand(EnvCmd());
  return root;
}

}  // namespace quorvel::commands
