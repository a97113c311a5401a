// `quorvel job wait <job-id>` and `quorvel job wait-many <job-id>...`:
// blocking waits, with an optional download of what the jobs made.
#include <filesystem>
#include <optional>

#include "canvas/files.h"
#include "commands/choices.h"
#include "commands/classify.h"
#include "commands/interrupt.h"
#include "commands/job/job.h"
#include "commands/job/progress.h"
#include "commands/run.h"
#include "output/output.h"
#include "util/fileio.h"
#include "util/path.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

// Both wait commands build their options here, so timeout and polling behave alike in each. In
// wait-many the one result is reused for every job, which is why the timeout counts per job.
generation::WaitOptions waitOptions(const jobWaitOptions& o, const std::string& workspaceID) {
  generation::WaitOptions opts;
  opts.PollInterval = o.pollInterval;
  opts.Timeout = o.timeout;
  opts.WorkspaceID = workspaceID;
  return opts;
}

// One setter serves both commands: `wait` gets a vector of exactly one ID, which jobWaitRun reads
// with at(0), and `wait-many` one of any length from one up.
void setJobIDs(jobWaitOptions& o, const std::vector<std::string>& args) { o.jobIDs = args; }

}  // namespace

// Waits for one job, then optionally saves its result. A job that ended as failed still counts as
// a completed wait: without --download it is printed as a normal result and the command returns
// normally.
void jobWaitRun(jobWaitOptions& o) {
  std::string jobID = jobIDOrFail(o.jobIDs.at(0));
  const std::string output = o.download ? jobOutputPath(o.output, jobID) : o.output;
  // Checked before the wait, since a wait may take minutes and a bad or already taken path would
  // otherwise be found only at its end. The path has to be final by now, so jobOutputPath runs
  // first; the timeout text and the download use the same string.
  if (o.download) validateJobDownloadOutputPath(output, o.overwrite);
  std::string ws = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  InterruptScope interrupt(*o.f);
  ProgressLine progress(*o.f);
  // Filled in while polling, so the last status is still known when the wait ends in an error and
  // r carries no job.
  waitSeen seen;
  auto r = waitWithProgress(interrupt.Context(), client, jobID, waitOptions(o, ws), progress, &seen);
  if (!r.ok()) {
    // Comes before the classification because an interrupt also surfaces as a failed wait; in the
    // other order Ctrl-C would be reported as an ordinary wait error. It returns when there was no
    // interrupt.
    interrupt.FailIfInterrupted(&progress);
    output::ErrorInfo e = classifyJobWaitError(jobID, r.err);
    if (e.code == output::kTimeout) {
      // The resumption saves where this wait would have (and may be run
      // again, so it replaces what the first run saved).
      std::string resume;
      // For an output of out.png the suffix is " --download -o ", the shell-quoted path and "
      // --overwrite". Quoting keeps a path with spaces one argument when the user pastes the
      // command.
      if (o.download) resume = " --download -o " + canvas::shellQuote(output) + " --overwrite";
      e = timeoutError(std::move(e), jobID, resume, seen.status, o.timeout);
    }
    // Must not return: the code below takes r.value as a finished job.
    output::PrintErrorInfo(std::move(e));
  }
  jobWaitResult result = buildJobWaitResult(jobID, r.value);
  if (o.download) {
    // The finished job is handed over by pointer along with its ID, and SetDownload has to run
    // before ToJSON so the printed document includes the file.
    result.SetDownload(downloadJobResultAsset(interrupt, *o.f, client, ws, jobID, output, o.overwrite, &r.value));
    printMediaLine(*o.f, result.file);
  }
  output::Print(o.f->io.out, result.ToJSON());
}

