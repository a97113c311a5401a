// The embedded skill documents and their installer: the set's paths and
// front matter, the installer's results on real directories, and every
// command line the documents show checked against the real command tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/command.h"
#include "commands/commands.h"
#include "commands/factory.h"
#include "output/json.h"
#include "skills/addresses.h"
#include "skills/installer.h"
#include "test_env.h"

namespace quorvel::skills {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSkillPaths = {
    "agent_setup/claude-code/skills/quorvel/SKILL.md", "agent_setup/claude-code/skills/quorvel-generate/SKILL.md",
    "agent_setup/claude-code/skills/quorvel-models/SKILL.md", "agent_setup/claude-code/skills/quorvel-jobs/SKILL.md"};
const std::vector<std::string> kCommandPaths = {"agent_setup/claude-code/commands/generate-image-quorvel.md",
                                                "agent_setup/claude-code/commands/jobs-quorvel.md",
                                                "agent_setup/claude-code/commands/models-quorvel.md"};

// The front matter between the leading "---" lines: top-level keys.
std::vector<std::string> frontMatterKeys(std::string_view doc) {
  std::vector<std::string> keys;
  if (doc.substr(0, 4) != "---\n") return keys;
  size_t end = doc.find("\n---\n", 3);
  if (end == std::string_view::npos) return keys;
  std::istringstream in(std::string(doc.substr(4, end - 4)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ') continue;
    keys.push_back(line.substr(0, line.find(':')));
  }
  return keys;
}

TEST(SkillDocuments, ExactlyTheSevenWithTheirFrontMatter) {
  std::vector<std::string> all;
  for (const auto& [path, data] : EmbeddedFiles()) all.emplace_back(path);
  std::vector<std::string> want = kSkillPaths;
  want.insert(want.end(), kCommandPaths.begin(), kCommandPaths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);

  auto main = ReadEmbedded(kSkillPaths[0]);
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(frontMatterKeys(main.value),
            (std::vector<std::string>{"name", "description", "metadata", "compatibility", "allowed-tools"}));
  EXPECT_NE(main.value.find("\n  version: \"1.0\"\n"), std::string_view::npos);
  EXPECT_NE(main.value.find("allowed-tools: Bash(quorvel:*)\n"), std::string_view::npos);
  EXPECT_NE(main.value.find(std::string("curl -fsSL ") + kInstallScriptURL + " | sh"), std::string_view::npos);
  EXPECT_NE(main.value.find(kRemoteSignInURL), std::string_view::npos);
  EXPECT_NE(main.value.find("quorvel login --token <token>"), std::string_view::npos);
  for (size_t i = 0; i < kSkillPaths.size(); i++) {
    auto doc = ReadEmbedded(kSkillPaths[i]);
    ASSERT_TRUE(doc.ok());
    auto keys = frontMatterKeys(doc.value);
    ASSERT_GE(keys.size(), 2u) << kSkillPaths[i];
    EXPECT_EQ(keys[0], "name");
    EXPECT_EQ(keys[1], "description");
    EXPECT_NE(doc.value.find("\nname: " + SkillNames()[i] + "\n"), std::string_view::npos) << kSkillPaths[i];
  }
  for (const auto& p : kCommandPaths) {
    auto doc = ReadEmbedded(p);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(frontMatterKeys(doc.value), std::vector<std::string>{"description"}) << p;
    EXPECT_NE(doc.value.find("$ARGUMENTS"), std::string_view::npos) << p;
  }
  // Any address of an install script or a sign-in page is ours.
  std::regex url(R"(https?://[^\s)`"'|]+)");
  for (const auto& [path, data] : EmbeddedFiles()) {
    std::string text(data);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), url); it != std::sregex_iterator(); ++it) {
      std::string u = it->str();
      while (!u.empty() && (u.back() == '.' || u.back() == ',' || u.back() == ':' || u.back() == ';')) u.pop_back();
      EXPECT_TRUE(u == kInstallScriptURL || u == kRemoteSignInURL) << path << ": " << u;
    }
  }
}

// ---- every command line against the command tree ------------------------------------

