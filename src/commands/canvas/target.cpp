// What every canvas subcommand shares: the --canvas and --workspace flags,
// the canvas and workspace they resolve to, and the classified end of a
// failed edit.
#include "commands/canvas/canvas.h"
#include "commands/classify.h"
#include "output/output.h"
#include "turn/context.h"

namespace quorvel::commands {

void bindCanvasTargetFlags(cli::Command& c, canvasTargetFlags& target) {
  c.StringVar(&target.canvas, "canvas", 0, "", "Canvas ID (defaults to QUORVEL_CANVAS_ID)");
  c.StringVar(&target.workspace, "workspace", 0, "", "Workspace ID override");
}

canvasTarget resolveCanvasTargetOrFail(const Factory& f, const canvasTargetFlags& flags,
                                       const std::vector<std::string>& args) {
  auto canvasID = turn::resolveCanvasID(f.vars, flags.canvas, args, f.Now());
  if (!canvasID.ok()) output::FailValidation(canvasID.err.text());
  std::string ws = f.WorkspaceOrFail(flags.workspace);
  return canvasTarget{canvasID.value, ws, f.NewClient()};
}

void emitCanvasEditError(const Error& err) {
  failClassified(err, {{{"not found"}, output::kNotFound, ""}});
}

}  // namespace quorvel::commands
