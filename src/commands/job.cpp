// The `job` command group: status, wait, wait-many, download and list.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/constants.h"
#include "api/transport.h"
#include "cli/command.h"
#include "commands/commands.h"
#include "commands/workspace.h"
#include "generation/download.h"
#include "generation/install.h"
#include "generation/job.h"
#include "output/output.h"
#include "util/duration.h"
#include "util/fileio.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace quorvel::commands {

namespace {

using generation::JobResult;
using output::Json;

// Looks up, waits for, downloads and lists generation jobs, printing a JSON document for each
// command. The builders at the end declare flags that the run functions read back by name, so the
// two must agree. A run function checks its arguments first, then finds the workspace, creates a
// client and calls the `generation` layer. Errors pass through handlers that choose an error class
// and do not return, so the code after them can rely on a good result. `wait`, `wait-many` and
// `download` share one download routine, which also writes the manifest.
std::string trimmed(const std::string& s) { return std::string(util::TrimSpace(s)); }

// ---- Progress indicator ------------------------------------------------------

// One line on standard error, rewritten in place while a command waits or
// downloads, and cleared before anything else is printed. Only when standard
// error is a terminal: agents and pipes see nothing of it.
class ProgressLine {
 public:
  // The terminal test is made once, so `Show` costs nothing more than a flag test when standard
  // error is redirected.
  ProgressLine() : enabled_(isatty(STDERR_FILENO) == 1) {}
  // A backstop for an early return. Clearing twice is harmless, because the first call resets
  // `shown_`.
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }

  void Show(const std::string& text) {
    if (!enabled_) return;
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so a shorter text leaves no remains of a longer one.
    std::string line = "\r\033[K" + text;
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The text has no newline, so it is flushed explicitly to appear at once.
    std::fflush(stderr);
    shown_ = true;
  }

