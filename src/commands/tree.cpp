#include "commands/commands.h"
#include "commands/login.h"
#include "commands/scrape.h"
#include "commands/turn.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> BuildTree(Factory& f) {
  auto root = rootCmd();
  // Top-level commands in registration order. Each is built only when a run
  // reaches it (or lists the tree), so starting one command does not pay for
  // the flags and texts of all the others.
  auto add = [&](const char* name, auto build) {
    root->AddLazyCommand(name, [&f, build] { return build(f); });
  };
  add("image", [](Factory& x) { return imageCmd(x); });
  add("layers", [](Factory& x) { return layersCmd(x); });
  add("video", [](Factory& x) { return videoCmd(x); });
  add("canvas", [](Factory& x) { return canvasCmd(x); });
  add("scrape", [](Factory& x) { return scrapeCmd(x); });
  add("models", [](Factory& x) { return modelsCmd(x); });
  add("attach", [](Factory& x) { return attachCmd(x); });
  add("ask", [](Factory& x) { return askCmd(x); });
  add("job", [](Factory& x) { return jobCmd(x); });
  add("history", [](Factory& x) { return historyCmd(x); });
  add("login", [](Factory& x) { return loginCmd(x); });
  add("version", [](Factory& x) { return versionCmd(x); });
  add("skill", [](Factory& x) { return skillCmd(x); });
  add("init", [](Factory& x) { return initCmd(x); });
  add("env", [](Factory& x) { return envCmd(x); });
  add("doctor", [](Factory& x) { return doctorCmd(x); });
  return root;
}

}  // namespace quorvel::commands
