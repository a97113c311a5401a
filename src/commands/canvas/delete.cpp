// `quorvel canvas delete <object-id> [object-id...]`: removes objects through
// the versioned write.
#include <set>

#include "canvas/edit.h"
#include "canvas/fields.h"
#include "canvas/record.h"
#include "commands/canvas/canvas.h"
#include "output/output.h"
#include "util/strings.h"

namespace quorvel::commands {

// Removes a set of objects from a canvas in a single edit and prints what was asked for and what
// is left. The arguments are cleaned into a set before anything is resolved, and that set serves
// both the edit function and the printed result.
void canvasDeleteRun(canvasDeleteOptions& o) {
  // The set drops duplicates and sorts: the arguments "b", "a" and " b " become a, b.
  std::set<std::string> ids;
  for (const auto& arg : o.objectIDs) {
    std::string id(util::TrimSpace(arg));
    if (!id.empty()) ids.insert(id);
  }
  // The command line requires one argument, but a blank one passes that count and is dropped
  // above, so the empty case can still arise here.
  if (ids.empty()) output::FailValidation("at least one object id is required");

  canvasTarget t = resolveCanvasTargetOrFail(*o.f, o.target, {});
  auto written = canvas::editCanvasObjects(api::Context::Background(), t.client, t.workspaceID, t.canvasID,
                                           [&](canvas::Objects objects) {
                                             // The set is passed without being moved, because the
                                             // result below still needs it.
                                             return canvas::applyObjectDelete(std::move(objects), ids);
                                           });
  if (!written.ok()) emitCanvasEditError(written.err);
  output::Json result = output::Json::object();
  result["canvas_id"] = t.canvasID;
  // Lists the requested IDs after trimming, in sorted order rather than in the order typed.
  result["deleted"] = output::Json(ids);
  // Counted in the content the edit returned, so the deleted objects are no longer included.
  result["remaining"] = canvas::canvasObjectMaps(written.value.content).size();
  result["success"] = true;
  result["version"] = canvas::wholeNumberField(written.value.content, "version");
  output::PrintRaw(o.f->io.out, result);
}

std::unique_ptr<cli::Command> canvasDeleteCmd(Factory& f, RunFunc<canvasDeleteOptions> runF) {
  auto o = newOptions<canvasDeleteOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "delete <object-id> [object-id...]", "Remove one or more objects from the canvas", cli::Args::AtLeast(1),
      runWith(o, std::move(runF), canvasDeleteRun,
              [](canvasDeleteOptions& opts, const std::vector<std::string>& args) { opts.objectIDs = args; }));
  c->toolHelp =
      "Remove one or more objects from the canvas; it cannot be undone. Check the IDs with {canvas "
      "inspect} first.";
  c->argHelp = {{"object-id", "The IDs of the canvas objects, as {canvas inspect} lists them"}};
  bindCanvasTargetFlags(*c, o->target);
  return c;
}

}  // namespace quorvel::commands
