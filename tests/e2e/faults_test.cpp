// Faults of the machine and the network end to end: a connection dropped
// part-way through a download, the process killed (SIGKILL) during a
// download and during a history trim, and a full disk during a download and
// during a configuration save. After each, the files are whole (the old
// content or the new, never a mix) and the document names the failure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "e2e/standin_control.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using qvtest::ReadFile;
using qvtest::RunResult;

namespace {

constexpr long long kAssetBytes = 300000;
// The stand-in serves synthetic assets of --asset-bytes as application/octet-stream.
constexpr const char* kExt = ".bin";

// A tmpfs of `size` mounted at dir for the life of the object. Mounting needs
// root and a kernel that lets this process mount; `why` says what failed.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    const std::string opts = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the file system holding dir until a write fails with ENOSPC.
void fillUp(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  int err = 0;
  while (err == 0) {
    if (::write(fd, block.data(), block.size()) < 0) err = errno;
  }
  // Smaller pieces take the last partial page.
  while (::write(fd, "f", 1) == 1) {
  }
  ::close(fd);
  ASSERT_EQ(err, ENOSPC);
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The names in dir that end in ".tmp" (downloads in progress or abandoned).
std::set<std::string> tempFilesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& n : namesIn(dir)) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) out.insert(n);
  }
  return out;
}

// A process started in the background with its output discarded.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{qvtest::BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the process has ended (it is then reaped).
  bool ended() {
    if (reaped_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = st;
    }
    return reaped_;
  }
  // Kills with SIGKILL and reaps; true when the signal ended it (it had not
  // finished on its own first).
  bool killHard() {
    if (ended()) return false;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

class FaultSuite : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    work_ = root_ + "/work";
    fs::create_directories(work_);
  }
  qvtest::StandIn& S() {
    return UseStandIn({"--job-seconds", "0", "--asset-bytes", std::to_string(kAssetBytes)});
  }
  std::string seedJob(const std::string& id) {
    auto out = qvtest::ControlJSON(S(), "POST", "/__control/jobs", {{"id", id}});
    return out["ids"][0].get<std::string>();
  }
  void fault(const ordered_json& f) { qvtest::ControlJSON(S(), "POST", "/__control/faults", f); }
  void clearFaults() { qvtest::ControlJSON(S(), "DELETE", "/__control/faults"); }

  std::string work_;
};

// An error document with this exit status whose message holds `part`.
void expectFailure(const RunResult& r, int status, const std::string& part) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  json doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << "one document on standard output: " << r.out << r.err;
  EXPECT_EQ(doc["success"], false) << r.out;
  EXPECT_NE(doc["error"]["message"].get<std::string>().find(part), std::string::npos) << r.out;
}

// ---- downloads -------------------------------------------------------------

// A connection that ends part-way through the asset leaves no file at the
// final name and no temporary file; the same download then succeeds whole.
TEST_F(FaultSuite, ConnectionDroppedMidDownload) {
  const struct {
    const char* name;
    long long after;
  } cases[] = {{"before the first byte", 0}, {"after some bytes", 1000}, {"just before the end", kAssetBytes - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = seedJob(std::string("drop-") + std::to_string(c.after));
    const std::string out = work_ + "/" + id;
    clearFaults();
    // Every answer is cut: one cut alone would be resumed.
    fault({{"path", "/storage/*"}, {"drop_after_bytes", c.after}, {"count", -1}});
    RunResult r = Run({"job", "download", id, "-o", out});
    expectFailure(r, 1, "");
    EXPECT_FALSE(qvtest::FileExists(out + kExt));
    EXPECT_TRUE(tempFilesIn(work_).empty()) << ::testing::PrintToString(namesIn(work_));
    clearFaults();

    RunResult again = Run({"job", "download", id, "-o", out});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.json()["file"], out + kExt) << again.out;
    EXPECT_EQ(fs::file_size(out + kExt), static_cast<uintmax_t>(kAssetBytes));
  }
}

