// `quorvel job list`: one page of the workspace's jobs on the service.
#include "commands/choices.h"
#include "commands/classify.h"
#include "commands/job/job.h"
#include "output/output.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

// A filter value checked against its allowed set, ignoring letter case;
// returns it in lower case.
std::string checkedFilter(const std::string& value, const char* what, const Choices& allowed) {
  // Empty means no filter and skips the check; jobListRun then leaves the flag out of the next
  // command.
  if (value.empty()) return "";
  std::string lower = util::ToLower(value);
  if (isChoice(allowed, lower)) return lower;
  // Quotes the value as typed, not its lower-case form. No return follows, so this call has to end
  // the command.
  output::FailValidation(std::string("invalid ") + what + " " + util::Quote(value) + " (valid: " +
                         choiceList(allowed) + ")");
}

}  // namespace

// Checks both filters before resolving the workspace or making a client, so a mistyped filter
// costs no request. The checked lower-case values serve twice: in the request and in the command
// for the next page.
void jobListRun(jobListOptions& o) {
  std::string status = checkedFilter(o.status, "status", jobStatusChoices());
  std::string type = checkedFilter(o.type, "type", mediaTypeChoices());
  std::string ws = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  generation::ListJobsOptions opts;
  opts.Limit = o.limit;
  opts.Offset = o.offset;
  opts.Status = status;
  opts.Type = type;
  // Runs under the background context with no InterruptScope, unlike the download, so this
  // function does not turn a signal into a cancelled request.
  auto r = generation::ListJobs(api::Context::Background(), client, ws, opts);
  if (!r.ok()) handleJobListError(r.err);

  // Starts as an array so that a page without jobs still prints a list.
  output::Json jobs = output::Json::array();
  for (const auto& item : r.value.Jobs) {
    output::Json j = output::Json::object();
    j["id"] = item.id;
    j["status"] = item.status;
    output::PutOmitEmpty(j, "model", item.model);
    output::PutOmitEmpty(j, "type", item.type);
    j["created_at"] = item.created_at;
    jobs.push_back(std::move(j));
  }
  const auto& page = r.value;
  // Works from the limit and offset in the service's answer, not from the flags, so a page size
  // the service changed still leads to the right next offset. With limit 10, offset 20 and total
  // 35, 30 < 35 gives a next page at offset 30; there 40 < 35 is false and the listing ends.
  bool hasMore = page.Limit + page.Offset < page.Total;
  output::Json data = output::Json::object();
  data["jobs"] = std::move(jobs);
  data["total"] = page.Total;
  data["limit"] = page.Limit;
  data["offset"] = page.Offset;
  data["has_more"] = hasMore;
  if (hasMore) {
    // The next page of the same listing: the filters go along.
    std::string next = "quorvel job list --offset " + std::to_string(page.Offset + page.Limit) + " --limit " +
                       std::to_string(page.Limit);
    // Appended without shell quoting because a non-empty value here has already matched one of the
    // fixed choices.
    if (!status.empty()) next += " --status " + status;
    if (!type.empty()) next += " --type " + type;
    data["next_command"] = next;
  }
  output::PrintRaw(o.f->io.out, data);
}

std::unique_ptr<cli::Command> jobListCmd(Factory& f, RunFunc<jobListOptions> runF) {
  auto o = newOptions<jobListOptions>(f);
  auto c = std::make_unique<cli::Command>("list", "List generation jobs from server", cli::Args::NoArgs(),
                                          runWith(o, std::move(runF), jobListRun));
  c->toolHelp =
      "List the workspace's generation jobs on the service, started from anywhere, filtered by status "
      "or type. Use it to find a job_id you do not have; {history list} shows the jobs started on this "
      "machine. A longer listing names the call for its next page.";
  // The status and type values are written out by hand here, so a change to the choice lists needs
  // the same change in this text.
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
  c->IntVar(&o->limit, "limit", 0, 10, "Number of jobs to return");
  c->IntVar(&o->offset, "offset", 0, 0, "Pagination offset");
  // The same list feeds the help text, the flag's choices and the check in jobListRun, which keeps
  // the three in step.
  c->StringVar(&o->status, "status", 0, "", "Filter by status (" + choiceList(jobStatusChoices()) + ")")
      .Choices(jobStatusChoices());
  c->StringVar(&o->type, "type", 0, "", "Filter by type (" + choiceList(mediaTypeChoices()) + ")")
      .Choices(mediaTypeChoices());
  return c;
}

}  // namespace quorvel::commands
