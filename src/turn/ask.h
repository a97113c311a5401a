// Structured multiple-choice questions for the user of a canvas turn
// (`quorvel ask`): the question is validated, written as a JSON payload to a
// new file in the temporary directory, and announced by a one-line JSON
// marker that the agent runtime picks up from standard output.
#pragma once

#include <string>
#include <vector>

#include "output/json.h"
#include "util/error.h"

namespace quorvel::turn {

struct AskOption {  // askQuestionOption
  std::string label;
  std::string description;  // omitted when empty
};

struct AskQuestion {  // askQuestion
  std::string header;
  std::string question;
  std::vector<AskOption> options;
  bool multiple = false;  // omitted when false
};

struct AskPayload {  // askPayload
  std::vector<AskQuestion> questions;
  std::string tool_call_id;  // omitted when empty; only from --json
};
output::Json ToJson(const AskPayload& p);

inline constexpr const char* kAskMessage =
    "Question delivered to the user. Stop here and end your turn \xe2\x80\x94 the user's answer will arrive as "
    "your next message.";

// The payload from the flags: --json when it is not blank (decoded, other
// flags ignored); else --question with the options; else "provide
// --question (with --option ...) or --json". Errors carry the text the
// command prints.
Result<AskPayload> askBuildPayload(const std::string& jsonText, const std::string& header,
                                   const std::string& question, const std::vector<std::string>& options,
                                   bool multiple);

// "Label|Description" values, trimmed; blank values skipped.
Result<std::vector<AskOption>> askParseOptions(const std::vector<std::string>& raw);

// At least one question, each with text and two or more labelled options.
Error askValidatePayload(const AskPayload& p);

// Writes the payload to a new file (O_EXCL, mode 0600) named
// quorvel-question-<random>.json in tmpDir, and returns the marker line
// (compact JSON, sorted keys, no newline): the file's path when the file was
// created, written and closed, otherwise the payload itself.
Result<std::string> emitAskPayload(const AskPayload& p, const std::string& tmpDir);

// Creates a new file in dir named prefix + random + suffix (never an
// existing one), mode 0600, holding data. Returns its path.
Result<std::string> WriteNewTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                     const std::string& data);

}  // namespace quorvel::turn
