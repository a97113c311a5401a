// The `job` command group: status, wait, wait-many, download and list, one
// file each, with the pieces they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "cli/command.h"
#include "commands/factory.h"
#include "generation/job.h"
#include "output/json.h"
#include "output/output.h"

namespace quorvel::commands {

struct jobStatusOptions {
  Factory* f = nullptr;
  std::string jobID;
};

struct jobWaitOptions {
  Factory* f = nullptr;
  std::vector<std::string> jobIDs;  // one for `wait`
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds pollInterval{0};
  bool download = false;
  std::string output;       // wait
  std::string downloadDir;  // wait-many
  bool overwrite = false;
};

struct jobDownloadOptions {
  Factory* f = nullptr;
  std::string jobID;
  std::string output;
  bool overwrite = false;
};

struct jobListOptions {
  Factory* f = nullptr;
  int64_t limit = 10;
  int64_t offset = 0;
  std::string status;
  std::string type;
};

// The `job` group with its subcommands.
std::unique_ptr<cli::Command> jobCmd(Factory& f);
std::unique_ptr<cli::Command> jobStatusCmd(Factory& f, RunFunc<jobStatusOptions> runF = nullptr);
std::unique_ptr<cli::Command> jobWaitCmd(Factory& f, RunFunc<jobWaitOptions> runF = nullptr);
std::unique_ptr<cli::Command> jobWaitManyCmd(Factory& f, RunFunc<jobWaitOptions> runF = nullptr);
std::unique_ptr<cli::Command> jobDownloadCmd(Factory& f, RunFunc<jobDownloadOptions> runF = nullptr);
std::unique_ptr<cli::Command> jobListCmd(Factory& f, RunFunc<jobListOptions> runF = nullptr);

void jobStatusRun(jobStatusOptions& o);
void jobWaitRun(jobWaitOptions& o);
void jobWaitManyRun(jobWaitOptions& o);
void jobDownloadRun(jobDownloadOptions& o);
void jobListRun(jobListOptions& o);

// ---- Shared by the subcommands ----

// "quorvel job <verb> <id><rest>", the ID shell-quoted, after "--" (and
// after rest) when the parser would take it for a flag. rest starts with a
// blank when not empty.
std::string jobCommandLine(const std::string& verb, const std::string& jobID, const std::string& rest);

// The error of a wait that ran out of time, with the next step: details
// "hint" (the wait to run again, `resumeFlags` appended), "last_status"
// (the status of the last answer, "unknown" before any) and "waited".
output::ErrorInfo timeoutError(output::ErrorInfo e, const std::string& jobID, const std::string& resumeFlags,
                               const std::string& lastStatus, std::chrono::nanoseconds waited);

// The trimmed job ID; a blank one ends with "job ID is required".
std::string jobIDOrFail(const std::string& arg);

// The `data` of `job status`.
output::Json jobStatusResult(const std::string& jobID, const generation::JobResult& r);

// The record of `job download`, also merged into the wait results.
struct jobDownloadResult {
  std::string jobID;
  std::string file;
  int64_t sizeBytes = 0;
  output::Json ToJSON() const;
};

// One job's outcome in `job wait` and `job wait-many`.
struct jobWaitResult {
  std::string id;
  std::string status;
  std::string model;
  std::string errorMessage;  // the job's own, when it failed
  std::string assetURL;
  int64_t durationMs = 0;
  bool downloaded = false;
  std::string file;
  int64_t sizeBytes = 0;
  std::optional<double> creditsUsed;
  // wait-many: why this job could not be waited for or saved.
  std::optional<output::ErrorInfo> error;

  void SetDownload(const jobDownloadResult& d);
  output::Json ToJSON() const;
};
jobWaitResult buildJobWaitResult(const std::string& jobID, const generation::JobResult& r);

// Refuses an empty output path, and an existing one unless overwrite.
void validateJobDownloadOutputPath(const std::string& outputPath, bool overwrite);
// The refusal of validateJobDownloadOutputPath as a value (none: accepted).
std::optional<output::ErrorInfo> checkJobDownloadOutputPath(const std::string& outputPath, bool overwrite);

// The path -o stands for: an existing directory, or a path ending in "/",
// means a file inside it named after the job (its ID, a "/" in it replaced
// by "_"; the download adds the extension). Any other path is used as given.
std::string jobOutputPath(const std::string& output, const std::string& jobID);

class InterruptScope;

// Saves the first asset of a finished job (status fetched when known is
// null), records it in the output manifest; ends the command on failure,
// with 128 + signal when the scope caught one.
jobDownloadResult downloadJobResultAsset(const InterruptScope& interrupt, const Factory& f, api::Client& client,
                                         const std::string& workspaceID,
                                         const std::string& jobID, const std::string& outputPath, bool overwrite,
                                         const generation::JobResult* known);

// As downloadJobResultAsset, but a failure comes back as the error document
// it would have printed; only an interruption ends the command.
struct jobDownloadOutcome {
  jobDownloadResult result;
  std::optional<output::ErrorInfo> error;
};
jobDownloadOutcome tryDownloadJobResultAsset(const InterruptScope& interrupt, const Factory& f, api::Client& client,
                                             const std::string& workspaceID, const std::string& jobID,
                                             const std::string& outputPath, bool overwrite,
                                             const generation::JobResult* known);

// "\nMEDIA: <path>\n" on the error stream, for the agent runtime.
void printMediaLine(const Factory& f, const std::string& path);

}  // namespace quorvel::commands
