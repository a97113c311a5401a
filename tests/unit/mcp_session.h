// Whole sessions of `quorvel mcp` in-process, for the unit tests of the
// server: one on a file of input lines, and one live on pipes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/mcp/server.h"
#include "unit/handler_harness.h"

namespace qvunit {

// tests/mcp/tools.snapshot.json: what a model sees of every tool, pinned.
inline std::string toolSnapshotPath() {
  const std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/unit/")) + "/tests/mcp/tools.snapshot.json";
}

// The names of a tools/list answer's tools, in order.
inline std::vector<std::string> toolNames(const nlohmann::json& tools) {
  std::vector<std::string> out;
  if (!tools.is_array()) return out;
  for (const auto& t : tools) out.push_back(t.value("name", ""));
  return out;
}

// The names of the tools the snapshot pins, in order: what every session
// lists, so a new tool is added to the snapshot and nowhere else.
inline std::vector<std::string> snapshotToolNames() {
  std::FILE* f = std::fopen(toolSnapshotPath().c_str(), "rb");
  EXPECT_NE(f, nullptr) << toolSnapshotPath();
  if (f == nullptr) return {};
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  std::vector<std::string> names = toolNames(nlohmann::json::parse(text, nullptr, false));
  EXPECT_FALSE(names.empty()) << toolSnapshotPath();
  return names;
}

// Runs a whole session on the given input lines (then the end of input) and
// returns every line the server wrote, parsed.
inline std::vector<nlohmann::json> serve(InProcess& run, const std::vector<std::string>& lines) {
  std::FILE* in = std::tmpfile();
  for (const auto& l : lines) std::fputs((l + "\n").c_str(), in);
  std::rewind(in);
  quorvel::commands::Factory f = run.factory();
  f.io.in = in;
  quorvel::commands::mcp::ServerOptions o;
  o.base = &f;
  EXPECT_EQ(quorvel::commands::mcp::Serve(o), 0);
  std::fclose(in);
  std::vector<nlohmann::json> out;
  std::string text = readStream(f.io.out);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated line";
    if (nl == std::string::npos) break;
    nlohmann::json j = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text.substr(start, nl - start);
    out.push_back(j);
    start = nl + 1;
  }
  return out;
}

// A session on pipes: the server runs on a thread of its own while the test
// sends lines and reads answers with a deadline.
class LiveSession {
 public:
  // tune: changes to the server's options before it starts.
  explicit LiveSession(InProcess& run, std::function<void(quorvel::commands::mcp::ServerOptions&)> tune = nullptr)
      : f_(run.factory()) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    f_.io.in = ::fdopen(in_[0], "r");
    f_.io.out = ::fdopen(out_[1], "w");
    thread_ = std::thread([this, tune = std::move(tune)] {
      quorvel::commands::mcp::ServerOptions o;
      o.base = &f_;
      if (tune) tune(o);
      status_ = quorvel::commands::mcp::Serve(o);
      std::fclose(f_.io.out);
    });
  }
  ~LiveSession() {
    Close();
    std::fclose(f_.io.in);
    ::close(out_[0]);
  }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line the server writes, or null after `timeout`.
  nlohmann::json Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        nlohmann::json j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return j;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      struct pollfd p = {out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Ends the input and waits for the server; returns its status.
  int Close() {
    if (in_[1] >= 0) {
      ::close(in_[1]);
      in_[1] = -1;
    }
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  quorvel::commands::Factory f_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
  int status_ = -1;
  std::string buf_;
};

}  // namespace qvunit
