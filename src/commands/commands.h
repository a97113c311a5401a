// The command tree: the root command and BuildTree, which registers every
// command family. Each family declares its options, run functions and
// builders in the header named after it, included here.
#pragma once

#include <memory>

#include "cli/command.h"
#include "commands/ask.h"
#include "commands/attach.h"
#include "commands/canvas/canvas.h"
#include "commands/doctor.h"
#include "commands/env.h"
#include "commands/factory.h"
#include "commands/history.h"
#include "commands/image.h"
#include "commands/job/job.h"
#include "commands/layers.h"
#include "commands/login.h"
#include "commands/mcp/mcp.h"
#include "commands/models.h"
#include "commands/scrape.h"
#include "commands/skill.h"
#include "commands/version.h"
#include "commands/video.h"

namespace quorvel::commands {

// The root command `quorvel` with its long help.
std::unique_ptr<cli::Command> rootCmd();

// Builds the whole tree in registration order.
std::unique_ptr<cli::Command> BuildTree(Factory& f);

}  // namespace quorvel::commands
