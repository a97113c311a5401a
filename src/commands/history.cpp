// `quorvel history`: list, get, pending (with --sync) and clear.
#include "commands/choices.h"
#include "commands/history.h"

#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "commands/commands.h"
#include "generation/job.h"
#include "output/output.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace quorvel::commands {

namespace {

// Counted in bytes, because truncatePrompt measures bytes and not characters. pendingItem and
// historyListItem share it, so `history list` and `history pending` shorten a prompt in the same
// way.
constexpr std::size_t kPromptPreview = 60;

const char* const kHistoryLong =
    "View and manage LOCAL generation history (stored on this machine).\n\nHistory vs Job List:\n"
    "  quorvel history    - LOCAL cache of generations started from THIS machine\n"
    "  quorvel job list   - SERVER-side list of ALL jobs in workspace (any source)\n\n"
    "Use 'history' to quickly find jobs you recently started.\n"
    "Use 'job list' to see all workspace jobs or jobs started elsewhere.\n\nCommands:\n"
    "  quorvel history           List recent generations (local)\n"
    "  quorvel history list      List with filters\n"
    "  quorvel history get <id>  Get details of a specific entry\n"
    "  quorvel history pending   Show pending jobs, optionally sync status from server\n"
    "  quorvel history clear     Clear local history\n\nSyncing Status:\n"
    "  quorvel history pending         Show locally-known pending jobs\n"
    "  quorvel history pending --sync  Query server for each pending job and update local status\n\nExamples:\n"
    "  quorvel history\n  quorvel history list --type image --limit 10\n  quorvel history get abc12345\n"
    "  quorvel history pending --sync\n  quorvel history clear";

const char* const kListLong =
    "List past generations from local history.\n\nFilters by type (image, video) and limits results.\n\n"
    "Examples:\n  quorvel history list\n  quorvel history list --type image\n"
    "  quorvel history list --type video --limit 5";

const char* const kGetLong =
    "Get detailed information about a specific generation by job ID.\n\nExamples:\n"
    "  quorvel history get abc12345-1234-1234-1234-123456789abc";

const char* const kPendingLong =
    "Check the status of all pending generations and optionally sync their status.\n\n"
    "Without --sync: Shows current pending jobs from local history.\n"
    "With --sync: Queries the API for each pending job and updates local history.\n\n"
    "Examples:\n  quorvel history pending\n  quorvel history pending --sync";

const char* const kClearLong =
    "Clear all local generation history for the current workspace.\n\nExamples:\n  quorvel history clear";

// error: why the job's status could not be read; errorMessage: the job's
// own error message (a failed job).
output::Json pendingItem(const history::Entry& e, const std::string& status, bool updated, const std::string& error,
                         const std::string& errorMessage = "") {
  // status is passed apart from e because after a sync the printed status is the service's, while
  // e still holds the stored one. Nothing is written back to the entry here.
  output::Json item = output::Json::object();
  item["id"] = e.id;
  item["type"] = e.type;
  item["model"] = e.model;
  item["prompt"] = truncatePrompt(e.prompt, kPromptPreview);
  item["status"] = status;
  output::PutOmitEmpty(item, "updated", updated);
  output::PutOmitEmpty(item, "error_message", errorMessage);
  output::PutOmitEmpty(item, "error", error);
  item["created_at"] = util::FormatDateTime(e.created_at);
  return item;
}

}  // namespace

// The filter is checked before the workspace is resolved, so a wrong type fails without the
// history being read. An empty filter passes the check. Filtering and limiting are left to
// history::List, and each entry it returns becomes one printed record.
void historyListRun(historyListOptions& o) {
  if (!o.typeFilter.empty() && !isChoice(mediaTypeChoices(), o.typeFilter)) {
    output::FailValidation("--type must be 'image' or 'video'");
  }
  std::string ws = o.f->WorkspaceOrFail();
  auto entries = history::List(o.f->Paths(), ws, o.typeFilter, o.limit);
  // Called without testing for an error first, so the code below relies on this returning when err
  // is empty and on it ending the command otherwise.
  output::Fail(entries.err);
  output::Json items = output::Json::array();
  for (const auto& e : entries.value) items.push_back(historyListItem(e));
  output::Json result = output::Json::object();
  // The count has to be read before the next statement moves items away.
  result["count"] = items.size();
  result["entries"] = std::move(items);
  output::Print(o.f->io.out, result);
}

