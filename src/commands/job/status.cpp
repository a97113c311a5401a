// `quorvel job status <job-id>`: one status check.
//
// The shape every command follows: options bound to flags and arguments, a
// run function that takes them, and a builder.
#include "commands/choices.h"
#include "commands/classify.h"
#include "commands/job/job.h"
#include "output/output.h"

namespace quorvel::commands {

// The ID and workspace are settled before the client exists, so a blank argument or missing
// workspace ends the command without a request. One lookup follows, with no InterruptScope or
// progress line as the waits have.
void jobStatusRun(jobStatusOptions& o) {
  std::string jobID = jobIDOrFail(o.jobID);
  std::string ws = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  auto r = generation::GetJobStatus(api::Context::Background(), client, ws, jobID);
  // Relies on handleJobStatusError not returning, because the next line reads r.value. This branch
  // is for a lookup that failed; a job whose own status is "failed" comes back as a value and is
  // printed like the others.
  if (!r.ok()) handleJobStatusError(jobID, r.err);
  output::Print(o.f->io.out, jobStatusResult(jobID, r.value));
}

// Exactly(1) is what makes args[0] valid in the lambda, which copies the argument into the same
// options object that jobStatusRun later reads.
std::unique_ptr<cli::Command> jobStatusCmd(Factory& f, RunFunc<jobStatusOptions> runF) {
  auto o = newOptions<jobStatusOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "status <job-id>", "Check the current status of a generation job", cli::Args::Exactly(1),
      runWith(o, std::move(runF), jobStatusRun,
              [](jobStatusOptions& opts, const std::vector<std::string>& args) { opts.jobID = args[0]; }));
  c->toolHelp =
      "Look up a generation job's status once (pending, running, succeeded or failed) without waiting. "
      "Use it to check on a job; {job wait} waits for it to end and {job download} saves what it made.";
  c->argHelp = {{"job-id", "The ID of a generation job, the job_id that {image} or {video} returned"}};
  c->completeArgs = completeJobIDs(f);
  c->longHelp =
      "Check the current status of a generation job.\n\n"
      "Status values: pending, running, succeeded, failed\n\n"
      "Examples:\n"
      "  quorvel job status abc123\n"
      "  quorvel job status abc123 | jq -r '.data.status'";
  return c;
}

}  // namespace quorvel::commands