// SIGKILL while the asset is arriving: nothing at the final name; the
// temporary file is the only trace, and the next download installs the
// whole asset beside it.
TEST_F(FaultSuite, KilledDuringDownload) {
  const std::string id = seedJob("kill-dl");
  const std::string out = work_ + "/asset";
  // Half the asset, then the server holds the connection open.
  fault({{"path", "/storage/*"}, {"drop_after_bytes", kAssetBytes / 2}, {"stall_ms", 60000}});
  Background proc({"job", "download", id, "-o", out}, env_);
  ASSERT_TRUE(proc.started());
  // Wait until the temporary file holds bytes: the download is under way.
  bool receiving = false;
  while (!receiving && !proc.ended()) {
    for (const auto& n : tempFilesIn(work_)) {
      std::error_code ec;
      if (fs::file_size(work_ + "/" + n, ec) > 0) receiving = true;
    }
    if (!receiving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(receiving) << "the download ended before it received anything";
  ASSERT_TRUE(proc.killHard());
  EXPECT_FALSE(qvtest::FileExists(out + kExt));
  const auto left = tempFilesIn(work_);
  EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(namesIn(work_));
  // A hidden temporary name: only SIGKILL can leave one behind.
  for (const auto& n : left) EXPECT_EQ(n.rfind(".qv-", 0), 0u) << n;

  clearFaults();
  RunResult again = Run({"job", "download", id, "-o", out});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.json()["file"], out + kExt) << again.out;
  EXPECT_EQ(fs::file_size(out + kExt), static_cast<uintmax_t>(kAssetBytes));
}

// A full disk during the download: an error document, no file at the final
// name, the temporary file removed (the space is free again).
TEST_F(FaultSuite, DiskFullDuringDownload) {
  const std::string disk = work_ + "/disk";
  Tmpfs tmpfs(disk, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();
  const std::string id = seedJob("full-dl");
  RunResult r = Run({"job", "download", id, "-o", disk + "/asset"});
  expectFailure(r, 1, "no space left on device");
  EXPECT_TRUE(namesIn(disk).empty()) << ::testing::PrintToString(namesIn(disk));

  // With room again the same command writes the whole asset.
  const std::string roomy = work_ + "/asset";
  RunResult again = Run({"job", "download", id, "-o", roomy});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.json()["file"], roomy + kExt) << again.out;
  EXPECT_EQ(fs::file_size(roomy + kExt), static_cast<uintmax_t>(kAssetBytes));
}

// ---- the configuration -------------------------------------------------------

// A full disk while the configuration is saved: the command fails with its
// error, the file keeps its old content whole, and no temporary file is
// left; with room again the change is saved beside the old one.
TEST_F(FaultSuite, DiskFullDuringConfigSave) {
  const std::string dir = home_ + "/.quorvel";
  Tmpfs tmpfs(dir, "64k");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();
  const std::vector<std::string> setA = {"env", "set", "a", "--api-url", "http://127.0.0.1:1", "--app-url",
                                         "http://127.0.0.1:1"};
  const std::vector<std::string> setB = {"env", "set", "b", "--api-url", "http://127.0.0.1:2", "--app-url",
                                         "http://127.0.0.1:2"};
  RunResult first = Run(setA);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string before = ReadFile(dir + "/config.json");
  ASSERT_NE(before.find("\"a\""), std::string::npos) << before;
  const auto namesBefore = namesIn(dir);

  fillUp(dir);
  // The env commands report a failure as text on standard error.
  RunResult full = Run(setB);
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err.rfind("Error: failed to write config: ", 0), 0u) << full.err;
  EXPECT_NE(full.err.find("no space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(ReadFile(dir + "/config.json"), before);
  auto namesAfter = namesIn(dir);
  namesAfter.erase("filler");
  EXPECT_EQ(namesAfter, namesBefore);

  fs::remove(dir + "/filler");
  RunResult again = Run(setB);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  RunResult list = Run({"env", "list"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_NE(list.out.find("  a "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  b "), std::string::npos) << list.out;
}

// ---- the history -------------------------------------------------------------

// A history line as the store writes it, with a long prompt so that a trim
// of 200 of them takes a moment.
std::string historyLine(int i) {
  ordered_json j = ordered_json::object();
  j["id"] = "old-" + std::to_string(i);
  j["type"] = "image";
  j["model"] = "gemini-3.1-flash-image-preview";
  j["prompt"] = std::string(60000, static_cast<char>('a' + i % 26));
  j["seed"] = i;
  j["status"] = "succeeded";
  j["created_at"] = "2026-01-01T00:00:00Z";
  return j.dump() + "\n";
}

// The entries of a history file, each line parsed; fails the test on a line
// that is not a whole entry.
std::vector<json> historyEntries(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("id")) << "a broken line of " << line.size() << " bytes";
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// SIGKILL while an append trims the history (the rewrite's temporary file
// has appeared): the file is still whole, holding the entries from before
// the append, after it, or after the trim; and the next generation appends
// to it and trims it normally.
TEST_F(FaultSuite, KilledDuringHistoryTrim) {
  S();
  const std::string dir = home_ + "/.quorvel/history";
  const std::string file = dir + "/ws-demo.jsonl";
  std::string full;
  for (int i = 0; i < 200; i++) full += historyLine(i);

  int caught = 0;
  for (int attempt = 0; attempt < 5 && caught < 2; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // A fresh directory: a rewrite's file left by an earlier kill would look
    // like this run's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    qvtest::WriteFile(file, full);
    Background proc({"image", "a fox"}, env_);
    ASSERT_TRUE(proc.started());
    bool sawRewrite = false;
    while (!sawRewrite && !proc.ended()) {
      for (const auto& n : namesIn(dir)) {
        if (n != "ws-demo.jsonl") sawRewrite = true;
      }
      if (!sawRewrite) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (sawRewrite && proc.killHard()) caught++;
    auto entries = historyEntries(file);
    const std::set<size_t> whole = {200, 201, 100};
    EXPECT_TRUE(whole.count(entries.size())) << entries.size() << " entries";
    if (entries.size() == 100) {
      EXPECT_EQ(entries.back()["prompt"], "a fox");
    }
  }
  std::cout << "[          ] killed during the rewrite in " << caught << " attempt(s)\n";

  RunResult next = Run({"image", "a cat"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  auto entries = historyEntries(file);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["prompt"], "a cat");
  EXPECT_LE(entries.size(), 201u);
}

}  // namespace
