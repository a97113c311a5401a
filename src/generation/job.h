// Generation jobs on the service: the job vocabulary, one status request, a
// blocking wait with fixed-rate polling, and the paged job list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::api {
class Client;
struct Context;
}  // namespace quorvel::api

namespace quorvel::generation {

// A job's status as the service names it: "pending", "running",
// "succeeded", "failed". Comparisons are exact; any other value (the empty
// one included) counts as still running.
using JobStatus = std::string;

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSucceeded = "succeeded";
inline constexpr const char* kStatusFailed = "failed";

bool IsTerminal(const JobStatus& s);
bool IsSuccess(const JobStatus& s);

// One output file of a job. The first asset is the job's main output.
struct Asset {
  std::string asset_path;
  std::string asset_url;
  std::string asset_type;
  std::string format;
  int64_t size_bytes = 0;
  std::string provider;
  std::string model;
  std::string credential_type;
};

// The client's view of a job after a status request.
struct JobResult {
  std::string ID;
  JobStatus Status;
  std::string Model;  // not carried by the status answer
  std::string Type;   // not carried by the status answer
  std::vector<Asset> Assets;
  std::string ErrorMessage;
  std::string CreatedAt;  // not carried by the status answer
  int64_t DurationMs = 0;  // set by WaitForJob
  int64_t CostMicroCredits = 0;
  bool HasCost = false;  // the answer had a `cost` object (even with 0)
};

// One million micro-credits make a credit.
double MicroCreditsToCredits(int64_t microCredits);

// Builds a JobResult from a status answer of the service. Keys the answer
// does not need are ignored; a member of the wrong JSON type is an error.
Result<JobResult> ParseJobStatusAnswer(const std::string& jobID, const nlohmann::json& answer);

// Called by WaitForJob after every status check that did not end the wait
// (for a progress indicator); never called after the last check.
using WaitObserver = std::function<void(const JobResult& latest, std::chrono::milliseconds elapsed)>;

struct WaitOptions {
  std::chrono::nanoseconds PollInterval{0};  // zero or negative: 5 seconds
  std::chrono::nanoseconds Timeout{0};       // zero: 5 minutes; negative: times out at once
  std::string WorkspaceID;                   // required
  WaitObserver OnPoll;                       // optional: after every poll, the last too
};

inline constexpr std::chrono::seconds kDefaultPollInterval{5};
inline constexpr std::chrono::minutes kDefaultWaitTimeout{5};

// One status request: GET /workspaces/{ws}/multimedia/generations/{id}.
// Errors: "workspace ID is required", "job ID is required",
// "failed to get job status: <client error>".
Result<JobResult> GetJobStatus(const api::Context& ctx, api::Client& client, const std::string& workspaceID,
                               const std::string& jobID);

// Polls the job until it is "succeeded" or "failed" or the time limit
// passes. Checks follow a fixed-rate schedule started before the first check
// (which is made at once); a tick that fell due during a slow check leads at
// once to the next one. The time limit also cuts a request under way:
// "timeout waiting for job <id> after <limit>". A job that ends "failed" is a
// result, not an error. On success DurationMs holds the time spent waiting.
Result<JobResult> WaitForJob(const api::Context& ctx, api::Client& client, const std::string& jobID,
                             const WaitOptions& opts);

// The fixed-rate schedule of WaitForJob: ticks at start + k*interval (k >= 1)
// with room for one pending tick, as a ticker whose unread tick blocks later
// ones. Pure: it only reads the times it is given.
class PollSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  PollSchedule(Clock::time_point start, std::chrono::nanoseconds interval);
  // The moment the next check is due, given that the previous check began at
  // `lastCheckStart` and ended at `now`. A tick that fell due while that
  // check ran is pending, so the result is `now` itself.
  Clock::time_point NextCheck(Clock::time_point lastCheckStart, Clock::time_point now) const;

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds interval_;
};

// One job of a listing.
struct JobListItem {
  std::string id;
  std::string status;
  std::string model;
  std::string type;
  std::string created_at;
};

struct ListJobsOptions {
  int64_t Limit = 0;  // zero or less: 10
  int64_t Offset = 0;
  std::string Status;  // empty: no filter
  std::string Type;    // empty: no filter
};

struct JobListResult {
  std::vector<JobListItem> Jobs;
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
};

// Builds a JobListResult from a listing answer ({data, total, limit, offset}).
Result<JobListResult> ParseJobListAnswer(const nlohmann::json& answer);

// One listing page. Errors: "workspace ID is required",
// "failed to list jobs: <client error>".
Result<JobListResult> ListJobs(const api::Context& ctx, api::Client& client, const std::string& workspaceID,
                               const ListJobsOptions& opts);

}  // namespace quorvel::generation
