// File reading for the agent-turn unit tests.
#pragma once

#include <cstdio>
#include <string>

namespace qvunit {

// The whole file, or "" when it cannot be opened.
inline std::string ReadWholeFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace qvunit
