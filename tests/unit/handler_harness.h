// In-process runs of the command tree: a factory with captured streams, a
// private home, and its own variables that point the client at a test
// server, or a fake transport that answers from a table (Fake()). The test
// process's environment is never read or changed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/factory.h"
#include "commands/run.h"
#include "unit/fake_transport.h"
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
  explicit InProcess(const std::string& apiURL = "", const std::string& workspace = "ws-test") {
    f_ = quorvel::commands::SystemFactory();
    // The run's own environment: nothing of the test process's leaks in.
    quorvel::env::Vars& vars = f_.vars;
    vars = quorvel::env::Vars{};
    vars.Set("HOME", home_.path());
    vars.Set("TMPDIR", home_.path());
    vars.Set("QUORVEL_OUTPUT_MANIFEST", home_.path() + "/manifest.jsonl");
    vars.Set("QUORVEL_CANVAS_CONTEXT_FILE", home_.path() + "/no-context.json");
    if (!apiURL.empty()) vars.Set("QUORVEL_API_URL", apiURL);
    vars.Set("QUORVEL_TOKEN", "test-token");
    if (!workspace.empty()) vars.Set("QUORVEL_WORKSPACE", workspace);
    f_.transport = quorvel::api::NewCurlTransport(quorvel::api::NetworkSettings::From(vars));
    // The run's clock stands still at kNow unless a test moves it.
    f_.Now = [this] { return now_; };
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    f_.io.out = out_;
    f_.io.err = err_;
    f_.io.outIsTTY = f_.io.errIsTTY = false;
  }
  // A run whose every request goes to `fake`, at the API address kFakeAPI.
  static constexpr const char* kFakeAPI = "http://127.0.0.1:9";
  InProcess(std::shared_ptr<FakeTransport> fake, const std::string& workspace = "ws-test")
      : InProcess(kFakeAPI, workspace) {
    fake_ = std::move(fake);
    f_.transport = fake_;
  }
  ~InProcess() {
    std::fclose(out_);
    std::fclose(err_);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  quorvel::commands::Factory& factory() { return f_; }
  // Sets or unsets (empty value) a variable of the run.
  void SetVar(const std::string& name, const std::string& value) {
    if (value.empty()) f_.vars.Unset(name);
    else f_.vars.Set(name, value);
  }
  const std::string& home() const { return home_.path(); }
  // The run's clock: kNow until set.
  static constexpr int64_t kNow = 1'797'400'800;  // 2026-12-16T06:00:00Z
  void SetNow(std::chrono::system_clock::time_point t) { now_ = t; }
  // The fake transport of the run (null when it talks to a server).
  FakeTransport* fake() { return fake_.get(); }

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
  quorvel::commands::Factory f_;
  std::shared_ptr<FakeTransport> fake_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(kNow);
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

}  // namespace qvunit
