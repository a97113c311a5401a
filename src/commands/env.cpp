// The hidden `env` group: named service environments (local, prod, custom).
// Unlike every other command these print plain text for a person and report
// their failures as the parser does ("Error: ..." and the usage, exit status
// 1), by throwing cli::UsageError.
#include "commands/env.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "api/url.h"
#include "commands/choices.h"
#include "config/config.h"
#include "util/quote.h"

namespace quorvel::commands {

namespace {

// An address as these commands print it: without a password it may hold.
std::string shown(const std::string& url) { return api::RedactURL(url, /*dropQuery=*/false); }

// Shared by set, use and delete, and called by the runWith handler before the run function. The
// index is not checked here: those builders ask for cli::Args::Exactly(1), and a new user of it
// must do the same.
void setName(envOptions& o, const std::vector<std::string>& args) { o.name = args[0]; }

// One log line on standard error: "YYYY/MM/DD HH:MM:SS message" in local time.
void logLine(const Factory& f, const std::string& msg) {
  // The time comes from the factory's clock, so a fixed clock in a test gives a fixed stamp.
  const time_t now = std::chrono::system_clock::to_time_t(f.Now());
  std::tm tm{};
  // localtime_r fills the caller's tm, where localtime would use a buffer shared by the whole
  // process.
  localtime_r(&now, &tm);
  // A stamp with a four-digit year takes 19 characters and the terminator, so 32 leaves room.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  f.io.Log(std::string(stamp) + ' ' + msg + '\n');
}

// "%-10s": the name padded to ten columns; a longer name is kept whole.
std::string padRight(const std::string& s, size_t width) {
  // The size is tested first because width - s.size() is unsigned and would wrap for a longer
  // name. With width 10, "local" gets five spaces and a name of twelve bytes gets none.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The read-modify-write of every env command that changes something: Load,
// change, Save under the configuration's lock; nothing is written when the
// change or the load fails.
Result<config::Config> updateConfig(const Factory& f, const std::function<Error(config::Config&)>& change) {
  return config::Update(f.vars, change);
}

}  // namespace

void envListRun(envOptions& o) {
  auto loaded = config::Load(o.f->vars);
  if (!loaded.ok()) throw cli::UsageError(loaded.err);
  config::Config& cfg = loaded.value;
  // Must come before the environments are listed and cfg.environments is dereferenced. It changes
  // only the loaded copy: listing saves nothing.
  cfg.EnsureEnvironments();
  std::string current = cfg.CurrentEnvName();
  std::string text = "Environments:\n";
  for (const auto& name : cfg.ListEnvironments()) {
    const config::Environment& env = cfg.environments->at(name);
    // The current environment is marked with a star and the others are indented by two spaces, so
    // the names line up. A current "local" starts its line as "* local", then five spaces of
    // padding and the two before "API:".
    text += (name == current ? "* " : "  ") + padRight(name, 10) + "  API: " + shown(env.api_base_url) +
            "  App: " + shown(env.app_url) + (env.token.empty() ? "" : " (logged in)") + "\n";
  }
  o.f->io.Write(text);
}

void envSetRun(envOptions& o) {
  // Both flags default to an empty string, so a flag left out and one given as "" are refused
  // alike. The test comes before updateConfig, so a refused call does not touch the configuration.
  if (o.apiURL.empty() || o.appURL.empty()) throw cli::UsageError("both --api-url and --app-url are required");
  auto updated = updateConfig(*o.f, [&](config::Config& cfg) {
    // The addresses are stored as given; shown is applied only to the log line below. The empty
    // Error tells updateConfig to go on and save.
    cfg.SetEnvironment(o.name, o.apiURL, o.appURL);
    return Error{};
  });
  if (!updated.ok()) throw cli::UsageError(updated.err);
  logLine(*o.f, "Environment " + util::Quote(o.name) + " configured: API=" + shown(o.apiURL) +
                    ", App=" + shown(o.appURL));
}

void envUseRun(envOptions& o) {
  // An error from UseEnvironment goes back through updateConfig, so a refused switch is not saved
  // and ends as a usage error.
  auto updated = updateConfig(*o.f, [&](config::Config& cfg) { return cfg.UseEnvironment(o.name); });
  if (!updated.ok()) throw cli::UsageError(updated.err);
  // updated.value is the configuration after the change. The lookup by name relies on
  // UseEnvironment having accepted that name, which the check above ensures.
  const config::Environment& env = updated.value.environments->at(o.name);
  logLine(*o.f, "Switched to environment " + util::Quote(o.name) + " (API: " + shown(env.api_base_url) +
                    ", App: " + shown(env.app_url) + ")");
  // A missing token is only a note: the switch is already saved and the command still succeeds.
  if (env.token.empty()) {
    logLine(*o.f, "Note: You are not logged in to this environment. Run 'login' to authenticate.");
  }
}

void envCurrentRun(envOptions& o) {
  auto loaded = config::Load(o.f->vars);
  if (!loaded.ok()) throw cli::UsageError(loaded.err);
  config::Config& cfg = loaded.value;
  cfg.EnsureEnvironments();
  auto env = cfg.GetCurrentEnvironment();
  // Tested before env is dereferenced below; with no current environment the command fails and
  // prints no partial text.
  if (!env) throw cli::UsageError("no environment configured");
  // The status tells only whether a token is stored. No request is sent, so "logged in" does not
  // mean that the service would accept the token.
  o.f->io.Write("Current environment: " + cfg.CurrentEnvName() + "\n" + "  API URL: " + shown(env->api_base_url) +
                "\n" + "  App URL: " + shown(env->app_url) + "\n" +
                "  Status:  " + (env->token.empty() ? "not logged in" : "logged in") + "\n");
}

void envDeleteRun(envOptions& o) {
  // This function has no list of protected names: a refusal comes from DeleteEnvironment as an
  // Error, and then nothing is written.
  auto updated = updateConfig(*o.f, [&](config::Config& cfg) { return cfg.DeleteEnvironment(o.name); });
  if (!updated.ok()) throw cli::UsageError(updated.err);
  logLine(*o.f, "Environment " + util::Quote(o.name) + " deleted");
}

// Takes no setName, and Args::Any lets extra arguments through, which are ignored.
std::unique_ptr<cli::Command> envListCmd(Factory& f, RunFunc<envOptions> runF) {
  return std::make_unique<cli::Command>("list", "List all configured environments", cli::Args::Any(),
                                        runWith(newOptions<envOptions>(f), std::move(runF), envListRun));
}

std::unique_ptr<cli::Command> envSetCmd(Factory& f, RunFunc<envOptions> runF) {
  // Kept in a variable because the flags below are bound to its fields. The handler holds a share
  // of the same object, so the bound addresses stay valid as long as the command keeps its
  // handler.
  auto o = newOptions<envOptions>(f);
  auto cmd = std::make_unique<cli::Command>("set <name>", "Add or update an environment", cli::Args::Exactly(1),
                                            runWith(o, std::move(runF), envSetRun, setName));
  cmd->StringVar(&o->apiURL, "api-url", 0, "", "API base URL (e.g., http://localhost:8080)");
  cmd->StringVar(&o->appURL, "app-url", 0, "", "App base URL (e.g., http://localhost:3000)");
  return cmd;
}

std::unique_ptr<cli::Command> envUseCmd(Factory& f, RunFunc<envOptions> runF) {
  auto cmd = std::make_unique<cli::Command>("use <name>", "Switch to an environment", cli::Args::Exactly(1),
                                            runWith(newOptions<envOptions>(f), std::move(runF), envUseRun, setName));
  cmd->completeArgs = completeEnvNames(f, false);
  return cmd;
}

std::unique_ptr<cli::Command> envCurrentCmd(Factory& f, RunFunc<envOptions> runF) {
  return std::make_unique<cli::Command>("current", "Show current environment", cli::Args::Any(),
                                        runWith(newOptions<envOptions>(f), std::move(runF), envCurrentRun));
}

std::unique_ptr<cli::Command> envDeleteCmd(Factory& f, RunFunc<envOptions> runF) {
  auto cmd = std::make_unique<cli::Command>("delete <name>", "Delete an environment (cannot delete 'local' or 'prod')",
                                            cli::Args::Exactly(1),
                                            runWith(newOptions<envOptions>(f), std::move(runF), envDeleteRun, setName));
  cmd->completeArgs = completeEnvNames(f, true);
  return cmd;
}

std::unique_ptr<cli::Command> envCmd(Factory& f) {
  auto cmd = std::make_unique<cli::Command>("env", "Manage environments (local, prod, custom)");
  cmd->hidden = true;
  // The builders run later than this function, and each lambda holds f by reference, so the
  // factory must outlive the command tree.
  cmd->AddLazyCommand("list", [&f] { return envListCmd(f); });
  cmd->AddLazyCommand("set", [&f] { return envSetCmd(f); });
  cmd->AddLazyCommand("use", [&f] { return envUseCmd(f); });
  cmd->AddLazyCommand("current", [&f] { return envCurrentCmd(f); });
  cmd->AddLazyCommand("delete", [&f] { return envDeleteCmd(f); });
  return cmd;
}

}  // namespace quorvel::commands
