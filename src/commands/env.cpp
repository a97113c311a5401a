// The hidden `env` group: named service environments (local, prod, custom).
// Unlike every other command these print plain text for a person and return
// their failures to the parser ("Error: ..." and the usage, exit status 1).
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>

#include "commands/commands.h"
#include "config/config.h"
#include "util/quote.h"

namespace quorvel::commands {

namespace {

// One log line on standard error: "YYYY/MM/DD HH:MM:SS message" in local time.
void logLine(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << ' ' << msg << '\n';
  std::cerr.flush();
}

// "%-10s": the name padded to ten columns; a longer name is kept whole.
std::string padRight(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

Error envList() {
  auto loaded = config::Load();
  if (!loaded.ok()) return loaded.err;
  config::Config& cfg = loaded.value;
  cfg.EnsureEnvironments();
  std::string current = cfg.CurrentEnvName();
  std::string text = "Environments:\n";
  for (const auto& name : cfg.ListEnvironments()) {
    const config::Environment& env = cfg.environments->at(name);
    text += (name == current ? "* " : "  ") + padRight(name, 10) + "  API: " + env.api_base_url +
            "  App: " + env.app_url + (env.token.empty() ? "" : " (logged in)") + "\n";
  }
  std::cout << text;
  std::cout.flush();
  return {};
}

// The read-modify-write of every env command that changes something: Load,
// change, Save; nothing is written when the change or the load fails.
Result<config::Config> updateConfig(const std::function<Error(config::Config&)>& change) {
  auto loaded = config::Load();
  if (!loaded.ok()) return loaded.err;
  if (Error err = change(loaded.value)) return err;
  if (Error err = config::Save(loaded.value)) return err;
  return loaded;
}

Error envSet(cli::Command& cmd, const std::string& name) {
  const std::string& apiURL = cmd.GetString("api-url");
  const std::string& appURL = cmd.GetString("app-url");
  if (apiURL.empty() || appURL.empty()) return Error("both --api-url and --app-url are required");
  auto updated = updateConfig([&](config::Config& cfg) {
    cfg.SetEnvironment(name, apiURL, appURL);
    return Error{};
  });
  if (!updated.ok()) return updated.err;
  logLine("Environment " + util::Quote(name) + " configured: API=" + apiURL + ", App=" + appURL);
  return {};
}

Error envUse(const std::string& name) {
  auto updated = updateConfig([&](config::Config& cfg) { return cfg.UseEnvironment(name); });
  if (!updated.ok()) return updated.err;
  const config::Environment& env = updated.value.environments->at(name);
  logLine("Switched to environment " + util::Quote(name) + " (API: " + env.api_base_url + ", App: " + env.app_url +
          ")");
  if (env.token.empty()) {
    logLine("Note: You are not logged in to this environment. Run 'login' to authenticate.");
  }
  return {};
}

Error envCurrent() {
  auto loaded = config::Load();
  if (!loaded.ok()) return loaded.err;
  config::Config& cfg = loaded.value;
  cfg.EnsureEnvironments();
  auto env = cfg.GetCurrentEnvironment();
  if (!env) return Error("no environment configured");
  std::cout << "Current environment: " << cfg.CurrentEnvName() << "\n"
            << "  API URL: " << env->api_base_url << "\n"
            << "  App URL: " << env->app_url << "\n"
            << "  Status:  " << (env->token.empty() ? "not logged in" : "logged in") << "\n";
  std::cout.flush();
  return {};
}

Error envDelete(const std::string& name) {
  auto updated = updateConfig([&](config::Config& cfg) { return cfg.DeleteEnvironment(name); });
  if (!updated.ok()) return updated.err;
  logLine("Environment " + util::Quote(name) + " deleted");
  return {};
}

std::unique_ptr<cli::Command> envListCmd() {
  return std::make_unique<cli::Command>("list", "List all configured environments", cli::Args::Any(),
                                        [](cli::Command&, const std::vector<std::string>&) { return envList(); });
}

std::unique_ptr<cli::Command> envSetCmd() {
  auto cmd = std::make_unique<cli::Command>(
      "set <name>", "Add or update an environment", cli::Args::Exactly(1),
      [](cli::Command& c, const std::vector<std::string>& args) { return envSet(c, args[0]); });
  cmd->StringFlag("api-url", 0, "", "API base URL (e.g., http://localhost:8080)");
  cmd->StringFlag("app-url", 0, "", "App base URL (e.g., http://localhost:3000)");
  return cmd;
}

std::unique_ptr<cli::Command> envUseCmd() {
  return std::make_unique<cli::Command>(
      "use <name>", "Switch to an environment", cli::Args::Exactly(1),
      [](cli::Command&, const std::vector<std::string>& args) { return envUse(args[0]); });
}

std::unique_ptr<cli::Command> envCurrentCmd() {
  return std::make_unique<cli::Command>("current", "Show current environment", cli::Args::Any(),
                                        [](cli::Command&, const std::vector<std::string>&) { return envCurrent(); });
}

std::unique_ptr<cli::Command> envDeleteCmd() {
  return std::make_unique<cli::Command>(
      "delete <name>", "Delete an environment (cannot delete 'local' or 'prod')", cli::Args::Exactly(1),
      [](cli::Command&, const std::vector<std::string>& args) { return envDelete(args[0]); });
}

}  // namespace

std::unique_ptr<cli::Command> EnvCmd() {
  auto cmd = std::make_unique<cli::Command>("env", "Manage environments (local, prod, custom)");
  cmd->hidden = true;
  cmd->AddCommand(envListCmd());
  cmd->AddCommand(envSetCmd());
  cmd->AddCommand(envUseCmd());
  cmd->AddCommand(envCurrentCmd());
  cmd->AddCommand(envDeleteCmd());
  return cmd;
}

}  // namespace quorvel::commands
