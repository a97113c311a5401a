// `quorvel layers <image>`: splits one picture into transparent layers with
// the service's layer model, waits for the job and saves every layer as
// layer_<n>.png. Unlike image and video it blocks until the files exist.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/context.h"
#include "commands/classify.h"
#include "commands/submit.h"
#include "commands/interrupt.h"
#include "commands/job/progress.h"
#include "commands/layers.h"
#include "generation/job.h"
#include "generation/layers.h"
#include "generation/request.h"
#include "output/output.h"
#include "turn/context.h"
#include "util/strings.h"

namespace quorvel::commands {

// Everything up to submitGeneration can fail without a job having been started; after it the job
// exists, so the failures written out here name jobID or carry the service's own message.
void layersRun(layersOptions& o) {
  const std::string path(util::TrimSpace(o.image));
  if (path.empty()) output::FailValidation("an input image path is required");
  const std::string workspace = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  const auto ctx = api::Context::Background();

  // body and input belong together: addPicture registers the picture with body and returns the
  // entry that input must hold, and submitGeneration takes both. Keep body alive until then.
  generation::generateRequestBody body;
  nlohmann::json input = nlohmann::json::object();
  // The list holds a single entry because the command takes one picture. The text "failed to load
  // image: " is the prefix for an error in reading it.
  input["images_base64"] = nlohmann::json::array(
      {body.addPicture(generation::FilePicture(path), "failed to load image: ", generation::dataURLSizeHint(path))});
  generation::putLayersInput(input, o.count, o.prompt);
  turn::addCanvasContextMetadata(o.f->vars, input, o.f->Now());
  const std::string jobID =
      submitGeneration(ctx, client, workspace, body, generation::kLayersModel, input, o.f->Now()).job_id;

  // From here on Ctrl-C or SIGTERM ends the wait or the download; the job
  // itself has been started and goes on on the service.
  InterruptScope interrupt(*o.f);
  // PollInterval is left at the default of WaitOptions, as this command has no flag for it; `job
  // wait` sets it from --poll-interval.
  generation::WaitOptions wait;
  wait.Timeout = o.timeout;
  wait.WorkspaceID = workspace;
  ProgressLine progress(*o.f);
  auto job = waitWithProgress(interrupt.Context(), client, jobID, wait, progress);
  if (!job.ok()) {
    // An interrupted wait also arrives as an error, so this check has to precede
    // handleJobWaitError, which must not return because job.value is read next.
    interrupt.FailIfInterrupted(&progress);
    handleJobWaitError(jobID, job.err);
  }
  // A wait is ok as soon as the job has ended, however it ended. Unlike `job wait`, which reports
  // a failed job as a result, this command promises files, so any status but success is an error.
  if (!generation::IsSuccess(job.value.Status)) {
    output::FailGeneration("layer generation " + job.value.Status, job.value.ErrorMessage);
  }
  // Success without assets would otherwise pass for a finished run that saved nothing.
  if (job.value.Assets.empty()) output::FailGeneration("layer generation returned no images", jobID);

  // Uses the interrupt's context, not ctx from above, so that Ctrl-C also stops the transfers.
  auto files = generation::DownloadLayers(interrupt.Context(), client, o.outputDir, job.value.Assets);
  if (!files.ok()) {
    // The wait is over, so there is no progress line to hand over, hence nullptr.
    interrupt.FailIfInterrupted(nullptr);
    output::FailGeneration(files.err.text(), jobID);
  }
  // Reached only when the download as a whole succeeded, so no path is announced for a failed one.
  // The paths are announced before the result document goes out.
  for (const auto& file : files.value) o.f->FileSaved(file.file);
  output::PrintRaw(o.f->io.out, generation::layersResult(jobID, files.value));
}

// Exactly(1) guarantees args[0]. The flags below write into the same options object that the
// lambda fills and layersRun reads, so it must outlive this builder.
std::unique_ptr<cli::Command> layersCmd(Factory& f, RunFunc<layersOptions> runF) {
  auto o = newOptions<layersOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "layers <image>", "Decompose an image into separate editable layers", cli::Args::Exactly(1),
      runWith(o, std::move(runF), layersRun,
              [](layersOptions& opts, const std::vector<std::string>& args) { opts.image = args[0]; }));
  c->toolHelp =
      "Split one picture into separate transparent layers (background, subject, elements), each saved "
      "as layer_<n>.png in output-dir; it starts the job and waits for it. Use it to make a picture's "
      "parts movable objects; it works best on flat graphics, posters and ads.";
  c->argHelp = {{"image", "The path of the picture to split into layers"}};
  c->longHelp =
      "Decompose one image into separate transparent layers (background, subject,\n"
      "individual elements) with the qwen-image-layered model, the same engine as the\n"
      "canvas \"Generate layers\" button. It returns N independent RGBA layers, each\n"
      "saved as its own PNG file, so they land on the canvas as separate movable objects.\n"
      "\n"
      "This is the only supported way to split an image into layers: do not install\n"
      "background-removal packages in the sandbox instead.\n"
      "\n"
      "Works best on flat graphics, posters and ads; detailed photographs may give\n"
      "near-duplicate or empty layers.\n"
      "\n"
      "The command submits the job, waits for it (polling every 5 seconds, up to\n"
      "--timeout) and writes layer_<n>.png files into --output-dir.\n"
      "\n"
      "Examples:\n"
      "  quorvel layers ./product.png\n"
      "  quorvel layers ./product.png --count 4\n"
      "  quorvel layers ./product.png --count 8 -o ./out";
  c->IntVar(&o->count, "count", 0, generation::kDefaultLayerCount, "Number of layers to extract (2-10)");
  // The default "." puts the files into the current directory. Here -o names a directory, while in
  // `job wait` it names a file.
  c->StringVar(&o->outputDir, "output-dir", 'o', ".", "Directory to write layer_<n>.png files into");
  c->StringVar(&o->prompt, "prompt", 0, "", "Optional caption to guide decomposition");
  c->DurationVar(&o->timeout, "timeout", 0, generation::kDefaultWaitTimeout, "Maximum wait time (e.g., 5m)");
  return c;
}

}  // namespace quorvel::commands
