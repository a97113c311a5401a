/*
 * Settles the workspace by taking a non-empty flag without touching the configuration, so a broken
 * file matters only when no flag is given.
 */
#include "commands/workspace.h"

#include "config/config.h"

namespace quorvel::commands {

Result<std::string> GetWorkspace(const env::Vars& vars, const std::string& flagValue) {
  if (!flagValue.empty()) return flagValue;
  auto cfg = config::Load(vars);
  if (!cfg.ok()) return cfg.err.Wrap("failed to load config");
  std::string ws = cfg.value.GetWorkspaceID();
  if (ws.empty()) return Error("not authenticated. Run 'quorvel login' first");
  return ws;
}

}  // namespace quorvel::commands
