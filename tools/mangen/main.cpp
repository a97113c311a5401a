// quorvel-mangen DIR: writes the manual pages of the command tree into DIR
// as <name>.1.gz, removing pages of commands that no longer exist. The build
// runs it, so the installed pages always match the binary's `--help`.
//
// quorvel-mangen --gzip IN OUT: compresses IN into OUT the same way (the
// package's changelog), so every compressed file of the package is made
// alike and reproducibly.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "buildinfo.h"
#include "cli/manpage.h"
#include "commands/commands.h"
#include "commands/factory.h"
#include "util/fileio.h"

namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Pages left from an earlier build: every "*.1" and "*.1.gz" in dir.
std::vector<std::string> oldPages(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (endsWith(name, ".1") || endsWith(name, ".1.gz")) out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) {
    std::fprintf(stderr, "quorvel-mangen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool writeCompressed(const std::string& path, const std::string& text) {
  const std::string gz = quorvel::cli::GzipReproducible(text);
  if (gz.empty()) {
    std::fprintf(stderr, "quorvel-mangen: cannot compress %s\n", path.c_str());
    return false;
  }
  return writeFile(path, gz);
}

int compressFile(const std::string& in, const std::string& out) {
  quorvel::Result<std::string> text = quorvel::util::ReadFile(in, quorvel::util::kNoSizeLimit);
  if (!text.ok()) {
    std::fprintf(stderr, "quorvel-mangen: %s\n", text.err.text().c_str());
    return 1;
  }
  return writeCompressed(out, text.value) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--gzip") return compressFile(argv[2], argv[3]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel-mangen DIR\n       quorvel-mangen --gzip IN OUT\n");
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
  const auto options = quorvel::cli::QuorvelManOptions(quorvel::buildinfo::kVersion, date);
  for (const auto& page : quorvel::cli::ManPages(*root, options)) {
    if (!writeCompressed(dir + "/" + page.name + ".1.gz", page.roff)) return 1;
  }
  return 0;
}
