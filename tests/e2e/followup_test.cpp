// The lines the client prints for an agent to run next (follow-up commands,
// hints in error documents) run as printed in /bin/sh, and every failure
// says why and what to do next.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/standin_control.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qvtest::ControlJSON;
using qvtest::FileExists;
using qvtest::ReadFile;
using qvtest::RunResult;

namespace {

class FollowUpTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseStandIn();
    work_ = root_ + "/work";
    fs::create_directories(work_);
  }

  // A command line run in /bin/sh inside the work directory, with the binary
  // on PATH as `quorvel` (what an agent does with a printed command).
  RunResult shell(const std::string& line, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    env["PATH"] = fs::path(qvtest::BinaryPath()).parent_path().string() + ":" + env_["PATH"];
    return qvtest::RunProgram("/bin/sh", {"-c", "cd '" + work_ + "' && " + line}, env);
  }
  // Runs the client in the work directory.
  RunResult runHere(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::string line;
    for (const auto& a : args) {
      std::string q = "'";
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += " " + q + "'";
    }
    return shell("quorvel" + line, extra);
  }
  // Runs a printed line `times` times; each run must exit 0.
  void runPrinted(const std::string& line, int times, const std::map<std::string, std::string>& extra = {}) {
    for (int i = 0; i < times; i++) {
      RunResult r = shell(line, extra);
      EXPECT_EQ(r.status, 0) << "run " << i + 1 << " of: " << line << "\n" << r.out << r.err;
    }
  }
  std::string work_;
};

// Where the printed download and wait commands save a job's file.
TEST_F(FollowUpTest, DownloadTargetIsUniquePerJobAndFollowsOutputAndTurn) {
  const std::string outDir = root_ + "/turn-out";
  const std::map<std::string, std::string> turn = {{"QUORVEL_CANVAS_ID", "cv-demo"}, {"QUORVEL_TURN_ID", "t-1"},
                                                   {"QUORVEL_OUTPUT_DIR", outDir + "/"}};
  const std::map<std::string, std::string> turnNoDir = {{"QUORVEL_CANVAS_ID", "cv-demo"}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string dir;     // "" : the target is `named`
    std::string prefix;  // file name before the job ID
    std::string ext;
    std::string named;
  } cases[] = {
      {"image default", {"image", "fox"}, {}, ".", "image-", ".png", ""},
      {"second image", {"image", "fox again"}, {}, ".", "image-", ".png", ""},
      {"image -o", {"image", "fox", "-o", "fox.png"}, {}, "", "", "", "fox.png"},
      {"image -o with a blank", {"image", "fox", "-o", "my fox.png"}, {}, "", "", "", "my fox.png"},
      {"video default", {"video", "waves"}, {}, ".", "video-", ".mp4", ""},
      {"video -o", {"video", "waves", "-o", "clip.mp4"}, {}, "", "", "", "clip.mp4"},
      {"image in a turn", {"image", "fox"}, turn, outDir, "image-", ".png", ""},
      {"video in a turn", {"video", "waves"}, turn, outDir, "video-", ".mp4", ""},
      {"turn without QUORVEL_OUTPUT_DIR", {"image", "fox"}, turnNoDir, home_ + "/output", "image-", ".png", ""},
      {"-o wins in a turn", {"image", "fox", "-o", "fox.png"}, turn, "", "", "", "fox.png"},
  };
  fs::create_directories(outDir);
  fs::create_directories(home_ + "/output");
  std::set<std::string> targets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runHere(c.args, c.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = r.json();
    const std::string id = doc["job_id"];
    const std::string target = c.named.empty() ? c.dir + "/" + c.prefix + id + c.ext : c.named;
    const std::string quoted = target.find(' ') != std::string::npos ? "'" + target + "'" : target;
    EXPECT_EQ(doc["download_command"], "quorvel job download " + id + " -o " + quoted + " --overwrite");
    EXPECT_EQ(doc["wait_command"], "quorvel job wait " + id + " --download -o " + quoted + " --overwrite");
    if (c.named.empty()) {
      EXPECT_TRUE(targets.insert(target).second) << "target repeated: " << target;
    }
    // The wait command first (the job may still be running), then the
    // download, each twice: both save to the same place every time.
    runPrinted(doc["wait_command"], 2, c.env);
    runPrinted(doc["download_command"], 2, c.env);
    const std::string path = target.front() == '/' ? target : work_ + "/" + target;
    ASSERT_TRUE(FileExists(path)) << path;
    EXPECT_GT(ReadFile(path).size(), 0u);
  }
}

