// The embedded skill documents and their installer: the set's paths and
// front matter, the installer's results on real directories, and every
// command line the documents show checked against the real command tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "cli/command.h"
#include "commands/commands.h"
#include "commands/factory.h"
#include "output/json.h"
#include "skills/addresses.h"
#include "skills/installer.h"
#include "test_env.h"
#include "util/fileio.h"

namespace quorvel::skills {
namespace {

namespace fs = std::filesystem;

// Checks the embedded documents in three ways: their contents, the command lines they show, and
// what installing them does to real directories. Command lines are cut out of the text, split into
// words and walked down the tree from BuildTree. Installer tests work in temporary directories and
// compare files, messages and JSON records. The tests with planted links and FIFOs run from
// tables: plant a layout, run one operation, then look at the project and at a directory beside
// it. These paths stand in the order of SkillNames(), and several tests use one index for both.
const std::vector<std::string> kSkillPaths = {
    "agent_setup/claude-code/skills/quorvel/SKILL.md", "agent_setup/claude-code/skills/quorvel-generate/SKILL.md",
    "agent_setup/claude-code/skills/quorvel-models/SKILL.md", "agent_setup/claude-code/skills/quorvel-jobs/SKILL.md"};
// The order is free here: the list is either sorted before it is compared or simply looped over.
const std::vector<std::string> kCommandPaths = {"agent_setup/claude-code/commands/generate-image-quorvel.md",
                                                "agent_setup/claude-code/commands/jobs-quorvel.md",
                                                "agent_setup/claude-code/commands/models-quorvel.md"};

// The front matter between the leading "---" lines: top-level keys.
std::vector<std::string> frontMatterKeys(std::string_view doc) {
  std::vector<std::string> keys;
  // A document without the opening line gives no keys, which then fails the caller's comparison.
  if (doc.substr(0, 4) != "---\n") return keys;
  size_t end = doc.find("\n---\n", 3);
  if (end == std::string_view::npos) return keys;
  std::istringstream in(std::string(doc.substr(4, end - 4)));
  std::string line;
  while (std::getline(in, line)) {
    // An indented line belongs to the value of the key above it, as "  version:" does under
    // metadata, so it is no top-level key.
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
  // The embedded set is expected in path order. Whole lists are compared, so an extra document
  // fails the test just as a missing one does.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);

  auto main = ReadEmbedded(kSkillPaths[0]);
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(frontMatterKeys(main.value),
            (std::vector<std::string>{"name", "description", "metadata", "compatibility", "allowed-tools"}));
  EXPECT_NE(main.value.find("\n  version: \"1.0\"\n"), std::string_view::npos);
  EXPECT_NE(main.value.find("allowed-tools: Bash(quorvel:*)\n"), std::string_view::npos);
  // Built from the constant the program uses, so a change of address in only one of the two places
  // fails here.
  EXPECT_NE(main.value.find(std::string("curl -fsSL ") + kInstallScriptURL + " | sh"), std::string_view::npos);
  EXPECT_NE(main.value.find(kRemoteSignInURL), std::string_view::npos);
  EXPECT_NE(main.value.find("quorvel login --token <token>"), std::string_view::npos);
  for (size_t i = 0; i < kSkillPaths.size(); i++) {
    auto doc = ReadEmbedded(kSkillPaths[i]);
    ASSERT_TRUE(doc.ok());
    auto keys = frontMatterKeys(doc.value);
    // Stops the test before keys[0] and keys[1] are read from a list that is too short.
    ASSERT_GE(keys.size(), 2u) << kSkillPaths[i];
    EXPECT_EQ(keys[0], "name");
    EXPECT_EQ(keys[1], "description");
    // The newline in front ties the match to the start of a line, and the name must be the one
    // SkillNames() gives at the same index.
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
  // The pattern ends an address at white space, a closing parenthesis, a quote, a backtick or a
  // pipe, so Markdown and shell syntax around it stay out of the match.
  for (const auto& [path, data] : EmbeddedFiles()) {
    // The regex iterator points into the string it searches, so the text is copied into a named
    // string that lives as long as the loop.
    std::string text(data);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), url); it != std::sregex_iterator(); ++it) {
      // A full stop or comma after an address matches the pattern too, and is taken off the end
      // before the comparison.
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
  // Tells an empty quoted word from no word at all: '' leaves cur empty as well, but must still be
  // pushed as a word.
  bool inWord = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    // A quoted part is added to the word in progress, so --set='a b' stays one word, "--set=a b".
    // Backslashes have no special meaning here.
    if (c == '\'' || c == '"') {
      size_t close = line.find(c, i + 1);
      // A quote that is never closed runs to the end of the line.
      if (close == std::string::npos) close = line.size();
      cur += line.substr(i + 1, close - i - 1);
      inWord = true;
      // Left on the closing quote; the loop's own step moves past it.
      i = close;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else if (!inWord && (c == '#' || c == '|' || c == ';' || c == '>' || c == '&')) {
      // Reached only between words, so a # or & in the middle of a word, as in a#b, is an ordinary
      // character.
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
    // The space belongs to the prefix: a span with only the bare name, or with a skill name such
    // as quorvel-jobs, is not taken for a command line.
    return s.rfind("quorvel ", 0) == 0 || s.rfind("./build/quorvel ", 0) == 0;
  };
  std::istringstream in{std::string(doc)};
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    // On a blank line the search finds nothing and returns npos; min() turns that into the line's
    // length, so substr gives an empty string instead of throwing.
    std::string t = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (t.rfind("```", 0) == 0) {
      // Opening and closing fences both land here, since the test looks only at the three
      // backticks and ignores a language name after them.
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      if (isCommand(t)) out.push_back(t);
      continue;
    }
    for (size_t open = line.find('`'); open != std::string::npos;) {
      size_t close = line.find('`', open + 1);
      // A backtick without a partner on the same line ends the scan, so a span never reaches into
      // the next line.
      if (close == std::string::npos) break;
      std::string span = line.substr(open + 1, close - open - 1);
      if (isCommand(span)) out.push_back(span);
      // Looks past the closing backtick; starting on it would pair it with the next opening one
      // and take the text between two spans for code.
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// "" when the line names an existing command with flags it has.
std::string checkAgainstTree(cli::Command& root, const std::string& line) {
  auto words = shellWords(line);
  cli::Command* cmd = &root;
  // Word 0 is the program itself, by either of its paths, so the walk starts at word 1.
  size_t i = 1;
  for (; i < words.size() && words[i][0] != '-'; i++) {
    cli::Command* child = cmd->Find(words[i]);
    // The first word that is no subcommand ends the descent; whether it may stand there as an
    // argument is decided in the loop below.
    if (child == nullptr) break;
    cmd = child;
  }
  // A line that never gets below the root fails, whatever flags follow; "quorvel frobnicate" ends
  // here.
  if (cmd == &root) return "no such command";
  for (; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') {
      // A command that can run may take arguments, and the value after a flag also arrives here,
      // so both pass unchecked. A command without run only groups others, so the word must be a
      // wrong subcommand: "wiat" in "quorvel job wiat gen_1".
      if (!cmd->run) return "\"" + w + "\" is not a subcommand of " + cmd->CommandPath();
      continue;
    }
    // Accepted on every command without a look at its flag list.
    if (w == "--help" || w == "-h") continue;
    if (w[1] == '-') {
      // Cuts off "=value" and the two dashes: in "--limit=2" the sign is at index 7, so five
      // characters from index 2 give "limit".
      std::string name = w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
      if (cmd->LookupFlag(name) == nullptr) return cmd->CommandPath() + " has no flag --" + name;
    } else {
      bool found = false;
      // Only a dash and a single letter can match, so short flags run together, or with the value
      // attached, count as unknown.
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
    // Without this, a document from which no line was extracted would pass, because the loop below
    // would have nothing to check.
    EXPECT_FALSE(lines.empty()) << path << " shows no command line";
    for (const auto& line : lines) EXPECT_EQ(checkAgainstTree(*root, line), "") << path << ": " << line;
  }
}

// Tests the checker itself, so that the test above cannot pass just because it accepts everything.
// One correct line goes through, then lines with one fault each: a misspelt subcommand, an unknown
// long flag, an unknown short flag and an unknown command.
TEST(SkillDocuments, TheCheckerCatchesDriftedLines) {
  commands::Factory f = commands::SystemFactory();
  auto root = commands::BuildTree(f);
  EXPECT_EQ(checkAgainstTree(*root, "quorvel job wait gen_1 --download -o ./x.png"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel job wiat gen_1"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel job wait gen_1 --no-such-flag"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel job wait gen_1 -z"), "");
  EXPECT_NE(checkAgainstTree(*root, "quorvel frobnicate"), "");
  // The pipe stays in the extracted line; shellWords is what drops it and everything after it.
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
  auto first = InstallSkills("user", home.path(), false);
  ASSERT_TRUE(first.ok()) << first.err.text();
  ASSERT_EQ(first.value.installed.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(first.value.installed[i].name, SkillNames()[i]);
    std::string file = dir + "/" + SkillNames()[i] + "/SKILL.md";
    EXPECT_EQ(first.value.installed[i].path, file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The size on disk must equal that of the embedded document, which catches a file cut short.
    EXPECT_EQ(static_cast<size_t>(st.st_size), ReadEmbedded(kSkillPaths[i]).value.size());
  }
  std::string j = encode(ToJson(first.value));
  // An empty skipped list leaves its key out, whereas an empty installed list, as in the second
  // run, prints as null.
  EXPECT_EQ(j.find("\"skipped\""), std::string::npos);
  EXPECT_NE(j.find("\"message\":\"Installed 4 skills. Claude Code integration is ready.\""), std::string::npos);

  auto again = InstallSkills("user", home.path(), false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.skipped.size(), 4u);
  EXPECT_NE(encode(ToJson(again.value)).find("\"installed\":null,\"skipped\":[{\"name\":\"quorvel\""),
            std::string::npos);
  EXPECT_EQ(again.value.message, "All skills already exist. Use --force to overwrite.");

  // Far shorter than the document, so the size check after the forced run proves that the text was
  // replaced.
  std::ofstream(dir + "/quorvel/SKILL.md") << "changed";
  auto forced = InstallSkills("user", home.path(), true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced.value.installed.size(), 4u);
  EXPECT_EQ(fs::file_size(dir + "/quorvel/SKILL.md"), ReadEmbedded(kSkillPaths[0]).value.size());

  // Only quorvel-jobs present, and an empty quorvel directory: installed into.
  qvunit::TempDir other;
  std::string d2 = SkillsDirUnder(other.path());
  fs::create_directories(d2 + "/quorvel-jobs");
  fs::create_directories(d2 + "/quorvel");
  std::ofstream(d2 + "/quorvel-jobs/SKILL.md") << "mine";
  auto partial = InstallSkills("project", other.path(), false);
  ASSERT_TRUE(partial.ok());
  // Three of four: the empty quorvel directory does not count as installed, because the presence
  // of SKILL.md decides and not that of its directory.
  EXPECT_EQ(partial.value.installed.size(), 3u);
  ASSERT_EQ(partial.value.skipped.size(), 1u);
  EXPECT_EQ(partial.value.skipped[0].name, "quorvel-jobs");
  EXPECT_EQ(partial.value.message, "Installed 3 skills. 1 skipped (already exist).");
}

// Skills are installed in the order of SkillNames(), so quorvel and quorvel-generate are already
// written when quorvel-models fails. They are left in place, and the error names the directory
// that could not be made.
TEST(SkillInstaller, AFailureStopsAndKeepsEarlierSkills) {
  qvunit::TempDir home;
  std::string dir = SkillsDirUnder(home.path());
  fs::create_directories(dir);
  std::ofstream(dir + "/quorvel-models") << "a file where a directory belongs";
  auto r = InstallSkills("user", home.path(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.text(), "failed to create directory " + dir + "/quorvel-models: mkdir " + dir +
                              "/quorvel-models: not a directory");
  EXPECT_TRUE(fs::exists(dir + "/quorvel-generate/SKILL.md"));
}

TEST(SkillInstaller, ScopeResolution) {
  // Both directories are passed in as results, so a missing home can be played through without
  // touching the environment.
  Result<std::string> home(std::string("/h")), cwd(std::string("/w"));
  EXPECT_EQ(ScopeSkillsDir("user", home, cwd).value, "/h/.claude/skills");
  EXPECT_EQ(ScopeSkillsDir("project", home, cwd).value, "/w/.claude/skills");
  // The scope is matched exactly, so a capital letter is enough to be refused.
  EXPECT_EQ(ScopeSkillsDir("Project", home, cwd).err.text(), "invalid scope \"Project\": must be 'user' or 'project'");
  Result<std::string> noHome(Error("$HOME is not defined"));
  EXPECT_EQ(ScopeSkillsDir("user", noHome, cwd).err.text(), "failed to get home directory: $HOME is not defined");
  // An empty base gives a relative path, without a slash in front that would make it start at the
  // root.
  EXPECT_EQ(SkillsDirUnder(""), ".claude/skills");
}

TEST(SkillInstaller, UninstallAndList) {
  qvunit::TempDir home, project;
  std::string user = SkillsDirUnder(home.path());
  auto none = UninstallSkills("user", home.path());
  // Finding nothing to remove is a success: every name is listed under not_found and removed
  // prints as null.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(encode(ToJson(none.value)),
            R"({"success":true,"scope":"user","removed":null,"not_found":["quorvel","quorvel-generate",)"
                R"("quorvel-models","quorvel-jobs"],"message":"No Quorvel skills found to remove."})");

  ASSERT_TRUE(InstallSkills("user", home.path(), false).ok());
  std::string proj = SkillsDirUnder(project.path());
  ASSERT_TRUE(InstallSkills("project", project.path(), false).ok());
  fs::create_directories(CommandsDirUnder(project.path()));
  std::ofstream(CommandsDirUnder(project.path()) + "/jobs-quorvel.md") << "old";
  auto list = ListSkills(user, proj, CommandsDirUnder(home.path()), CommandsDirUnder(project.path()));
  // Four skills in each of two scopes, the user's first: index 4 is the first of the project and
  // index 5 its second.
  ASSERT_EQ(list.skills.size(), 8u);
  EXPECT_EQ(list.skills[0].scope, "user");
  EXPECT_EQ(list.skills[4].scope, "project");
  EXPECT_EQ(list.skills[5].name, "quorvel-generate");
  ASSERT_EQ(list.legacy.size(), 1u);
  EXPECT_EQ(list.legacy[0].name, "jobs-quorvel");
  EXPECT_EQ(list.legacy[0].scope, "project (legacy)");
  EXPECT_EQ(list.message, "Found 8 skills. 1 legacy commands found (consider migrating with 'quorvel skill install').");

  // A file the installer never wrote, to show that uninstalling takes the skill's directory as a
  // whole, with all it holds.
  std::ofstream(user + "/quorvel-jobs/notes.txt") << "user's own file";
  auto removed = UninstallSkills("user", home.path());
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value.removed.size(), 4u);
  EXPECT_EQ(removed.value.message, "Removed 4 skills.");
  EXPECT_FALSE(fs::exists(user + "/quorvel-jobs"));

  // Both skill arguments name the user directory, now emptied, so the one legacy command file is
  // all that is left to list. It is passed in the user's place this time.
  auto onlyLegacy = ListSkills(user, user, CommandsDirUnder(project.path()), CommandsDirUnder(home.path()));
  EXPECT_EQ(encode(ToJson(onlyLegacy)).substr(0, 30), R"({"success":true,"skills":null,)");
  // Searching backwards from position 0 can only match at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(onlyLegacy.message.rfind("Found 0 skills.", 0), 0u);
  EXPECT_EQ(ListSkills(user, user, user, user).message,
            "No Quorvel skills installed. Run 'quorvel skill install' to install.");
}

// The second run finds all three files present and copies none; that is still a success, with
// copied as null. The deprecation warning is part of the record even when nothing was written.
TEST(SkillInstaller, LegacyCommandsTwice) {
  qvunit::TempDir project;
  std::string dir = CommandsDirUnder(project.path());
  auto first = InstallLegacyCommands(project.path(), false);
  ASSERT_TRUE(first.ok()) << first.err.text();
  EXPECT_EQ(first.value.copied,
            (std::vector<std::string>{"generate-image-quorvel.md", "jobs-quorvel.md", "models-quorvel.md"}));
  EXPECT_EQ(first.value.message, "Copied 3 files. Claude Code commands are ready.");
  auto second = InstallLegacyCommands(project.path(), false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(encode(ToJson(second.value)),
            R"({"success":true,"target_dir":")" + dir +
                R"(","copied":null,"skipped":["generate-image-quorvel.md","jobs-quorvel.md","models-quorvel.md"],)"
                R"("message":"All files already exist. Use --force to overwrite.",)"
                R"("warning":"DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format."})");
}

// ---- hostile checkouts -------------------------------------------------------------------------
//
// A repository can carry links, FIFOs and files in .claude. Each row plants
// one layout in a project next to an "outside" directory (standing for the
// user's home), runs one installer on the project, and checks that nothing
// outside changed and what became of the planted names.

enum class Op { Skills, SkillsForce, Commands, CommandsForce, Uninstall };
// What a name in the project holds afterwards: the embedded document it is
// named after (as a regular file), still a link, nothing, or the planted
// "stale" text.
enum class Holds { Embedded, Link, Absent, Stale };

// Plants the entries of one case. Names are relative to project, or to outside for outsideFile,
// and missing parent directories are made first. A link's target is stored as given, so a relative
// one counts from the directory that holds the link.
struct Layout {
  std::string project, outside;
  void dir(const std::string& rel) const { fs::create_directories(project + "/" + rel); }
  void file(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(project + "/" + rel).parent_path());
    std::ofstream(project + "/" + rel) << text;
  }
  void link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(project + "/" + rel).parent_path());
    fs::create_symlink(target, project + "/" + rel);
  }
  void fifo(const std::string& rel) const {
    fs::create_directories(fs::path(project + "/" + rel).parent_path());
    ASSERT_EQ(mkfifo((project + "/" + rel).c_str(), 0644), 0);
  }
  void outsideFile(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(outside + "/" + rel).parent_path());
    std::ofstream(outside + "/" + rel) << text;
  }
};

// One row of the table. plant is a plain function pointer, so its lambda captures nothing and
// takes both directories from the Layout. after lists only the names worth a look, and may be
// empty where the error and an unchanged outside directory say enough.
struct HostileCase {
  const char* name;
  void (*plant)(const Layout&);
  Op op;
  std::string wantErr;  // "" for success; else a part of the error text
  std::vector<std::pair<std::string, Holds>> after;
};

// Every entry under root with its kind and contents or link target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // By default this iterator does not descend into links to directories, so the walk stays below
  // root.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Asked first, because is_directory follows a link and would record a link to a directory as
    // "dir".
    if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = "file " + quorvel::util::ReadFile(it->path().string(), quorvel::util::kNoSizeLimit).value;
  }
  return out;
}

// The embedded document a project path stands for.
std::string embeddedFor(const std::string& rel) {
  const std::string skills = ".claude/skills/", commands = ".claude/commands/";
  // For example ".claude/skills/quorvel/SKILL.md" becomes kSkillsRoot followed by
  // "/quorvel/SKILL.md".
  if (rel.rfind(skills, 0) == 0) return std::string(kSkillsRoot) + "/" + rel.substr(skills.size());
  // Any other path is taken for a command file, so callers may pass only names below one of the
  // two prefixes.
  return std::string(kCommandsRoot) + "/" + rel.substr(commands.size());
}

// Reduces the different results of the installers to their error, which tests false on success, so
// that one table can drive them all.
Error runOp(Op op, const std::string& base) {
  switch (op) {
    case Op::Skills:
    case Op::SkillsForce:
      return InstallSkills("project", base, op == Op::SkillsForce).err;
    case Op::Commands:
    case Op::CommandsForce:
      return InstallLegacyCommands(base, op == Op::CommandsForce).err;
    case Op::Uninstall:
      return UninstallSkills("project", base).err;
  }
  return Error("unknown operation");
}

// Runs op with a time limit. Writing onto a FIFO blocks until a reader comes:
// past the limit every FIFO in the project is opened for reading, which lets
// a blocked writer finish, so a hang fails the test instead of stalling it.
Error runOpWithin(Op op, const std::string& base, std::chrono::seconds limit) {
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  // The worker uses this function's locals by reference, so both branches below must join it
  // before returning.
  std::thread worker([&] { done.set_value(runOp(op, base)); });
  if (result.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "the installer was still running after " << limit.count() << " s";
    std::vector<int> readers;
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      // Without O_NONBLOCK this open would itself wait for a writer on any FIFO that nobody is
      // writing to.
      if (e.is_fifo()) readers.push_back(::open(e.path().c_str(), O_RDONLY | O_NONBLOCK));
    }
    worker.join();
    // Closed only after the join: a writer whose FIFO has lost its last reader gets SIGPIPE, which
    // would end the whole test program.
    for (int fd : readers) ::close(fd);
  } else {
    worker.join();
  }
  return result.get();
}

