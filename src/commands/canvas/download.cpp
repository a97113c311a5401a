// `quorvel canvas download <object-id>`: one object's asset into a file,
// written whole or not at all.
#include <sys/stat.h>

#include "canvas/download.h"
#include "canvas/fields.h"
#include "canvas/files.h"
#include "canvas/record.h"
#include "commands/canvas/canvas.h"
#include "commands/interrupt.h"
#include "generation/download.h"
#include "output/output.h"
#include "util/quote.h"

namespace quorvel::commands {

namespace {

// Saves the asset of one canvas object to disk: it fetches the canvas record, finds the object,
// resolves its download URL, settles the output path and then transfers the file. Nothing is
// written until the object and its URL are known. Both network steps share one interruptible
// context, and after either fails the interruption is checked before the ordinary error is
// reported.
bool isDirectory(const std::string& path) {
  struct stat st {};
  // A path that does not exist fails stat and counts as no directory, so it is used as a file
  // name; a symbolic link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void canvasDownloadRun(canvasDownloadOptions& o) {
  canvasTarget t = resolveCanvasTargetOrFail(*o.f, o.target, {});
  // Ctrl-C or SIGTERM cancels the transfer: the temporary file goes, and the
  // command ends with its interruption document.
  InterruptScope interrupt(*o.f);
  const api::Context& ctx = interrupt.Context();
  auto record = canvas::fetchCanvas(ctx, t.client, t.workspaceID, t.canvasID);
  if (!record.ok()) {
    interrupt.FailIfInterrupted(nullptr);
    output::Fail(record.err);
  }
  const canvas::canvasAPIResponse& r = record.value;
  // Has to stay in scope while obj is in use, since obj points to an element found in this list.
  const std::vector<nlohmann::json> objects = canvas::canvasObjectMaps(r.content);
  const nlohmann::json* obj = canvas::findCanvasObject(objects, o.objectID);
  // The lookup gives null for an unknown ID, and obj is dereferenced below, so this call must not
  // return.
  if (obj == nullptr) output::PrintError(output::kNotFound, "canvas object " + util::Quote(o.objectID) + " not found");

  // Both pointers are null when the record has no asset_urls, and the resolver is called all the
  // same.
  const auto* files = r.asset_urls ? &r.asset_urls->files : nullptr;
  const auto* multimedia = r.asset_urls ? &r.asset_urls->multimedia : nullptr;
  std::string url = canvas::resolveCanvasObjectDownloadURL(files, multimedia, *obj);
  if (url.empty()) {
    output::FailValidation("canvas object " + util::Quote(o.objectID) + " has no downloadable asset URL");
  }

  // A directory (named by --out, or the working directory) receives the file
  // under the name the canvas gives it, made safe to use as one element.
  std::string path = o.out.empty() ? canvas::inferCanvasObjectFilename(*obj) : o.out;
  // Worked out before the next line extends the path; afterwards a directory given by --out would
  // look like a file name the caller chose.
  const bool namedByCaller = !o.out.empty() && !isDirectory(path);
  // With an inferred name of a.png, both --out pics and --out pics/ give pics/a.png if pics is a
  // directory; if it does not exist, --out pics writes a file called pics.
  if (isDirectory(path)) path += (path.back() == '/' ? "" : "/") + canvas::inferCanvasObjectFilename(*obj);

  auto saved = canvas::downloadCanvasAsset(ctx, t.client, url, path);
  if (!saved.ok()) {
    interrupt.FailIfInterrupted(nullptr);
    output::Fail(saved.err);
  }
  // Only for a file name the caller chose, which is kept whatever content type arrived; it goes to
  // the error stream so that the output holds just the JSON.
  if (namedByCaller) output::Notice(o.f->io.err, generation::KeptNameNotice(path, saved.value.contentType));
  o.f->FileSaved(path);
  output::Json result = output::Json::object();
  result["file"] = path;
  result["object_id"] = o.objectID;
  result["size"] = saved.value.size;
  result["success"] = true;
  output::PrintRaw(o.f->io.out, result);
}

std::unique_ptr<cli::Command> canvasDownloadCmd(Factory& f, RunFunc<canvasDownloadOptions> runF) {
  auto o = newOptions<canvasDownloadOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "download <object-id>", "Download a canvas object by object ID", cli::Args::Exactly(1),
      runWith(o, std::move(runF), canvasDownloadRun,
              [](canvasDownloadOptions& opts, const std::vector<std::string>& args) { opts.objectID = args[0]; }));
  c->toolHelp =
      "Save one object of a canvas (a picture or a video) to a file. Use it to fetch a canvas asset, "
      "for example as a reference for {image}; {canvas inspect} lists the IDs.";
  c->argHelp = {{"object-id", "The ID of a canvas object, as {canvas inspect} lists it"}};
  bindCanvasTargetFlags(*c, o->target);
  c->StringVar(&o->out, "out", 'o', "", "Output path (file or directory)");
  return c;
}

}  // namespace quorvel::commands
