// The client's own documents for coding agents, built into the executable
// (src/skills/agent_setup/..., embedded at build time), and their
// installation: four Claude Code skills (<dir>/<skill>/SKILL.md) and three
// older slash-command files (<dir>/<name>.md).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/json.h"
#include "util/error.h"

namespace quorvel::skills {

// The embedded set: (path inside the set, contents), sorted by path.
// Generated at build time by cmake/embed_skills.cmake.
const std::vector<std::pair<std::string_view, std::string_view>>& EmbeddedFiles();

inline constexpr const char* kSkillsRoot = "agent_setup/claude-code/skills";
inline constexpr const char* kCommandsRoot = "agent_setup/claude-code/commands";
inline constexpr const char* kSkillFileName = "SKILL.md";

// Skills, always handled in this order.
inline const std::vector<std::string>& SkillNames() {
  static const std::vector<std::string> names = {"quorvel", "quorvel-generate", "quorvel-models", "quorvel-jobs"};
  return names;
}
// Legacy command files `skill list` looks for, in this order.
inline const std::vector<std::string>& LegacyFileNames() {
  static const std::vector<std::string> names = {"quorvel.md", "generate-image-quorvel.md", "models-quorvel.md",
                                                 "jobs-quorvel.md"};
  return names;
}

// The contents of an embedded file; "file does not exist" when absent.
Result<std::string_view> ReadEmbedded(std::string_view path);
// Names of the files directly inside an embedded directory, ascending.
Result<std::vector<std::string>> ListEmbeddedDir(std::string_view dir);

struct SkillResult {
  std::string name;
  std::string path;
};

struct SkillInstallResult {
  std::string scope;
  std::string target_dir;
  std::vector<SkillResult> installed;  // null when empty
  std::vector<SkillResult> skipped;    // omitted when empty
  std::string message;
};
output::Json ToJson(const SkillInstallResult& r);

struct SkillUninstallResult {
  std::string scope;
  std::vector<SkillResult> removed;    // null when empty
  std::vector<std::string> not_found;  // omitted when empty
  std::string message;
};
output::Json ToJson(const SkillUninstallResult& r);

struct SkillLocation {
  std::string name;
  std::string scope;  // "user", "project", "user (legacy)", "project (legacy)"
  std::string path;
};

struct SkillListResult {
  std::vector<SkillLocation> skills;  // null when empty
  std::vector<SkillLocation> legacy;  // omitted when empty
  std::string message;
};
output::Json ToJson(const SkillListResult& r);

struct InitClaudeCodeResult {
  std::string target_dir;
  std::vector<std::string> copied;   // null when empty
  std::vector<std::string> skipped;  // omitted when empty
  std::string message;
};
inline constexpr const char* kInitWarning =
    "DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format.";
output::Json ToJson(const InitClaudeCodeResult& r);

// <base>/.claude/skills and <base>/.claude/commands.
std::string SkillsDirUnder(const std::string& base);
std::string CommandsDirUnder(const std::string& base);

// The base directory of a scope: "user" is home, "project" the working
// directory (each given with the error of finding it, if any); anything else
// is "invalid scope %q: must be 'user' or 'project'".
Result<std::string> ScopeBaseDir(const std::string& scope, const Result<std::string>& home,
                                 const Result<std::string>& cwd);
// The skills directory of a scope: SkillsDirUnder its base directory.
Result<std::string> ScopeSkillsDir(const std::string& scope, const Result<std::string>& home,
                                   const Result<std::string>& cwd);

std::string buildSkillInstallMessage(size_t installed, size_t skipped);
std::string buildSkillUninstallMessage(size_t removed);
std::string buildSkillListMessage(size_t skills, size_t legacy);
std::string buildInitMessage(size_t copied, size_t skipped);

// The installers below write beneath a base directory (home or the working
// directory), which they trust. Below it nothing is followed: a symbolic link
// in place of .claude, its skills or commands directory, or a skill's
// directory is refused ("<path> is a symbolic link, not a directory"); a
// document is written to a temporary file in its directory and renamed over
// its name, so a link there is replaced by a regular file, never written
// through; a name that is neither a regular file nor a link (a FIFO, a
// device, a directory) is refused unopened ("<path> is not a regular file").

// Writes the SKILL.md of every skill into <base>/.claude/skills/<skill>/,
// skipping those present (a dangling link counts) unless force. A failure
// ends the run; earlier skills stay. The scope is only recorded in the result.
Result<SkillInstallResult> InstallSkills(const std::string& scope, const std::string& base, bool force);
// Removes <base>/.claude/skills/<skill> (with everything beneath) for every
// skill. Links are removed as links, their targets untouched.
Result<SkillUninstallResult> UninstallSkills(const std::string& scope, const std::string& base);
// Looks for installed skills and legacy files in the four directories.
SkillListResult ListSkills(const std::string& userSkills, const std::string& projectSkills,
                           const std::string& userLegacy, const std::string& projectLegacy);
// Writes the embedded legacy command files into <base>/.claude/commands
// (created), skipping those present unless force.
Result<InitClaudeCodeResult> InstallLegacyCommands(const std::string& base, bool force);

}  // namespace quorvel::skills
