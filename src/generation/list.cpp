// The paged job list of a workspace.
#include "api/client.h"
#include "api/constants.h"
#include "generation/job.h"

namespace quorvel::generation {

Result<JobListResult> ListJobs(const api::Context& ctx, api::Client& client, const std::string& workspaceID,
                               const ListJobsOptions& opts) {
  if (workspaceID.empty()) return Error("workspace ID is required");
  // A limit of zero or less becomes 10, so the path is built with a positive limit; the offset,
  // status and type go through as given.
  int64_t limit = opts.Limit > 0 ? opts.Limit : 10;
  nlohmann::json answer;
  std::string path = api::GenerationsListPath(workspaceID, limit, opts.Offset, opts.Status, opts.Type);
  if (Error e = client.Get(ctx, path, &answer)) return e.Wrap("failed to list jobs");
  auto r = ParseJobListAnswer(answer);
  // A malformed answer gets the same prefix as a failed call; the cause follows it.
  if (!r.ok()) return r.err.Wrap("failed to list jobs");
  return r;
}

}  // namespace quorvel::generation
