// The canvas turn context: inside an agent turn on a canvas, the agent
// runtime names the canvas, the agent chat, the turn and a turn token in
// QUORVEL_* variables and in a small context file; the bearer token may also
// claim a canvas. From these come the canvas a `canvas` subcommand addresses
// when none is named (resolveCanvasID) and the metadata every generation
// started inside the turn carries (addCanvasContextMetadata).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/env.h"
#include "util/error.h"

namespace quorvel::turn {

// The context file (QUORVEL_CANVAS_CONTEXT_FILE, default
// "/tmp/quorvel-canvas-context.json"). Read only, never written.
struct canvasContextFile {
  std::string surface;     // only "" or "canvas_agent" is accepted
  std::string canvas_id;
  std::string chat_id;
  std::string turn_id;
  std::string turn_token;
  int64_t expires_at = 0;  // Unix seconds; 0 or less: no expiry
};

struct canvasContextRead {
  canvasContextFile file;
  bool valid = false;
  std::string path;    // where it was looked for
  bool found = false;  // something is there (used or not)
  // Why a file that was found was not used ("is writable by other users",
  // "expired at 2026-06-17T14:29:48Z", ...); "" when used or not found.
  std::string rejected;
};

// Every function takes the environment of the run: the turn's variables,
// the context file's place and the configuration's token; those that read
// the context file take the run's clock reading (Factory::Now) for its expiry.

// The context file when it exists, decodes, has an accepted surface, names at
// least one of the four identifiers and has not expired; otherwise an
// all-empty record and valid == false (expires_at is a Unix second, still
// valid during that second of `now`). The strings are trimmed.
canvasContextRead readCanvasContextFile(const env::Vars& vars, std::chrono::system_clock::time_point now);

// The canvas to address: the --canvas value as given; else the first
// positional argument, trimmed; else QUORVEL_CANVAS_ID; else the context
// file's canvas_id; else the bearer token's canvas_id claim. None: "canvas id
// required: pass [canvas-id], --canvas, set QUORVEL_CANVAS_ID, or provide
// QUORVEL_CANVAS_CONTEXT_FILE" when that variable is unset and the default
// file is absent; otherwise the variable is not offered again and the text
// says why the file gave no canvas (absent, rejected and why, names none).
Result<std::string> resolveCanvasID(const env::Vars& vars, const std::string& flagValue,
                                    const std::vector<std::string>& args, std::chrono::system_clock::time_point now);

// The canvas_id claim of the current bearer token (as the configuration's
// GetToken finds it), or "".
std::string canvasIDFromToken(const env::Vars& vars);
// The canvas_id claim (trimmed) of a three-part token whose middle part is
// URL-safe base64 (unpadded or padded) of a JSON object, or "". The signature
// is not checked: the claim only chooses which canvas to address.
std::string canvasIDFromJWT(const std::string& token);

// Adds the turn's canvas metadata to a generation input (a JSON object):
// `surface` "canvas_agent" and `canvas_id`, `chat_id`, `turn_id`, `turn_token`
// as known, from the variables first and the context file for those unset.
// Members of an existing `metadata` object are kept unless overwritten; a
// `metadata` of another kind is replaced. Without any identifier the input is
// left alone. Call it after the rest of the input is assembled.
void addCanvasContextMetadata(const env::Vars& vars, nlohmann::json& input, std::chrono::system_clock::time_point now);

// Whether an agent turn is running: a turn or canvas variable is set, or
// the context file is used.
bool turnRunning(const env::Vars& vars, std::chrono::system_clock::time_point now);

// Whether a generation input carries a canvas turn's metadata (the
// `surface` addCanvasContextMetadata sets).
bool inCanvasTurn(const nlohmann::json& input);

// The directory the turn's files go to, where the agent runtime picks them
// up: QUORVEL_OUTPUT_DIR (trimmed, trailing "/" removed); when that is blank,
// "output" in the home directory (HOME), or "./output" without a home.
std::string turnOutputDir(const env::Vars& vars);

// Sets metadata.title to the trimmed title when that is not empty (image
// generation only; call after addCanvasContextMetadata).
void attachTitleMetadata(nlohmann::json& input, const std::string& title);
}  // namespace quorvel::turn
