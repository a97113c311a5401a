// What a command handler takes from outside its own logic, in one place: the
// standard streams, the API client, the workspace, the environment, the
// clock and the browser. The system factory gives the real ones; tests build
// their own with captured streams, a loopback service, a fixed clock or a
// stub browser, and run handlers in-process.
//
// A command is written in three parts, like this one:
//
//   struct jobStatusOptions {
//     Factory* f = nullptr;
//     std::string jobID;          // positional argument
//   };
//   Error jobStatusRun(jobStatusOptions& o);   // does the work, prints the document
//   std::unique_ptr<cli::Command> jobStatusCmd(Factory& f, RunFunc<jobStatusOptions> runF = nullptr);
//
// The builder binds every flag to a field of the options (cmd->StringVar(&o->output, "output", ...)),
// so a handler never looks a flag up by name, and hands the options to runF
// when a test gives one, else to the run function.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/client.h"
#include "cli/command.h"
#include "util/error.h"

namespace quorvel::commands {

// The streams of one run and whether each is a terminal.
struct IOStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool outIsTTY = false;
  bool errIsTTY = false;

  // Writes text as it is and flushes (plain-text documents, help).
  void Write(std::string_view text) const;
  // Writes text to the error stream and flushes (progress, notices).
  void Log(std::string_view text) const;
};

struct Factory {
  IOStreams io;
  // The API client of this run (api::Client::New()).
  std::function<api::Client()> NewClient;
  // The workspace: the flag's value when given, else the environment and the
  // configuration (GetWorkspace). Fails as "not authenticated ...".
  std::function<Result<std::string>(const std::string& flagValue)> Workspace;
  // One variable of the process environment ("" when unset).
  std::function<std::string(const char* name)> Getenv;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Starts the user's browser on url; false when it could not be started.
  std::function<bool(const std::string& url)> OpenBrowser;

  // The workspace, or the AUTH_FAILED document with the resolution's text.
  std::string WorkspaceOrFail(const std::string& flagValue = "") const;
};

// The real process: standard streams, the environment, the system clock.
Factory SystemFactory();

// A test's replacement for a command's run function.
template <class Options>
using RunFunc = std::function<Error(Options&)>;

// The handler of a command built from its options: stores the positional
// arguments with setArgs, then runs runF when given, else run.
// Options is taken from opts alone, so runF may be nullptr and setArgs a
// lambda without captures.
template <class Options>
cli::Handler runWith(std::shared_ptr<Options> opts, std::type_identity_t<RunFunc<Options>> runF,
                     std::type_identity_t<Error (*)(Options&)> run,
                     std::type_identity_t<void (*)(Options&, const std::vector<std::string>&)> setArgs = nullptr) {
  return [opts = std::move(opts), runF = std::move(runF), run, setArgs](cli::Command&,
                                                                         const std::vector<std::string>& args) {
    if (setArgs != nullptr) setArgs(*opts, args);
    return runF ? runF(*opts) : run(*opts);
  };
}

// Makes the options of a command with its factory.
template <class Options>
std::shared_ptr<Options> newOptions(Factory& f) {
  auto o = std::make_shared<Options>();
  o->f = &f;
  return o;
}

}  // namespace quorvel::commands
