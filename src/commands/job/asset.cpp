// The download of a finished job's asset, shared by `job download`, `job
// wait --download` and wait-many: where it goes and how it is fetched.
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

std::string resolveJobAssetURL(const std::string& workspaceID, const std::string& jobID,
                               const generation::Asset& asset) {
  if (util::HasPrefix(asset.asset_url, "http")) return asset.asset_url;
  if (!asset.asset_path.empty()) return asset.asset_path;
  return api::GenerationAssetPath(workspaceID, jobID);
}

}  // namespace

std::optional<output::ErrorInfo> checkJobDownloadOutputPath(const std::string& outputPath, bool overwrite) {
  if (outputPath.empty()) {
    return output::ErrorInfo{output::kValidationError, "output path is required (use -o or --output)", ""};
  }
  struct stat st {};
  if (!overwrite && lstat(outputPath.c_str(), &st) == 0) {
    return output::ErrorInfo{output::kValidationError, util::AlreadyExistsMessage(outputPath), ""};
  }
  return std::nullopt;
}

void validateJobDownloadOutputPath(const std::string& outputPath, bool overwrite) {
  if (auto e = checkJobDownloadOutputPath(outputPath, overwrite)) output::PrintError(e->code, e->message, e->details);
}

std::string jobOutputPath(const std::string& output, const std::string& jobID) {
  if (output.empty()) return output;
  struct stat st {};
  const bool slash = output.back() == '/';
  if (!slash && !(stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return output;
  const std::string name = util::FileNameFromID(jobID);
  return slash ? output + name : output + "/" + name;
}

jobDownloadOutcome tryDownloadJobResultAsset(const InterruptScope& interrupt, const Factory& f, api::Client& client,
                                             const std::string& workspaceID, const std::string& jobID,
                                             const std::string& outputPath, bool overwrite, const JobResult* known) {
  auto failed = [](std::string code, std::string message, std::string details = "") {
    return jobDownloadOutcome{{}, output::ErrorInfo{std::move(code), std::move(message), std::move(details)}};
  };
  if (auto e = checkJobDownloadOutputPath(outputPath, overwrite)) return {{}, e};
  JobResult job;
  if (known) {
    job = *known;
  } else {
    auto r = generation::GetJobStatus(interrupt.Context(), client, workspaceID, jobID);
    if (!r.ok()) {
      interrupt.FailIfInterrupted(nullptr);
      return {{}, classifyJobDownloadError(jobID, r.err)};
    }
    job = std::move(r.value);
  }
  if (job.Status == generation::kStatusFailed)
    return failed(output::kGenerationFailed, "job " + jobID + " failed", job.ErrorMessage);
  if (job.Status != generation::kStatusSucceeded) {
    return failed(output::kValidationError, "job " + jobID + " is not complete (status: " + job.Status + ")");
  }
  if (job.Assets.empty()) return failed(output::kGenerationFailed, "job has no assets to download");
  std::string url = resolveJobAssetURL(workspaceID, jobID, job.Assets.front());
  if (url.empty()) return failed(output::kGenerationFailed, "no asset URL available");

  ProgressLine progress(f);
  generation::DownloadOptions opts;
  opts.Overwrite = overwrite;
  if (progress.enabled()) {
    auto last = std::chrono::steady_clock::time_point{};
    opts.OnProgress = [&, last](int64_t written, int64_t total) mutable {
      auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(100) && written != total) return;
      last = now;
      std::string text = "downloading " + jobID + ": " + humanBytes(written);
      if (total >= 0) text += " of " + humanBytes(total);
      progress.Show(text);
    };
  }
  auto d = generation::DownloadAssetWithInfoOptions(interrupt.Context(), client, url, outputPath, opts);
  // A signed storage address that has expired (403, 410) is asked for once
  // more through the service's own asset path, under the name the address
  // would have given.
  const std::string assetPath = api::GenerationAssetPath(workspaceID, jobID);
  if (!d.ok() && util::HasPrefix(url, "http") && url != assetPath &&
      (util::HasPrefix(d.err.text(), "download failed (403)") ||
       util::HasPrefix(d.err.text(), "download failed (410)"))) {
    progress.Clear();
    f.io.Log("quorvel: GET " + api::ShownURL(url) + ": " + d.err.text().substr(17, 3) +
             "; fetching the asset again through " + assetPath + "\n");
    const std::string named = generation::FinalDownloadPath(outputPath, url, "");
    d = generation::DownloadAssetWithInfoOptions(interrupt.Context(), client, assetPath, named, opts);
  }
  progress.Clear();
  if (!d.ok()) {
    interrupt.FailIfInterrupted(nullptr);
    return {{}, classifyJobDownloadError(jobID, d.err)};
  }
  // A name given with an extension is kept even when the extension says
  // something else than the bytes are (scripts look for the file under that
  // name); a name without one was completed from the asset and needs no word.
  output::Notice(f.io.err, generation::KeptNameNotice(outputPath, d.value.ContentType));
  recordDownloadedJobAsset(f, jobID, d.value.Path);
  return {{jobID, d.value.Path, d.value.SizeBytes}, std::nullopt};
}

jobDownloadResult downloadJobResultAsset(const InterruptScope& interrupt, const Factory& f, api::Client& client,
                                         const std::string& workspaceID, const std::string& jobID,
                                         const std::string& outputPath, bool overwrite, const JobResult* known) {
  jobDownloadOutcome d =
      tryDownloadJobResultAsset(interrupt, f, client, workspaceID, jobID, outputPath, overwrite, known);
  if (d.error) output::PrintError(d.error->code, d.error->message, d.error->details);
  return d.result;
}

// The agent runtime reads every MEDIA: line on the error stream, so a path
// with a control character (a line feed would start a forged second line) is
// not announced; the document on standard output still names the file.
void printMediaLine(const Factory& f, const std::string& path) {
  f.FileSaved(path);
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return;
  }
  f.io.Log("\nMEDIA: " + path + "\n");
}

}  // namespace quorvel::commands