// Jobs are waited for strictly in turn, so the limits add up: three jobs with a 5m timeout can
// block for about 15 minutes. Problems with the arguments end the command; problems with a single
// job become entries in the document.
void jobWaitManyRun(jobWaitOptions& o) {
  std::string dir = util::Trimmed(o.downloadDir);
  if (o.download) {
    if (dir.empty()) output::FailValidation("--download-dir is required with --download");
  }
  // Every ID is checked before the first wait, so a blank one ends the
  // command before anything is saved.
  std::vector<std::string> ids;
  for (const auto& arg : o.jobIDs) ids.push_back(jobIDOrFail(arg));
  if (o.download) {
    // Made once, after the IDs have passed, so a blank ID leaves no new directory behind.
    if (Error e = util::MkdirAll(dir, 0755)) output::Fail(e.Wrap("failed to create download directory"));
  }
  std::string ws = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  generation::WaitOptions opts = waitOptions(o, ws);
  // One scope spans the whole loop, so an interrupt during any job ends the command. The progress
  // line and waitSeen are made anew for each job, as otherwise one job's last status could be
  // reported for the next.
  InterruptScope interrupt(*o.f);

  // A job that cannot be waited for or saved is an entry with its error, and
  // the others are still waited for: the document names every file written.
  bool allSucceeded = true;
  int64_t failed = 0;
  int64_t errors = 0;
  std::optional<output::ErrorInfo> firstError;
  // Decorates first, so that both copies carry the additions: firstError, which decides the exit
  // status, and the entry's own error. The copy into firstError must also come before the move
  // into the entry.
  auto noteError = [&](jobWaitResult& result, output::ErrorInfo e) {
    DecorateError(*o.f, e);
    errors++;
    if (!firstError) firstError = e;
    result.error = std::move(e);
  };
  output::Json jobs = output::Json::array();
  for (const auto& jobID : ids) {
    ProgressLine progress(*o.f);
    waitSeen seen;
    auto r = waitWithProgress(interrupt.Context(), client, jobID, opts, progress, &seen);
    if (!r.ok()) {
      // An interrupt is not turned into an entry: it ends the command here, before the document is
      // printed.
      interrupt.FailIfInterrupted(&progress);
      jobWaitResult result;
      result.id = jobID;
      // The status stays empty when the wait failed before any poll reported one, for example
      // because the job was not found; the entry then says "unknown" instead of a blank.
      result.status = seen.status.empty() ? "unknown" : seen.status;
      result.durationMs = seen.elapsed.count();
      output::ErrorInfo e = classifyJobWaitError(jobID, r.err);
      if (e.code == output::kTimeout) e = timeoutError(std::move(e), jobID, "", seen.status, o.timeout);
      noteError(result, std::move(e));
      jobs.push_back(result.ToJSON());
      continue;
    }
    jobWaitResult result = buildJobWaitResult(jobID, r.value);
    // A job that failed on the service was still waited for successfully, so it adds to failed and
    // not to errors. With one job succeeded, one failed and one timed out, the document has
    // success false, failed 1 and errors 1. Had the third succeeded, success would still be false,
    // but firstError would be unset and the function would return normally.
    if (r.value.Status == generation::kStatusFailed) {
      allSucceeded = false;
      failed++;
    }
    if (o.download && r.value.Status == generation::kStatusSucceeded) {
      // Each file is named from its job ID, which keeps the results of different jobs apart in the
      // one directory.
      std::string target = (std::filesystem::path(dir) / util::FileNameFromID(jobID)).string();
      jobDownloadOutcome d =
          tryDownloadJobResultAsset(interrupt, *o.f, client, ws, jobID, target, o.overwrite, &r.value);
      if (d.error) {
        // The entry keeps the job's succeeded status and gains an error, since the job worked and
        // saving it did not. The try variant returns the error instead of ending the command, so
        // the loop goes on to the next job.
        noteError(result, *d.error);
      } else {
        result.SetDownload(d.result);
        printMediaLine(*o.f, result.file);
      }
    }
    jobs.push_back(result.ToJSON());
  }
  output::Json data = output::Json::object();
  data["success"] = allSucceeded && errors == 0;
  data["jobs"] = std::move(jobs);
  output::PutOmitEmpty(data, "failed", static_cast<long long>(failed));
  output::PutOmitEmpty(data, "errors", static_cast<long long>(errors));
  // Printed before the throw below, so the caller gets every entry even when the exit status is an
  // error.
  output::Print(o.f->io.out, data);
  // The exit status of the first job's error.
  if (firstError) throw output::ExitRequest{output::exitCodeForErrorCode(firstError->code), firstError->code};
}

