// `quorvel ask`: a structured multiple-choice question for the user of a
// canvas turn, left as a payload file and announced by one marker line.
#include "commands/ask.h"
#include "output/output.h"
#include "turn/ask.h"
#include "turn/attach.h"
#include "turn/context.h"
#include "util/env.h"

namespace quorvel::commands {


// Turns the command's flags into a question payload, stores it under the temporary directory and
// prints the marker that announces it. The builder binds each flag to a field of one shared
// options object, and the run function reads those fields once parsing is done. The command does
// not itself block for an answer: it ends after printing, and the reply arrives as a later
// message.
void askRun(askOptions& o) {
  auto payload = turn::askBuildPayload(o.json, o.header, o.question, o.options, o.multiple);
  // The steps below read payload.value and marker.value without another check, so they rely on
  // FailValidation not returning.
  if (!payload.ok()) output::FailValidation(payload.err.text());
  // Runs only on a payload that was built without error, so a bad question leaves neither a file
  // nor a marker.
  auto marker = turn::emitAskPayload(payload.value, o.f->Paths().TmpDir());
  if (!marker.ok()) output::FailValidation(marker.err.text());
  // Standard output carries just the marker line; the notice below goes to the error stream, so a
  // reader of the output still finds the marker alone.
  o.f->io.Write(marker.value + "\n");
  // The marker and the file are for the agent runtime of a turn; without one
  // nobody reads them, and an agent that stops as the marker says would wait
  // for an answer that never comes.
  if (!turn::turnRunning(o.f->vars, o.f->Now())) {
    // Only a notice: the marker has already been written and the command still ends normally.
    output::Notice(o.f->io.err,
                   "no agent turn is running (no turn or canvas variable is set and no canvas context file is "
                   "used), so nobody will answer this question; ask the user directly");
  }
}

std::unique_ptr<cli::Command> askCmd(Factory& f, RunFunc<askOptions> runF) {
  // The flags below store addresses of fields inside this object, so it has to live as long as the
  // command does, well past the end of this function.
  auto o = newOptions<askOptions>(f);
  auto c = std::make_unique<cli::Command>("ask", "Ask the user a structured question and wait for their reply",
                                          cli::Args::Any(), runWith(o, std::move(runF), askRun));
  c->hidden = true;
  c->longHelp =
      "Post a structured multiple-choice question to the user in the canvas chat.\n\n"
      "The question renders as an interactive card. The user picks an option and their\n"
      "answer arrives as your NEXT message (this same session resumes, so you keep all\n"
      "your context).\n\n"
      "IMPORTANT: after calling 'quorvel ask', STOP and end your turn. Do not keep\n"
      "working or guess \xe2\x80\x94 wait for the user's reply. Use this whenever a choice is\n"
      "genuinely the user's to make: which skill to use, confirming an expensive or\n"
      "destructive action, or picking between styles/options. For an open-ended\n"
      "question with no fixed options, just write it in your reply instead.\n\n"
      "Two ways to specify the question:\n\n"
      "  # Convenience flags (single question):\n"
      "  quorvel ask \\\n"
      "    --header \"Style\" \\\n"
      "    --question \"Which look do you want for the balcony image?\" \\\n"
      "    --option \"Photorealistic|True-to-life outdoor photo\" \\\n"
      "    --option \"Painterly|Soft illustrative look\"\n\n"
      "  # Full JSON (one or more questions, optional multi-select):\n"
      "  quorvel ask --json '{\"questions\":[{\"header\":\"Skill\",\"question\":\"Which skill should I "
      "use?\",\"multiple\":false,\"options\":[{\"label\":\"Static Ads\",\"description\":\"Product ad "
      "composites\"},{\"label\":\"Landscape\",\"description\":\"Scenic outdoor imagery\"}]}]}'";
  c->StringVar(&o->json, "json", 0, "", "Full questions spec as JSON ({\"questions\":[...]})");
  c->StringVar(&o->header, "header", 0, "", "Short label for the question (e.g. \"Style\")");
  c->StringVar(&o->question, "question", 'q', "", "The question text");
  // Each use of the flag adds one choice, so the two --option lines of the help example give two
  // entries in o->options.
  c->StringArrayVar(&o->options, "option", 0, {}, "An option as \"Label|Description\" (repeatable)");
  c->BoolVar(&o->multiple, "multiple", 0, false, "Allow selecting multiple options");
  return c;
}

}  // namespace quorvel::commands
