// quorvel-mangen DIR: writes the manual pages of the command tree into DIR
// as <name>.1, removing pages of commands that no longer exist. The build
// runs it, so the installed pages always match the binary's `--help`.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "cli/manpage.h"
#include "commands/commands.h"
#include "commands/factory.h"
#include "util/fileio.h"

namespace {

// Pages left from an earlier build: every "*.1" in dir.
std::vector<std::string> oldPages(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel-mangen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (quorvel::Error e = quorvel::util::MkdirAll(dir, 0755)) {
    std::fprintf(stderr, "quorvel-mangen: %s\n", e.text().c_str());
    return 1;
  }
  for (const std::string& path : oldPages(dir)) ::unlink(path.c_str());

  quorvel::commands::Factory f = quorvel::commands::SystemFactory();
  auto root = quorvel::commands::BuildTree(f);
  const std::string date = std::string(quorvel::buildinfo::kBuildDate).substr(0, 10);
  for (const auto& page : quorvel::cli::ManPages(*root, quorvel::buildinfo::kVersion, date)) {
    const std::string path = dir + "/" + page.name + ".1";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page.roff;
    out.close();
    if (!out) {
      std::fprintf(stderr, "quorvel-mangen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
