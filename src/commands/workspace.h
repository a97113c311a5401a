// The single way a command handler learns the workspace it works in.
#pragma once

#include <string>

#include "util/env.h"
#include "util/error.h"

namespace quorvel::commands {

// flagValue when non-empty (commands with a --workspace flag pass it); else
// QUORVEL_WORKSPACE, then the configuration's workspace_id and
// default_workspace. Fails with "failed to load config: ..." when the file
// cannot be read, and with "not authenticated. Run 'quorvel login' first"
// when no workspace is known. Callers report the error as AUTH_FAILED.
Result<std::string> GetWorkspace(const env::Vars& vars, const std::string& flagValue);

}  // namespace quorvel::commands
