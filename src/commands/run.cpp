#include "commands/run.h"

#include <exception>
#include <new>

#include "commands/commands.h"
#include "output/output.h"

namespace quorvel::commands {

void DecorateError(const Factory& f, output::ErrorInfo& e) {
  // The next step and its facts in every AUTH_FAILED document without
  // details of its own (a refused token, no workspace), whichever command
  // prints it, so an agent that reads only the document sees them. Login's
  // own failures carry their reason in the details and are left as they are.
  if (e.code == output::kAuthFailed && e.details.empty() && e.facts.is_null()) e.facts = authFailureFacts(f);
}

int Run(Factory& f, const std::vector<std::string>& args) {
  // Help and parser messages collect here (no C++ streams: building one
  // sets up the whole locale machinery, a cost every start would pay).
  std::string out, err;
  int status = 0;
  // Every ending's document is written here, on the run's own streams, once
  // the stack has unwound.
  auto end = [&f, &status](output::ExitRequest e) {
    if (e.hasDocument) DecorateError(f, e.error);
    output::PrintExit(f.io.out, f.io.err, e);
    status = e.status;
    // One line after every AUTH_FAILED document, whichever command printed it.
    if (e.code == output::kAuthFailed) output::Notice(f.io.err, authFailureNote(f));
  };
  try {
    auto root = BuildTree(f);
    status = cli::Execute(*root, args, out, err);
  } catch (const output::ExitRequest& e) {
    end(e);
  } catch (const std::bad_alloc&) {
    // A handler that ran out of memory still ends with a document.
    end(output::ExitRequest{1, output::kInternal, output::ErrorInfo(output::kInternal, "out of memory"), true});
  } catch (const std::exception& x) {
    end(output::ExitRequest{1, output::kInternal, output::ErrorInfo(output::kInternal, x.what()), true});
  }
  f.io.Write(out);
  f.io.Log(err);
  return status;
}

}  // namespace quorvel::commands