  void Clear() {
    // Without this test a redirected standard error would receive the escape sequence, since
    // `Clear` is called whether or not anything was shown.
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  // True while text stands on the line. It can become true only when `enabled_` is true.
  bool shown_ = false;
};

// Divides by 1024 until the value drops below it: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
// The test looks at the unrounded value, so 1048575 gives "1024.0 KiB", and one byte more gives
// "1.0 MiB".
std::string humanBytes(int64_t n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // The bound on `u` keeps the index inside `kUnits`. Larger values stay in TiB, however big the
  // number gets.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

// The integer division drops the fraction, so 1999 ms is shown as one second.
std::string elapsedText(std::chrono::milliseconds ms) {
  return util::FormatDuration(std::chrono::seconds(ms.count() / 1000));
}

// Waits for one job, showing its status on the progress line.
Result<JobResult> waitWithProgress(api::Client& client, const std::string& jobID,
                                   const generation::WaitOptions& base, ProgressLine& progress) {
  // Works on a copy because the callback below refers to locals of this call, while `wait-many`
  // reuses `base` for the next job.
  generation::WaitOptions opts = base;
  if (progress.enabled()) {
    // Captures by reference, so it must not be called after this function returns. Without a
    // terminal no callback is set.
    opts.OnPoll = [&](const JobResult& r, std::chrono::milliseconds elapsed) {
      progress.Show("job " + jobID + ": " + (r.Status.empty() ? "unknown" : r.Status) + ", " + elapsedText(elapsed));
    };
  }
  auto r = generation::WaitForJob(api::Context::Background(), client, jobID, opts);
  // Cleared for success and failure alike, before the caller prints a result or an error.
  progress.Clear();
  return r;
}

// ---- Classifiers ----------------------------------------------------------------

bool has(const std::string& text, const char* sub) { return text.find(sub) != std::string::npos; }

// A failure of the connection itself (refused, cut short, stalled, out of
// time): its text holds the request URL, whose job ID or signed query may
// contain "400", "401" or "404" by chance, so the status tests must not look
// at it. Such failures are INTERNAL.
bool isTransportFailure(const Error& err) {
  for (const char* kind :
       {api::kTransportKind, api::kDeadlineKind, api::kCanceledKind, api::kTimeLimitKind, api::kStalledKind}) {
    if (err.Is(kind)) return true;
  }
  return false;
}

// The tests look for substrings and the first match ends the process, so their order decides: a
// text holding both "401" and "404" is reported as an authentication failure. Only the validation
// and internal cases pass the original text on. The other two replace it with a fixed message.
[[noreturn]] void handleJobStatusError(const std::string& jobID, const Error& err) {
  const std::string& t = err.text();
  if (isTransportFailure(err)) output::PrintError(output::kInternal, t);
  if (has(t, "401") || has(t, "unauthorized")) output::FailAuth("authentication failed");
  if (has(t, "404") || has(t, "not found")) output::PrintError(output::kNotFound, "job " + jobID + " not found");
  if (has(t, "400")) output::FailValidation(t);
  output::PrintError(output::kInternal, t);
}

[[noreturn]] void handleJobWaitError(const std::string& jobID, const Error& err) {
  // The expired wait is recognised by the word "timeout" in the error text, so that wording must
  // be kept in step with this test. Everything else is classified as a status error.
  if (has(err.text(), "timeout")) output::FailTimeout("timeout waiting for job " + jobID);
  handleJobStatusError(jobID, err);
}

// Differs from the status handler in treating "already exists" as a validation error. That covers
// a file that appears after the early path check but before the download is put in place.
[[noreturn]] void handleJobDownloadError(const std::string& jobID, const Error& err) {
  const std::string& t = err.text();
  if (isTransportFailure(err)) output::PrintError(output::kInternal, t);
  if (has(t, "401") || has(t, "unauthorized")) output::FailAuth("authentication failed");
  if (has(t, "404") || has(t, "not found")) output::PrintError(output::kNotFound, "job " + jobID + " not found");
  if (has(t, "already exists") || has(t, "400")) output::FailValidation(t);
  output::PrintError(output::kInternal, t);
}

// No job ID is involved, so there is no "not found" case: a 404 falls through to the internal
// error with its text intact.
[[noreturn]] void handleJobListError(const Error& err) {
  const std::string& t = err.text();
  if (isTransportFailure(err)) output::PrintError(output::kInternal, t);
  if (has(t, "401") || has(t, "unauthorized")) output::FailAuth("authentication failed");
  if (has(t, "400")) output::FailValidation(t);
  output::PrintError(output::kInternal, t);
}

// A workspace that cannot be determined is reported as an authentication failure, with the
// lookup's own text.
std::string workspaceOrFail() {
  auto ws = GetWorkspace("");
  if (!ws.ok()) output::FailAuth(ws.err.text());
  return ws.value;
}

// Returns the trimmed ID, so " abc123 " is looked up, printed and used in file names as "abc123".
// An argument of blanks only ends the command.
std::string jobIDOrFail(const std::string& arg) {
  std::string id = trimmed(arg);
  if (id.empty()) output::FailValidation("job ID is required");
  return id;
}

// ---- Results ----------------------------------------------------------------------

double progressOf(const std::string& status) {
  // A coarse figure taken from the status alone: a running job is 0.5 however far it has got.
  // Pending, failed and unknown statuses all give 0.
  if (status == generation::kStatusRunning) return 0.5;
  if (status == generation::kStatusSucceeded) return 1;
  return 0;
}

// The model is known only through the assets, so a job without assets yields an empty text, and
// the emptiness test must come before `front()`.
std::string firstAssetModel(const JobResult& r) { return r.Assets.empty() ? "" : r.Assets.front().model; }

Json jobStatusResult(const std::string& jobID, const JobResult& r) {
  Json j = Json::object();
  j["id"] = jobID;
  j["status"] = r.Status;
  output::PutOmitEmpty(j, "progress", progressOf(r.Status));
  output::PutOmitEmpty(j, "model", firstAssetModel(r));
  output::PutOmitEmpty(j, "error_message", r.ErrorMessage);
  // `HasCost` separates a job that cost nothing, shown as 0, from one whose cost is not known,
  // where the field is absent.
  if (r.HasCost) j["credits_used"] = generation::MicroCreditsToCredits(r.CostMicroCredits);
  return j;
}

// Built only after a completed download, since failures end the process earlier. That is why
// `success` can be a constant.
struct jobDownloadResult {
  std::string jobID;
  std::string file;
  int64_t sizeBytes = 0;
  Json ToJSON() const {
    Json j = Json::object();
    j["success"] = true;
    j["job_id"] = jobID;
    j["file"] = file;
    j["size_bytes"] = sizeBytes;
    return j;
  }
};

// The record for one waited job, used alone by `wait` and as an array element by `wait-many`. The
// download fields keep their defaults until `SetDownload` fills them together.
struct jobWaitResult {
  std::string id;
  std::string status;
  std::string model;
  std::string assetURL;
  int64_t durationMs = 0;
  bool downloaded = false;
  std::string file;
  int64_t sizeBytes = 0;
  // Empty means the cost is unknown, while a stored 0 is printed as a real cost of zero.
  std::optional<double> creditsUsed;

  void SetDownload(const jobDownloadResult& d) {
    downloaded = true;
    file = d.file;
    sizeBytes = d.sizeBytes;
  }

  Json ToJSON() const {
    Json j = Json::object();
    j["id"] = id;
    j["status"] = status;
    output::PutOmitEmpty(j, "model", model);
    output::PutOmitEmpty(j, "asset_url", assetURL);
    // Written even when it is 0, unlike the optional fields around it.
    j["duration_ms"] = durationMs;
    output::PutOmitEmpty(j, "downloaded", downloaded);
    output::PutOmitEmpty(j, "file", file);
    output::PutOmitEmpty(j, "size_bytes", static_cast<long long>(sizeBytes));
    if (creditsUsed) j["credits_used"] = *creditsUsed;
    // Repeats `id` under the key that the download result uses, so a reader can take `job_id` from
    // either document.
    output::PutOmitEmpty(j, "job_id", id);
    return j;
  }
};

jobWaitResult buildJobWaitResult(const std::string& jobID, const JobResult& r) {
  jobWaitResult w;
  w.id = jobID;
  w.status = r.Status;
  w.model = firstAssetModel(r);
  // A job that failed, or succeeded without assets, gets no asset URL, and the emptiness test
  // protects `front()`.
  if (generation::IsSuccess(r.Status) && !r.Assets.empty()) {
    const auto& a = r.Assets.front();
    // Shows what the service reported, falling back to the path. `resolveJobAssetURL` applies
    // stricter rules, because its result is actually fetched.
    w.assetURL = a.asset_url.empty() ? a.asset_path : a.asset_url;
  }
  w.durationMs = r.DurationMs;
  if (r.HasCost) w.creditsUsed = generation::MicroCreditsToCredits(r.CostMicroCredits);
  return w;
}

// ---- Downloads and the output manifest ------------------------------------------

void validateJobDownloadOutputPath(const std::string& outputPath, bool overwrite) {
  // The handlers call this before they wait or contact the service, so a bad path fails at once
  // and not after minutes of polling.
  if (outputPath.empty()) output::FailValidation("output path is required (use -o or --output)");
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link to a missing target still counts as an
  // existing file. `stat` would report it as absent.
  if (!overwrite && lstat(outputPath.c_str(), &st) == 0) {
    output::FailValidation(generation::AlreadyExistsMessage(outputPath));
  }
}

std::string resolveJobAssetURL(const std::string& workspaceID, const std::string& jobID,
                               const generation::Asset& asset) {
  // Takes only an address that begins with "http", which covers "https" as well. Any other
  // `asset_url` is passed over in favour of the asset's path, and without a path one is built from
  // the workspace and job IDs.
  if (util::HasPrefix(asset.asset_url, "http")) return asset.asset_url;
  if (!asset.asset_path.empty()) return asset.asset_path;
  return api::GenerationAssetPath(workspaceID, jobID);
}

std::string manifestPath() {
  const char* env = std::getenv(env::kEnvOutputManifest);
  // A variable that is unset and one holding only blanks are treated alike: both select the
  // default manifest.
  std::string p = env ? trimmed(env) : "";
  return p.empty() ? api::kDefaultOutputManifest : p;
}

// Appends one line to the output manifest for the agent runtime. Best effort:
// any failure leaves the manifest as it was and the download stands. The line
// goes out in one write to a file opened for appending, so concurrent writers
// never interleave within a line. The manifest's default place is in the
// shared temporary directory, so a symbolic link or a non-regular file (a
// FIFO would block the process) planted there is not followed.
void recordDownloadedJobAsset(const std::string& jobIDArg, const std::string& pathArg) {
  std::string jobID = trimmed(jobIDArg), path = trimmed(pathArg);
  if (jobID.empty() || path.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string absPath = path;
  fs::path abs = fs::absolute(path, ec);
  // Tidies the path by its text alone, without touching the disk: "/w/out/../x.png" becomes
  // "/w/x.png". If no absolute path can be made, the given one is recorded.
  if (!ec) absPath = abs.lexically_normal().string();
  std::string realPath;
  // Resolves symbolic links, which the textual step above cannot do. With a null buffer `realpath`
  // allocates the result, hence the `free`. On failure `real_path` is left empty.
  if (char* rp = realpath(absPath.c_str(), nullptr)) {
    realPath = rp;
    std::free(rp);
  }

  Json entry = Json::object();
  entry["job_id"] = jobID;
  entry["file"] = absPath;
  output::PutOmitEmpty(entry, "real_path", realPath);
  entry["created_at"] = util::FormatRFC3339(util::NowUTC());
  // The newline is part of the same string, so the record and its line end go out in the single
  // write below.
  std::string line = output::EncodeJSON(entry, false) + "\n";

  std::string manifest = manifestPath();
  auto slash = manifest.rfind('/');
  // A plain file name has no directory to create, and for "/name" the slash is at position 0,
  // where the parent is the root directory.
  if (slash != std::string::npos && slash > 0) {
    if (util::MkdirAll(manifest.substr(0, slash), 0755)) return;
  }
  // `O_NOFOLLOW` makes the open fail when the last path component is a symbolic link, and
  // `O_NONBLOCK` makes opening a FIFO without a reader fail at once. A newly created manifest is
  // readable and writable by its owner alone.
  int fd = ::open(manifest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The type is tested on the open descriptor, not on the path, so the object examined is the one
  // written to. It also turns away a FIFO that does have a reader.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
  }
  ::close(fd);
}

// Saves the first asset of a finished job; ends the process on failure.
jobDownloadResult downloadJobResultAsset(api::Client& client, const std::string& workspaceID,
                                         const std::string& jobID, const std::string& outputPath, bool overwrite,
                                         const JobResult* known) {
  // Checked again although the handlers did so already, because the file may have appeared during
  // a long wait.
  validateJobDownloadOutputPath(outputPath, overwrite);
  JobResult job;
  // A caller that already holds the job's result passes it and saves a second status request. With
  // null the status is fetched here.
  if (known) {
    job = *known;
  } else {
    auto r = generation::GetJobStatus(api::Context::Background(), client, workspaceID, jobID);
    if (!r.ok()) handleJobDownloadError(jobID, r.err);
    job = std::move(r.value);
  }
  // A failed job is told apart from an unfinished one, so that the service's own error message
  // reaches the user.
  if (job.Status == generation::kStatusFailed) output::FailGeneration("job " + jobID + " failed", job.ErrorMessage);
  // Any status left besides success ends here, for example "job abc123 is not complete (status:
  // running)".
  if (job.Status != generation::kStatusSucceeded) {
    output::FailValidation("job " + jobID + " is not complete (status: " + job.Status + ")");
  }
  // Must precede the call to `front()` below, which is undefined for an empty list.
  if (job.Assets.empty()) output::FailGeneration("job has no assets to download", "");
  std::string url = resolveJobAssetURL(workspaceID, jobID, job.Assets.front());
  if (url.empty()) output::FailGeneration("no asset URL available", "");

  ProgressLine progress;
  generation::DownloadOptions opts;
  opts.Overwrite = overwrite;
  if (progress.enabled()) {
    auto last = std::chrono::steady_clock::time_point{};
    // `last` is captured by value in a `mutable` lambda, so it lives in the callback and keeps its
    // value from one call to the next.
    opts.OnProgress = [&, last](int64_t written, int64_t total) mutable {
      auto now = std::chrono::steady_clock::now();
      // Redraws at most once in 100 ms. The call where `written` equals `total` is let through
      // regardless, so the line can reach its final figure.
      if (now - last < std::chrono::milliseconds(100) && written != total) return;
      last = now;
      std::string text = "downloading " + jobID + ": " + humanBytes(written);
      // A negative total means the size is unknown, and only the bytes received so far are shown.
      if (total >= 0) text += " of " + humanBytes(total);
      progress.Show(text);
    };
  }
  auto d = generation::DownloadAssetWithInfoOptions(api::Context::Background(), client, url, outputPath, opts);
  // Comes before the error test, so an error document does not start on the progress line.
  progress.Clear();
  if (!d.ok()) handleJobDownloadError(jobID, d.err);
  // Records the path the download reports, not the one requested. The result returned below uses
  // the same path.
  recordDownloadedJobAsset(jobID, d.value.Path);
  return {jobID, d.value.Path, d.value.SizeBytes};
}

// Goes to standard error so that standard output holds nothing but the JSON document. The leading
// newline starts the marker on a line of its own.
void printMediaLine(const std::string& path) {
  std::string line = "\nMEDIA: " + path + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Reads flags by name, so any command that uses this must declare both `poll-interval` and
// `timeout`, as the two wait commands do.
generation::WaitOptions waitOptions(cli::Command& cmd, const std::string& workspaceID) {
  generation::WaitOptions opts;
  opts.PollInterval = cmd.GetDuration("poll-interval");
  opts.Timeout = cmd.GetDuration("timeout");
  opts.WorkspaceID = workspaceID;
  return opts;
}

// ---- Handlers ---------------------------------------------------------------------

Error runJobStatus(cli::Command&, const std::vector<std::string>& args) {
  std::string jobID = jobIDOrFail(args.at(0));
  std::string ws = workspaceOrFail();
  api::Client client = api::Client::New();
  auto r = generation::GetJobStatus(api::Context::Background(), client, ws, jobID);
  if (!r.ok()) handleJobStatusError(jobID, r.err);
  output::Print(jobStatusResult(jobID, r.value));
  return {};
}

Error runJobWait(cli::Command& cmd, const std::vector<std::string>& args) {
  std::string jobID = jobIDOrFail(args.at(0));
  bool download = cmd.GetBool("download");
  bool overwrite = cmd.GetBool("overwrite");
  const std::string& outputPath = cmd.GetString("output");
  // Without `--download` the output path is neither needed nor checked.
  if (download) validateJobDownloadOutputPath(outputPath, overwrite);
  std::string ws = workspaceOrFail();
  api::Client client = api::Client::New();
  ProgressLine progress;
  auto r = waitWithProgress(client, jobID, waitOptions(cmd, ws), progress);
  if (!r.ok()) handleJobWaitError(jobID, r.err);
  jobWaitResult result = buildJobWaitResult(jobID, r.value);
  // A failed job gets this far as an ordinary result. With `--download` the call below then ends
  // the process with an error, so the wait result is not printed.
  if (download) {
    result.SetDownload(downloadJobResultAsset(client, ws, jobID, outputPath, overwrite, &r.value));
    printMediaLine(result.file);
  }
  output::Print(result.ToJSON());
  return {};
}

Error runJobWaitMany(cli::Command& cmd, const std::vector<std::string>& args) {
  bool download = cmd.GetBool("download");
  bool overwrite = cmd.GetBool("overwrite");
  std::string dir = trimmed(cmd.GetString("download-dir"));
  if (download) {
    if (dir.empty()) output::FailValidation("--download-dir is required with --download");
    // The directory is created before the first wait, so a path that cannot be created is reported
    // immediately.
    if (Error e = util::MkdirAll(dir, 0755)) output::Fail(e.Wrap("failed to create download directory"));
  }
  std::string ws = workspaceOrFail();
  api::Client client = api::Client::New();
  // One set of options serves all jobs and the timeout starts afresh for each, so three jobs with
  // a 5 minute limit can take up to about 15 minutes.
  generation::WaitOptions opts = waitOptions(cmd, ws);

  bool allSucceeded = true;
  int64_t failed = 0;
  Json jobs = Json::array();
  for (const auto& arg : args) {
    std::string jobID = jobIDOrFail(arg);
    ProgressLine progress;
    auto r = waitWithProgress(client, jobID, opts, progress);
    // An error or timeout on one job ends the whole command here. A job that merely failed is a
    // normal result and the loop goes on.
    if (!r.ok()) handleJobWaitError(jobID, r.err);
    jobWaitResult result = buildJobWaitResult(jobID, r.value);
    if (r.value.Status == generation::kStatusFailed) {
      allSucceeded = false;
      failed++;
    }
    // The status is tested here because `downloadJobResultAsset` would end the process on a failed
    // job, and the remaining jobs would not be waited for.
    if (download && r.value.Status == generation::kStatusSucceeded) {
      // The job ID serves as the file name, without an extension, which keeps the downloads of
      // different jobs apart.
      std::string target = (std::filesystem::path(dir) / jobID).string();
      result.SetDownload(downloadJobResultAsset(client, ws, jobID, target, overwrite, &r.value));
      printMediaLine(result.file);
    }
    jobs.push_back(result.ToJSON());
  }
  Json data = Json::object();
  data["success"] = allSucceeded;
  data["jobs"] = std::move(jobs);
  // `failed` counts only jobs that ended as failed, so it is 0 exactly when `success` is true.
  output::PutOmitEmpty(data, "failed", static_cast<long long>(failed));
  output::Print(data);
  return {};
}

Error runJobDownload(cli::Command& cmd, const std::vector<std::string>& args) {
  std::string jobID = jobIDOrFail(args.at(0));
  const std::string& outputPath = cmd.GetString("output");
  bool overwrite = cmd.GetBool("overwrite");
  validateJobDownloadOutputPath(outputPath, overwrite);
  std::string ws = workspaceOrFail();
  api::Client client = api::Client::New();
  // This result is handed to the download routine, which therefore makes no status request of its
  // own.
  auto r = generation::GetJobStatus(api::Context::Background(), client, ws, jobID);
  if (!r.ok()) handleJobDownloadError(jobID, r.err);
  jobDownloadResult result = downloadJobResultAsset(client, ws, jobID, outputPath, overwrite, &r.value);
  output::PrintRaw(result.ToJSON());
  printMediaLine(result.file);
  return {};
}

// A filter value checked against its allowed set, ignoring letter case;
// returns it in lower case.
std::string checkedFilter(const std::string& value, const char* what, const std::vector<std::string>& allowed) {
  // An empty value means no filter and is passed on as such.
  if (value.empty()) return "";
  std::string lower = util::ToLower(value);
  for (const auto& a : allowed) {
    // Only the user's value is lowered, so the entries of `allowed` must be lower case already:
    // "Running" matches "running", while "done" ends the command with the list of valid words.
    if (lower == a) return lower;
  }
  output::FailValidation(std::string("invalid ") + what + " " + util::Quote(value) + " (valid: " +
                         util::Join(allowed, ", ") + ")");
}

Error runJobList(cli::Command& cmd, const std::vector<std::string>&) {
  // Both filters are checked before the workspace lookup, so a misspelt one is reported without
  // contacting the service.
  std::string status = checkedFilter(cmd.GetString("status"), "status", {"pending", "running", "succeeded", "failed"});
  std::string type = checkedFilter(cmd.GetString("type"), "type", {"image", "video"});
  std::string ws = workspaceOrFail();
  api::Client client = api::Client::New();
  generation::ListJobsOptions opts;
  opts.Limit = cmd.GetInt("limit");
  opts.Offset = cmd.GetInt("offset");
  opts.Status = status;
  opts.Type = type;
  auto r = generation::ListJobs(api::Context::Background(), client, ws, opts);
  if (!r.ok()) handleJobListError(r.err);

  Json jobs = Json::array();
  for (const auto& item : r.value.Jobs) {
    Json j = Json::object();
    j["id"] = item.id;
    j["status"] = item.status;
    output::PutOmitEmpty(j, "model", item.model);
    output::PutOmitEmpty(j, "type", item.type);
    j["created_at"] = item.created_at;
    jobs.push_back(std::move(j));
  }
  const auto& page = r.value;
  // Uses the figures returned with the page, not the flags. With limit 10, offset 20 and total 35,
  // 30 is below 35 and the next offset is 30. At offset 30 the sum is 40 and the listing ends.
  bool hasMore = page.Limit + page.Offset < page.Total;
  Json data = Json::object();
  data["jobs"] = std::move(jobs);
  data["total"] = page.Total;
  data["limit"] = page.Limit;
  data["offset"] = page.Offset;
  data["has_more"] = hasMore;
  if (hasMore) {
    // The next page of the same listing: the filters go along.
    std::string next = "quorvel job list --offset " + std::to_string(page.Offset + page.Limit) + " --limit " +
                       std::to_string(page.Limit);
    // The filters come from fixed word lists, so they need no shell quoting in the printed
    // command.
    if (!status.empty()) next += " --status " + status;
    if (!type.empty()) next += " --type " + type;
    data["next_command"] = next;
  }
  output::PrintRaw(data);
  return {};
}

// ---- Builders ---------------------------------------------------------------------

std::unique_ptr<cli::Command> jobStatusCmd() {
  // `runJobStatus` reads `args.at(0)`, which the exact argument count guarantees.
  auto c = std::make_unique<cli::Command>("status <job-id>", "Check the current status of a generation job",
                                          cli::Args::Exactly(1), runJobStatus);
  c->longHelp =
      "Check the current status of a generation job.\n\n"
      "Status values: pending, running, succeeded, failed\n\n"
      "Examples:\n"
      "  quorvel job status abc123\n"
      "  quorvel job status abc123 | jq -r '.data.status'";
  return c;
}

std::unique_ptr<cli::Command> jobWaitCmd() {
  auto c = std::make_unique<cli::Command>("wait <job-id>", "Wait for a generation job to complete (blocking)",
                                          cli::Args::Exactly(1), runJobWait);
  c->longHelp =
      "Wait for a generation job to complete, polling its status until it\n"
      "succeeds or fails or the timeout passes.\n\n"
      "A job that fails is reported with status \"failed\" (exit status 0);\n"
      "with --download it is an error. A timeout exits with status 5.\n\n"
      "Examples:\n"
      "  quorvel job wait abc123\n"
      "  quorvel job wait abc123 --timeout 15m\n"
      "  quorvel job wait abc123 --download -o ./output.png";
  c->DurationFlag("timeout", 0, generation::kDefaultWaitTimeout, "Maximum wait time (e.g., 5m, 15m)");
  c->DurationFlag("poll-interval", 0, generation::kDefaultPollInterval, "Polling interval (e.g., 5s, 10s)");
  c->BoolFlag("download", 0, false, "Download the first completed asset after waiting");
  // Not marked as required, because the path matters only with `--download`, where `runJobWait`
  // checks it.
  c->StringFlag("output", 'o', "", "Output file path when using --download");
  c->BoolFlag("overwrite", 0, false, "Overwrite existing output file when using --download");
  return c;
}

std::unique_ptr<cli::Command> jobWaitManyCmd() {
  // At least one ID is demanded here, so the result's job list is not empty.
  auto c = std::make_unique<cli::Command>("wait-many <job-id>...", "Wait for multiple generation jobs to complete",
                                          cli::Args::AtLeast(1), runJobWaitMany);
  c->longHelp =
      "Wait for several generation jobs to complete, one after the other.\n"
      "The timeout applies to each job separately.\n\n"
      "The result lists every job in argument order; \"success\" is false and\n"
      "\"failed\" counts the jobs that failed. A timeout exits with status 5.\n\n"
      "Examples:\n"
      "  quorvel job wait-many abc123 def456\n"
      "  quorvel job wait-many abc123 def456 --download --download-dir ./out";
  c->DurationFlag("timeout", 0, generation::kDefaultWaitTimeout, "Maximum wait time per job (e.g., 5m, 15m)");
  c->DurationFlag("poll-interval", 0, generation::kDefaultPollInterval, "Polling interval (e.g., 5s, 10s)");
  c->BoolFlag("download", 0, false, "Download each successful job's first asset after waiting");
  c->StringFlag("download-dir", 0, "", "Directory for downloads when using --download");
  c->BoolFlag("overwrite", 0, false, "Overwrite existing downloaded files");
  return c;
}

std::unique_ptr<cli::Command> jobDownloadCmd() {
  auto c = std::make_unique<cli::Command>("download <job-id>", "Download the output of a completed generation job",
                                          cli::Args::Exactly(1), runJobDownload);
  c->longHelp =
      "Download the generated asset from a completed job.\n\n"
      "Fetches the job details to get the asset URL, then downloads the\n"
      "asset to the specified path using atomic writes.\n\n"
      "Examples:\n"
      "  quorvel job download abc123 -o ./output.png\n"
      "  quorvel job download abc123 -o ./renders/hero\n"
      "  quorvel job download abc123 -o ./output.png --overwrite";
  c->StringFlag("output", 'o', "", "Output file path (required)");
  c->BoolFlag("overwrite", 0, false, "Overwrite existing file");
  // This demands that the flag be present. An explicitly empty value is still caught by
  // `validateJobDownloadOutputPath`.
  c->MarkFlagRequired("output");
  return c;
}

std::unique_ptr<cli::Command> jobListCmd() {
  auto c = std::make_unique<cli::Command>("list", "List generation jobs from server", cli::Args::NoArgs(), runJobList);
  c->longHelp =
      "List generation jobs from the server: all jobs in the workspace,\n"
      "started from anywhere. Unlike 'quorvel history', which shows the local\n"
      "record of generations started on this machine.\n\n"
      "Status values: pending, running, succeeded, failed\n"
      "Type values: image, video\n\n"
      "Examples:\n"
      "  quorvel job list\n"
      "  quorvel job list --status running\n"
      "  quorvel job list --type video --limit 20 --offset 20";
  // The limit and offset are handed on as given, with no range check in `runJobList`.
  c->IntFlag("limit", 0, 10, "Number of jobs to return");
  c->IntFlag("offset", 0, 0, "Pagination offset");
  // The accepted words are enforced by `checkedFilter`, not by the flag itself, so a new status
  // has to be added both there and in these help texts.
  c->StringFlag("status", 0, "", "Filter by status (pending, running, succeeded, failed)");
  c->StringFlag("type", 0, "", "Filter by type (image, video)");
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> jobCmd() {
  // The group has no run function of its own and serves to hold the subcommands added below.
  auto c = std::make_unique<cli::Command>("job", "Manage generation jobs");
  c->longHelp =
      "Manage generation jobs - check status, wait for completion, download results.\n\n"
      "Commands:\n"
      "  status <id>    Check the current status of a job\n"
      "  wait <id>      Wait for a job to complete (blocking)\n"
      "  wait-many      Wait for multiple jobs to complete (blocking)\n"
      "  download <id>  Download the output of a completed job\n"
      "  list           List recent jobs";
  c->AddCommand(jobStatusCmd());
  c->AddCommand(jobWaitCmd());
  c->AddCommand(jobWaitManyCmd());
  c->AddCommand(jobDownloadCmd());
  c->AddCommand(jobListCmd());
  return c;
}

}  // namespace quorvel::commands