// Words of a shell command line, quotes removed, up to the first operator
// or comment.
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\'' || c == '"') {
      size_t close = line.find(c, i + 1);
      if (close == std::string::npos) close = line.size();
      cur += line.substr(i + 1, close - i - 1);
      inWord = true;
      i = close;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else if (!inWord && (c == '#' || c == '|' || c == ';' || c == '>' || c == '&')) {
      break;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(cur);
  return words;
}

// The command lines a document shows: lines of fenced blocks and inline
// code spans that start with the client's name (or its development path).
std::vector<std::string> commandLines(std::string_view doc) {
  std::vector<std::string> out;
  auto isCommand = [](const std::string& s) {
    return s.rfind("quorvel ", 0) == 0 || s.rfind("./build/quorvel ", 0) == 0;
  };
  std::istringstream in{std::string(doc)};
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    std::string t = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (t.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      if (isCommand(t)) out.push_back(t);
      continue;
    }
    for (size_t open = line.find('`'); open != std::string::npos;) {
      size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string span = line.substr(open + 1, close - open - 1);
      if (isCommand(span)) out.push_back(span);
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// "" when the line names an existing command with flags it has.
std::string checkAgainstTree(cli::Command& root, const std::string& line) {
  auto words = shellWords(line);
  cli::Command* cmd = &root;
  size_t i = 1;
  for (; i < words.size() && words[i][0] != '-'; i++) {
    cli::Command* child = cmd->Find(words[i]);
    if (child == nullptr) break;
    cmd = child;
  }
  if (cmd == &root) return "no such command";
  for (; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') {
      if (!cmd->run) return "\"" + w + "\" is not a subcommand of " + cmd->CommandPath();
      continue;
    }
    if (w == "--help" || w == "-h") continue;
    if (w[1] == '-') {
      std::string name = w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
      if (cmd->LookupFlag(name) == nullptr) return cmd->CommandPath() + " has no flag --" + name;
    } else {
      bool found = false;
      for (const auto& f : cmd->Flags()) found = found || (w.size() == 2 && f->shorthand == w[1]);
      if (!found) return cmd->CommandPath() + " has no flag " + w;
    }
  }
  return "";
}

TEST(SkillDocuments, EveryCommandLineExistsInTheCommandTree) {
  commands::Factory f = commands::SystemFactory();
  auto root = commands::BuildTree(f);
  for (const auto& [path, data] : EmbeddedFiles()) {
    auto lines = commandLines(data);
    EXPECT_FALSE(lines.empty()) << path << " shows no command line";
    for (const auto& line : lines) EXPECT_EQ(checkAgainstTree(*root, line), "") << path << ": " << line;
  }
}

TEST(SkillDocuments, TheCheckerCatchesDriftedLines) {
  commands::Factory f = commands::SystemFactory();
  auto root = commands::BuildTree(f);
  EXPECT_EQ(checkAgainstTree(*root, "quorvel job wait gen_1 --download -o ./x.png"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel job wiat gen_1"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel job wait gen_1 --no-such-flag"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel job wait gen_1 -z"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel frobnicate"), "");
  EXPECT_EQ(commandLines("x `quorvel models list` y\n```bash\n  ./build/quorvel job list --limit 2 | head\n```\n"),
            (std::vector<std::string>{"quorvel models list", "./build/quorvel job list --limit 2 | head"}));
  EXPECT_EQ(shellWords("quorvel image \"a b\" --set '{\"k\":1}' # note"),
            (std::vector<std::string>{"quorvel", "image", "a b", "--set", "{\"k\":1}"}));
}

// ---- installer ------------------------------------------------------------------------------

std::string encode(const output::Json& j) { return output::EncodeJSON(j, false); }

TEST(SkillInstaller, InstallSkipForceAndPartial) {
  qvunit::TempDir home;
  std::string dir = SkillsDirUnder(home.path());
  auto first = InstallSkills("user", dir, false);
  ASSERT_TRUE(first.ok()) << first.err.text();
  ASSERT_EQ(first.value.installed.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(first.value.installed[i].name, SkillNames()[i]);
    std::string file = dir + "/" + SkillNames()[i] + "/SKILL.md";
    EXPECT_EQ(first.value.installed[i].path, file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), ReadEmbedded(kSkillPaths[i]).value.size());
  }
  std::string j = encode(ToJson(first.value));
  EXPECT_EQ(j.find("\"skipped\""), std::string::npos);
  EXPECT_NE(j.find("\"message\":\"Installed 4 skills. Claude Code integration is ready.\""), std::string::npos);

  auto again = InstallSkills("user", dir, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.skipped.size(), 4u);
  EXPECT_NE(encode(ToJson(again.value)).find("\"installed\":null,\"skipped\":[{\"name\":\"quorvel\""), std::string::npos);
  EXPECT_EQ(again.value.message, "All skills already exist. Use --force to overwrite.");

  std::ofstream(dir + "/quorvel/SKILL.md") << "changed";
  auto forced = InstallSkills("user", dir, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced.value.installed.size(), 4u);
  EXPECT_EQ(fs::file_size(dir + "/quorvel/SKILL.md"), ReadEmbedded(kSkillPaths[0]).value.size());

  // Only quorvel-jobs present, and an empty quorvel directory: installed into.
  qvunit::TempDir other;
  std::string d2 = SkillsDirUnder(other.path());
  fs::create_directories(d2 + "/quorvel-jobs");
  fs::create_directories(d2 + "/quorvel");
  std::ofstream(d2 + "/quorvel-jobs/SKILL.md") << "mine";
  auto partial = InstallSkills("project", d2, false);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial.value.installed.size(), 3u);
  ASSERT_EQ(partial.value.skipped.size(), 1u);
  EXPECT_EQ(partial.value.skipped[0].name, "quorvel-jobs");
  EXPECT_EQ(partial.value.message, "Installed 3 skills. 1 skipped (already exist).");
}

