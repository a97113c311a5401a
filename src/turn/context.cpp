#include "turn/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <exception>

#include "config/config.h"
#include "config/paths.h"
#include "util/env.h"
#include "util/jsonread.h"
#include "util/base64.h"
#include "util/fileio.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace quorvel::turn {

namespace {

// Reads a context file that only this user (or root) can have written: a
// regular file owned by the effective user or by root and not writable by
// others. The default location lies in the shared /tmp, where any local user
// could otherwise plant a file that tags this user's generations with their
// canvas and turn token. Fills found and rejected of r; true when read.
bool readTrustedFile(const std::string& path, std::string& out, canvasContextRead& r) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return false;
    r.found = true;
    r.rejected = "cannot be opened (" + SystemError("open", path, err).text() + ")";
    return false;
  }
  r.found = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.rejected = "is not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    r.rejected = "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    r.rejected = "is writable by other users";
    return false;
  }
  auto data = util::ReadAll(fd.get(), path, util::kNoSizeLimit);
  if (!data.ok()) {
    r.rejected = "cannot be read (" + data.err.text() + ")";
    return false;
  }
  out = std::move(data.value);
  return true;
}

}  // namespace

canvasContextRead readCanvasContextFile(const env::Vars& vars, std::chrono::system_clock::time_point now) {
  canvasContextRead r;
  r.path = config::Paths(vars).CanvasContextFile();
  auto reject = [&r](std::string why) {
    canvasContextRead out;
    out.path = r.path;
    out.found = true;
    out.rejected = std::move(why);
    return out;
  };

  std::string text;
  if (!readTrustedFile(r.path, text, r)) return r;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return reject("is not JSON");
  }
  const char* where = "canvasContextFile";
  canvasContextFile f;
  if (Error e = jsonread::Object(j, where)) return reject("does not decode (" + e.text() + ")");
  for (const auto& [key, slot] : {std::pair<const char*, std::string*>{"surface", &f.surface},
                                  {"canvas_id", &f.canvas_id},
                                  {"chat_id", &f.chat_id},
                                  {"turn_id", &f.turn_id},
                                  {"turn_token", &f.turn_token}}) {
    if (Error e = jsonread::String(j, key, *slot, where)) return reject("does not decode (" + e.text() + ")");
  }
  if (Error e = jsonread::Int(j, "expires_at", f.expires_at, where)) {
    return reject("does not decode (" + e.text() + ")");
  }
  f.surface = util::Trimmed(f.surface);
  f.canvas_id = util::Trimmed(f.canvas_id);
  f.chat_id = util::Trimmed(f.chat_id);
  f.turn_id = util::Trimmed(f.turn_id);
  f.turn_token = util::Trimmed(f.turn_token);
  if (!f.surface.empty() && f.surface != "canvas_agent") {
    return reject("names the surface " + util::Quote(f.surface) + ", not \"canvas_agent\"");
  }
  if (f.canvas_id.empty() && f.chat_id.empty() && f.turn_id.empty() && f.turn_token.empty()) {
    return reject("names no canvas, chat, turn or turn token");
  }
  // Still valid during the second it names.
  const int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (f.expires_at > 0 && f.expires_at < nowSec) {
    return reject("expired at " + util::FormatRFC3339(util::FromUnix(f.expires_at)));
  }
  r.file = f;
  r.valid = true;
  return r;
}

std::string canvasIDFromJWT(const std::string& token) {
  auto parts = util::Split(util::TrimSpace(token), ".");
  if (parts.size() != 3) return "";
  auto payload = util::Base64Decode(parts[1], util::Base64Alphabet::URL, false);
  // The unpadded decoder refuses "=", so a padded payload needs this second attempt. "e30" decodes
  // to {} at once; "e30=" fails at byte 3 first and succeeds here.
  if (!payload.ok()) payload = util::Base64Decode(parts[1], util::Base64Alphabet::URL, true);
  if (!payload.ok()) return "";
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(payload.value);
  } catch (const std::exception&) {
    return "";
  }
  if (!claims.is_object()) return "";
  auto it = claims.find("canvas_id");
  // The type is tested first because get<std::string> throws on another kind, and this line is
  // outside the try block.
  if (it == claims.end() || !it->is_string()) return "";
  return util::Trimmed(it->get<std::string>());
}

std::string canvasIDFromToken(const env::Vars& vars) {
  auto cfg = config::Load(vars);
  // A configuration that fails to load reads as having no claim, so resolveCanvasID then reports a
  // missing canvas id, not the load error.
  if (!cfg.ok()) return "";
  return canvasIDFromJWT(cfg.value.GetToken());
}

