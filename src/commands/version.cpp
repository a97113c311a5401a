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

struct versionOptions {
  Factory* f = nullptr;
};

Error versionRun(versionOptions&) {
  output::Json info = output::Json::object();
  info["version"] = buildinfo::kVersion;
  info["commit"] = buildinfo::kCommit;
  info["build_date"] = buildinfo::kBuildDate;
  info["compiler"] = kCompiler;
  output::Print(info);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> versionCmd(Factory& f) {
  auto o = newOptions<versionOptions>(f);
  return std::make_unique<cli::Command>("version", "Print CLI version", cli::Args::Any(),
                                        runWith<versionOptions>(o, nullptr, versionRun));
}

}  // namespace quorvel::commands