// Prints the workspace's pending entries, either as stored or, with sync, with the status the
// service reports now. The list is read once before any request, so a job found to have ended is
// still printed this time, with its new status. Changes are gathered in updates and handed over in
// one UpdateBatch call after the loop, not one write per job.
void historyPendingRun(historyPendingOptions& o) {
  std::string ws = o.f->WorkspaceOrFail();
  auto pending = history::ListPending(o.f->Paths(), ws);
  output::Fail(pending.err);

  output::Json items = output::Json::array();
  // Keyed by job ID. Each value is a function that edits an entry in place, so only status, url
  // and error are touched and the entry's other fields stay as they are.
  std::map<std::string, history::UpdateFunc> updates;
  // The client is created only when there is something to ask about; with no pending entries,
  // --sync makes no request and takes the other branch.
  if (!pending.value.empty() && o.sync) {
    api::Client client = o.f->NewClient();
    // One request after another, in file order.
    for (const auto& e : pending.value) {
      auto job = generation::GetJobStatus(api::Context::Background(), client, ws, e.id);
      // A failed query does not stop the loop. The entry is printed with its stored status and the
      // reason, and no update is queued, so it stays as it was in the history and a later sync can
      // ask again.
      if (!job.ok()) {
        items.push_back(pendingItem(e, e.status, false, job.err.text()));
        continue;
      }
      const generation::JobResult& r = job.value;
      // A plain text comparison with the stored status. If the history says "pending" and the
      // service also says "pending", the item is printed without a change and nothing is queued
      // for it.
      bool changed = r.Status != e.status;
      items.push_back(pendingItem(e, r.Status, changed, "", r.ErrorMessage));
      if (!changed) continue;
      std::string url;
      // A result location is taken only from a successful job and only from its first asset, with
      // asset_url preferred over asset_path. In the other cases url stays empty, which the update
      // function reads as "leave the stored one".
      if (generation::IsSuccess(r.Status) && !r.Assets.empty()) {
        url = r.Assets[0].asset_url.empty() ? r.Assets[0].asset_path : r.Assets[0].asset_url;
      }
      // The values are captured by copy because r refers to job, which is gone at the end of this
      // iteration, while the function runs later inside UpdateBatch. Empty texts do not overwrite
      // what the entry already holds.
      updates[e.id] = [status = r.Status, url, error = r.ErrorMessage](history::Entry& entry) {
        entry.status = status;
        if (!url.empty()) entry.url = url;
        if (!error.empty()) entry.error = error;
      };
    }
    // Best effort: the printed result is the same whether or not the file
    // could be rewritten.
    (void)history::UpdateBatch(o.f->Paths(), ws, updates);
  } else {
    for (const auto& e : pending.value) items.push_back(pendingItem(e, e.status, false, ""));
  }

  output::Json result = output::Json::object();
  result["count"] = items.size();
  result["pending"] = std::move(items);
  // Repeats the flag, not the outcome: it is also true when nothing was pending or when single
  // queries failed. Those failures show in the items.
  result["synced"] = o.sync;
  output::Print(o.f->io.out, result);
}

void historyGetRun(historyGetOptions& o) {
  std::string ws = o.f->WorkspaceOrFail();
  auto entry = history::Get(o.f->Paths(), ws, o.id);
  // The next line reads entry.value, so this call must end the command when the lookup failed.
  if (!entry.ok()) output::PrintError(output::kNotFound, entry.err.text());
  output::Print(o.f->io.out, historyEntryDetail(entry.value));
}

// Clears the current workspace only. The success record is reached only if Fail found no error.
void historyClearRun(historyClearOptions& o) {
  std::string ws = o.f->WorkspaceOrFail();
  output::Fail(history::Clear(o.f->Paths(), ws));
  output::Json result = output::Json::object();
  result["success"] = true;
  result["message"] = "history cleared";
  output::Print(o.f->io.out, result);
}

std::unique_ptr<cli::Command> historyListCmd(Factory& f, RunFunc<historyListOptions> runF) {
  // The same options object goes to runWith and to the flag bindings below, which is how parsed
  // values reach historyListRun.
  auto o = newOptions<historyListOptions>(f);
  auto cmd = std::make_unique<cli::Command>("list", "List generation history", cli::Args::Any(),
                                            runWith(o, std::move(runF), historyListRun));
  cmd->toolHelp =
      "List the generations started from this machine (the local history), newest first. Use it to "
      "find an earlier job_id, prompt or saved file; {job list} shows the service's jobs from anywhere.";
  cmd->longHelp = kListLong;
  // Uses the same choices as the check in historyListRun, so the flag and the run function accept
  // the same types.
  cmd->StringVar(&o->typeFilter, "type", 't', "", "Filter by type: image or video").Choices(mediaTypeChoices());
  cmd->IntVar(&o->limit, "limit", 'n', kHistoryDefaultLimit, "Maximum entries to show");
  return cmd;
}

