// The `job` group itself.
#include "commands/commands.h"
#include "commands/job/job.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> jobCmd(Factory& f) {
  auto c = std::make_unique<cli::Command>("job", "Manage generation jobs");
  c->longHelp =
      "Manage generation jobs - check status, wait for completion, download results.\n\n"
      "Commands:\n"
      "  status <id>    Check the current status of a job\n"
      "  wait <id>      Wait for a job to complete (blocking)\n"
      "  wait-many      Wait for multiple jobs to complete (blocking)\n"
      "  download <id>  Download the output of a completed job\n"
      "  list           List recent jobs";
  // Each subcommand is given as a callback that builds it on demand. The callbacks hold f by
  // reference, so the factory must outlive the returned command. The help text above is written by
  // hand, so a subcommand added here needs its own line there too.
  c->AddLazyCommand("status", [&f] { return jobStatusCmd(f); });
  c->AddLazyCommand("wait", [&f] { return jobWaitCmd(f); });
  c->AddLazyCommand("wait-many", [&f] { return jobWaitManyCmd(f); });
  c->AddLazyCommand("download", [&f] { return jobDownloadCmd(f); });
  c->AddLazyCommand("list", [&f] { return jobListCmd(f); });
  return c;
}

}  // namespace quorvel::commands
