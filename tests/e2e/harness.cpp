/*
 * Spawns programs with posix_spawn, captures what they print, and builds a gtest fixture on top.
 * E2ETest::SetUp creates a private directory and the env_ map; Run overlays per-call variables on
 * a copy of it and passes that to RunProgram. UseStandIn starts a server process, learns its port
 * from its first output line and writes its address into env_, so it must come before the runs
 * that should reach it. For a child that runs alongside the test, SpawnBinary or StartInBackground
 * starts it, Eventually polls for an effect and FinishStatus reaps it.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace qvtest {

// ADD_FAILURE is non-fatal, so the test goes on with a JSON null after a parse error.
nlohmann::ordered_json RunResult::json() const {
  try {
    return nlohmann::ordered_json::parse(out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "stdout is not JSON: " << e.what() << "\nstdout:\n" << out << "\nstderr:\n" << err;
    return nullptr;
  }
}

namespace {

// The pointers refer to the strings inside v, so v must stay alive and unchanged until the spawn
// has returned. The closing null ends the list, as argv and envp require.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

}  // namespace

std::string BinaryPath() { return envOr("QV_BINARY", "build/quorvel"); }
// The test environment names only the first of several variables reliably
// (gtest_discover_tests splits the ENVIRONMENT list), so the stand-in is looked
// for beside the client binary unless QV_STANDIN names it.
std::string StandInPath() {
  // "build/quorvel" gives "build/quorvel-standin"; a bare "quorvel" gives "./quorvel-standin".
  std::string bin = BinaryPath();
  size_t slash = bin.rfind('/');
  return envOr("QV_STANDIN",
               (slash == std::string::npos ? std::string(".") : bin.substr(0, slash)) + "/quorvel-standin");
}
std::string SourceDir() { return envOr("QV_SOURCE_DIR", QV_SOURCE_DIR_DEFAULT); }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  // With O_CLOEXEC the child keeps only the copies dup2 makes on 0, 1 and 2. Otherwise it would
  // also hold the write end of its own stdin and never see end of file there.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(envv);
  pid_t pid = 0;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno,
  // hence strerror(rc) below.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here: while this process held a write end, the reads below
  // would never report end of file and the loop would not finish.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  // Feed stdin and drain stdout/stderr together so no pipe fills up.
  RunResult r;
  size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // POLLOUT promises only some room, so a blocking write of a large input could stall while the
    // child waits for its output to be drained.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // Rebuilt on each pass, so streams that have ended drop out of the poll.
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      // Any event counts, not just the requested ones: a hang-up arrives as POLLHUP, and the read
      // that follows returns 0 and marks the stream closed.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        // A write may be partial: if 65536 of 100000 bytes are taken, the next one starts at
        // offset 65536 with 34464 left.
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == outPipe[0]) outOpen = false;
        else errOpen = false;
        continue;
      }
      (fds[i].fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
    }
  }
  // Still open when the child closed both outputs before taking all its input. Closing it before
  // the wait lets a child that is still reading reach end of file.
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) yields 137, as in a shell.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Returns only once the address line has been read, so the port is known to the caller. Unlike
// RunProgram, the process inherits the whole environment of the test.
StandIn::StandIn(const std::vector<std::string>& extraArgs) {
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<std::string> argv{StandInPath(), "--port", "0"};
  badCert_ = std::find(extraArgs.begin(), extraArgs.end(), "--tls-cert") != extraArgs.end();
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  auto cargv = cstrings(argv);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    throw std::runtime_error("cannot start stand-in " + argv[0] + ": " + std::strerror(rc));
  }
  pid_ = pid;
  // First line: "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"; with
  // https the second is "ca: FILE".
  auto readLine = [&] {
    // End of file also ends a line, so a process that exits early gives an empty line and the "no
    // address" error below.
    std::string line;
    char c;
    while (read(outPipe[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  std::string line = readLine();
  bool https = line.rfind("https://127.0.0.1:", 0) == 0;
  // Read only for https; over plain http this could block waiting for a line that is not
  // announced.
  std::string caLine = https ? readLine() : "";
  close(outPipe[0]);
  auto colon = line.rfind(':');
  if ((!https && line.rfind("http://127.0.0.1:", 0) != 0) || colon == std::string::npos) {
    throw std::runtime_error("stand-in printed no address: " + line);
  }
  port_ = std::stoi(line.substr(colon + 1));
  if (https) {
    if (caLine.rfind("ca: ", 0) != 0) throw std::runtime_error("stand-in named no CA file: " + caLine);
    // A non-empty caFile_ is what makes tls() true, and with it the scheme in url() and the setup
    // in client().
    caFile_ = caLine.substr(4);
  }
}

// Waiting after SIGTERM reaps the process and ensures it is gone before the caller continues.
StandIn::~StandIn() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

std::string StandIn::url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

httplib::Client StandIn::client() const {
  httplib::Client c(url());
  if (tls()) {
    c.set_ca_cert_path(caFile_);
    c.enable_server_certificate_verification(!badCert_);
  }
  return c;
}

// Any method other than GET and DELETE is sent as POST, and GET ignores body. Returns -1 when no
// response arrived at all.
int StandIn::control(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client c = client();
  httplib::Headers h{{"Authorization", std::string("Bearer ") + kToken}};
  // httplib::Result has no default constructor in Debian's cpp-httplib 0.11.
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return c.Get(path, h);
    if (method == "DELETE") return c.Delete(path, h, body, "application/json");
    return c.Post(path, h, body, "application/json");
  };
  httplib::Result res = send();
  return res ? res->status : -1;
}

void E2ETest::SetUp() {
  char tmpl[] = "/tmp/qv-e2e-XXXXXX";
  char* d = mkdtemp(tmpl);
  // On failure this leaves SetUp with root_ empty, which TearDown checks before removing anything.
  ASSERT_NE(d, nullptr);
  root_ = d;
  home_ = root_ + "/home";
  tmp_ = root_ + "/tmp";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(tmp_);
  env_ = {{"HOME", home_},
          {"TMPDIR", tmp_},
          {"XDG_CACHE_HOME", home_ + "/.cache"},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"LANG", "C"},
          {"TZ", "UTC"},
          {"QUORVEL_OUTPUT_MANIFEST", tmp_ + "/manifest.jsonl"},
          {"QUORVEL_CANVAS_CONTEXT_FILE", tmp_ + "/no-canvas-context.json"}};
  // The closed environment would otherwise drop the sanitizer settings of the test run.
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* s = std::getenv(v)) env_[v] = s;
  }
}

void E2ETest::TearDown() {
  standin_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

RunResult E2ETest::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv,
                       const std::string& input) {
  // Works on a copy, so extraEnv overrides env_ for this run only.
  auto env = env_;
  for (const auto& [k, v] : extraEnv) env[k] = v;
  return RunProgram(BinaryPath(), args, env, input);
}

StandIn& E2ETest::UseStandIn(const std::vector<std::string>& extraArgs) {
  if (!standin_) {
    std::vector<std::string> args = extraArgs;
    if (tls_) args.push_back("--tls");
    standin_ = std::make_unique<StandIn>(args);
    if (tls_) env_["SSL_CERT_FILE"] = standin_->caFile();
    env_["QUORVEL_API_URL"] = standin_->url();
    env_["QUORVEL_TOKEN"] = StandIn::kToken;
    env_["QUORVEL_WORKSPACE"] = StandIn::kWorkspace;
  }
  return *standin_;
}

// A file that cannot be opened reads as "", the same as an empty one; FileExists tells them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps setuid, setgid and sticky: 0100600 becomes 0600. A missing file
  // gives 0.
  return st.st_mode & 07777;
}

pid_t SpawnBinary(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int in,
                  int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {in, out, err};
  // The actions run in order 0, 1, 2, so a passed descriptor must not be a lower standard one that
  // an earlier step has already replaced.
  for (int target = 0; target < 3; target++) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // Ignored signals stay ignored across exec, so without this a child of a process ignoring SIGINT
  // would ignore it too. The set takes effect only with the flag below.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return pid;
}

// dir must already exist. Both files are truncated at each start, and can be read while the child
// is running.
pid_t StartInBackground(const std::map<std::string, std::string>& env, const std::string& dir,
                        const std::vector<std::string>& args) {
  const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  EXPECT_GE(err, 0);
  const pid_t pid = SpawnBinary(args, env, -1, out, err);
  ::close(out);
  ::close(err);
  return pid;
}

// Tests cond at once, then every 50 ms: 600 rounds make 30 s, plus the time cond itself takes.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 600; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Blocks until the child ends and reaps it, so call it once per pid. Death by SIGTERM (15) gives
// 143.
int FinishStatus(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace qvtest
