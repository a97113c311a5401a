// End-to-end harness: runs the real binary with a private HOME, TMPDIR and
// environment (no QUORVEL_* variable leaks in from the machine), and starts
// the local stand-in service on a free port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qvtest {

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
  // Standard output parsed as JSON (fails the test when it is not JSON).
  nlohmann::ordered_json json() const;
};

// Runs a program with exactly the given environment; stdin gets `input`.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input = "");

// Path of build/quorvel and of the stand-in (from the test environment).
std::string BinaryPath();
std::string StandInPath();
std::string SourceDir();

// A running stand-in service, stopped on destruction.
class StandIn {
 public:
  // extraArgs go to the stand-in's command line (for example {"--job-seconds", "0"}).
  explicit StandIn(const std::vector<std::string>& extraArgs = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT" ("https://" when started with --tls)
  // Started with --tls: the stand-in's CA certificate ("" without TLS).
  bool tls() const { return !caFile_.empty(); }
  const std::string& caFile() const { return caFile_; }
  // A client of the stand-in's API port that verifies its certificate.
  httplib::Client client() const;
  // Sends a control request (method, path relative to the base, JSON body);
  // returns the answer's status.
  int control(const std::string& method, const std::string& path, const std::string& body = "");
  // Demo credentials the stand-in accepts.
  static constexpr const char* kToken = "qv-demo-token";
  static constexpr const char* kWorkspace = "ws-demo";

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string caFile_;
  bool badCert_ = false;  // started with --tls-cert: the control client cannot verify it
};

// A test with a private home and temporary directory. Run() executes
// build/quorvel with env_ (HOME, TMPDIR, XDG_CACHE_HOME, PATH, LANG=C set).
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {},
                const std::string& input = "");
  // Starts a stand-in (once per test) and points the client at it with
  // QUORVEL_API_URL, QUORVEL_TOKEN and QUORVEL_WORKSPACE. With tls_ set the
  // stand-in serves HTTPS and the client trusts its CA through SSL_CERT_FILE.
  StandIn& UseStandIn(const std::vector<std::string>& extraArgs = {"--job-seconds", "0"});

  bool tls_ = false;

  std::string root_;  // private directory removed at tear-down
  std::string home_;
  std::string tmp_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<StandIn> standin_;
};

// Starts the binary in the background with exactly env, its standard output
// and error going to dir/stdout and dir/stderr, SIGINT and SIGTERM at their
// defaults as from a shell. Returns the child's pid.
// Starts the binary with exactly env, the descriptors in, out and err as its
// standard input, output and error (-1: /dev/null), and SIGINT and SIGTERM at
// their defaults. Returns the child's pid.
pid_t SpawnBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int in,
                  int out, int err);
pid_t StartInBackground(const std::map<std::string, std::string>& env, const std::string& dir,
                        const std::vector<std::string>& args);
// Waits (at most 30 s, so a broken client fails instead of hanging the
// suite) until cond holds; false when it never did.
bool Eventually(const std::function<bool()>& cond);
// Waits for pid and returns its exit status (128 + signal when a signal ended it).
int FinishStatus(pid_t pid);

// Small file helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits

}  // namespace qvtest
