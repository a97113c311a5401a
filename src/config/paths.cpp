/*
 * Derives the client's file locations from a snapshot of the environment taken when Paths is
 * built, so later changes to the variables have no effect. Nothing here touches the disk; the
 * methods only join strings, and those that cannot do without a home directory return an error.
 */
#include "config/paths.h"

#include "util/strings.h"

namespace quorvel::config {

Paths::Paths(const env::Vars& vars)
    : home_(vars.Get(env::kEnvHome)),
      xdgCacheHome_(vars.Get(env::kEnvXDGCacheHome)),
      tmpDir_(vars.Get(env::kEnvTmpDir)),
      userID_(vars.GetTrimmed(env::kEnvUserID)),
      outputManifest_(vars.GetTrimmed(env::kEnvOutputManifest)),
      canvasContextFile_(vars.GetTrimmed(env::kEnvCanvasContextFile)) {}

Result<std::string> Paths::HomeDir() const {
  if (home_.empty()) return Error("$HOME is not defined");
  return home_;
}

Result<std::string> Paths::ConfigFile() const {
  auto home = HomeDir();
  if (!home.ok()) return home.err.Wrap("failed to resolve home directory");
  return home.value + "/" + kStateDirName + "/" + kConfigFileName;
}

Result<std::string> Paths::HistoryFile(const std::string& workspaceID) const {
  auto home = HomeDir();
  if (!home.ok()) return home.err.Wrap("failed to resolve home directory");
  // Both parts are cleaned: a workspace ID comes from the environment or a
  // service answer, and "../x" must not name a file outside the directory.
  const std::string workspace = SafePathPart(workspaceID);
  // The ".user-" part keeps users of one workspace apart: workspace "w1" with user "a/b" gives
  // "w1.user-a_b.jsonl".
  std::string name =
      userID_.empty() ? workspace + ".jsonl" : workspace + ".user-" + SafePathPart(userID_) + ".jsonl";
  return home.value + "/" + kStateDirName + "/" + kHistoryDirName + "/" + name;
}

std::string Paths::CacheBaseDir() const {
  std::string base;
  if (!xdgCacheHome_.empty()) {
    if (xdgCacheHome_[0] == '/') base = xdgCacheHome_;  // a relative XDG_CACHE_HOME is not usable
  } else if (!home_.empty()) {
    base = home_ + "/.cache";
  }
  // With a home set, this is reached only through a relative XDG_CACHE_HOME: "cache" with home
  // "/home/u" gives "/home/u/.quorvel/cache", not "/home/u/.cache".
  if (base.empty() && !home_.empty()) base = home_ + "/" + kStateDirName + "/" + kFallbackCacheDirName;
  return base;
}

std::string Paths::TmpDir() const { return tmpDir_.empty() ? std::string(kDefaultTmpDir) : tmpDir_; }

std::string Paths::OutputManifest() const {
  return outputManifest_.empty() ? std::string(kDefaultOutputManifest) : outputManifest_;
}

std::string Paths::CanvasContextFile() const {
  return canvasContextFile_.empty() ? std::string(kDefaultCanvasContextFile) : canvasContextFile_;
}

// Works character by character, so a multi-byte one becomes a single "_". Dots are kept but
// slashes are not: "../x" becomes ".._x". Different inputs can give the same result, as "a/b" and
// "a_b" do.
std::string SafePathPart(const std::string& s) {
  std::string out;
  std::string_view rest(s);
  while (!rest.empty()) {
    auto r = util::DecodeRune(rest);
    char32_t c = r.rune;
    bool keep = r.width == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    rest.remove_prefix(r.width);
  }
  return out;
}

}  // namespace quorvel::config
