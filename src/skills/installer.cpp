#include "skills/installer.h"

#include <sys/stat.h>

#include <algorithm>

#include "config/paths.h"
#include "util/beneath.h"
#include "util/fileio.h"
#include "util/quote.h"

namespace quorvel::skills {

// ---- embedded set ---------------------------------------------------------------

Result<std::string_view> ReadEmbedded(std::string_view path) {
  for (const auto& [p, data] : EmbeddedFiles()) {
    if (p == path) return data;
  }
  return Error("open " + std::string(path) + ": file does not exist");
}

Result<std::vector<std::string>> ListEmbeddedDir(std::string_view dir) {
  std::string prefix = std::string(dir) + "/";
  std::vector<std::string> names;
  bool found = false;
  for (const auto& [p, data] : EmbeddedFiles()) {
    if (p.substr(0, prefix.size()) != prefix) continue;
    found = true;
    std::string_view rest = p.substr(prefix.size());
    if (rest.find('/') == std::string_view::npos) names.emplace_back(rest);  // deeper entries are directories
  }
  if (!found) return Error("open " + std::string(dir) + ": file does not exist");
  std::sort(names.begin(), names.end());
  return names;
}

// ---- records ----------------------------------------------------------------------

namespace {

output::Json resultsOrNull(const std::vector<SkillResult>& v) {
  if (v.empty()) return nullptr;
  output::Json a = output::Json::array();
  for (const auto& r : v) {
    output::Json o = output::Json::object();
    o["name"] = r.name;
    o["path"] = r.path;
    a.push_back(std::move(o));
  }
  return a;
}

output::Json locationsOrNull(const std::vector<SkillLocation>& v) {
  if (v.empty()) return nullptr;
  output::Json a = output::Json::array();
  for (const auto& l : v) {
    output::Json o = output::Json::object();
    o["name"] = l.name;
    o["scope"] = l.scope;
    o["path"] = l.path;
    a.push_back(std::move(o));
  }
  return a;
}

output::Json stringsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return output::Json(v);
}

}  // namespace

output::Json ToJson(const SkillInstallResult& r) {
  output::Json o = output::Json::object();
  o["success"] = true;
  o["scope"] = r.scope;
  o["target_dir"] = r.target_dir;
  o["installed"] = resultsOrNull(r.installed);
  if (!r.skipped.empty()) o["skipped"] = resultsOrNull(r.skipped);
  o["message"] = r.message;
  return o;
}

output::Json ToJson(const SkillUninstallResult& r) {
  output::Json o = output::Json::object();
  o["success"] = true;
  o["scope"] = r.scope;
  o["removed"] = resultsOrNull(r.removed);
  if (!r.not_found.empty()) o["not_found"] = stringsOrNull(r.not_found);
  o["message"] = r.message;
  return o;
}

output::Json ToJson(const SkillListResult& r) {
  output::Json o = output::Json::object();
  o["success"] = true;
  o["skills"] = locationsOrNull(r.skills);
  if (!r.legacy.empty()) o["legacy"] = locationsOrNull(r.legacy);
  o["message"] = r.message;
  return o;
}

output::Json ToJson(const InitClaudeCodeResult& r) {
  output::Json o = output::Json::object();
  o["success"] = true;
  o["target_dir"] = r.target_dir;
  o["copied"] = stringsOrNull(r.copied);
  if (!r.skipped.empty()) o["skipped"] = stringsOrNull(r.skipped);
  o["message"] = r.message;
  o["warning"] = kInitWarning;
  return o;
}

// ---- locations ------------------------------------------------------------------------

