// Faults of the machine and the network end to end: a connection dropped
// part-way through a download, the process killed (SIGKILL) during a
// download and during a history trim, and a full disk during a download and
// during a configuration save. After each, the files are whole (the old
// content or the new, never a mix) and the document names the failure.
#include <fcntl.h>
#include <openssl/evp.h>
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
#include <regex>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "unit/raw_server.h"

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
  // Every answer is cut; a repetition resumes where the last one stopped,
  // unless the server ignores ranges.
  const struct {
    const char* name;
    long long after;
    bool noRanges;
  } cases[] = {{"before the first byte", 0, false},
               {"after some bytes", 1000, false},
               {"just before the end, without range support", kAssetBytes - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = seedJob(std::string("drop-") + std::to_string(c.after));
    const std::string out = work_ + "/" + id;
    clearFaults();
    fault({{"path", "/storage/*"}, {"drop_after_bytes", c.after}, {"count", -1}, {"no_ranges", c.noRanges}});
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

// ---- a network that blinks -------------------------------------------------------

// The SHA-256 of a file, read in pieces.
std::string fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char out[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < n; i++) text += {hex[out[i] >> 4], hex[out[i] & 15]};
  return text;
}

size_t retryLines(const std::string& err) {
  size_t n = 0;
  for (size_t at = 0; (at = err.find("; retrying in ", at)) != std::string::npos; at++) n++;
  return n;
}

// A request that starts work or changes state, and a command that sends it.
struct StateChange {
  const char* name;
  std::vector<std::string> args;
  std::string method, pathEnd;  // the request: its method and how its path ends
  std::map<std::string, std::string> env;
  bool earlier;  // the command makes a request before this one
};

class NetworkFaults : public FaultSuite {
 protected:
  // Every kind, with what the commands need (a file to attach, an expired
  // token that must be refreshed).
  std::vector<StateChange> stateChanges() {
    S();
    const std::string file = work_ + "/note.txt";
    qvtest::WriteFile(file, "hello");
    qvtest::ControlJSON(*standin_, "POST", "/__control/tokens", {{"token", "qv-stale"}, {"expired", true}});
    return {
        {"generate", {"image", "a fox"}, "POST", "/multimedia/generate", {}, true},
        {"canvas PATCH", {"canvas", "delete", "obj-hero", "--canvas", "cv-demo"}, "PATCH", "/content", {}, true},
        {"attach begin", {"attach", file}, "POST", "/attachments/begin", {{"QUORVEL_TURN_ID", "t1"}}, false},
        {"attach finalize", {"attach", file}, "POST", "/attachments/finalize", {{"QUORVEL_TURN_ID", "t1"}}, true},
        {"scrape", {"scrape", S().url() + "/shop/products/aurora-desk-lamp"}, "POST", "/scrape", {}, false},
        {"token refresh", {"job", "list"}, "POST", "/auth/refresh", {{"QUORVEL_TOKEN", "qv-stale"}}, true},
    };
  }
  uint64_t fileBytesSent() { return qvtest::ControlJSON(*standin_, "GET", "/__control/stats")["file_body_bytes_sent"]; }
  void resetStats() { qvtest::ControlJSON(*standin_, "DELETE", "/__control/stats"); }
  std::vector<json> storageRequests() { return qvtest::ReceivedRequests(*standin_, "/storage/*", "GET"); }
};

// A 256 MiB asset whose body is cut three times arrives whole: each
// repetition asks for the rest with Range and the first answer's ETag in
// If-Range, the stand-in sends each byte about once, and the file is the
// one an uncut download gives. Without range support the download starts
// over and still completes.
TEST_F(NetworkFaults, CutDownloadsResume) {
  constexpr long long kBig = 256LL << 20;
  UseStandIn({"--job-seconds", "0", "--asset-bytes", std::to_string(kBig)});
  const std::string id = seedJob("big");
  RunResult plain = Run({"job", "download", id, "-o", work_ + "/plain"});
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  const std::string want = fileSHA256(work_ + "/plain.bin");
  fs::remove(work_ + "/plain.bin");

  const struct {
    const char* name;
    std::vector<std::string> args;  // the output path follows
    std::vector<ordered_json> faults;
    bool ranges;
  } cases[] = {
      {"job download, three cuts", {"job", "download", id, "-o"},
       {{{"path", "/storage/*"}, {"drop_after_bytes", 70 << 20}, {"count", 3}}}, true},
      {"job wait --download, three cuts", {"job", "wait", id, "--download", "-o"},
       {{{"path", "/storage/*"}, {"drop_after_bytes", 80 << 20}, {"count", 3}}}, true},
      {"no range support", {"job", "download", id, "-o"},
       {{{"path", "/storage/*"}, {"drop_after_bytes", 100 << 20}, {"no_ranges", true}},
        {{"path", "/storage/*"}, {"no_ranges", true}, {"count", -1}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearFaults();
    for (const auto& f : c.faults) fault(f);
    qvtest::ControlJSON(*standin_, "DELETE", "/__control/requests");
    resetStats();
    const std::string out = work_ + "/got";
    std::vector<std::string> args = c.args;
    args.push_back(out);
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(fs::file_size(out + kExt), static_cast<uintmax_t>(kBig));
    EXPECT_EQ(fileSHA256(out + kExt), want);
    EXPECT_TRUE(tempFilesIn(work_).empty()) << ::testing::PrintToString(namesIn(work_));
    EXPECT_EQ(retryLines(r.err), c.faults.front().value("count", 1)) << r.err;
    auto sent = storageRequests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front()["range"], "") << "the first request asks for everything";
    if (c.ranges) {
      EXPECT_LE(static_cast<double>(fileBytesSent()), 1.05 * static_cast<double>(kBig));
      ASSERT_EQ(sent.size(), 4u);
      for (size_t i = 1; i < sent.size(); i++) {
        EXPECT_TRUE(std::regex_match(sent[i]["range"].get<std::string>(), std::regex("bytes=[1-9][0-9]*-")))
            << sent[i]["range"];
        EXPECT_EQ(sent[i]["if_range"].get<std::string>().rfind("\"s", 0), 0u) << "the ETag: " << sent[i]["if_range"];
      }
    } else {
      // The cut part, then the whole body again.
      EXPECT_EQ(fileBytesSent(), static_cast<uint64_t>(kBig + (100 << 20)));
    }
    fs::remove(out + kExt);
  }
  clearFaults();
}

// A body that arrives slowly but never stops (16 KiB pieces with a pause
// before each) is one request that completes: a slow network is no failure
// to retry, and the client's idle limit does not cut it.
TEST_F(NetworkFaults, ASlowTrickleArrivesInOneRequest) {
  const std::string id = seedJob("trickle");
  constexpr int kPiece = 16 << 10, kPauseMs = 25;
  fault({{"path", "/storage/*"}, {"trickle_bytes", kPiece}, {"trickle_ms", kPauseMs}});
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Run({"job", "download", id, "-o", work_ + "/slow"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fs::file_size(work_ + "/slow" + kExt), static_cast<uintmax_t>(kAssetBytes));
  EXPECT_EQ(retryLines(r.err), 0) << r.err;
  EXPECT_EQ(storageRequests().size(), 1u);
  // The pauses happened: the answer really trickled.
  EXPECT_GE(took, std::chrono::milliseconds((kAssetBytes / kPiece) * kPauseMs));
}

// A resumed request whose If-Range no longer names the body (the object was
// replaced) gets the whole body, and the file starts over.
TEST_F(NetworkFaults, AChangedBodyStartsOver) {
  const std::string id = seedJob("changed");
  // The first answer's ETag is not the one the stand-in sends afterwards.
  fault({{"path", "/storage/*"}, {"drop_after_bytes", 1000}, {"headers", {{"ETag", "\"old\""}}}});
  RunResult r = Run({"job", "download", id, "-o", work_ + "/c"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fs::file_size(work_ + "/c" + kExt), static_cast<uintmax_t>(kAssetBytes));
  auto sent = storageRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["range"], "bytes=1000-");
  EXPECT_EQ(sent[1]["if_range"], "\"old\"");
  EXPECT_EQ(fileBytesSent(), static_cast<uint64_t>(1000 + kAssetBytes));
}

// An expired signed address (403, 410) is fetched once more through the
// service's asset path, under the same name; a 404 is not, and neither is a
// second refusal.
TEST_F(NetworkFaults, AnExpiredAssetAddressIsAskedForAgain) {
  const struct {
    const char* name;
    ordered_json fault;
    int status;
    size_t assetPathRequests;
  } cases[] = {
      {"403", {{"path", "/storage/*"}, {"status", 403}, {"body", "signed URL expired"}}, 0, 1},
      {"410", {{"path", "/storage/*"}, {"status", 410}, {"body", "gone"}}, 0, 1},
      {"404", {{"path", "/storage/*"}, {"status", 404}, {"body", "no such key"}}, 1, 0},
      {"403 from both", {{"path", "*/asset*"}, {"status", 403}, {"count", -1}}, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearFaults();
    const std::string id = seedJob("expired-" + std::to_string(n++));
    ordered_json f = c.fault;
    fault(f);
    if (std::string(c.name) == "403 from both") {
      fault({{"path", "/storage/*"}, {"status", 403}, {"count", -1}});
    }
    qvtest::ControlJSON(*standin_, "DELETE", "/__control/requests");
    const std::string out = work_ + "/" + id;
    RunResult r = Run({"job", "download", id, "-o", out});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto viaService = qvtest::ReceivedRequests(*standin_, "/workspaces/*/generations/" + id + "/asset");
    if (c.status == 0) {
      EXPECT_EQ(r.json()["file"], out + kExt) << r.out;
      EXPECT_EQ(fs::file_size(out + kExt), static_cast<uintmax_t>(kAssetBytes));
      EXPECT_EQ(viaService.size(), 1u);
      EXPECT_NE(r.err.find("fetching the asset again through"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("sig="), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.json()["success"], false) << r.out;
      EXPECT_LE(viaService.size(), 1u);
      EXPECT_FALSE(qvtest::FileExists(out + kExt));
    }
    EXPECT_TRUE(tempFilesIn(work_).empty());
  }
  clearFaults();
}

// Ten failures that pass (503, 429 with Retry-After: 1, connections cut)
// spread over the polls of a job that takes 3 s: the wait ends "succeeded"
// soon after the job does. A 401 ends a wait at once.
TEST_F(NetworkFaults, AWaitOutlastsTransientFailures) {
  S();
  const std::string id =
      qvtest::ControlJSON(*standin_, "POST", "/__control/jobs", {{"id", "slow"}, {"job_seconds", 3}})["ids"][0];
  const std::string path = "/workspaces/*/generations/" + id;
  fault(ordered_json::array({{{"path", path}, {"status", 503}, {"count", 4}},
                             {{"path", path}, {"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"count", 2}},
                             {{"path", path}, {"drop_after_bytes", 0}, {"count", 4}}}));
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Run({"job", "wait", id, "--poll-interval", "1s", "--timeout", "60s"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["status"], "succeeded") << r.out;
  EXPECT_TRUE(qvtest::ControlJSON(*standin_, "GET", "/__control/faults")["faults"].empty()) << "every fault was met";
  EXPECT_GE(qvtest::ReceivedRequests(*standin_, path).size(), 11u);
  EXPECT_NE(r.err.find(": 503; retrying in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": 429; retrying in 1s "), std::string::npos) << r.err;
  // The job ends 3 s in; a poll interval later the wait has seen it (a
  // generous margin for a busy machine).
  EXPECT_LT(took, std::chrono::seconds(3 + 1 + 4));

  const std::string gone = seedJob("unauthorized");
  fault({{"path", "/workspaces/*/generations/" + gone}, {"status", 401}, {"count", -1}});
  qvtest::ControlJSON(*standin_, "DELETE", "/__control/requests");
  RunResult denied = Run({"job", "wait", gone, "--poll-interval", "1s", "--timeout", "60s"});
  expectFailure(denied, 2, "");
  EXPECT_EQ(denied.json()["error"]["code"], "AUTH_FAILED") << denied.out;
  EXPECT_LE(qvtest::ReceivedRequests(*standin_, "/workspaces/*/generations/" + gone).size(), 2u);
  EXPECT_EQ(retryLines(denied.err), 0u) << denied.err;
  clearFaults();
}

// Every request that starts work or changes state, met by a failure after
// the stand-in received it (a 503, or an answer cut after its head): it
// arrives exactly once, and the command fails with a document.
TEST_F(NetworkFaults, AStateChangingRequestIsSentOnce) {
  const std::vector<StateChange> cases = stateChanges();
  const std::vector<std::pair<const char*, ordered_json>> faults = {
      {"503", {{"status", 503}, {"body", R"({"error":"busy"})"}}},
      {"cut after the head", {{"drop_after_bytes", 0}}},
  };
  for (const auto& c : cases) {
    for (const auto& [how, f] : faults) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      clearFaults();
      ordered_json one = f;
      one["method"] = c.method;
      one["path"] = "*" + c.pathEnd;
      fault(one);
      qvtest::ControlJSON(*standin_, "DELETE", "/__control/requests");
      RunResult r = Run(c.args, c.env);
      EXPECT_NE(r.status, 0) << r.out << r.err;
      json doc = json::parse(r.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out << r.err;
      EXPECT_EQ(doc["success"], false) << r.out;
      EXPECT_EQ(qvtest::ReceivedRequests(*standin_, "*" + c.pathEnd, c.method).size(), 1u);
      EXPECT_EQ(retryLines(r.err), 0u) << r.err;
    }
  }
  clearFaults();
}

// A generation refused for the concurrency limit is not sent again; its
// document carries the service's Retry-After, in seconds, when it sent one.
TEST_F(NetworkFaults, AConcurrencyRefusalCarriesRetryAfter) {
  S();
  const struct {
    const char* name;
    ordered_json headers;
    json want;  // retry_after_seconds, null when absent
  } cases[] = {
      {"seconds", {{"Retry-After", "30"}}, 30},
      {"none", ordered_json::object(), nullptr},
      {"nonsense", {{"Retry-After", "soon"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearFaults();
    qvtest::ControlJSON(*standin_, "DELETE", "/__control/requests");
    fault({{"method", "POST"},
           {"path", "/workspaces/*/multimedia/generate"},
           {"status", 402},
           {"headers", c.headers},
           {"body", {{"code", "concurrency_limit_reached"}, {"message", "Too many running"}}}});
    RunResult r = Run({"image", "a fox"});
    expectFailure(r, 6, "Too many running");
    json doc = r.json();
    EXPECT_EQ(doc["error"]["code"], "CONCURRENCY_LIMIT_REACHED");
    if (c.want.is_null()) {
      EXPECT_FALSE(doc["error"].contains("details")) << r.out;
    } else {
      EXPECT_EQ(doc["error"]["details"], json({{"retry_after_seconds", c.want}})) << r.out;
    }
    EXPECT_EQ(qvtest::GenerateBodies(*standin_).size(), 1u);
    EXPECT_EQ(retryLines(r.err), 0u) << r.err;
  }
  clearFaults();
}

// The same requests through a proxy of the test's own that reads the
// request whole and then resets the connection without a byte of an answer,
// on a connection kept from the command's earlier requests or on a fresh
// one: the request reaches the proxy exactly once (libcurl would send it
// again by itself on a kept connection), and the command fails with a
// document.
TEST_F(NetworkFaults, AStateChangingRequestCutByAResetIsSentOnce) {
  const std::vector<StateChange> cases = stateChanges();
  auto endsWith = [](const std::string& s, const std::string& end) {
    const std::string path = s.substr(0, s.find('?'));
    return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
  };
  for (const auto& c : cases) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", kept connection" : ", fresh connection"));
      qvunit::RawServer proxy([&](const qvunit::RawRequest& r) {
        if (r.method == c.method && endsWith(r.target, c.pathEnd))
          return qvunit::RawAnswer{qvunit::RawAnswer::Reset, ""};
        httplib::Client up = standin_->client();
        httplib::Headers headers;
        for (const char* name : {"Authorization", "Content-Type"}) {
          const std::string key = std::string("\n") + name + ": ";
          auto at = ("\n" + r.head).find(key);
          if (at == std::string::npos) continue;
          auto end = r.head.find("\r\n", at - 1 + key.size());
          headers.emplace(name, r.head.substr(at - 1 + key.size(), end - (at - 1 + key.size())));
        }
        httplib::Request req;
        req.method = r.method;
        req.path = r.target;
        req.headers = headers;
        req.body = r.body;
        auto res = up.send(req);
        if (!res) return qvunit::RawAnswer{qvunit::RawAnswer::Close, ""};
        std::string extra = "Content-Type: " + res->get_header_value("Content-Type") + "\r\n";
        qvunit::RawAnswer a{qvunit::RawAnswer::Reply, ""};
        a.text = "HTTP/1.1 " + std::to_string(res->status) + " X\r\nContent-Length: " +
                 std::to_string(res->body.size()) + "\r\n" + extra + (kept ? "" : "Connection: close\r\n") +
                 "\r\n" + res->body;
        if (!kept) a.kind = qvunit::RawAnswer::ReplyAndClose;
        return a;
      });
      std::map<std::string, std::string> env = c.env;
      env["QUORVEL_API_URL"] = proxy.url();
      RunResult r = Run(c.args, env);
      EXPECT_NE(r.status, 0) << r.out << r.err;
      json doc = json::parse(r.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out << r.err;
      EXPECT_EQ(doc["success"], false) << r.out;
      size_t arrived = 0, before = 0;
      bool reused = false;
      for (const auto& q : proxy.seen()) {
        if (q.method == c.method && endsWith(q.target, c.pathEnd)) {
          arrived++;
          reused = reused || q.onConnection > 1;
        } else {
          before++;
        }
      }
      EXPECT_EQ(arrived, 1u) << r.err;
      EXPECT_FALSE(reused) << "a state-changing request goes out on a connection of its own";
      EXPECT_EQ(before > 0, c.earlier) << "the command's requests before this one";
    }
  }
}

}  // namespace
