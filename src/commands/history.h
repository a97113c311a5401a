// The `history` commands: the local record of generations (history/history.h)
// listed, shown, re-synchronised with the service and cleared.
#pragma once

#include <cstddef>
#include <string>

#include "history/history.h"
#include "output/json.h"

namespace quorvel::commands {

// The prompt on one line (line feeds become spaces, carriage returns go) and
// at most maxLen bytes: a longer one is cut to its first maxLen - 3 bytes of
// whole UTF-8 characters and "..." is added.
std::string truncatePrompt(const std::string& prompt, std::size_t maxLen);

// The records printed by the commands.
output::Json historyListItem(const history::Entry& e);
output::Json historyEntryDetail(const history::Entry& e);

}  // namespace quorvel::commands