Result<std::string> resolveCanvasID(const env::Vars& vars, const std::string& flagValue,
                                    const std::vector<std::string>& args, std::chrono::system_clock::time_point now) {
  if (!flagValue.empty()) return flagValue;
  if (!args.empty()) {
    std::string arg = util::Trimmed(args[0]);
    if (!arg.empty()) return arg;
  }
  if (std::string id = vars.GetTrimmed(env::kEnvCanvasID); !id.empty()) return id;
  const canvasContextRead ctx = readCanvasContextFile(vars, now);
  if (ctx.valid && !ctx.file.canvas_id.empty()) return ctx.file.canvas_id;
  if (std::string id = canvasIDFromToken(vars); !id.empty()) return id;
  const std::string required = std::string("canvas id required: pass [canvas-id], --canvas, ");
  const bool variableSet = !vars.GetTrimmed(env::kEnvCanvasContextFile).empty();
  if (!ctx.found && !variableSet) {
    return Error(required + "set " + env::kEnvCanvasID + ", or provide " + env::kEnvCanvasContextFile);
  }
  std::string why;
  if (!ctx.found) why = "does not exist";
  else if (!ctx.rejected.empty()) why = "was not used: it " + ctx.rejected;
  else why = "names no canvas";
  return Error(required + "or set " + env::kEnvCanvasID + "; the canvas context file " + ctx.path +
               (variableSet ? std::string(" (") + env::kEnvCanvasContextFile + ")" : std::string()) + " " + why);
}

void addCanvasContextMetadata(const env::Vars& vars, nlohmann::json& input, std::chrono::system_clock::time_point now) {
  std::string canvasID = vars.GetTrimmed(env::kEnvCanvasID);
  std::string chatID = vars.GetTrimmed(env::kEnvCanvasAgentChatID);
  std::string turnID = vars.GetTrimmed(env::kEnvTurnID);
  std::string turnToken = vars.GetTrimmed(env::kEnvCanvasTurnToken);
  if (canvasID.empty() || chatID.empty() || turnID.empty() || turnToken.empty()) {
    // Each value the variables leave empty may come from the file.
    if (auto ctx = readCanvasContextFile(vars, now); ctx.valid) {
      if (canvasID.empty()) canvasID = ctx.file.canvas_id;
      if (chatID.empty()) chatID = ctx.file.chat_id;
      if (turnID.empty()) turnID = ctx.file.turn_id;
      if (turnToken.empty()) turnToken = ctx.file.turn_token;
    }
  }
  if (canvasID.empty() && chatID.empty() && turnID.empty() && turnToken.empty()) return;

  nlohmann::json metadata = nlohmann::json::object();
  if (input.is_object()) {
    auto it = input.find("metadata");
    if (it != input.end() && it->is_object()) metadata = *it;
  }
  if (!canvasID.empty()) {
    metadata["surface"] = "canvas_agent";
    metadata["canvas_id"] = canvasID;
  }
  if (!chatID.empty()) metadata["chat_id"] = chatID;
  if (!turnID.empty()) metadata["turn_id"] = turnID;
  if (!turnToken.empty()) metadata["turn_token"] = turnToken;
  if (!input.is_object()) input = nlohmann::json::object();
  input["metadata"] = std::move(metadata);
}

void attachTitleMetadata(nlohmann::json& input, const std::string& title) {
  std::string t = util::Trimmed(title);
  if (t.empty()) return;
  if (!input.is_object()) input = nlohmann::json::object();
  // A missing key is inserted as null here, which the next line turns into an object; the
  // reference writes straight into input.
  auto& metadata = input["metadata"];
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata["title"] = t;
}

bool turnRunning(const env::Vars& vars, std::chrono::system_clock::time_point now) {
  for (const char* name : {env::kEnvTurnID, env::kEnvCanvasID, env::kEnvCanvasAgentChatID, env::kEnvCanvasTurnToken}) {
    if (!vars.GetTrimmed(name).empty()) return true;
  }
  return readCanvasContextFile(vars, now).valid;
}

bool inCanvasTurn(const nlohmann::json& input) {
  if (!input.is_object()) return false;
  auto it = input.find("metadata");
  if (it == input.end() || !it->is_object()) return false;
  for (const char* key : {"canvas_id", "turn_id"}) {
    auto v = it->find(key);
    if (v != it->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

std::string turnOutputDir(const env::Vars& vars) {
  const std::string dir = vars.GetTrimmed(env::kEnvOutputDir);
  if (!dir.empty()) {
    std::string_view cut = util::TrimRight(dir, "/");
    return cut.empty() ? "/" : std::string(cut);
  }
  const std::string home = vars.GetTrimmed(env::kEnvHome);
  if (home.empty()) return "./output";
  return std::string(util::TrimRight(home, "/")) + "/output";
}

}  // namespace quorvel::turn
