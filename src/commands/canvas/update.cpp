// `quorvel canvas update <object-id>`: merges new field values into one
// object through the versioned write.
#include "canvas/edit.h"
#include "canvas/fields.h"
#include "commands/canvas/canvas.h"
#include "output/output.h"

namespace quorvel::commands {

namespace {

// The marker decides, not the value: --x 0 gives an optional holding 0, while a missing --x gives
// nullopt. Testing the value instead would make it impossible to move an object to 0 or to clear a
// text.
template <class T>
std::optional<T> ifSet(bool set, const T& value) {
  return set ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

// The patch is built before the target is resolved, so a bad field value is reported without
// touching the canvas. FailValidation and emitCanvasEditError have to end the command, because
// patch.value and written.value are read below without another check.
void canvasUpdateRun(canvasUpdateOptions& o) {
  canvas::updateFlags flags;
  flags.json = o.json;
  flags.x = ifSet(o.xSet, o.x);
  flags.y = ifSet(o.ySet, o.y);
  flags.width = ifSet(o.widthSet, o.width);
  flags.height = ifSet(o.heightSet, o.height);
  flags.rotation = ifSet(o.rotationSet, o.rotation);
  flags.name = ifSet(o.nameSet, o.name);
  flags.text = ifSet(o.textSet, o.text);
  flags.set = o.set;
  auto patch = canvas::buildUpdatePatch(flags);
  if (!patch.ok()) output::FailValidation(patch.err.text());

  canvasTarget t = resolveCanvasTargetOrFail(*o.f, o.target, {});
  // The edit is passed as a function from the current objects to the new ones, not as a finished
  // list. It reads patch.value without moving from it, so the patch is still whole when the result
  // document is filled in.
  auto written = canvas::editCanvasObjects(
      api::Context::Background(), t.client, t.workspaceID, t.canvasID,
      [&](canvas::Objects objects) { return canvas::applyObjectUpdate(std::move(objects), o.objectID, patch.value); });
  if (!written.ok()) emitCanvasEditError(written.err);
  output::Json result = output::Json::object();
  // This echoes the fields that were merged, not the whole object as it stands afterwards.
  result["applied"] = output::FromGeneric(patch.value);
  result["canvas_id"] = t.canvasID;
  result["object_id"] = o.objectID;
  result["success"] = true;
  result["version"] = canvas::wholeNumberField(written.value.content, "version");
  output::PrintRaw(o.f->io.out, result);
}

// The flags are bound to members of the same options object that runWith receives, so
// canvasUpdateRun sees what was parsed. Reading args[0] relies on Exactly(1).
std::unique_ptr<cli::Command> canvasUpdateCmd(Factory& f, RunFunc<canvasUpdateOptions> runF) {
  auto o = newOptions<canvasUpdateOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "update <object-id>", "Move, resize, rotate, rename, or restyle an existing canvas object", cli::Args::Exactly(1),
      runWith(o, std::move(runF), canvasUpdateRun,
              [](canvasUpdateOptions& opts, const std::vector<std::string>& args) { opts.objectID = args[0]; }));
  c->toolHelp =
      "Move, resize, rotate, rename or restyle an object on the canvas in place. Use {canvas inspect} "
      "first for its ID and where it is now.";
  c->argHelp = {{"object-id", "The ID of a canvas object, as {canvas inspect} lists it"}};
  c->longHelp =
      "Update an existing object on the canvas in place.\n\n"
      "Common edits have dedicated flags:\n"
      "  quorvel canvas update <id> --x 120 --y 64           # move\n"
      "  quorvel canvas update <id> --width 512 --height 512 # resize\n"
      "  quorvel canvas update <id> --rotation 15            # rotate (degrees)\n"
      "  quorvel canvas update <id> --text \"New heading\"     # replace text content\n"
      "  quorvel canvas update <id> --name \"Hero image\"      # rename\n\n"
      "Anything else goes through --set (repeatable) or --json:\n"
      "  quorvel canvas update <id> --set locked=true --set opacity=0.5\n"
      "  quorvel canvas update <id> --json '{\"x\":0,\"y\":0,\"width\":256}'\n\n"
      "Run \"quorvel canvas inspect\" first to get object ids and current positions.";
  bindCanvasTargetFlags(*c, o->target);
  // The 0 is only a placeholder for a flag that was not given. With --x 120 alone, x is 120 and
  // xSet is true, while y stays 0 with ySet false, so ifSet leaves y out of the patch.
  c->DoubleVar(&o->x, "x", 0, 0, "New x position (px, top-left origin)").BindChanged(&o->xSet);
  c->DoubleVar(&o->y, "y", 0, 0, "New y position (px, top-left origin)").BindChanged(&o->ySet);
  c->DoubleVar(&o->width, "width", 0, 0, "New width (px)").BindChanged(&o->widthSet);
  c->DoubleVar(&o->height, "height", 0, 0, "New height (px)").BindChanged(&o->heightSet);
  c->DoubleVar(&o->rotation, "rotation", 0, 0, "Rotation in degrees").BindChanged(&o->rotationSet);
  c->StringVar(&o->name, "name", 0, "", "Object name/label").BindChanged(&o->nameSet);
  c->StringVar(&o->text, "text", 0, "", "Replace the text content (text objects)").BindChanged(&o->textSet);
  // --set and --json have no marker: an empty list or an empty string stands for a flag that was
  // not given.
  c->StringArrayVar(&o->set, "set", 0, {}, "Set an arbitrary field: key=value (repeatable)");
  c->StringVar(&o->json, "json", 0, "", "Patch as a JSON object of fields to merge");
  return c;
}

}  // namespace quorvel::commands