TEST(SkillInstaller, AFailureStopsAndKeepsEarlierSkills) {
  qvunit::TempDir home;
  std::string dir = SkillsDirUnder(home.path());
  fs::create_directories(dir);
  std::ofstream(dir + "/quorvel-models") << "a file where a directory belongs";
  auto r = InstallSkills("user", dir, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "failed to create directory " + dir + "/quorvel-models: mkdir " + dir +
                              "/quorvel-models: not a directory");
  EXPECT_TRUE(fs::exists(dir + "/quorvel-generate/SKILL.md"));
}

TEST(SkillInstaller, ScopeResolution) {
  Result<std::string> home(std::string("/h")), cwd(std::string("/w"));
  EXPECT_EQ(ScopeSkillsDir("user", home, cwd).value, "/h/.claude/skills");
  EXPECT_EQ(ScopeSkillsDir("project", home, cwd).value, "/w/.claude/skills");
  EXPECT_EQ(ScopeSkillsDir("Project", home, cwd).err.text(), "invalid scope \"Project\": must be 'user' or 'project'");
  Result<std::string> noHome(Error("$HOME is not defined"));
  EXPECT_EQ(ScopeSkillsDir("user", noHome, cwd).err.text(), "failed to get home directory: $HOME is not defined");
  EXPECT_EQ(SkillsDirUnder(""), ".claude/skills");
}

TEST(SkillInstaller, UninstallAndList) {
  qvunit::TempDir home, project;
  std::string user = SkillsDirUnder(home.path());
  auto none = UninstallSkills("user", user);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(encode(ToJson(none.value)),
            R"({"success":true,"scope":"user","removed":null,"not_found":["quorvel","quorvel-generate","quorvel-models","quorvel-jobs"],"message":"No Quorvel skills found to remove."})");

  ASSERT_TRUE(InstallSkills("user", user, false).ok());
  std::string proj = SkillsDirUnder(project.path());
  ASSERT_TRUE(InstallSkills("project", proj, false).ok());
  fs::create_directories(CommandsDirUnder(project.path()));
  std::ofstream(CommandsDirUnder(project.path()) + "/jobs-quorvel.md") << "old";
  auto list = ListSkills(user, proj, CommandsDirUnder(home.path()), CommandsDirUnder(project.path()));
  ASSERT_EQ(list.skills.size(), 8u);
  EXPECT_EQ(list.skills[0].scope, "user");
  EXPECT_EQ(list.skills[4].scope, "project");
  EXPECT_EQ(list.skills[5].name, "quorvel-generate");
  ASSERT_EQ(list.legacy.size(), 1u);
  EXPECT_EQ(list.legacy[0].name, "jobs-quorvel");
  EXPECT_EQ(list.legacy[0].scope, "project (legacy)");
  EXPECT_EQ(list.message, "Found 8 skills. 1 legacy commands found (consider migrating with 'quorvel skill install').");

  std::ofstream(user + "/quorvel-jobs/notes.txt") << "user's own file";
  auto removed = UninstallSkills("user", user);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value.removed.size(), 4u);
  EXPECT_EQ(removed.value.message, "Removed 4 skills.");
  EXPECT_FALSE(fs::exists(user + "/quorvel-jobs"));

  auto onlyLegacy = ListSkills(user, user, CommandsDirUnder(project.path()), CommandsDirUnder(home.path()));
  EXPECT_EQ(encode(ToJson(onlyLegacy)).substr(0, 30), R"({"success":true,"skills":null,)");
  EXPECT_EQ(onlyLegacy.message.rfind("Found 0 skills.", 0), 0u);
  EXPECT_EQ(ListSkills(user, user, user, user).message,
            "No Quorvel skills installed. Run 'quorvel skill install' to install.");
}

TEST(SkillInstaller, LegacyCommandsTwice) {
  qvunit::TempDir project;
  std::string dir = CommandsDirUnder(project.path());
  auto first = InstallLegacyCommands(dir, false);
  ASSERT_TRUE(first.ok()) << first.err.text();
  EXPECT_EQ(first.value.copied,
            (std::vector<std::string>{"generate-image-quorvel.md", "jobs-quorvel.md", "models-quorvel.md"}));
  EXPECT_EQ(first.value.message, "Copied 3 files. Claude Code commands are ready.");
  auto second = InstallLegacyCommands(dir, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(encode(ToJson(second.value)),
            R"({"success":true,"target_dir":")" + dir +
                R"(","copied":null,"skipped":["generate-image-quorvel.md","jobs-quorvel.md","models-quorvel.md"],)"
                R"("message":"All files already exist. Use --force to overwrite.","warning":"DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format."})");
}

}  // namespace
}  // namespace quorvel::skills
