#include "commands/commands.h"
#include "commands/login.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> BuildTree(Factory& f) {
  auto root = rootCmd();
  // Top-level commands in registration order.
  root->AddCommand(imageCmd(f));
  root->AddCommand(videoCmd(f));
  root->AddCommand(modelsCmd(f));
  root->AddCommand(jobCmd(f));
  root->AddCommand(historyCmd(f));
  root->AddCommand(loginCmd(f));
  root->AddCommand(versionCmd(f));
  root->AddCommand(envCmd(f));
  return root;
}

}  // namespace quorvel::commands
