/*
 * Cleans, joins and makes paths absolute by working on their text; only the absolute form of a
 * relative path asks the system for anything, namely the working directory. Joining and
 * absolutising both end in CleanPath, so symbolic links are never resolved and ".." simply drops
 * the preceding element.
 */
#include "util/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvel::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leadingDotDots = 0;  // ".." kept at the start of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be cancelled, never a kept "..": "a/../../b" drops "a", keeps the
      // second ".." and gives "../b". In a rooted path the surplus ".." is discarded, so "/../b"
      // gives "/b".
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        leadingDotDots++;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  // The working directory may be longer than any fixed buffer.
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return SystemError("getwd", ".", errno);
    cwd.resize(cwd.size() * 2);
  }
  // getcwd ends its text with NUL; the unused rest of the buffer must go before the path is
  // joined.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return JoinPath(cwd, path);
}

std::string FileNameFromID(std::string_view id) {
  std::string name(id);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

}  // namespace quorvel::util
