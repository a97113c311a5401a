// What shell completion offers for flag values and arguments: the fixed sets
// of values that commands accept (the same tables the commands check and
// their help texts list, so the three never drift apart), and completers
// that read local state only: the model catalogue cache, the history of this
// workspace, the configured environments. None of them makes a request.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

using Choices = std::vector<cli::Candidate>;

// "image", "video": `models list --type`, `history list --type`, `job list --type`.
const Choices& mediaTypeChoices();
// The job statuses `job list --status` filters by.
const Choices& jobStatusChoices();
// `image --safety-filter` and `video --person-generation`.
const Choices& safetyFilterChoices();
const Choices& personGenerationChoices();
// The aspect ratios the help of `image` and `video` names (the model's alias
// map decides what it accepts).
const Choices& imageAspectChoices();
const Choices& videoAspectChoices();

// Whether value is one of the choices (exact match).
bool isChoice(const Choices& choices, const std::string& value);
// The values joined with ", " ("image, video"), for help texts and messages.
std::string choiceList(const Choices& choices);

// Model keys of the cached catalogue of the client's service, each with the
// model's name; kind "image" or "video" keeps only models of that kind, ""
// keeps all. Nothing when no catalogue was cached yet.
cli::CompleteFunc completeModelKeys(const Factory& f, std::string kind);
// Values of the model parameters that `image` and `video` flags set, from
// the cached catalogue: the model is the one --model names so far, else the
// catalogue's default of that kind ("image" or "video"), else the built-in
// default. `parameter` names the schema ("duration_seconds", "dimension");
// its "enum" elements are offered, the default marked as such. Nothing when
// the catalogue or the model is not cached.
cli::CompleteFunc completeModelParameter(const Factory& f, std::string kind, std::string parameter);
// --aspect: the keys of that model's size aliases, each with its size; the
// fixed choices when the cache does not know them.
cli::CompleteFunc completeModelAspects(const Factory& f, std::string kind, const Choices& fallback);
// IDs of the generations in this workspace's local history, newest first,
// each with its type, status and the start of its prompt.
cli::CompleteFunc completeJobIDs(const Factory& f);
// Names of the configured environments with their API address;
// deletableOnly leaves out the predefined ones (`env delete`).
cli::CompleteFunc completeEnvNames(const Factory& f, bool deletableOnly);

}  // namespace quorvel::commands
