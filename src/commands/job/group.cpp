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
  c->AddCommand(jobStatusCmd(f));
  c->AddCommand(jobWaitCmd(f));
  c->AddCommand(jobWaitManyCmd(f));
  c->AddCommand(jobDownloadCmd(f));
  c->AddCommand(jobListCmd(f));
  return c;
}

}  // namespace quorvel::commands
