// The `canvas` group: its help and its subcommands.
#include "commands/canvas/canvas.h"

namespace quorvel::commands {

// Builds the parent command that gathers the canvas subcommands under one name. It has no run
// function of its own; each subcommand is registered as a name with a function that builds it on
// demand.
std::unique_ptr<cli::Command> canvasCmd(Factory& f) {
  auto c = std::make_unique<cli::Command>("canvas", "Inspect the current canvas and fetch canvas objects");
  c->longHelp =
      "Inspect the Quorvel canvas linked to the current agent chat, and edit or\n"
      "arrange the objects on it.\n\n"
      "Inside a canvas-agent turn, the backend sets QUORVEL_CANVAS_ID, so these work\n"
      "without extra arguments:\n\n"
      "  quorvel canvas inspect\n"
      "  quorvel canvas download <object-id> --out ./object.png\n"
      "  quorvel canvas update <object-id> --x 120 --y 64\n"
      "  quorvel canvas arrange <object-id> --to front\n"
      "  quorvel canvas delete <object-id>";
  // These functions hold the Factory by reference and may run after this one has returned, so the
  // Factory must outlive the command tree.
  c->AddLazyCommand("inspect", [&f] { return canvasInspectCmd(f); });
  c->AddLazyCommand("download", [&f] { return canvasDownloadCmd(f); });
  c->AddLazyCommand("update", [&f] { return canvasUpdateCmd(f); });
  c->AddLazyCommand("delete", [&f] { return canvasDeleteCmd(f); });
  c->AddLazyCommand("arrange", [&f] { return canvasArrangeCmd(f); });
  return c;
}

}  // namespace quorvel::commands
