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
  return status;
}

}  // namespace quorvel::commands
