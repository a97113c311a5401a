// `quorvel attach <path>...`: delivers files into the running agent turn.
#include "commands/attach.h"
#include "commands/interrupt.h"
#include "output/output.h"
#include "turn/attach.h"
#include "util/env.h"
#include "util/strings.h"

namespace quorvel::commands {


// Delivers files in three steps: begin asks for one slot per file, the uploads fill the slots, and
// finalize confirms the slots whose upload succeeded. Files, items, paths, slots and outcomes are
// matched by index alone, so none of these lists may be reordered or filtered on its own. One
// failed file does not stop the rest; the receipt reports on all of them.
void attachRun(attachOptions& o) {
  // Trimming makes a variable that holds only blanks count as unset.
  std::string turnID(util::TrimSpace(o.f->vars.Get(env::kEnvTurnID)));
  if (turnID.empty()) {
    output::FailValidation("QUORVEL_TURN_ID not set \xe2\x80\x94 `quorvel attach` only works inside a velder turn");
  }
  std::string ws = o.f->WorkspaceOrFail();
  auto files = turn::ValidateAttachPaths(o.paths);
  if (!files.ok()) output::FailValidation(files.err.text());

  // Filled in step, so items[i], paths[i] and files.value[i] describe the same file. The items go
  // to the server, the paths only into the local record.
  std::vector<turn::AttachItem> items;
  std::vector<std::string> paths;
  for (const auto& file : files.value) {
    items.push_back(file.item);
    paths.push_back(file.path);
  }
  const auto& opened = files.value;
  api::Client client = o.f->NewClient();
  // Ctrl-C or SIGTERM cancels the exchange and the uploads under way; the
  // command then ends with its interruption document, finalizing nothing.
  InterruptScope interrupt(*o.f);
  const api::Context& ctx = interrupt.Context();
  auto slots = turn::BeginAttach(ctx, client, ws, turnID, items);
  if (!slots.ok()) {
    // A cancelled request also comes back as an error, so the interruption is checked first;
    // otherwise Ctrl-C would be reported as a failed begin.
    interrupt.FailIfInterrupted(nullptr);
    output::Fail(slots.err.Wrap("attach begin"));
  }
  // The uploads index the slots by file number: with 3 files and 2 slots, file 2 would read past
  // the end.
  if (slots.value.size() != items.size()) {
    output::Fail(Error("attach begin returned " + std::to_string(slots.value.size()) + " slots for " +
                       std::to_string(items.size()) + " files"));
  }

  // Each upload reads only its own file, media type and slot.
  auto outcomes = turn::RunUploads(paths.size(), turn::kMaxUploadsInFlight, [&](size_t i) {
    // A file that could not be opened still holds its slot, and its open error becomes the outcome
    // of that slot.
    if (!opened[i].fd) return opened[i].openError;
    return turn::streamUpload(ctx, client.transport(), *opened[i].fd, items[i].size_bytes, items[i].mime_type,
                              slots.value[i]);
  });

  // Interrupted uploads come back as ordinary outcomes, so without this check the files that did
  // finish would still be finalized.
  interrupt.FailIfInterrupted(nullptr);

  // Stays empty when no upload succeeded; finalize is then skipped and the receipt is built from
  // the slots and outcomes alone.
  std::vector<turn::AttachDelivery> finalized;
  auto ids = turn::SuccessfulSlotIDs(slots.value, outcomes);
  if (!ids.empty()) {
    auto fin = turn::FinalizeAttach(ctx, client, ws, turnID, ids);
    if (!fin.ok()) {
      interrupt.FailIfInterrupted(nullptr);
      output::Fail(fin.err.Wrap("attach finalize"));
    }
    finalized = std::move(fin.value);
  }
  turn::AttachReceipt receipt = turn::BuildReceipt(slots.value, outcomes, finalized);
  turn::recordAttached(turnID, paths, slots.value, turn::DeliveredNames(receipt),
                       o.f->Paths().TmpDir());
  output::Print(o.f->io.out, turn::ToJson(receipt));
  // Partial success counts as success: 2 delivered and 1 failed ends normally, while 0 delivered
  // and 3 failed ends with 1. The receipt is printed before this, so the caller has the details
  // either way.
  if (receipt.delivered == 0 && receipt.failed > 0) throw output::ExitRequest{1, ""};
}

std::unique_ptr<cli::Command> attachCmd(Factory& f, RunFunc<attachOptions> runF) {
  auto o = newOptions<attachOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "attach <path> [<path>...]", "Deliver files to the current Slack turn", cli::Args::AtLeast(1),
      runWith(o, std::move(runF), attachRun,
              [](attachOptions& opts, const std::vector<std::string>& args) { opts.paths = args; }));
  c->longHelp =
      "Attach one or more files to the active turn.\n\n"
      "The current turn comes from the QUORVEL_TURN_ID environment variable\n"
      "(injected by the agent runtime). For Slack-triggered turns the files\n"
      "are posted into the originating thread. Canvas-triggered turns place files\n"
      "automatically when they are saved under QUORVEL_OUTPUT_DIR; do not use attach\n"
      "for canvas delivery.\n\n"
      "Pass multiple paths to deliver them together (e.g. one Slack message\n"
      "with all attachments instead of one per file).\n\n"
      "\tExamples:\n"
      "\t  quorvel attach \"$QUORVEL_OUTPUT_DIR/foo.png\"\n"
      "\t  quorvel attach \"$QUORVEL_OUTPUT_DIR/hero.png\" \"$QUORVEL_OUTPUT_DIR/alt.png\"";
  return c;
}

}  // namespace quorvel::commands