namespace {

// Joins path elements like a path join that drops empty elements, so an
// unknown home ("") gives a path relative to the working directory.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Mode of the directories and documents the installers make (before the umask).
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Writes one document as name inside dir (a descriptor from
// util::OpenDirBeneath), unless it is present and force is false. Present
// means any entry, a dangling link included: what is there is the user's (or
// the checkout's) until --force replaces it with a regular file. Anything
// other than a regular file or a link is refused whatever force says.
// Returns whether the document was written.
Result<bool> installDocument(int dir, const std::string& name, const std::string& path, std::string_view data,
                             bool force) {
  auto kind = util::EntryAt(dir, name, path);
  if (!kind.ok()) return kind.err.Wrap("failed to write " + path);
  if (kind.value == util::EntryKind::Directory || kind.value == util::EntryKind::Other) {
    return Error(path + " is not a regular file");
  }
  if (kind.value != util::EntryKind::Absent && !force) return false;
  if (Error e = util::ReplaceAt(dir, name, data, kFileMode, path)) return e.Wrap("failed to write " + path);
  return true;
}

}  // namespace

std::string SkillsDirUnder(const std::string& base) { return join({base, config::kClaudeDirName, "skills"}); }
std::string CommandsDirUnder(const std::string& base) { return join({base, config::kClaudeDirName, "commands"}); }

Result<std::string> ScopeBaseDir(const std::string& scope, const Result<std::string>& home,
                                 const Result<std::string>& cwd) {
  if (scope == "user") {
    if (!home.ok()) return home.err.Wrap("failed to get home directory");
    return home.value;
  }
  if (scope == "project") {
    if (!cwd.ok()) return cwd.err.Wrap("failed to get current directory");
    return cwd.value;
  }
  return Error("invalid scope " + util::Quote(scope) + ": must be 'user' or 'project'");
}

Result<std::string> ScopeSkillsDir(const std::string& scope, const Result<std::string>& home,
                                   const Result<std::string>& cwd) {
  auto base = ScopeBaseDir(scope, home, cwd);
  if (!base.ok()) return base.err;
  return SkillsDirUnder(base.value);
}

// ---- messages ---------------------------------------------------------------------------

std::string buildSkillInstallMessage(size_t installed, size_t skipped) {
  if (installed > 0 && skipped > 0) {
    return "Installed " + std::to_string(installed) + " skills. " + std::to_string(skipped) +
           " skipped (already exist).";
  }
  if (installed == 0 && skipped > 0) return "All skills already exist. Use --force to overwrite.";
  return "Installed " + std::to_string(installed) + " skills. Claude Code integration is ready.";
}

std::string buildSkillUninstallMessage(size_t removed) {
  if (removed == 0) return "No Quorvel skills found to remove.";
  return "Removed " + std::to_string(removed) + " skills.";
}

std::string buildSkillListMessage(size_t skills, size_t legacy) {
  if (skills == 0 && legacy == 0) return "No Quorvel skills installed. Run 'quorvel skill install' to install.";
  std::string m = "Found " + std::to_string(skills) + " skills.";
  if (legacy > 0) {
    m += " " + std::to_string(legacy) + " legacy commands found (consider migrating with 'quorvel skill install').";
  }
  return m;
}

std::string buildInitMessage(size_t copied, size_t skipped) {
  if (copied > 0 && skipped > 0) {
    return "Copied " + std::to_string(copied) + " files. " + std::to_string(skipped) + " skipped (already exist).";
  }
  if (copied == 0 && skipped > 0) return "All files already exist. Use --force to overwrite.";
  return "Copied " + std::to_string(copied) + " files. Claude Code commands are ready.";
}

// ---- operations ----------------------------------------------------------------------------
//
// A project checkout is written by whoever wrote the repository, and git
// stores symbolic links: .claude, .claude/skills/<skill> or SKILL.md itself
// may point anywhere, such as at the user's ~/.bashrc. So the installers reach
// their directories one level at a time below the base (home or the working
// directory) and refuse a link in place of a directory, write every document
// through a temporary file renamed over its name (a link there is replaced,
// not followed), and never open a FIFO or a device.

Result<SkillInstallResult> InstallSkills(const std::string& scope, const std::string& base, bool force) {
  SkillInstallResult r;
  r.scope = scope;
  const std::string skillsDir = SkillsDirUnder(base);
  r.target_dir = skillsDir;
  for (const auto& name : SkillNames()) {
    std::string dir = join({skillsDir, name});
    std::string file = join({dir, kSkillFileName});
    auto dirFd = util::OpenDirBeneath(base, join({config::kClaudeDirName, "skills", name}), kDirMode, true);
    if (!dirFd.ok()) return dirFd.err.Wrap("failed to create directory " + dir);
    auto data = ReadEmbedded(join({kSkillsRoot, name, kSkillFileName}));
    if (!data.ok()) return data.err.Wrap("failed to read embedded skill " + name);
    auto written = installDocument(dirFd.value.get(), kSkillFileName, file, data.value, force);
    if (!written.ok()) return written.err;
    (written.value ? r.installed : r.skipped).push_back({name, file});
  }
  r.message = buildSkillInstallMessage(r.installed.size(), r.skipped.size());
  return r;
}

Result<SkillUninstallResult> UninstallSkills(const std::string& scope, const std::string& base) {
  SkillUninstallResult r;
  r.scope = scope;
  const std::string skillsDir = SkillsDirUnder(base);
  auto dirFd = util::OpenDirBeneath(base, join({config::kClaudeDirName, "skills"}), kDirMode, false);
  if (!dirFd.ok() && !dirFd.err.Is(util::kNotExistKind)) return dirFd.err.Wrap("failed to open " + skillsDir);
  for (const auto& name : SkillNames()) {
    std::string dir = join({skillsDir, name});
    auto kind = dirFd.ok() ? util::EntryAt(dirFd.value.get(), name, dir) : util::EntryKind::Absent;
    if (!kind.ok()) return kind.err.Wrap("failed to remove " + dir);
    if (kind.value == util::EntryKind::Absent) {
      r.not_found.push_back(name);
      continue;
    }
    // The skill's directory goes with everything in it, but a link (the
    // directory itself, SKILL.md, or anything beneath) is removed as a link:
    // its target may be any file of the user's, outside the project.
    if (Error e = util::RemoveAllAt(dirFd.value.get(), name, dir)) return e.Wrap("failed to remove " + dir);
    r.removed.push_back({name, dir});
  }
  r.message = buildSkillUninstallMessage(r.removed.size());
  return r;
}

SkillListResult ListSkills(const std::string& userSkills, const std::string& projectSkills,
                           const std::string& userLegacy, const std::string& projectLegacy) {
  SkillListResult r;
  for (const auto& [dir, scope] : {std::pair{userSkills, "user"}, std::pair{projectSkills, "project"}}) {
    for (const auto& name : SkillNames()) {
      std::string file = join({dir, name, kSkillFileName});
      if (exists(file)) r.skills.push_back({name, scope, file});
    }
  }
  for (const auto& [dir, scope] :
       {std::pair{userLegacy, "user (legacy)"}, std::pair{projectLegacy, "project (legacy)"}}) {
    for (const auto& file : LegacyFileNames()) {
      std::string path = join({dir, file});
      if (exists(path)) r.legacy.push_back({file.substr(0, file.size() - 3), scope, path});
    }
  }
  r.message = buildSkillListMessage(r.skills.size(), r.legacy.size());
  return r;
}

Result<InitClaudeCodeResult> InstallLegacyCommands(const std::string& base, bool force) {
  InitClaudeCodeResult r;
  const std::string commandsDir = CommandsDirUnder(base);
  r.target_dir = commandsDir;
  auto dirFd = util::OpenDirBeneath(base, join({config::kClaudeDirName, "commands"}), kDirMode, true);
  if (!dirFd.ok()) return dirFd.err.Wrap("failed to create directory " + commandsDir);
  auto names = ListEmbeddedDir(kCommandsRoot);
  if (!names.ok()) return names.err.Wrap("failed to read embedded files");
  for (const auto& name : names.value) {
    std::string target = join({commandsDir, name});
    auto data = ReadEmbedded(join({kCommandsRoot, name}));
    if (!data.ok()) return data.err.Wrap("failed to read " + name);
    auto written = installDocument(dirFd.value.get(), name, target, data.value, force);
    if (!written.ok()) return written.err;
    (written.value ? r.copied : r.skipped).push_back(name);
  }
  r.message = buildInitMessage(r.copied.size(), r.skipped.size());
  return r;
}

}  // namespace quorvel::skills
