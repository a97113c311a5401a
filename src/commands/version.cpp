// `quorvel version`: the build's version, commit, date and compiler.
#include "commands/version.h"

#include "buildinfo.h"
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

void versionRun(versionOptions& o) {
  output::Json info = output::Json::object();
  info["version"] = buildinfo::kVersion;
  info["commit"] = buildinfo::kCommit;
  info["build_date"] = buildinfo::kBuildDate;
  info["compiler"] = kCompiler;
  output::Print(o.f->io.out, info);
}

std::unique_ptr<cli::Command> versionCmd(Factory& f, RunFunc<versionOptions> runF) {
  return std::make_unique<cli::Command>("version", "Print CLI version", cli::Args::Any(),
                                        runWith(newOptions<versionOptions>(f), std::move(runF), versionRun));
}

}  // namespace quorvel::commands
