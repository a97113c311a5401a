// Where the client keeps its files and finds those of the agent runtime,
// derived from the environment of a run: the configuration and history under
// $HOME/.quorvel, the model cache under the user cache directory, the turn
// files in the temporary directory.
#pragma once

#include <string>

#include "util/env.h"
#include "util/error.h"

namespace quorvel::config {

// $HOME/.quorvel/config.json; history files in $HOME/.quorvel/history.
inline constexpr const char* kStateDirName = ".quorvel";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kHistoryDirName = "history";
// Model catalogue cache: <user cache directory>/quorvel/models/<sha256>.json,
// falling back to $HOME/.quorvel/cache when there is no user cache directory.
inline constexpr const char* kCacheAppDirName = "quorvel";
inline constexpr const char* kModelCacheDirName = "models";
inline constexpr const char* kFallbackCacheDirName = "cache";
// Read and written for the agent runtime.
inline constexpr const char* kDefaultOutputManifest = "/tmp/quorvel-output-manifest.jsonl";
inline constexpr const char* kDefaultCanvasContextFile = "/tmp/quorvel-canvas-context.json";
// In the temporary directory ($TMPDIR, "/tmp" when unset or empty):
// ".quorvel-attached-<turn ID>.txt" and "quorvel-question-*.json".
inline constexpr const char* kDefaultTmpDir = "/tmp";
inline constexpr const char* kAttachedRecordPrefix = ".quorvel-attached-";
inline constexpr const char* kAttachedRecordSuffix = ".txt";
inline constexpr const char* kQuestionFilePrefix = "quorvel-question-";
inline constexpr const char* kQuestionFileSuffix = ".json";
// Claude Code skill and command files: <base>/.claude/skills, <base>/.claude/commands.
inline constexpr const char* kClaudeDirName = ".claude";

class Paths {
 public:
  Paths() = default;
  explicit Paths(const env::Vars& vars);

  // $HOME as set ("" when unset).
  const std::string& Home() const { return home_; }
  // $HOME, or "$HOME is not defined".
  Result<std::string> HomeDir() const;
  // $HOME/.quorvel/config.json, or "failed to resolve home directory: $HOME
  // is not defined".
  Result<std::string> ConfigFile() const;
  // The history file of a workspace: $HOME/.quorvel/history/<workspace>.jsonl,
  // or <workspace>.user-<id>.jsonl when QUORVEL_USER_ID is set (the ID made
  // safe for a file name).
  Result<std::string> HistoryFile(const std::string& workspaceID) const;
  // The user cache directory ($XDG_CACHE_HOME when absolute, else
  // $HOME/.cache), or $HOME/.quorvel/cache when that cannot be found; "" when
  // there is no home either.
  std::string CacheBaseDir() const;
  // $TMPDIR, or /tmp when unset or empty.
  std::string TmpDir() const;
  // $QUORVEL_OUTPUT_MANIFEST (trimmed), or the default in /tmp.
  std::string OutputManifest() const;
  // $QUORVEL_CANVAS_CONTEXT_FILE (trimmed), or the default in /tmp.
  std::string CanvasContextFile() const;

 private:
  std::string home_;
  std::string xdgCacheHome_;
  std::string tmpDir_;
  std::string userID_;
  std::string outputManifest_;
  std::string canvasContextFile_;
};

// s with every byte outside [A-Za-z0-9._-] (and every character of more than
// one byte) replaced by "_", for a part of a file name.
std::string SafePathPart(const std::string& s);

}  // namespace quorvel::config