TEST(SkillInstaller, HostileCheckoutsNeverLeadOutside) {
  const char* jobs = ".claude/skills/quorvel-jobs/SKILL.md";
  const char* models = ".claude/commands/models-quorvel.md";
  const std::vector<HostileCase> cases = {
      // SKILL.md leading to a file of the user's.
      {"link to a file outside, --force replaces the link",
       [](const Layout& l) {
         l.outsideFile("bashrc", "mine");
         // Four steps up from quorvel-jobs: skills, .claude, project and the common root, where
         // outside lies next to project.
         l.link(".claude/skills/quorvel-jobs/SKILL.md", "../../../../outside/bashrc");
       },
       Op::SkillsForce, "", {{jobs, Holds::Embedded}}},
      {"link to a file outside, skipped without --force",
       [](const Layout& l) {
         l.outsideFile("bashrc", "mine");
         // The same layout as above, now without force: the link must still be there afterwards,
         // and the other skills are installed all the same.
         l.link(".claude/skills/quorvel-jobs/SKILL.md", "../../../../outside/bashrc");
       },
       Op::Skills, "", {{jobs, Holds::Link}, {".claude/skills/quorvel/SKILL.md", Holds::Embedded}}},
      {"dangling link counts as present without --force",
       [](const Layout& l) { l.link(".claude/skills/quorvel-jobs/SKILL.md", l.outside + "/created"); },
       Op::Skills, "", {{jobs, Holds::Link}}},
      {"dangling link replaced by a regular file with --force",
       [](const Layout& l) { l.link(".claude/skills/quorvel-jobs/SKILL.md", l.outside + "/created"); },
       Op::SkillsForce, "", {{jobs, Holds::Embedded}}},
      // Names that are no files at all are refused unopened.
      {"FIFO SKILL.md with --force", [](const Layout& l) { l.fifo(".claude/skills/quorvel-jobs/SKILL.md"); },
       Op::SkillsForce, "/.claude/skills/quorvel-jobs/SKILL.md is not a regular file",
       {{".claude/skills/quorvel-models/SKILL.md", Holds::Embedded}}},
      {"FIFO SKILL.md without --force", [](const Layout& l) { l.fifo(".claude/skills/quorvel-jobs/SKILL.md"); },
       Op::Skills, "/.claude/skills/quorvel-jobs/SKILL.md is not a regular file", {}},
      {"directory named SKILL.md with --force", [](const Layout& l) { l.dir(".claude/skills/quorvel/SKILL.md"); },
       Op::SkillsForce, "/.claude/skills/quorvel/SKILL.md is not a regular file", {}},
      // Links in place of the directories on the way.
      {"skill directory a link to a directory outside",
       [](const Layout& l) {
         // The target exists and is empty, so a SKILL.md written through the link would show up as
         // a new entry in the snapshot.
         fs::create_directories(l.outside + "/skill");
         l.link(".claude/skills/quorvel-models", l.outside + "/skill");
       },
       Op::SkillsForce, "/.claude/skills/quorvel-models is a symbolic link, not a directory",
       {{".claude/skills/quorvel-generate/SKILL.md", Holds::Embedded}}},
      {"skill directory a dangling link",
       [](const Layout& l) { l.link(".claude/skills/quorvel", l.outside + "/made"); }, Op::Skills,
       "/.claude/skills/quorvel is a symbolic link, not a directory", {}},
      {".claude/skills a link", [](const Layout& l) { l.link(".claude/skills", l.outside); }, Op::Skills,
       "/.claude/skills is a symbolic link, not a directory", {}},
      {".claude a link, skills", [](const Layout& l) { l.link(".claude", l.outside); }, Op::Skills,
       "/.claude is a symbolic link, not a directory", {}},
      {".claude a link, commands", [](const Layout& l) { l.link(".claude", l.outside); }, Op::Commands,
       "/.claude is a symbolic link, not a directory", {}},
      {".claude/commands a link", [](const Layout& l) { l.link(".claude/commands", l.outside); },
       Op::CommandsForce, "/.claude/commands is a symbolic link, not a directory", {}},
      // The legacy command files.
      {"command file a link to a file outside, --force",
       [](const Layout& l) {
         l.outsideFile("bashrc", "mine");
         // One step fewer than for a skill, since command files lie directly in .claude/commands.
         l.link(".claude/commands/models-quorvel.md", "../../../outside/bashrc");
       },
       Op::CommandsForce, "", {{models, Holds::Embedded}}},
      {"command file a dangling link, skipped without --force",
       [](const Layout& l) { l.link(".claude/commands/models-quorvel.md", l.outside + "/created"); }, Op::Commands,
       "", {{models, Holds::Link}, {".claude/commands/jobs-quorvel.md", Holds::Embedded}}},
      {"command file a dangling link, --force",
       [](const Layout& l) { l.link(".claude/commands/models-quorvel.md", l.outside + "/created"); },
       Op::CommandsForce, "", {{models, Holds::Embedded}}},
      {"stale command file replaced with --force",
       [](const Layout& l) { l.file(".claude/commands/models-quorvel.md", "stale"); }, Op::CommandsForce, "",
       {{models, Holds::Embedded}}},
      {"stale command file kept without --force",
       [](const Layout& l) { l.file(".claude/commands/models-quorvel.md", "stale"); }, Op::Commands, "",
       {{models, Holds::Stale}, {".claude/commands/jobs-quorvel.md", Holds::Embedded}}},
      {"FIFO command file with --force", [](const Layout& l) { l.fifo(".claude/commands/jobs-quorvel.md"); },
       Op::CommandsForce, "/.claude/commands/jobs-quorvel.md is not a regular file", {}},
      // Uninstall removes links, never what they point to.
      {"uninstall: SKILL.md a link to a file outside",
       [](const Layout& l) {
         l.outsideFile("bashrc", "mine");
         l.link(".claude/skills/quorvel-jobs/SKILL.md", "../../../../outside/bashrc");
       },
       Op::Uninstall, "", {{".claude/skills/quorvel-jobs", Holds::Absent}}},
      {"uninstall: skill directory a link to a directory outside",
       [](const Layout& l) {
         // The linked directory looks just like an installed skill, so a removal that followed the
         // link would delete this file. Only the link may go.
         l.outsideFile("skill/SKILL.md", "mine");
         l.link(".claude/skills/quorvel", l.outside + "/skill");
       },
       Op::Uninstall, "", {{".claude/skills/quorvel", Holds::Absent}}},
      {"uninstall: a link to a directory outside inside a skill directory",
       [](const Layout& l) {
         l.outsideFile("docs/notes.txt", "mine");
         l.file(".claude/skills/quorvel/SKILL.md", "stale");
         // The skill directory itself is real and is removed with its contents; the recursive
         // removal has to unlink docs without descending into it.
         l.link(".claude/skills/quorvel/docs", l.outside + "/docs");
       },
       Op::Uninstall, "", {{".claude/skills/quorvel", Holds::Absent}}},
      {"uninstall: .claude a link",
       [](const Layout& l) {
         // Seen through the link, this is the path of an installed skill, yet the operation must
         // stop at .claude with an error.
         l.outsideFile("skills/quorvel/SKILL.md", "mine");
         l.link(".claude", l.outside);
       },
       Op::Uninstall, "/.claude is a symbolic link, not a directory", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvunit::TempDir root;
    // The relative links in the table depend on these two names and on both directories sharing
    // one parent.
    Layout l{root.path() + "/project", root.path() + "/outside"};
    fs::create_directories(l.project);
    fs::create_directories(l.outside);
    c.plant(l);
    // Taken after planting, so the files a case puts outside belong to the state that has to
    // survive.
    const auto outsideBefore = snapshot(l.outside);

    Error err = runOpWithin(c.op, l.project, std::chrono::seconds(5));
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Only the end of the path and the reason are looked for, because the temporary directory in
      // front differs from run to run.
      EXPECT_NE(err.text().find(c.wantErr), std::string::npos) << err.text();
    }
    // Checked for refused operations too: an error does not excuse a file written outside before
    // it.
    EXPECT_EQ(snapshot(l.outside), outsideBefore);
    for (const auto& [rel, holds] : c.after) {
      const std::string path = l.project + "/" + rel;
      // Looks at the name itself. A status that followed links would report a dangling link as
      // absent and a link to a file as a regular file.
      auto st = fs::symlink_status(path);
      switch (holds) {
        case Holds::Absent:
          EXPECT_FALSE(fs::exists(st)) << rel;
          break;
        case Holds::Link:
          EXPECT_TRUE(fs::is_symlink(st)) << rel;
          break;
        case Holds::Embedded:
        case Holds::Stale: {
          // Comes before the read, so a link to a file with the right text still fails.
          if (!fs::is_regular_file(st)) {
            ADD_FAILURE() << rel << " is not a regular file";
            break;
          }
          std::string text = quorvel::util::ReadFile(path, quorvel::util::kNoSizeLimit).value;
          EXPECT_EQ(text, holds == Holds::Stale ? "stale" : std::string(ReadEmbedded(embeddedFor(rel)).value)) << rel;
          break;
        }
      }
    }
    // No temporary file is left behind, whatever happened.
    for (const auto& e : fs::recursive_directory_iterator(l.project)) {
      // A result of 0 would mean that the name begins with ".qv-"; any other position, or no
      // match, passes.
      EXPECT_NE(e.path().filename().string().rfind(".qv-", 0), 0u) << e.path();
    }
  }
}

