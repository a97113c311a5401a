#include "skills/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "api/constants.h"
#include "util/fileio.h"
#include "util/quote.h"

namespace quorvel::skills {

namespace fs = std::filesystem;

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

Error writeFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", path, errno);
  Error e = util::WriteAll(fd, data, path);
  if (close(fd) != 0 && !e) e = SystemError("close", path, errno);
  return e;
}

}  // namespace

std::string SkillsDirUnder(const std::string& base) { return join({base, api::kClaudeDirName, "skills"}); }
std::string CommandsDirUnder(const std::string& base) { return join({base, api::kClaudeDirName, "commands"}); }

Result<std::string> ScopeSkillsDir(const std::string& scope, const Result<std::string>& home,
                                   const Result<std::string>& cwd) {
  if (scope == "user") {
    if (!home.ok()) return home.err.Wrap("failed to get home directory");
    return SkillsDirUnder(home.value);
  }
  if (scope == "project") {
    if (!cwd.ok()) return cwd.err.Wrap("failed to get current directory");
    return SkillsDirUnder(cwd.value);
  }
  return Error("invalid scope " + util::Quote(scope) + ": must be 'user' or 'project'");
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

Result<SkillInstallResult> InstallSkills(const std::string& scope, const std::string& skillsDir, bool force) {
  SkillInstallResult r;
  r.scope = scope;
  r.target_dir = skillsDir;
  for (const auto& name : SkillNames()) {
    std::string dir = join({skillsDir, name});
    std::string file = join({dir, kSkillFileName});
    if (!force && exists(file)) {
      r.skipped.push_back({name, file});
      continue;
    }
    if (Error e = util::MkdirAll(dir, 0755)) return e.Wrap("failed to create directory " + dir);
    auto data = ReadEmbedded(join({kSkillsRoot, name, kSkillFileName}));
    if (!data.ok()) return data.err.Wrap("failed to read embedded skill " + name);
    if (Error e = writeFile(file, data.value)) return e.Wrap("failed to write " + file);
    r.installed.push_back({name, file});
  }
  r.message = buildSkillInstallMessage(r.installed.size(), r.skipped.size());
  return r;
}

Result<SkillUninstallResult> UninstallSkills(const std::string& scope, const std::string& skillsDir) {
  SkillUninstallResult r;
  r.scope = scope;
  for (const auto& name : SkillNames()) {
    std::string dir = join({skillsDir, name});
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      r.not_found.push_back(name);
      continue;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return SystemError("unlinkat", dir, ec.value()).Wrap("failed to remove " + dir);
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

Result<InitClaudeCodeResult> InstallLegacyCommands(const std::string& commandsDir, bool force) {
  InitClaudeCodeResult r;
  r.target_dir = commandsDir;
  if (Error e = util::MkdirAll(commandsDir, 0755)) return e.Wrap("failed to create directory " + commandsDir);
  auto names = ListEmbeddedDir(kCommandsRoot);
  if (!names.ok()) return names.err.Wrap("failed to read embedded files");
  for (const auto& name : names.value) {
    std::string target = join({commandsDir, name});
    if (!force && exists(target)) {
      r.skipped.push_back(name);
      continue;
    }
    auto data = ReadEmbedded(join({kCommandsRoot, name}));
    if (!data.ok()) return data.err.Wrap("failed to read " + name);
    if (Error e = writeFile(target, data.value)) return e.Wrap("failed to write " + target);
    r.copied.push_back(name);
  }
  r.message = buildInitMessage(r.copied.size(), r.skipped.size());
  return r;
}

}  // namespace quorvel::skills
