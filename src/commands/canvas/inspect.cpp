// `quorvel canvas inspect [canvas-id]`: every object of a canvas in stacking
// order, with the generated ones again by creation time.
#include "canvas/inspect.h"
#include "commands/canvas/canvas.h"
#include "output/output.h"

namespace quorvel::commands {

void canvasInspectRun(canvasInspectOptions& o) {
  canvasTarget t = resolveCanvasTargetOrFail(*o.f, o.target, o.args);
  auto result = canvas::fetchCanvasInspectResult(api::Context::Background(), t.client, t.workspaceID, t.canvasID);
  if (!result.ok()) output::Fail(result.err);
  const canvas::canvasInspectResult& r = result.value;
  // A canvas may hold tens of thousands of objects: the summaries are
  // written one at a time rather than as one document value.
  output::PrintStreamed(o.f->io.out, r.HeadJSON(),
                        {{"objects", r.objects.size(), [&](size_t i) { return r.objects[i].ToJSON(); }},
                         {"recent_generations", r.recent_generations.size(),
                          [&](size_t i) { return r.objects[r.recent_generations[i]].ToJSON(); }}});
}

std::unique_ptr<cli::Command> canvasInspectCmd(Factory& f, RunFunc<canvasInspectOptions> runF) {
  auto o = newOptions<canvasInspectOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "inspect [canvas-id]", "Show ordered objects and recent generated assets on a canvas", cli::Args::AtMost(1),
      runWith(o, std::move(runF), canvasInspectRun,
              [](canvasInspectOptions& opts, const std::vector<std::string>& args) { opts.args = args; }));
  c->toolHelp =
      "Show a canvas's objects in stacking order and its recent generated assets, with their IDs, "
      "kinds and places. Use it first: {canvas update}, {canvas arrange}, {canvas delete} and {canvas "
      "download} take the IDs it lists.";
  c->argHelp = {{"canvas-id", "The ID of the canvas; without it, canvas or QUORVEL_CANVAS_ID"}};
  bindCanvasTargetFlags(*c, o->target);
  return c;
}

}  // namespace quorvel::commands
