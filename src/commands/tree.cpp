#include "commands/commands.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> BuildTree(Factory& f) {
  auto root = rootCmd();
  // Top-level commands in registration order. Each is built only when a run
  // reaches it (or lists the tree), so starting one command does not pay for
  // the flags and texts of all the others.
  root->AddLazyCommand("image", [&f] { return imageCmd(f); });
  root->AddLazyCommand("layers", [&f] { return layersCmd(f); });
  root->AddLazyCommand("video", [&f] { return videoCmd(f); });
  root->AddLazyCommand("canvas", [&f] { return canvasCmd(f); });
  root->AddLazyCommand("scrape", [&f] { return scrapeCmd(f); });
  root->AddLazyCommand("models", [&f] { return modelsCmd(f); });
  root->AddLazyCommand("attach", [&f] { return attachCmd(f); });
  root->AddLazyCommand("ask", [&f] { return askCmd(f); });
  root->AddLazyCommand("job", [&f] { return jobCmd(f); });
  root->AddLazyCommand("history", [&f] { return historyCmd(f); });
  root->AddLazyCommand("login", [&f] { return loginCmd(f); });
  root->AddLazyCommand("version", [&f] { return versionCmd(f); });
  root->AddLazyCommand("skill", [&f] { return skillCmd(f); });
  root->AddLazyCommand("init", [&f] { return initCmd(f); });
  root->AddLazyCommand("env", [&f] { return envCmd(f); });
  root->AddLazyCommand("doctor", [&f] { return doctorCmd(f); });
  root->AddLazyCommand("mcp", [&f] { return mcpCmd(f); });
  return root;
}

}  // namespace quorvel::commands
