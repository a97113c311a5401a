// The records the job subcommands print and the checks of their arguments:
// job IDs, status and wait results, the follow-up command lines.
#include <sys/stat.h>

#include <chrono>

#include "api/constants.h"
#include "canvas/files.h"
#include "commands/classify.h"
#include "commands/interrupt.h"
#include "commands/job/job.h"
#include "commands/job/manifest.h"
#include "commands/job/progress.h"
#include "generation/download.h"
#include "output/output.h"
#include "util/path.h"
#include "util/pendingfile.h"
#include "util/duration.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

using generation::JobResult;
using output::Json;

// A coarse figure derived from the status alone: 0.5 for the whole time a job runs, 1 once it
// succeeded, and 0 for any other status, failed included.
double progressOf(const std::string& status) {
  if (status == generation::kStatusRunning) return 0.5;
  if (status == generation::kStatusSucceeded) return 1;
  return 0;
}

// Looks at the first asset because that is the one the download saves; the test keeps front() off
// an empty list.
std::string firstAssetModel(const JobResult& r) { return r.Assets.empty() ? "" : r.Assets.front().model; }

}  // namespace

std::string jobCommandLine(const std::string& verb, const std::string& jobID, const std::string& rest) {
  std::string line = "quorvel job " + verb;
  // An ID starting with "-" must follow "--", and the flags in rest must precede it, since what
  // comes after "--" is no longer read as flags. Verb "download" with rest " -o a.png" gives
  // "quorvel job download -o a.png -- " and then the quoted ID.
  if (!jobID.empty() && jobID.front() == '-') return line + rest + " -- " + canvas::shellQuote(jobID);
  return line + " " + canvas::shellQuote(jobID) + rest;
}

output::ErrorInfo timeoutError(output::ErrorInfo e, const std::string& jobID, const std::string& resumeFlags,
                               const std::string& lastStatus, std::chrono::nanoseconds waited) {
  // Starts from a fresh object, so facts already in e are dropped; e is a copy and the caller's
  // error stays as it was.
  e.facts = Json::object();
  e.facts["hint"] = jobCommandLine("wait", jobID, resumeFlags);
  e.facts["last_status"] = lastStatus.empty() ? "unknown" : lastStatus;
  e.facts["waited"] = util::FormatDuration(waited);
  return e;
}

std::string jobIDOrFail(const std::string& arg) {
  // Trimming first makes an ID of blanks count as missing. Callers go on with the returned value,
  // not the raw argument.
  std::string id = util::Trimmed(arg);
  if (id.empty()) output::FailValidation("job ID is required");
  return id;
}

Json jobStatusResult(const std::string& jobID, const JobResult& r) {
  Json j = Json::object();
  j["id"] = jobID;
  j["status"] = r.Status;
  output::PutOmitEmpty(j, "progress", progressOf(r.Status));
  output::PutOmitEmpty(j, "model", firstAssetModel(r));
  output::PutOmitEmpty(j, "error_message", r.ErrorMessage);
  // HasCost decides, not the amount, so a known cost of zero is still printed.
  if (r.HasCost) j["credits_used"] = generation::MicroCreditsToCredits(r.CostMicroCredits);
  return j;
}

Json jobDownloadResult::ToJSON() const {
  Json j = Json::object();
  j["success"] = true;
  j["job_id"] = jobID;
  j["file"] = file;
  j["size_bytes"] = sizeBytes;
  return j;
}

// Leaves id and status alone: they still describe the wait, and only the file's details are merged
// in.
void jobWaitResult::SetDownload(const jobDownloadResult& d) {
  downloaded = true;
  file = d.file;
  sizeBytes = d.sizeBytes;
}

Json jobWaitResult::ToJSON() const {
  Json j = Json::object();
  j["id"] = id;
  j["status"] = status;
  output::PutOmitEmpty(j, "model", model);
  output::PutOmitEmpty(j, "error_message", errorMessage);
  // Separate from error_message, which is the job's own failure; this one tells why the job could
  // not be waited for or saved.
  if (error) j["error"] = error->ToJSON();
  output::PutOmitEmpty(j, "asset_url", assetURL);
  j["duration_ms"] = durationMs;
  output::PutOmitEmpty(j, "downloaded", downloaded);
  output::PutOmitEmpty(j, "file", file);
  output::PutOmitEmpty(j, "size_bytes", static_cast<long long>(sizeBytes));
  if (creditsUsed) j["credits_used"] = *creditsUsed;
  // Repeats the ID under the key that jobDownloadResult uses, so a reader can look up job_id in
  // either record.
  output::PutOmitEmpty(j, "job_id", id);
  return j;
}

jobWaitResult buildJobWaitResult(const std::string& jobID, const JobResult& r) {
  jobWaitResult w;
  w.id = jobID;
  w.status = r.Status;
  w.model = firstAssetModel(r);
  w.errorMessage = r.ErrorMessage;
  // Unless the job succeeded and has an asset, assetURL stays empty. The full address is preferred
  // and the service path is the fallback.
  if (generation::IsSuccess(r.Status) && !r.Assets.empty()) {
    const auto& a = r.Assets.front();
    w.assetURL = a.asset_url.empty() ? a.asset_path : a.asset_url;
  }
  w.durationMs = r.DurationMs;
  if (r.HasCost) w.creditsUsed = generation::MicroCreditsToCredits(r.CostMicroCredits);
  return w;
}

}  // namespace quorvel::commands