// --force replaces a document through a new file renamed over its name,
// and the new file keeps the mode of the regular file it replaces (a
// document made private stays private); a link is replaced by a file of the
// usual mode and what it points to keeps its own.
TEST(SkillInstaller, ForceKeepsTheModeOfTheFileItReplaces) {
  // The mask can only be read by setting a new one, so it is set and put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // What a newly created file of mode 0644 ends up with: still 0644 under a mask of 022, but 0600
  // under 077.
  const unsigned usual = 0644u & ~static_cast<unsigned>(mask);
  struct Case {
    const char* name;
    const char* rel;
    Op op;
    unsigned planted;  // 0: a link to a file outside of mode 0600
    unsigned want;
  } cases[] = {
      {"SKILL.md of mode 0600", ".claude/skills/quorvel-jobs/SKILL.md", Op::SkillsForce, 0600u, 0600u},
      {"SKILL.md of mode 0640", ".claude/skills/quorvel-jobs/SKILL.md", Op::SkillsForce, 0640u, 0640u},
      {"SKILL.md of mode 0755", ".claude/skills/quorvel-jobs/SKILL.md", Op::SkillsForce, 0755u, 0755u},
      {"command file of mode 0600", ".claude/commands/jobs-quorvel.md", Op::CommandsForce, 0600u, 0600u},
      {"SKILL.md a link", ".claude/skills/quorvel-jobs/SKILL.md", Op::SkillsForce, 0u, usual},
      {"command file a link", ".claude/commands/jobs-quorvel.md", Op::CommandsForce, 0u, usual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvunit::TempDir root;
    Layout l{root.path() + "/project", root.path() + "/outside"};
    fs::create_directories(l.project);
    l.outsideFile("secret", "mine");
    // With a mask of 022 the new file should get 0644, so a mode copied from the link's target
    // would be noticed.
    ASSERT_EQ(::chmod((l.outside + "/secret").c_str(), 0600), 0);
    const std::string path = l.project + "/" + c.rel;
    if (c.planted == 0) {
      l.link(c.rel, l.outside + "/secret");
    } else {
      l.file(c.rel, "stale");
      // Set by chmod, which ignores the umask, so the planted mode is exact on any machine.
      ASSERT_EQ(::chmod(path.c_str(), c.planted), 0);
    }
    ASSERT_FALSE(runOp(c.op, l.project));
    struct stat st {};
    // lstat does not follow links, so a link that was kept fails the regular file check below.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(quorvel::util::ReadFile(path, quorvel::util::kNoSizeLimit).value,
              std::string(ReadEmbedded(embeddedFor(c.rel)).value));
    // The file outside must keep both its mode and its text, which rules out a write or a chmod
    // that went through the link.
    ASSERT_EQ(::stat((l.outside + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(quorvel::util::ReadFile(l.outside + "/secret", quorvel::util::kNoSizeLimit).value, "mine");
  }
}

}  // namespace
}  // namespace quorvel::skills
