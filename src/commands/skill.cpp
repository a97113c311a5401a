// `quorvel skill install|uninstall|list` and the deprecated
// `quorvel init claude-code`: the client's documents for Claude Code.
#include "commands/skill.h"
#include "commands/commands.h"
#include "output/output.h"
#include "skills/installer.h"
#include "util/env.h"
#include "util/path.h"

namespace quorvel::commands {

namespace {

// The lookup's Result is passed on unopened because callers differ: scopeBaseOrFail hands it to
// ScopeBaseDir, while skillListRun carries on without a home.
Result<std::string> homeDir(const Factory& f) { return f.Paths().HomeDir(); }

// Resolved at each call, so it follows the directory the process is in when the handler runs, not
// when the command tree was built.
Result<std::string> workingDir() { return util::AbsPath("."); }

// The directory a scope's skills go beneath: home or the working directory.
std::string scopeBaseOrFail(const Factory& f, const std::string& scope) {
  // Both lookups run whatever the scope is and go in unchecked. Whether a failed one matters is
  // left to ScopeBaseDir, and only its answer is tested here.
  auto dir = skills::ScopeBaseDir(scope, homeDir(f), workingDir());
  // Relies on Fail not returning; otherwise the next line would read the value of a failed Result.
  // The handlers below use the same pattern.
  if (!dir.ok()) output::Fail(dir.err);
  return dir.value;
}

}  // namespace

// The base is settled before InstallSkills is called, so a scope that cannot be resolved ends the
// command with nothing installed. The scope is passed along with the base it produced, and the two
// must stay a pair.
void skillInstallRun(skillInstallOptions& o) {
  std::string base = scopeBaseOrFail(*o.f, o.scope);
  auto r = skills::InstallSkills(o.scope, base, o.force);
  if (!r.ok()) output::Fail(r.err);
  output::Print(o.f->io.out, skills::ToJson(r.value));
}

void skillUninstallRun(skillUninstallOptions& o) {
  std::string base = scopeBaseOrFail(*o.f, o.scope);
  auto r = skills::UninstallSkills(o.scope, base);
  if (!r.ok()) output::Fail(r.err);
  output::Print(o.f->io.out, skills::ToJson(r.value));
}

void skillListRun(skillListOptions& o) {
  // Without a home directory the user locations are taken relative to the
  // working directory; the project locations are relative anyway.
  auto home = homeDir(*o.f);
  std::string base = home.ok() ? home.value : "";
  // The order is user skills, project skills, user commands, project commands. Each pair comes
  // from the same function, so swapping its two arguments would still compile but exchange the
  // user and project locations.
  output::Print(o.f->io.out, skills::ToJson(skills::ListSkills(skills::SkillsDirUnder(base), skills::SkillsDirUnder(""),
                                                  skills::CommandsDirUnder(base), skills::CommandsDirUnder(""))));
}

// Takes no scope: the base is the working directory itself, so a failed home lookup cannot stop
// this command.
void initClaudeCodeRun(initClaudeCodeOptions& o) {
  auto cwd = workingDir();
  if (!cwd.ok()) output::Fail(cwd.err.Wrap("failed to get current directory"));
  auto r = skills::InstallLegacyCommands(cwd.value, o.force);
  if (!r.ok()) output::Fail(r.err);
  output::Print(o.f->io.out, skills::ToJson(r.value));
}

std::unique_ptr<cli::Command> skillInstallCmd(Factory& f, RunFunc<skillInstallOptions> runF) {
  auto o = newOptions<skillInstallOptions>(f);
  // The handler and the flags below share the one options object: parsing writes into it by
  // address and skillInstallRun then reads it. No argument binder is given, unlike in scrapeCmd,
  // so only flags set options: `-s project -f` gives scope "project" and force true.
  auto c = std::make_unique<cli::Command>("install", "Install Quorvel skills for Claude Code", cli::Args::Any(),
                                          runWith(o, std::move(runF), skillInstallRun));
  c->longHelp =
      "Install Quorvel skills to enable Claude Code integration.\n\n"
      "Scopes:\n"
      "  user      Install to ~/.claude/skills/ (default, works across all projects)\n"
      "  project   Install to .claude/skills/ (current project only)\n\n"
      "The main 'quorvel' skill provides comprehensive CLI documentation.\n"
      "Additional skills (quorvel-generate, quorvel-models, quorvel-jobs) provide\n"
      "detailed workflows for specific tasks.\n\n"
      "Examples:\n"
      "  quorvel skill install                    # Install to ~/.claude/skills/\n"
      "  quorvel skill install --scope project    # Install to ./.claude/skills/\n"
      "  quorvel skill install --force            # Overwrite existing skills";
  // The text is not checked against the two scopes here; it reaches ScopeBaseDir as typed once the
  // handler runs.
  c->StringVar(&o->scope, "scope", 's', "user", "Installation scope: user or project");
  c->BoolVar(&o->force, "force", 'f', false, "Overwrite existing skills");
  return c;
}

std::unique_ptr<cli::Command> skillUninstallCmd(Factory& f, RunFunc<skillUninstallOptions> runF) {
  auto o = newOptions<skillUninstallOptions>(f);
  auto c = std::make_unique<cli::Command>("uninstall", "Remove installed Quorvel skills", cli::Args::Any(),
                                          runWith(o, std::move(runF), skillUninstallRun));
  c->longHelp =
      "Remove Quorvel skills from Claude Code.\n\n"
      "Examples:\n"
      "  quorvel skill uninstall                  # Remove from ~/.claude/skills/\n"
      "  quorvel skill uninstall --scope project  # Remove from ./.claude/skills/";
  // Keep this default equal to the one in skillInstallCmd, so that a plain uninstall looks where a
  // plain install wrote.
  c->StringVar(&o->scope, "scope", 's', "user", "Uninstall scope: user or project");
  return c;
}

std::unique_ptr<cli::Command> skillListCmd(Factory& f, RunFunc<skillListOptions> runF) {
  auto o = newOptions<skillListOptions>(f);
  auto c = std::make_unique<cli::Command>("list", "List installed Quorvel skills", cli::Args::Any(),
                                          runWith(o, std::move(runF), skillListRun));
  c->longHelp = "List all installed Quorvel skills and their locations.";
  return c;
}

std::unique_ptr<cli::Command> skillCmd(Factory& f) {
  auto c = std::make_unique<cli::Command>("skill", "Manage Claude Code skills");
  c->longHelp =
      "Manage Quorvel skills for Claude Code.\n\n"
      "Commands:\n"
      "  install     Install Quorvel skills for Claude Code\n"
      "  uninstall   Remove installed Quorvel skills\n"
      "  list        List installed Quorvel skills\n\n"
      "Skills provide Claude Code with knowledge about the Quorvel CLI,\n"
      "enabling AI-assisted image and video generation.";
  // The builders run later and hold f by reference, so the factory must outlive the command tree.
  // Each name is repeated in its builder, and the long help above lists the subcommands by hand; a
  // new or renamed one has to be changed in all these places.
  c->AddLazyCommand("install", [&f] { return skillInstallCmd(f); });
  c->AddLazyCommand("uninstall", [&f] { return skillUninstallCmd(f); });
  c->AddLazyCommand("list", [&f] { return skillListCmd(f); });
  return c;
}

std::unique_ptr<cli::Command> initClaudeCodeCmd(Factory& f, RunFunc<initClaudeCodeOptions> runF) {
  auto o = newOptions<initClaudeCodeOptions>(f);
  auto c = std::make_unique<cli::Command>("claude-code", "Set up Claude Code skills (deprecated)", cli::Args::Any(),
                                          runWith(o, std::move(runF), initClaudeCodeRun));
  c->longHelp =
      "DEPRECATED: Use 'quorvel skill install --scope project' instead.\n\n"
      "This command installs legacy command files to .claude/commands/.\n"
      "The new skill format uses .claude/skills/ and follows the Agent Skills standard.";
  c->BoolVar(&o->force, "force", 'f', false, "Overwrite existing files");
  return c;
}

std::unique_ptr<cli::Command> initCmd(Factory& f) {
  auto c = std::make_unique<cli::Command>("init", "Initialize agent integrations (deprecated, use 'quorvel skill')");
  c->longHelp =
      "Initialize Quorvel CLI integrations for AI coding agents.\n\n"
      "DEPRECATED: Use 'quorvel skill install' instead.\n\n"
      "This command is kept for backward compatibility.";
  // Built at once rather than lazily, so the options of `claude-code` exist as soon as `init`
  // does.
  c->AddCommand(initClaudeCodeCmd(f));
  return c;
}

}  // namespace quorvel::commands
