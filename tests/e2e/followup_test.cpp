// The lines the client prints for an agent to run next (follow-up commands,
// hints in error documents) run as printed in /bin/sh, and every failure
// says why and what to do next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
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
  // Installs the skill and command files into the work directory; returns
  // each installed .md file (path, text).
  std::vector<std::pair<std::string, std::string>> installSkillFiles() {
    EXPECT_EQ(runHere({"init", "claude-code"}).status, 0);
    EXPECT_EQ(runHere({"skill", "install", "--scope", "project"}).status, 0);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(work_ + "/.claude")) {
      if (e.path().extension() == ".md") files.emplace_back(e.path().string(), ReadFile(e.path().string()));
    }
    return files;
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

// wait-many: every job has its entry in argument order, a job that cannot be
// waited for or saved is an entry with its error, the command ends with the
// status of the first error, and the download directory holds exactly the
// files the document names.
TEST_F(FollowUpTest, WaitManyGivesEveryJobItsEntry) {
  auto seed = [&](const std::string& id) {
    ControlJSON(*standin_, "POST", "/__control/jobs", json{{"id", id}});
    return id;
  };
  const std::string j1 = seed("wm-1"), j2 = seed("wm-2");
  fs::create_directories(work_ + "/taken");
  qvtest::WriteFile(work_ + "/taken/" + j2 + ".png", "mine");
  struct Entry {
    std::string id;
    std::string errorCode;  // "" : none
  };
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string dir;
    int status;
    std::vector<Entry> entries;
  } cases[] = {
      {"unknown job last", {j1, "nope"}, "d1", 1, {{j1, ""}, {"nope", "NOT_FOUND"}}},
      {"unknown job first", {"nope", j1}, "d2", 1, {{"nope", "NOT_FOUND"}, {j1, ""}}},
      {"a file in the way", {j1, j2}, "taken", 3, {{j1, ""}, {j2, "VALIDATION_ERROR"}}},
      {"two errors: the first decides", {"nope", j1, j2}, "taken", 1,
       {{"nope", "NOT_FOUND"}, {j1, ""}, {j2, "VALIDATION_ERROR"}}},
      {"all saved", {j1, j2}, "d3", 0, {{j1, ""}, {j2, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"job", "wait-many"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    for (const char* a : {"--download", "--overwrite=false", "--poll-interval", "100ms"}) args.push_back(a);
    args.push_back("--download-dir");
    args.push_back(work_ + "/" + c.dir);
    fs::remove(work_ + "/taken/" + j1 + ".png");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto d = r.json()["data"];
    ASSERT_EQ(d["jobs"].size(), c.entries.size()) << r.out;
    std::set<std::string> named;
    int errors = 0;
    for (size_t i = 0; i < c.entries.size(); i++) {
      const auto& e = d["jobs"][i];
      EXPECT_EQ(e["id"], c.entries[i].id);
      if (c.entries[i].errorCode.empty()) {
        EXPECT_FALSE(e.contains("error")) << e.dump();
        EXPECT_EQ(e["downloaded"], true) << e.dump();
        named.insert(fs::path(e["file"].get<std::string>()).filename().string());
      } else {
        errors++;
        EXPECT_EQ(e["error"]["code"], c.entries[i].errorCode) << e.dump();
        EXPECT_FALSE(e.contains("file"));
      }
    }
    EXPECT_EQ(d["success"], errors == 0);
    if (errors > 0) {
      EXPECT_EQ(d["errors"], errors);
    } else {
      EXPECT_FALSE(d.contains("errors"));
    }
    // The directory holds what the document names (and, where one was in
    // the way, the file that was there before).
    std::set<std::string> present;
    for (const auto& f : fs::directory_iterator(work_ + "/" + c.dir)) present.insert(f.path().filename().string());
    if (c.dir == "taken") named.insert(j2 + ".png");
    EXPECT_EQ(present, named);
  }
  EXPECT_EQ(ReadFile(work_ + "/taken/" + j2 + ".png"), "mine");

  // A blank ID is refused before any job is waited for: nothing is saved.
  RunResult blank = Run({"job", "wait-many", j1, "  ", "--download", "--download-dir", work_ + "/d4"});
  EXPECT_EQ(blank.status, 3);
  EXPECT_EQ(blank.json()["error"]["message"], "job ID is required");
  EXPECT_FALSE(fs::exists(work_ + "/d4"));
}

// Error documents carry the next step in details.hint and the facts behind
// it; each hint but `quorvel login` (which waits for a person) runs as
// printed once the cause is gone.
TEST_F(FollowUpTest, ErrorDocumentsCarryTheNextStep) {
  ControlJSON(*standin_, "POST", "/__control/next-jobs", json{{"count", 1}, {"status", "running"}});
  const std::string stuck = Run({"image", "a fox"}).json()["job_id"];
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string code;
    std::string hint;
    json facts;  // further members details must have
  } cases[] = {
      {"refused token", {"job", "status", "j"}, {{"QUORVEL_TOKEN", "qv-stale"}}, 2, "AUTH_FAILED", "quorvel login",
       {{"token_source", "QUORVEL_TOKEN"}}},
      {"no workspace", {"job", "status", "j"}, {{"QUORVEL_TOKEN", ""}, {"QUORVEL_WORKSPACE", ""}}, 2, "AUTH_FAILED",
       "quorvel login", {{"token_source", "none"}}},
      {"timeout", {"job", "wait", stuck, "--timeout", "1s", "--poll-interval", "200ms"}, {}, 5, "TIMEOUT",
       "quorvel job wait " + stuck, {{"last_status", "running"}, {"waited", "1s"}}},
      {"timeout with download", {"job", "wait", stuck, "--timeout", "1s", "--download", "-o", "st.png"}, {}, 5,
       "TIMEOUT", "quorvel job wait " + stuck + " --download -o st.png --overwrite", {{"last_status", "running"}}},
      {"unknown image model", {"image", "fox", "-m", "nope"}, {}, 3, "VALIDATION_ERROR", "quorvel image models", {}},
      {"unknown video model", {"video", "waves", "-m", "nope"}, {}, 3, "VALIDATION_ERROR", "quorvel video models", {}},
      {"unknown model for models params", {"models", "params", "nope"}, {}, 1, "NOT_FOUND", "quorvel models list", {}},
      {"image aspect", {"image", "fox", "--aspect", "2:1"}, {}, 3, "VALIDATION_ERROR",
       "quorvel models params gemini-3.1-flash-image-preview",
       {{"valid_aspects", {"16:9", "1:1", "21:9", "3:4", "4:3", "9:16"}}}},
      {"video aspect", {"video", "waves", "--aspect", "2:1"}, {}, 3, "VALIDATION_ERROR",
       "quorvel models params veo-3.1-fast-generate-preview",
       {{"valid_aspects", {"1280x720", "1920x1080", "720x1280", "1080x1920", "16:9", "9:16"}}}},
  };
  std::vector<std::string> hints;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runHere(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto error = r.json()["error"];
    EXPECT_EQ(error["code"], c.code) << r.out;
    EXPECT_EQ(error["details"]["hint"], c.hint) << r.out;
    for (auto it = c.facts.begin(); it != c.facts.end(); ++it) {
      EXPECT_EQ(error["details"][it.key()], nlohmann::ordered_json(it.value())) << it.key() << "\n" << r.out;
    }
    if (c.hint != "quorvel login") hints.push_back(c.hint);
  }
  // Once the job has finished, the printed resumption works, twice.
  ControlJSON(*standin_, "POST", "/__control/jobs/" + stuck, json{{"status", ""}});
  for (const auto& h : hints) runPrinted(h, 2);
  EXPECT_TRUE(FileExists(work_ + "/st.png"));
}

// The canvas context file: a file that is there but not used says why, in
// the error of a canvas command and in doctor's turn report; `ask` outside
// any turn still leaves its marker and file, and says on standard error that
// nobody will answer.
TEST_F(FollowUpTest, TheTurnContextSaysWhyItWasNotUsed) {
  const std::string file = tmp_ + "/ctx.json";
  const std::map<std::string, std::string> named = {{"QUORVEL_CANVAS_CONTEXT_FILE", file}};
  const std::string required = "canvas id required: pass [canvas-id], --canvas, or set QUORVEL_CANVAS_ID; ";
  const std::string where = "the canvas context file " + file + " (QUORVEL_CANVAS_CONTEXT_FILE) ";
  struct Case {
    std::string name;
    std::string content;  // "" : no file
    unsigned mode;
    bool otherOwner;
    std::string state;    // doctor's context_file.state
    std::string reason;   // doctor's context_file.reason, and the error's ending
  } cases[] = {
      {"absent", "", 0600, false, "not found", ""},
      {"used", R"({"canvas_id":"cv-demo","turn_id":"t1"})", 0600, false, "used", ""},
      {"world-writable", R"({"canvas_id":"cv-demo"})", 0666, false, "rejected", "is writable by other users"},
      {"group-writable is fine", R"({"canvas_id":"cv-demo"})", 0620, false, "used", ""},
      {"expired", R"({"canvas_id":"cv-demo","expires_at":1700000000})", 0600, false, "rejected",
       "expired at 2023-11-14T22:13:20Z"},
      {"not yet expired", R"({"canvas_id":"cv-demo","expires_at":4102444800})", 0600, false, "used", ""},
      {"another user's", R"({"canvas_id":"cv-demo"})", 0600, true, "rejected", "is owned by another user (uid 4242)"},
      {"not JSON", "{", 0600, false, "rejected", "is not JSON"},
      {"another surface", R"({"surface":"slack","canvas_id":"cv-demo"})", 0600, false, "rejected",
       "names the surface \"slack\", not \"canvas_agent\""},
      {"no identifier", R"({"surface":"canvas_agent"})", 0600, false, "rejected",
       "names no canvas, chat, turn or turn token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (!c.content.empty()) {
      qvtest::WriteFile(file, c.content);
      fs::permissions(file, static_cast<fs::perms>(c.mode));
      if (c.otherOwner) {
        if (geteuid() != 0) continue;  // only root can give a file away
        ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
      }
    }
    RunResult inspect = Run({"canvas", "inspect"}, named);
    auto doctor = Run({"doctor"}, named).json()["data"]["turn"];
    EXPECT_EQ(doctor["context_file"]["path"], file);
    EXPECT_EQ(doctor["context_file"]["source"], "QUORVEL_CANVAS_CONTEXT_FILE");
    EXPECT_EQ(doctor["context_file"]["state"], c.state) << doctor.dump();
    EXPECT_EQ(doctor["running"], c.state == "used") << doctor.dump();
    if (c.state == "used") {
      EXPECT_EQ(inspect.status, 0) << inspect.out;
      EXPECT_EQ(doctor["context_file"]["canvas_id"], "cv-demo");
      EXPECT_FALSE(doctor["context_file"].contains("reason"));
      continue;
    }
    EXPECT_EQ(inspect.status, 3) << inspect.out;
    const std::string why = c.state == "not found" ? "does not exist" : "was not used: it " + c.reason;
    EXPECT_EQ(inspect.json()["error"]["message"], required + where + why);
    if (!c.reason.empty()) {
      EXPECT_EQ(doctor["context_file"]["reason"], c.reason);
    }
  }
  // With the default place absent and no variable: the old advice stands.
  // (The default lies in the shared /tmp, so only its message is checked
  // when nothing is there.)
  if (!fs::exists("/tmp/quorvel-canvas-context.json")) {
    RunResult r = Run({"canvas", "inspect"}, {{"QUORVEL_CANVAS_CONTEXT_FILE", ""}});
    EXPECT_EQ(r.json()["error"]["message"],
              "canvas id required: pass [canvas-id], --canvas, set QUORVEL_CANVAS_ID, or provide "
              "QUORVEL_CANVAS_CONTEXT_FILE");
  }

  // ask: the marker and the file in every case; the note only outside a turn.
  fs::remove(file);
  struct AskCase {
    std::string name;
    std::map<std::string, std::string> env;
    bool note;
  } asks[] = {
      {"no turn", named, true},
      {"QUORVEL_TURN_ID", {{"QUORVEL_CANVAS_CONTEXT_FILE", file}, {"QUORVEL_TURN_ID", "t1"}}, false},
      {"QUORVEL_CANVAS_ID", {{"QUORVEL_CANVAS_CONTEXT_FILE", file}, {"QUORVEL_CANVAS_ID", "cv-demo"}}, false},
  };
  for (const auto& a : asks) {
    SCOPED_TRACE(a.name);
    RunResult r = Run({"ask", "-q", "Which look?", "--option", "Photo", "--option", "Paint"}, a.env);
    EXPECT_EQ(r.status, 0) << r.err;
    auto marker = json::parse(r.out);
    EXPECT_TRUE(FileExists(marker["quorvel_question_file"].get<std::string>()));
    const bool noted = r.err.find("quorvel: note: no agent turn is running") != std::string::npos;
    EXPECT_EQ(noted, a.note) << r.err;
  }
  qvtest::WriteFile(file, R"({"canvas_id":"cv-demo"})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  RunResult inTurn = Run({"ask", "-q", "Which look?", "--option", "Photo", "--option", "Paint"}, named);
  EXPECT_EQ(inTurn.err.find("no agent turn"), std::string::npos) << "a used context file is a turn";
}

// A picture sent inline takes its media type from its first bytes, the
// name only when they are no known picture.
TEST_F(FollowUpTest, DataURLsTakeTheirTypeFromTheBytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(24, 'j');
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(16, 'w');
  struct Case {
    std::string file;
    std::string bytes;
    std::string type;
  } cases[] = {
      {"png-named.jpg", png, "image/png"},
      {"jpeg-named.png", jpeg, "image/jpeg"},
      {"webp-named.gif", webp, "image/webp"},
      {"gif87-named.png", "GIF87a" + std::string(20, 'g'), "image/gif"},
      {"gif89-noext", "GIF89a" + std::string(20, 'g'), "image/gif"},
      {"riff-but-wave.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "image/webp"},  // the name decides
      {"unknown.png", "not a picture at all", "image/png"},
      {"short.jpg", "\x89P", "image/jpeg"},  // too short to tell: the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qvtest::WriteFile(work_ + "/" + c.file, c.bytes);
    RunResult r = runHere({"image", "compose", "--ref", c.file, "-i", c.file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json input = qvtest::GenerateBodies(*standin_).back()["input"];
    const std::string prefix = "data:" + c.type + ";base64,";
    EXPECT_EQ(input["images_base64"][0].get<std::string>().rfind(prefix, 0), 0u) << input["images_base64"][0];
    EXPECT_EQ(input["image"].get<std::string>().rfind(prefix, 0), 0u) << input["image"];
  }
}

// canvas inspect hands no download command to an object with nothing to
// download, and names the file after the object's type; canvas delete of an
// unknown ID is NOT_FOUND naming it and deletes nothing.
TEST_F(FollowUpTest, CanvasObjectsFollowUps) {
  auto doc = Run({"canvas", "inspect", "cv-demo"}).json();
  std::map<std::string, std::string> commands;
  for (const auto& o : doc["data"]["objects"]) {
    commands[o["id"].is_string() ? o["id"].get<std::string>() : o["id"].dump()] =
        o.contains("download_command") ? o["download_command"].get<std::string>() : "";
  }
  EXPECT_EQ(commands.at("obj-title"), "") << "a text object has nothing to download";
  EXPECT_EQ(commands.at("4242"), "quorvel canvas download 4242 -o './Teaser cut-down.mp4'");
  EXPECT_EQ(commands.at("obj-teaser"), "quorvel canvas download obj-teaser");
  RunResult teaser = shell(commands.at("obj-teaser") + " --canvas cv-demo");
  ASSERT_EQ(teaser.status, 0) << teaser.out << teaser.err;
  EXPECT_EQ(teaser.json()["file"], "obj-teaser.mp4");

  struct Case {
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {{"obj-nope"}, "canvas object \"obj-nope\" not found"},
      {{"obj-hero", "obj-nope"}, "canvas object \"obj-nope\" not found"},
      {{"obj-b", "obj-hero", "obj-a"}, "canvas objects \"obj-a\", \"obj-b\" not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"canvas", "delete"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    args.push_back("--canvas");
    args.push_back("cv-demo");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.json()["error"]["code"], "NOT_FOUND");
    EXPECT_EQ(r.json()["error"]["message"], c.message);
  }
  EXPECT_TRUE(qvtest::ReceivedRequests(*standin_, "/workspaces/ws-demo/canvas/cv-demo/content", "PATCH").empty())
      << "nothing was deleted";
}

// Every follow-up the client prints, for every model and canvas object of
// the stand-in, runs as printed in /bin/sh: the models info usage lines with
// their placeholders filled in, the check, download, wait and sync commands
// of each job they start (the ones that save a file twice), the canvas
// download commands (twice) and the job list's next page.
TEST_F(FollowUpTest, EveryFollowUpRunsAsPrinted) {
  httplib::Client api = standin_->client();
  httplib::Headers auth = {{"Authorization", std::string("Bearer ") + qvtest::StandIn::kToken}};
  auto catalogue = api.Get("/multimedia/models", auth);
  ASSERT_TRUE(catalogue && catalogue->status == 200);
  json models = json::parse(catalogue->body);
  if (models.is_object()) models = models.contains("models") ? models["models"] : models["data"];
  ASSERT_TRUE(models.is_array() && models.size() >= 10) << models.dump();

  // A picture for the commands that take one (the layer model's <image>).
  RunResult first = runHere({"image", "a picture to split", "-o", "source.png"});
  ASSERT_EQ(first.status, 0) << first.out;
  runPrinted(first.json()["wait_command"], 1);
  ASSERT_TRUE(FileExists(work_ + "/source.png"));

  const std::regex flagPlaceholder(R"((--[a-z-]+) <value>)");
  const std::regex setPlaceholder(R"re("([a-z_]+)": <value>)re");
  int usageLines = 0, jobs = 0;
  for (const auto& m : models) {
    const std::string key = m["model_key"];
    SCOPED_TRACE(key);
    // What fills a placeholder: the parameter's first listed value, else its
    // default, else a value of its type.
    std::map<std::string, json> byFlag, byParameter;
    auto params = Run({"models", "params", key}).json();
    for (const auto& f : params["data"]["flags"]) {
      json v;
      if (f.contains("values") && !f["values"].empty()) {
        v = f["values"][0];
      } else if (f.contains("default") && !f["default"].is_null()) {
        v = f["default"];
      } else {
        v = f["type"] == "integer"   ? json(42)
            : f["type"] == "boolean" ? json(true)
                                     : json("https://example.com/in.mp4");
      }
      if (f["type"] == "integer" && v.is_string()) v = std::stoll(v.get<std::string>());
      byParameter[f["parameter"]] = v;
      const std::string flags = f["flag"];
      for (size_t at = 0; at < flags.size();) {
        size_t end = flags.find(", ", at);
        if (end == std::string::npos) end = flags.size();
        byFlag[flags.substr(at, end - at)] = v;
        at = end + 2;
      }
    }
    RunResult info = Run({"models", "info", key});
    ASSERT_EQ(info.status, 0) << info.out;
    const size_t usage = info.out.find("\nusage:\n");
    if (usage == std::string::npos) continue;  // a model no command runs
    std::istringstream lines(info.out.substr(usage + 8));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  quorvel ", 0) != 0) break;
      line = line.substr(2);
      usageLines++;
      // Fill in the placeholders.
      std::string filled;
      std::smatch mt;
      std::string rest = line;
      const std::set<std::string> pictures = {"--image", "--ref", "--last-image"};
      while (std::regex_search(rest, mt, flagPlaceholder)) {
        const json v = pictures.count(mt[1].str()) ? json("source.png") : byFlag[mt[1].str()];
        const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
        filled += mt.prefix().str() + mt[1].str() + " '" + text + "'";
        rest = mt.suffix().str();
      }
      filled += rest;
      rest = filled;
      filled.clear();
      while (std::regex_search(rest, mt, setPlaceholder)) {
        filled += mt.prefix().str() + "\"" + mt[1].str() + "\": " + byParameter[mt[1].str()].dump();
        rest = mt.suffix().str();
      }
      filled += rest;
      if (const size_t at = filled.find(" <value>"); at != std::string::npos) filled.replace(at, 8, " source.png");
      EXPECT_EQ(filled.find("<value>"), std::string::npos) << filled;
      RunResult r = shell(filled);
      ASSERT_EQ(r.status, 0) << filled << "\n" << r.out << r.err;
      if (filled.rfind("quorvel image ", 0) != 0 && filled.rfind("quorvel video ", 0) != 0) continue;
      // A generation: every follow-up it prints.
      auto doc = r.json();
      jobs++;
      for (const char* k : {"check_command", "download_command", "wait_command", "sync_command"}) {
        ASSERT_TRUE(doc.contains(k)) << k << "\n" << r.out;
      }
      runPrinted(doc["check_command"], 1);
      runPrinted(doc["wait_command"], 2);
      runPrinted(doc["download_command"], 2);
      runPrinted(doc["sync_command"], 1);
    }
  }
  EXPECT_GE(usageLines, 10);
  EXPECT_GE(jobs, 9);

  // Every canvas object's download command, twice.
  auto canvas = Run({"canvas", "inspect", "cv-demo"}).json();
  int downloads = 0;
  for (const auto& o : canvas["data"]["objects"]) {
    if (!o.contains("download_command")) continue;
    downloads++;
    runPrinted(o["download_command"].get<std::string>(), 2, {{"QUORVEL_CANVAS_ID", "cv-demo"}});
  }
  EXPECT_GE(downloads, 5);

  // The next page of the job list.
  auto list = Run({"job", "list", "--limit", "2"}).json();
  ASSERT_TRUE(list.contains("next_command")) << list.dump();
  RunResult next = shell(list["next_command"].get<std::string>());
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(next.json()["offset"], 2);
}

// Every key of `example` is in `real` (objects recursively, arrays by their
// first elements); values may differ.
void expectKeysIn(const json& example, const json& real, const std::string& where) {
  if (example.is_object()) {
    ASSERT_TRUE(real.is_object()) << where << ": " << real.dump();
    for (auto it = example.begin(); it != example.end(); ++it) {
      ASSERT_TRUE(real.contains(it.key())) << where << ": no key " << it.key() << " in " << real.dump();
      expectKeysIn(it.value(), real[it.key()], where + "." + it.key());
    }
  } else if (example.is_array() && !example.empty() && !real.empty()) {
    ASSERT_TRUE(real.is_array()) << where;
    expectKeysIn(example[0], real[0], where + "[0]");
  }
}

// The skill and command files an agent installs: they call `quorvel` (the
// installed command), cover every command an agent uses in a turn, and each
// command they show with its answer runs against the stand-in and answers
// with every key the file says it has.
TEST_F(FollowUpTest, InstalledSkillFilesShowCommandsThatRunAndAnswerAsShown) {
  const auto files = installSkillFiles();
  std::string all;
  for (const auto& f : files) all += f.second;
  ASSERT_GE(files.size(), 7u);
  EXPECT_EQ(all.find("build/quorvel"), std::string::npos) << "the files call the installed command";
  for (const char* command : {"image", "video", "layers", "job wait", "job download", "job list", "models", "history",
                              "canvas inspect", "canvas download", "canvas update", "ask", "scrape", "doctor",
                              "attach"}) {
    EXPECT_NE(all.find(std::string("quorvel ") + command), std::string::npos) << command;
  }

  // What the commands shown need: a picture, the turn's canvas, the shop.
  RunResult poster = runHere({"image", "a poster", "-o", "poster.png"});
  ASSERT_EQ(poster.status, 0);
  runPrinted(poster.json()["wait_command"], 1);
  const std::map<std::string, std::string> turn = {
      {"QUORVEL_CANVAS_ID", "cv-demo"},
      {"QUORVEL_OUTPUT_DIR", work_ + "/out"},
      {"PRODUCT_URL", standin_->url() + "/shop/products/aurora-desk-lamp"}};
  const std::regex pair("```sh\n(quorvel [^\n]*)\n```\n\n```json\n([^`]*)```");
  int shown = 0;
  for (const auto& [path, text] : files) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it) {
      const std::string line = (*it)[1].str();
      SCOPED_TRACE(path + ": " + line);
      const json example = json::parse((*it)[2].str(), nullptr, false);
      ASSERT_FALSE(example.is_discarded()) << (*it)[2].str();
      RunResult r = shell(line, turn);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      const json real = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(real.is_discarded()) << r.out;
      expectKeysIn(example, real, "answer");
      shown++;
    }
  }
  EXPECT_GE(shown, 8);
}

// Every `quorvel` line inside a fenced block of the installed files runs as
// printed, twice, in a directory of its own: its placeholders are filled in
// from one table of real values of the stand-in, and a placeholder the table
// does not know fails the line. Each run exits 0 and prints one JSON document
// (or the text the command is documented to print); a second run may only be
// refused for an existing output file when the line has no --overwrite and
// its file says that an existing file is kept.
TEST_F(FollowUpTest, EveryCommandLineOfTheInstalledFilesRunsAsPrinted) {
  const auto files = installSkillFiles();
  ASSERT_GE(files.size(), 7u);

  // Real values: three finished jobs, a picture, the turn's canvas, the
  // stand-in's remote sign-in token, a product page of its shop.
  RunResult picture = runHere({"image", "a poster", "-o", "picture.png"});
  ASSERT_EQ(picture.status, 0) << picture.out;
  std::vector<std::string> jobs = {picture.json()["job_id"]};
  for (const char* prompt : {"a fox", "a hill"}) {
    RunResult r = runHere({"image", prompt});
    ASSERT_EQ(r.status, 0) << r.out;
    jobs.push_back(r.json()["job_id"]);
  }
  ASSERT_EQ(runHere({"job", "wait-many", jobs[0], jobs[1], jobs[2]}).status, 0);
  ASSERT_EQ(runHere({"job", "download", jobs[0], "-o", "picture.png", "--overwrite"}).status, 0);
  const std::string pictureBytes = ReadFile(work_ + "/picture.png");
  ASSERT_GT(pictureBytes.size(), 0u);
  auto canvas = runHere({"canvas", "inspect"}, {{"QUORVEL_CANVAS_ID", "cv-demo"}}).json();
  const std::string object = canvas["data"]["generation_selections"]["selected"][0];
  RunResult page = qvtest::RunProgram("/usr/bin/curl", {"-sS", standin_->url() + "/auth/cli/remote"}, env_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.out, m, std::regex("<pre id=\"quorvel-token\">([A-Za-z0-9+/=]+)</pre>")));
  const std::string token = m[1];
  // `login --token` checks the token with the stored environment's service.
  qvtest::WriteFile(home_ + "/.quorvel/config.json", R"({"environments":{"standin":{"api_base_url":")" +
                                                         standin_->url() + R"(","app_url":")" + standin_->url() +
                                                         R"("}}})");
  // Each line starts from this history (a line may clear it).
  const std::string historyFile = home_ + "/.quorvel/history/" + qvtest::StandIn::kWorkspace + ".jsonl";
  const std::string history = ReadFile(historyFile);
  ASSERT_NE(history.find(jobs[2]), std::string::npos);

  // Commands whose answer is documented text, not JSON, and how it starts.
  const std::vector<std::pair<std::string, std::regex>> textAnswers = {
      {"quorvel models list", std::regex("^(image|video)_models:\n  - ")},
      {"quorvel models info ", std::regex("^key: [^\n]+\nname: ")}};
  // The pictures a line reads: made from a real one before it runs.
  const std::regex reads(R"((?:-i|--image|--ref|--last-image|^quorvel layers) "?([^" ]+\.png))");
  const std::regex left(R"(<[^>]*>|\.\.\.|\$)");
  const std::regex fence("```[a-z]*\n([^`]*)```");
  // A second run that finds its own output file.
  const std::string refused = "already exists (use --overwrite to replace)";
  const std::regex kept(R"(existing\s+file\s+is\s+(kept\s+unless|never\s+replaced\s+without)\s+`--overwrite`)");
  int ran = 0;
  for (const auto& [path, text] : files) {
    for (auto b = std::sregex_iterator(text.begin(), text.end(), fence); b != std::sregex_iterator(); ++b) {
      std::istringstream block((*b)[1].str());
      for (std::string line; std::getline(block, line);) {
        if (line.rfind("quorvel ", 0) != 0) continue;
        SCOPED_TRACE(fs::path(path).filename().string() + " in " + fs::path(path).parent_path().filename().string() +
                     ": " + line);
        const std::string dir = "line-" + std::to_string(++ran);
        const std::string out = work_ + "/" + dir + "/out";
        fs::create_directories(out);
        const std::vector<std::pair<std::string, std::string>> fill = {
            {R"(<job-id>|gen_7f3a\.\.\.|<job-1>|\bgen_a\b)", jobs[0]},
            {R"(<job-2>|\bgen_b\b)", jobs[1]},
            {R"(<job-3>|\bgen_c\b)", jobs[2]},
            {R"(<prompt>)", "a fox on a hill"},
            {R"(\bobj-hero\b)", object},
            {R"(<token>)", token},
            {R"(\$PRODUCT_URL\b)", standin_->url() + "/shop/products/aurora-desk-lamp"},
            {R"(\$QUORVEL_OUTPUT_DIR\b)", out},
        };
        std::string filled = line;
        for (const auto& [pattern, value] : fill) filled = std::regex_replace(filled, std::regex(pattern), value);
        if (std::regex_search(filled, m, left)) {
          ADD_FAILURE() << "placeholder not in the table: " << m[0] << "\n" << filled;
          continue;
        }
        std::vector<std::string> inputs;
        for (auto i = std::sregex_iterator(filled.begin(), filled.end(), reads); i != std::sregex_iterator(); ++i) {
          inputs.push_back((*i)[1]);
        }
        if (filled.rfind("quorvel attach ", 0) == 0) {
          std::istringstream args(filled.substr(15));
          for (std::string a; args >> a;) inputs.push_back(a.front() == '"' ? a.substr(1, a.size() - 2) : a);
        }
        for (const auto& in : inputs) {
          qvtest::WriteFile(in.front() == '/' ? in : work_ + "/" + dir + "/" + in, pictureBytes);
        }
        qvtest::WriteFile(historyFile, history);
        const std::map<std::string, std::string> turn = {{"QUORVEL_CANVAS_ID", "cv-demo"},
                                                         {"QUORVEL_TURN_ID", "t-1"},
                                                         {"QUORVEL_OUTPUT_DIR", out},
                                                         {"QUORVEL_ENV", "standin"}};
        for (int run = 1; run <= 2; run++) {
          SCOPED_TRACE("run " + std::to_string(run));
          RunResult r = shell("cd " + dir + " && " + filled, turn);
          if (run == 2 && r.status == 3 && r.out.find(refused) != std::string::npos) {
            EXPECT_EQ(filled.find("--overwrite"), std::string::npos) << r.out;
            EXPECT_TRUE(std::regex_search(text, kept)) << "the file does not say that an existing file is kept";
            continue;
          }
          if (r.status != 0) {
            ADD_FAILURE() << "exit status " << r.status << ": " << filled << "\n" << r.out << r.err;
            break;
          }
          auto documented = std::find_if(textAnswers.begin(), textAnswers.end(),
                                         [&](const auto& t) { return filled.rfind(t.first, 0) == 0; });
          if (documented != textAnswers.end()) {
            EXPECT_TRUE(std::regex_search(r.out, documented->second)) << r.out;
            continue;
          }
          const json doc = json::parse(r.out, nullptr, false);
          EXPECT_TRUE(doc.is_object()) << "not one JSON document:\n" << r.out;
          if (doc.is_object()) {
            EXPECT_NE(doc.value("success", true), false) << r.out;
          }
        }
      }
    }
  }
  EXPECT_GE(ran, 90);
}

}  // namespace
