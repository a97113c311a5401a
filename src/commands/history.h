// The `history` commands: the local record of generations (history/history.h)
// listed, shown, re-synchronised with the service and cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/factory.h"
#include "history/history.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::commands {

// How many entries `history list` shows without --limit.
inline constexpr int64_t kHistoryDefaultLimit = 20;

struct historyListOptions {
  Factory* f = nullptr;
  std::string typeFilter;  // "", "image" or "video"
  int64_t limit = kHistoryDefaultLimit;
};

struct historyGetOptions {
  Factory* f = nullptr;
  std::string id;
};

struct historyPendingOptions {
  Factory* f = nullptr;
  bool sync = false;
};

struct historyClearOptions {
  Factory* f = nullptr;
};

void historyListRun(historyListOptions& o);
void historyGetRun(historyGetOptions& o);
void historyPendingRun(historyPendingOptions& o);
void historyClearRun(historyClearOptions& o);

// `history` alone lists the most recent entries, as `history list` does
// without flags; runF replaces historyListRun there.
std::unique_ptr<cli::Command> historyCmd(Factory& f, RunFunc<historyListOptions> runF = nullptr);
std::unique_ptr<cli::Command> historyListCmd(Factory& f, RunFunc<historyListOptions> runF = nullptr);
std::unique_ptr<cli::Command> historyGetCmd(Factory& f, RunFunc<historyGetOptions> runF = nullptr);
std::unique_ptr<cli::Command> historyPendingCmd(Factory& f, RunFunc<historyPendingOptions> runF = nullptr);
std::unique_ptr<cli::Command> historyClearCmd(Factory& f, RunFunc<historyClearOptions> runF = nullptr);

// ---- Pieces of the records ----

// The prompt on one line (line feeds become spaces, carriage returns go) and
// at most maxLen bytes: a longer one is cut to its first maxLen - 3 bytes of
// whole UTF-8 characters and "..." is added.
std::string truncatePrompt(const std::string& prompt, std::size_t maxLen);

// The records printed by the commands.
output::Json historyListItem(const history::Entry& e);
output::Json historyEntryDetail(const history::Entry& e);

}  // namespace quorvel::commands
