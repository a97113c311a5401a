// `quorvel version`: the build's version, commit, date and compiler.
#include "buildinfo.h"
#include "commands/commands.h"
#include "output/output.h"

namespace quorvel::commands {

namespace {

// The compiler that built this executable, as "<name> <version>".
constexpr const char* kCompiler =
#if defined(__clang__)
    "clang " __clang_version__;
#elif defined(__GNUC__)
    "g++ " __VERSION__;
#else
    "unknown";
#endif

}  // namespace

std::unique_ptr<cli::Command> versionCmd() {
  return std::make_unique<cli::Command>("version", "Print CLI version", cli::Args::Any(),
                                        [](cli::Command&, const std::vector<std::string>&) {
                                          output::Json info = output::Json::object();
                                          info["version"] = buildinfo::kVersion;
                                          info["commit"] = buildinfo::kCommit;
                                          info["build_date"] = buildinfo::kBuildDate;
                                          info["compiler"] = kCompiler;
                                          output::Print(info);
                                          return Error{};
                                        });
}

}  // namespace quorvel::commands