std::unique_ptr<cli::Command> jobWaitCmd(Factory& f, RunFunc<jobWaitOptions> runF) {
  auto o = newOptions<jobWaitOptions>(f);
  auto c = std::make_unique<cli::Command>("wait <job-id>", "Wait for a generation job to complete (blocking)",
                                          cli::Args::Exactly(1), runWith(o, std::move(runF), jobWaitRun, setJobIDs));
  c->toolHelp =
      "Wait for a generation job to end, polling its status, and with download: true save its result "
      "to output. Use it after {image} or {video}; a job that fails is reported with status failed.";
  c->argHelp = {{"job-id", "The ID of a generation job, the job_id that {image} or {video} returned"}};
  c->completeArgs = completeJobIDs(f);
  c->longHelp =
      "Wait for a generation job to complete, polling its status until it\n"
      "succeeds or fails or the timeout passes.\n\n"
      "A job that fails is reported with status \"failed\" (exit status 0);\n"
      "with --download it is an error. A timeout exits with status 5.\n\n"
      "Examples:\n"
      "  quorvel job wait abc123\n"
      "  quorvel job wait abc123 --timeout 15m\n"
      "  quorvel job wait abc123 --download -o ./output.png";
  // The flags write straight into the fields of o, so the options object has to live as long as
  // the command; runWith receives the same o. A 0 in the third argument means the flag has no
  // one-letter form.
  c->DurationVar(&o->timeout, "timeout", 0, generation::kDefaultWaitTimeout, "Maximum wait time (e.g., 5m, 15m)");
  c->DurationVar(&o->pollInterval, "poll-interval", 0, generation::kDefaultPollInterval,
                 "Polling interval (e.g., 5s, 10s)");
  c->BoolVar(&o->download, "download", 0, false, "Download the first completed asset after waiting");
  c->StringVar(&o->output, "output", 'o', "", "Output file path when using --download");
  c->BoolVar(&o->overwrite, "overwrite", 0, false, "Overwrite existing output file when using --download");
  return c;
}

// Shares jobWaitOptions with `wait` but binds downloadDir where `wait` binds output, so
// jobWaitManyRun must not rely on output being set.
std::unique_ptr<cli::Command> jobWaitManyCmd(Factory& f, RunFunc<jobWaitOptions> runF) {
  auto o = newOptions<jobWaitOptions>(f);
  auto c = std::make_unique<cli::Command>("wait-many <job-id>...", "Wait for multiple generation jobs to complete",
                                          cli::Args::AtLeast(1),
                                          runWith(o, std::move(runF), jobWaitManyRun, setJobIDs));
  c->toolHelp =
      "Wait for several generation jobs to end, one after the other, and with download: true save each "
      "one's result into download-dir. Use it after starting several jobs with {image} or {video}.";
  c->argHelp = {{"job-id", "The IDs of the generation jobs, as {image} or {video} returned them"}};
  c->completeArgs = completeJobIDs(f);
  c->longHelp =
      "Wait for several generation jobs to complete, one after the other.\n"
      "The timeout applies to each job separately.\n\n"
      "The result lists every job in argument order; \"success\" is false and\n"
      "\"failed\" counts the jobs that failed. A job that cannot be waited for\n"
      "or saved (not found, timed out, file exists) is an entry with its\n"
      "\"error\", \"errors\" counts them, the other jobs are still waited for,\n"
      "and the command exits with the status of the first error (a timeout 5).\n\n"
      "Examples:\n"
      "  quorvel job wait-many abc123 def456\n"
      "  quorvel job wait-many abc123 def456 --download --download-dir ./out";
  c->DurationVar(&o->timeout, "timeout", 0, generation::kDefaultWaitTimeout,
                 "Maximum wait time per job (e.g., 5m, 15m)");
  c->DurationVar(&o->pollInterval, "poll-interval", 0, generation::kDefaultPollInterval,
                 "Polling interval (e.g., 5s, 10s)");
  c->BoolVar(&o->download, "download", 0, false, "Download each successful job's first asset after waiting");
  c->StringVar(&o->downloadDir, "download-dir", 0, "", "Directory for downloads when using --download");
  c->BoolVar(&o->overwrite, "overwrite", 0, false, "Overwrite existing downloaded files");
  return c;
}

}  // namespace quorvel::commands