// A mistyped flag gets the nearest flag of the command, at most two edits
// away, as a mistyped command gets the nearest command.
TEST_F(FollowUpTest, MistypedFlagsGetTheNearestFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string suggestion;  // "" : none
  } cases[] = {
      {{"image", "fox", "--aspec", "16:9"}, "--aspect"},           // one edit
      {{"image", "fox", "--apsect", "16:9"}, "--aspect"},          // two edits
      {{"image", "fox", "--axyzct", "16:9"}, ""},                  // three edits
      {{"video", "waves", "--duraton", "5"}, "--duration"},
      {{"job", "wait", "j", "--timout", "5s"}, "--timeout"},
      {{"job", "wait", "j", "--Timeout=5s"}, "--timeout"},        // letter case is no edit
      {{"job", "wait", "j", "--zzzzzz"}, ""},
      {{"job", "download", "j", "--ovewrite"}, "--overwrite"},
      {{"job", "status", "j", "--xy"}, ""},                       // no flag is that close
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_TRUE(r.out.empty()) << joined;
    const std::string line = "\nDid you mean ";
    if (c.suggestion.empty()) {
      EXPECT_EQ(r.err.find(line), std::string::npos) << joined << r.err;
    } else {
      EXPECT_NE(r.err.find("unknown flag: "), std::string::npos) << joined << r.err;
      EXPECT_NE(r.err.find(line + c.suggestion + "?\n"), std::string::npos) << joined << r.err;
    }
  }
}

// A job that failed: its reason reaches every command that reports it.
TEST_F(FollowUpTest, AFailedJobsErrorMessageReachesWaitAndHistory) {
  ControlJSON(*standin_, "POST", "/__control/next-jobs",
              json{{"count", 1}, {"final_status", "failed"}, {"error_message", "prompt rejected by safety filter"}});
  const std::string id = Run({"image", "a fox"}).json()["job_id"];
  const std::string want = "prompt rejected by safety filter";

  // Before the wait: history pending --sync learns the failure and says why.
  auto synced = Run({"history", "pending", "--sync"}).json();
  ASSERT_EQ(synced["data"]["pending"].size(), 1u) << synced.dump();
  EXPECT_EQ(synced["data"]["pending"][0]["status"], "failed");
  EXPECT_EQ(synced["data"]["pending"][0]["error_message"], want);
  EXPECT_FALSE(synced["data"]["pending"][0].contains("error")) << "the status was read";

  auto got = Run({"history", "get", id}).json();
  EXPECT_EQ(got["data"]["status"], "failed");
  EXPECT_EQ(got["data"]["error"], want);

  RunResult wait = Run({"job", "wait", id});
  EXPECT_EQ(wait.status, 0);
  EXPECT_EQ(wait.json()["data"]["status"], "failed");
  EXPECT_EQ(wait.json()["data"]["error_message"], want);

  RunResult many = Run({"job", "wait-many", id});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.json()["data"]["jobs"][0]["error_message"], want);

  // A job that succeeded has no error_message key.
  const std::string ok = Run({"image", "a fox"}).json()["job_id"];
  EXPECT_FALSE(Run({"job", "wait", ok}).json()["data"].contains("error_message"));
}

}  // namespace
