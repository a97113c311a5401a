#include "commands/run.h"

#include <exception>
#include <new>
#include <sstream>

#include "commands/commands.h"
#include "output/output.h"

namespace quorvel::commands {

int Run(Factory& f, const std::vector<std::string>& args) {
  output::SetStreams(f.io.out, f.io.err);
  std::ostringstream out, err;
  int status = 0;
  try {
    auto root = BuildTree(f);
    status = cli::Execute(*root, args, out, err);
  } catch (const output::ExitRequest& e) {
    status = e.status;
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
  f.io.Write(out.str());
  f.io.Log(err.str());
  output::SetStreams(nullptr, nullptr);
  return status;
}

}  // namespace quorvel::commands
