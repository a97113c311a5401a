#include "commands/commands.h"
#include "commands/login.h"
#include "commands/scrape.h"
#include "commands/turn.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> BuildTree(Factory& f) {
  auto root = rootCmd();
  // Top-level commands in registration order.
  root->AddCommand(imageCmd(f));
  root->AddCommand(layersCmd(f));
  root->AddCommand(videoCmd(f));
  root->AddCommand(canvasCmd(f));
  root->AddCommand(scrapeCmd(f));
  root->AddCommand(modelsCmd(f));
  root->AddCommand(attachCmd(f));
  root->AddCommand(askCmd(f));
  root->AddCommand(jobCmd(f));
  root->AddCommand(historyCmd(f));
  root->AddCommand(loginCmd(f));
  root->AddCommand(versionCmd(f));
  root->AddCommand(skillCmd(f));
  root->AddCommand(initCmd(f));
  root->AddCommand(envCmd(f));
  root->AddCommand(doctorCmd(f));
  return root;
}

}  // namespace quorvel::commands
