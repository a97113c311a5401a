/*
 * Connects a run to the process around it. SystemFactory fills a Factory with the real streams,
 * variables, transport, clock and browser, and the methods hand these on to the API client and the
 * workspace lookup. Text for either stream goes through one helper that flushes after each write,
 * so it appears at once.
 */
#include "commands/factory.h"

#include <unistd.h>

#include "auth/browser.h"
#include "commands/workspace.h"
#include "output/output.h"
#include "util/env.h"

namespace quorvel::commands {

namespace {

void writeFlushed(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void IOStreams::Write(std::string_view text) const { writeFlushed(out, text); }

void IOStreams::Log(std::string_view text) const { writeFlushed(err, text); }

api::Client Factory::NewClient() const {
  api::ClientOptions options;
  options.vars = vars;
  options.transport = transport;
  // A retry is one line on the error stream, and a progress message where
  // the run has a receiver (the server mode).
  options.retry.notify = [io = io, onProgress = OnProgress](const std::string& line) {
    // The lambda owns copies of the streams and the receiver, so it does not depend on this
    // Factory staying alive. Only the stream's text gets a newline.
    io.Log(line + "\n");
    if (onProgress) onProgress(line);
  };
  options.now = Now;
  options.retry.now = Now;
  return api::Client::New(std::move(options));
}

Result<std::string> Factory::Workspace(const std::string& flagValue) const { return GetWorkspace(vars, flagValue); }

std::string Factory::WorkspaceOrFail(const std::string& flagValue) const {
  auto ws = Workspace(flagValue);
  // FailAuth throws, so the value is read only on success.
  if (!ws.ok()) output::FailAuth(ws.err.text());
  return ws.value;
}

Factory SystemFactory() {
  Factory f;
  f.io.out = stdout;
  f.io.err = stderr;
  f.io.outIsTTY = ::isatty(STDOUT_FILENO) == 1;
  f.io.errIsTTY = ::isatty(STDERR_FILENO) == 1;
  f.vars = env::Vars::FromProcess();
  // Needs f.vars, so it must follow the line that fills them.
  f.transport = api::NewCurlTransport(api::NetworkSettings::From(f.vars));
  f.Now = util::SystemNow;
  // openBrowser gives an error on failure; the negation turns that into false.
  f.OpenBrowser = [](const std::string& url, const env::Vars& vars) { return !auth::openBrowser(url, vars); };
  return f;
}

}  // namespace quorvel::commands
