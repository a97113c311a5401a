// `quorvel job download <job-id> -o <path>`: the first asset of a finished job.
#include "commands/choices.h"
#include "commands/classify.h"
#include "commands/interrupt.h"
#include "commands/job/job.h"
#include "output/output.h"

namespace quorvel::commands {

// The output path is settled and checked before the workspace, client or status request, so a bad
// path fails without contacting the service. The trimmed ID comes first because jobOutputPath may
// build the file name from it: "renders/" with abc123 becomes "renders/abc123".
void jobDownloadRun(jobDownloadOptions& o) {
  std::string jobID = jobIDOrFail(o.jobID);
  const std::string output = jobOutputPath(o.output, jobID);
  validateJobDownloadOutputPath(output, o.overwrite);
  std::string ws = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  // Must exist before the first request and outlive the download, since both run under its
  // context.
  InterruptScope interrupt(*o.f);
  auto r = generation::GetJobStatus(interrupt.Context(), client, ws, jobID);
  if (!r.ok()) {
    // An interruption also surfaces as a failed request, so it is tested first; otherwise Ctrl-C
    // would be reported as a download error.
    interrupt.FailIfInterrupted(nullptr);
    handleJobDownloadError(jobID, r.err);
  }
  // Handing over the status just fetched saves a second request. A job that has not succeeded is
  // refused in there, and the path is checked again.
  jobDownloadResult result = downloadJobResultAsset(interrupt, *o.f, client, ws, jobID, output, o.overwrite, &r.value);
  output::PrintRaw(o.f->io.out, result.ToJSON());
  // Uses the path the download reported, which can differ from the one requested once an extension
  // is added.
  printMediaLine(*o.f, result.file);
}

std::unique_ptr<cli::Command> jobDownloadCmd(Factory& f, RunFunc<jobDownloadOptions> runF) {
  auto o = newOptions<jobDownloadOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "download <job-id>", "Download the output of a completed generation job", cli::Args::Exactly(1),
      runWith(o, std::move(runF), jobDownloadRun,
              [](jobDownloadOptions& opts, const std::vector<std::string>& args) { opts.jobID = args[0]; }));
  c->toolHelp =
      "Save what a finished generation job made to the file output. Use it once {job status} or {job "
      "wait} says the job succeeded; the file is listed as a resource link in the result.";
  c->argHelp = {{"job-id", "The ID of a generation job, the job_id that {image} or {video} returned"}};
  c->completeArgs = completeJobIDs(f);
  c->longHelp =
      "Download the generated asset from a completed job.\n\n"
      "Fetches the job details to get the asset URL, then downloads the\n"
      "asset to the specified path using atomic writes.\n\n"
      "Examples:\n"
      "  quorvel job download abc123 -o ./output.png\n"
      "  quorvel job download abc123 -o ./renders/hero\n"
      "  quorvel job download abc123 -o ./output.png --overwrite";
  c->StringVar(&o->output, "output", 'o', "", "Output file path (required)");
  c->BoolVar(&o->overwrite, "overwrite", 0, false, "Overwrite existing file");
  c->MarkFlagRequired("output");
  return c;
}

}  // namespace quorvel::commands
