// What a command handler takes from outside its own logic, in one place: the
// standard streams, the environment (and through it the configuration's
// place), the HTTP transport, the clock and the browser. A command reaches
// the outside only through its factory: the configuration, the API client,
// the catalogue, the history and the turn context are handed what they need
// from it, so two runs on two factories in one process never share a stream,
// a variable or a home. The system factory gives the real ones; tests build
// their own with captured streams, their own variables, a loopback service, a
// fixed clock or a stub browser, and run handlers in-process.
//
// A command is written in three parts, like this one:
//
//   struct jobStatusOptions {
//     Factory* f = nullptr;
//     std::string jobID;          // positional argument
//   };
//   void jobStatusRun(jobStatusOptions& o);   // does the work, prints the document
//   std::unique_ptr<cli::Command> jobStatusCmd(Factory& f, RunFunc<jobStatusOptions> runF = nullptr);
//
// A run function that returns has succeeded and printed its document. Every
// failure ends it by throwing: the output module's Fail* functions throw the
// exit request that commands::Run prints as the error document, and the
// plain-text `env` subcommands throw cli::UsageError, which the
// parser prints with the usage. Nothing is returned for a caller to forget.
//
// The builder binds every flag to a field of the options (cmd->StringVar(&o->output, "output", ...)),
// so a handler never looks a flag up by name, and hands the options to runF
// when a test gives one, else to the run function.
#pragma once

#include <atomic>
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
#include "config/paths.h"
#include "util/env.h"
#include "util/error.h"
#include "util/procedure.h"

namespace quorvel::commands {

// The streams of one run and whether each is a terminal.
struct IOStreams {
  std::FILE* in = stdin;  // read only by the server mode (`quorvel mcp`)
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
  // The environment of the run: the system factory copies the process's.
  env::Vars vars;
  // Every request of the run goes through it: the system factory's sends
  // with libcurl and the network settings of vars.
  std::shared_ptr<const api::Transport> transport;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Starts the user's browser on url with the run's variables; false when it
  // could not be started.
  std::function<bool(const std::string& url, const env::Vars& vars)> OpenBrowser;
  // The run's cancellation token, raised by another thread to stop the run's
  // waits and transfers as Ctrl-C does (the server mode cancels a call with
  // it). None: the process's own SIGINT and SIGTERM do (InterruptScope).
  std::shared_ptr<std::atomic<bool>> cancel;
  // Receives each text the run's progress line shows (a job's status at
  // every poll, bytes of bytes while downloading), whether or not the error
  // stream is a terminal. None: only the terminal sees them.
  std::function<void(const std::string& text)> OnProgress;
  // Told of every file the run saved for the caller (downloads, layers),
  // after it is whole under its final name.
  std::function<void(const std::string& path)> OnFileSaved;

  // Calls OnFileSaved when set.
  void FileSaved(const std::string& path) const {
    if (OnFileSaved) OnFileSaved(path);
  }

  // An API client of this run: its variables and its transport.
  api::Client NewClient() const;
  // Where the run's files are (config::Paths of vars).
  config::Paths Paths() const { return config::Paths(vars); }
  // The workspace: the flag's value when given, else the variables and the
  // configuration (GetWorkspace). Fails as "not authenticated ...".
  Result<std::string> Workspace(const std::string& flagValue) const;
  // The workspace, or the AUTH_FAILED document with the resolution's text.
  std::string WorkspaceOrFail(const std::string& flagValue = "") const;
};

// The real process: standard streams, the environment, the system clock.
Factory SystemFactory();

// A test's replacement for a command's run function.
template <class Options>
using RunFunc = util::Procedure<Options&>;

// The handler of a command built from its options: stores the positional
// arguments with setArgs, then runs runF when given, else run.
// Options is taken from opts alone, so runF may be nullptr and setArgs a
// lambda without captures.
template <class Options>
cli::Handler runWith(std::shared_ptr<Options> opts, std::type_identity_t<RunFunc<Options>> runF,
                     std::type_identity_t<void (*)(Options&)> run,
                     std::type_identity_t<void (*)(Options&, const std::vector<std::string>&)> setArgs = nullptr) {
  return [opts = std::move(opts), runF = std::move(runF), run, setArgs](cli::Command&,
                                                                         const std::vector<std::string>& args) {
    if (setArgs != nullptr) setArgs(*opts, args);
    if (runF) {
      runF(*opts);
    } else {
      run(*opts);
    }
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
