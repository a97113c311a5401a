// In-process runs of the command tree: a factory with captured streams, a
// private home, and the variables that point the client at a test server.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/factory.h"
#include "commands/run.h"
#include "unit/test_env.h"

namespace qvunit {

// The whole content of a stream written so far.
inline std::string readStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

class InProcess {
 public:
  // apiURL "" leaves the client at its default address.
  explicit InProcess(const std::string& apiURL = "", const std::string& workspace = "ws-test")
      : env_({"HOME", "XDG_CACHE_HOME", "TMPDIR", "QUORVEL_API_URL", "QUORVEL_API_BASE_URL", "QUORVEL_TOKEN",
              "QUORVEL_CLI_TOKEN", "QUORVEL_WORKSPACE", "QUORVEL_ENV", "QUORVEL_LOG_REQUESTS",
              "QUORVEL_OUTPUT_MANIFEST", "QUORVEL_CANVAS_ID", "QUORVEL_TURN_ID", "QUORVEL_CANVAS_CONTEXT_FILE"}) {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("TMPDIR", home_.path().c_str(), 1);
    setenv("QUORVEL_OUTPUT_MANIFEST", (home_.path() + "/manifest.jsonl").c_str(), 1);
    setenv("QUORVEL_CANVAS_CONTEXT_FILE", (home_.path() + "/no-context.json").c_str(), 1);
    if (!apiURL.empty()) setenv("QUORVEL_API_URL", apiURL.c_str(), 1);
    setenv("QUORVEL_TOKEN", "test-token", 1);
    if (!workspace.empty()) setenv("QUORVEL_WORKSPACE", workspace.c_str(), 1);
    f_ = quorvel::commands::SystemFactory();
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    f_.io.out = out_;
    f_.io.err = err_;
    f_.io.outIsTTY = f_.io.errIsTTY = false;
  }
  ~InProcess() {
    std::fclose(out_);
    std::fclose(err_);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  quorvel::commands::Factory& factory() { return f_; }
  const std::string& home() const { return home_.path(); }

  // Runs one command line; returns the exit status.
  int Run(const std::vector<std::string>& args) {
    std::rewind(out_);
    std::rewind(err_);
    if (ftruncate(fileno(out_), 0) != 0 || ftruncate(fileno(err_), 0) != 0) ADD_FAILURE() << "ftruncate";
    return quorvel::commands::Run(f_, args);
  }
  std::string out() { return readStream(out_); }
  std::string err() { return readStream(err_); }
  nlohmann::ordered_json json() {
    std::string text = out();
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text;
    return j;
  }

 private:
  TempDir home_{"qv-handler"};
  ScopedEnv env_;
  quorvel::commands::Factory f_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

}  // namespace qvunit
