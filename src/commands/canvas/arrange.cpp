// `quorvel canvas arrange <object-id> --to front|back|forward|backward`:
// moves one object within the stacking order through the versioned write.
#include "canvas/edit.h"
#include "canvas/fields.h"
#include "commands/canvas/canvas.h"
#include "output/output.h"
#include "util/strings.h"

namespace quorvel::commands {

// Moves one object up or down in a canvas's stacking order and prints the resulting version as
// JSON. The position is checked first, then the canvas, workspace and client are resolved, and the
// change itself is a function handed to the shared canvas edit, which supplies the object list and
// takes back the reordered one.
void canvasArrangeRun(canvasArrangeOptions& o) {
  // Case and surrounding blanks are forgiven, so " Front " becomes "front"; the result reports
  // this normalized word.
  const std::string to = util::ToLower(util::TrimSpace(o.to));
  if (to != "front" && to != "back" && to != "forward" && to != "backward") {
    output::FailValidation("--to must be one of: front, back, forward, backward");
  }

  // The empty list means there is no positional canvas ID: the one argument of this command is the
  // object, so a canvas can be named only by --canvas or the environment.
  canvasTarget t = resolveCanvasTargetOrFail(*o.f, o.target, {});
  auto written = canvas::editCanvasObjects(api::Context::Background(), t.client, t.workspaceID, t.canvasID,
                                           [&](canvas::Objects objects) {
                                             // The last object is drawn on top, so with the order
                                             // a, b, c, moving a forward gives b, a, c and moving
                                             // it to the front gives b, c, a.
                                             return canvas::reorderObjects(objects, o.objectID, to);
                                           });
  // Does not return, which is what makes reading written.value below valid.
  if (!written.ok()) emitCanvasEditError(written.err);
  output::Json result = output::Json::object();
  result["canvas_id"] = t.canvasID;
  result["moved_to"] = to;
  result["object_id"] = o.objectID;
  result["success"] = true;
  // Taken from the content the edit returned, so it is the version after the move.
  result["version"] = canvas::wholeNumberField(written.value.content, "version");
  output::PrintRaw(o.f->io.out, result);
}

std::unique_ptr<cli::Command> canvasArrangeCmd(Factory& f, RunFunc<canvasArrangeOptions> runF) {
  auto o = newOptions<canvasArrangeOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "arrange <object-id>", "Change an object's stacking order (z-order)", cli::Args::Exactly(1),
      runWith(o, std::move(runF), canvasArrangeRun,
              [](canvasArrangeOptions& opts, const std::vector<std::string>& args) { opts.objectID = args[0]; }));
  c->toolHelp =
      "Move an object in the canvas's stacking order (front, back, forward or backward); the last "
      "object renders on top. {canvas inspect} lists the order.";
  c->argHelp = {{"object-id", "The ID of a canvas object, as {canvas inspect} lists it"}};
  c->longHelp =
      "Move an object within the canvas stacking order. The last object in the\n"
      "stack renders on top.\n\n"
      "  quorvel canvas arrange <id> --to front      # bring to front (top)\n"
      "  quorvel canvas arrange <id> --to back       # send to back (bottom)\n"
      "  quorvel canvas arrange <id> --to forward    # up one layer\n"
      "  quorvel canvas arrange <id> --to backward   # down one layer";
  bindCanvasTargetFlags(*c, o->target);
  // The same four words are tested in canvasArrangeRun, so a new position has to be added in both
  // places.
  c->StringVar(&o->to, "to", 0, "", "Target position: front, back, forward, or backward")
      .Choices({{"front", "Above every other object"},
                {"back", "Below every other object"},
                {"forward", "Up one layer"},
                {"backward", "Down one layer"}});
  c->MarkFlagRequired("to");
  return c;
}

}  // namespace quorvel::commands
