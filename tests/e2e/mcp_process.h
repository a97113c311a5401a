// A `quorvel mcp` process spoken to over pipes, for the end-to-end tests of
// the server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace qvtest {

// A running `quorvel mcp` with pipes on its standard input and output; its
// standard error is kept in a file. Killed on destruction if still running.
class McpProcess {
 public:
  // args: the server's own flags after "mcp".
  McpProcess(const std::map<std::string, std::string>& env, const std::string& errFile,
             const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {"mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnBinary(argv, env, in[0], out[1], err);
    ::close(err);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~McpProcess() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void Send(const nlohmann::json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void Request(const nlohmann::json& id, const std::string& method,
               const nlohmann::json& params = nlohmann::json::object()) {
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  }
  void Call(const nlohmann::json& id, const std::string& tool, const nlohmann::json& args,
            const nlohmann::json& progressToken = nullptr) {
    nlohmann::json params = {{"name", tool}, {"arguments", args}};
    if (!progressToken.is_null()) params["_meta"] = {{"progressToken", progressToken}};
    Request(id, "tools/call", params);
  }
  void Initialize() {
    Request("init", "initialize",
            {{"protocolVersion", "2025-11-25"},
             {"capabilities", nlohmann::json::object()},
             {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    nlohmann::json m = Next();
    ASSERT_EQ(m["id"], "init") << m;
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  // The next message, or null when none came within `timeout`.
  nlohmann::json Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_ += line + "\n";
        return nlohmann::json::parse(line, nullptr, false);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return nullptr;
      struct pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next message that is not a progress notification.
  nlohmann::json NextAnswer(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    for (;;) {
      nlohmann::json m = Next(timeout);
      if (m.is_null() || m.value("method", "") != "notifications/progress") return m;
    }
  }
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status (128 + signal), or -1 when it did not end within timeout.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Everything read from standard output so far, and what is left to read.
  std::string Everything() {
    while (!Next(std::chrono::milliseconds(0)).is_null()) {
    }
    return all_ + buf_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string all_;
};

}  // namespace qvtest
