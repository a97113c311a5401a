#include "commands/run.h"

#include <exception>
#include <new>

#include "commands/commands.h"
#include "output/output.h"

namespace quorvel::commands {

int Run(Factory& f, const std::vector<std::string>& args) {
  output::SetStreams(f.io.out, f.io.err);
  // Help and parser messages collect here (no C++ streams: building one
  // sets up the whole locale machinery, a cost every start would pay).
  std::string out, err;
  int status = 0;
  // The next step and its facts in every AUTH_FAILED document without
  // details of its own (a refused token, no workspace), whichever command
  // prints it, so an agent that reads only the document sees them. Login's
  // own failures carry their reason in the details and are left as they are.
  const output::ErrorDecorator decorate = [&f](output::ErrorInfo& e) {
    if (e.code == output::kAuthFailed && e.details.empty() && e.facts.is_null()) e.facts = authFailureFacts(f);
  };
  output::SetErrorDecorator(&decorate);
  try {
    auto root = BuildTree(f);
    status = cli::Execute(*root, args, out, err);
  } catch (const output::ExitRequest& e) {
    status = e.status;
    // One line after every AUTH_FAILED document, whichever command printed it.
    if (e.code == output::kAuthFailed) output::Notice(authFailureNote(f));
  } catch (const std::bad_alloc&) {
    // A handler that ran out of memory still ends with a document.
    try {
      output::PrintError(output::kInternal, "out of memory");
    } catch (const output::ExitRequest& e) {
      status = e.status;
    }
  } catch (const std::exception& e) {
    try {
      output::PrintError(output::kInternal, e.what());
    } catch (const output::ExitRequest& x) {
      status = x.status;
    }
  }
  f.io.Write(out);
  f.io.Log(err);
  output::SetStreams(nullptr, nullptr);
  output::SetErrorDecorator(nullptr);
  return status;
}

}  // namespace quorvel::commands