std::unique_ptr<cli::Command> historyGetCmd(Factory& f, RunFunc<historyGetOptions> runF) {
  // Exactly(1) is what makes reading args[0] in the function below valid.
  auto cmd = std::make_unique<cli::Command>(
      "get <id>", "Get details of a generation", cli::Args::Exactly(1),
      runWith(newOptions<historyGetOptions>(f), std::move(runF), historyGetRun,
              [](historyGetOptions& o, const std::vector<std::string>& args) { o.id = args[0]; }));
  cmd->toolHelp =
      "Show one generation of the local history: its prompt, model, parameters, status and file. Use "
      "it to repeat or build on an earlier generation.";
  cmd->argHelp = {{"id", "The job ID of a generation in the local history, as {history list} lists it"}};
  cmd->longHelp = kGetLong;
  cmd->completeArgs = completeJobIDs(f);
  return cmd;
}

std::unique_ptr<cli::Command> historyPendingCmd(Factory& f, RunFunc<historyPendingOptions> runF) {
  auto o = newOptions<historyPendingOptions>(f);
  auto cmd = std::make_unique<cli::Command>("pending", "Check status of pending generations", cli::Args::Any(),
                                            runWith(o, std::move(runF), historyPendingRun));
  cmd->toolHelp =
      "List the generations of the local history that have not ended; with sync: true ask the service "
      "about each and record what became of it. Use it to catch up on jobs nobody waited for.";
  cmd->longHelp = kPendingLong;
  // Off by default, so a plain `history pending` only reads the local history.
  cmd->BoolVar(&o->sync, "sync", 0, false, "Query API and update local history status");
  return cmd;
}

std::unique_ptr<cli::Command> historyClearCmd(Factory& f, RunFunc<historyClearOptions> runF) {
  auto cmd = std::make_unique<cli::Command>("clear", "Clear all generation history", cli::Args::Any(),
                                            runWith(newOptions<historyClearOptions>(f), std::move(runF),
                                                    historyClearRun));
  cmd->longHelp = kClearLong;
  return cmd;
}

std::string truncatePrompt(const std::string& prompt, std::size_t maxLen) {
  std::string s;
  s.reserve(prompt.size());
  for (char c : prompt) {
    // A Windows line end leaves one space, not two: "a\r\nb" becomes "a b".
    if (c == '\n') s += ' ';
    else if (c != '\r') s += c;
  }
  if (s.size() <= maxLen) return s;
  // Three bytes are reserved for the dots. With maxLen 60, a text of 60 bytes is returned whole,
  // while one of 61 is cut to at most 57 bytes plus "...". If a three-byte character starts at
  // offset 55 it does not fit, so 55 bytes are kept and the result has 58.
  std::size_t keep = maxLen >= 3 ? maxLen - 3 : 0;
  return std::string(util::TruncateUTF8(s, keep)) + "...";
}

output::Json historyListItem(const history::Entry& e) {
  output::Json item = output::Json::object();
  item["id"] = e.id;
  item["type"] = e.type;
  item["model"] = e.model;
  // Only the preview is listed; historyEntryDetail gives the full prompt with its line breaks.
  item["prompt"] = truncatePrompt(e.prompt, kPromptPreview);
  item["seed"] = e.seed;
  item["status"] = e.status;
  output::PutOmitEmpty(item, "file", e.file);
  item["created_at"] = util::FormatDateTime(e.created_at);
  return item;
}

output::Json historyEntryDetail(const history::Entry& e) {
  output::Json d = output::Json::object();
  d["id"] = e.id;
  d["type"] = e.type;
  d["model"] = e.model;
  d["prompt"] = e.prompt;
  d["seed"] = e.seed;
  // Parameters that are null, empty or not an object leave the key out altogether.
  if (e.parameters.is_object() && !e.parameters.empty()) d["parameters"] = output::FromGeneric(e.parameters);
  d["status"] = e.status;
  output::PutOmitEmpty(d, "file", e.file);
  output::PutOmitEmpty(d, "url", e.url);
  output::PutOmitEmpty(d, "error", e.error);
  output::PutOmitEmpty(d, "duration_ms", e.duration_ms);
  d["created_at"] = util::FormatDateTime(e.created_at);
  return d;
}

std::unique_ptr<cli::Command> historyCmd(Factory& f, RunFunc<historyListOptions> runF) {
  // `history` alone lists the most recent entries.
  auto cmd = std::make_unique<cli::Command>("history", "View local generation history", cli::Args::Any(),
                                            runWith(newOptions<historyListOptions>(f), std::move(runF),
                                                    historyListRun));
  cmd->longHelp = kHistoryLong;
  // Each builder runs later and holds f by reference, so the factory must outlive the command.
  cmd->AddLazyCommand("list", [&f] { return historyListCmd(f); });
  cmd->AddLazyCommand("get", [&f] { return historyGetCmd(f); });
  cmd->AddLazyCommand("pending", [&f] { return historyPendingCmd(f); });
  cmd->AddLazyCommand("clear", [&f] { return historyClearCmd(f); });
  return cmd;
}

}  // namespace quorvel::commands
