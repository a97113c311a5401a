// `quorvel layers` through the real binary against the stand-in: the request
// it sends, the wait, the layer files it writes (whole, replacing earlier
// ones, positions counted over all assets) and how it fails.
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/standin_control.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using qvtest::ControlJSON;
using qvtest::GenerateBodies;
using qvtest::ReadFile;
using qvtest::RunResult;
using qvtest::WriteFile;

constexpr const char* kModel = "qwen-image-layered";

class LayersTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseStandIn();
    work_ = root_ + "/work";
    fs::create_directories(work_);
    picture_ = work_ + "/poster.png";
    WriteFile(picture_, get("/shop/images/aurora-desk-lamp/1.png"));
  }

  std::string get(const std::string& path) {
    httplib::Client c("127.0.0.1", standin_->port());
    auto res = c.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    // A failed EXPECT does not end the test, so a null result gives an empty string here instead
    // of being dereferenced.
    return res ? res->body : "";
  }

  // Runs the binary in the work directory, so relative paths land there.
  RunResult RunIn(const std::vector<std::string>& args) {
    // The binary's path is made absolute before the shell changes directory, or a relative one
    // would no longer resolve. With exec the binary replaces the shell, so the status is its own.
    std::string cmd = "cd '" + work_ + "' && exec '" + fs::absolute(qvtest::BinaryPath()).string() + "'";
    // Single quotes keep blanks, so " " arrives as one argument. An argument must not itself
    // contain a single quote.
    for (const auto& a : args) cmd += " '" + a + "'";
    return qvtest::RunProgram("/bin/sh", {"-c", cmd}, env_);
  }

  void nextJob(const json& settings) { ControlJSON(*standin_, "POST", "/__control/next-jobs", settings); }

  json lastInput() {
    auto bodies = GenerateBodies(*standin_);
    if (bodies.empty()) {
      ADD_FAILURE() << "no generation request";
      // An empty object lets the caller go on: looking up a key in it yields null, and the test
      // has already been marked as failed.
      return json::object();
    }
    EXPECT_EQ(bodies.back()["model"], kModel);
    // The last body belongs to the most recent run that got as far as a generation request, so
    // call this straight after the run being checked.
    return bodies.back()["input"];
  }

  // Leaving out details demands that the error has none: a missing key is compared as null. Code,
  // message and exit status must match exactly.
  static void expectError(const RunResult& r, int status, const std::string& code, const std::string& message,
                          const json& details = nullptr) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    json doc = r.json();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["error"]["code"], code) << r.out;
    EXPECT_EQ(doc["error"]["message"], message) << r.out;
    EXPECT_EQ(doc["error"].contains("details") ? doc["error"]["details"] : json(), details) << r.out;
  }

  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list. Comparing the whole list also catches stray files.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string work_, picture_;
};

TEST_F(LayersTest, WritesEveryLayerIntoTheWorkingDirectory) {
  RunResult r = RunIn({"layers", picture_, "--count", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The ordered type keeps the keys as printed; plain json would sort them and hide a change of
  // order.
  nlohmann::ordered_json doc = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "job_id", "model", "layer_count", "files"}));
  EXPECT_EQ(doc["model"], kModel);
  EXPECT_EQ(doc["layer_count"], 3);
  ASSERT_EQ(doc["files"].size(), 3u);
  for (int i = 0; i < 3; i++) {
    const auto& f = doc["files"][i];
    const std::string name = "layer_" + std::to_string(i + 1) + ".png";
    EXPECT_EQ(f["layer"], i + 1);
    EXPECT_EQ(f["file"], name) << "the default directory gives bare names";
    EXPECT_EQ(f["size_bytes"], fs::file_size(work_ + "/" + name));
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(ReadFile(work_ + "/" + name).substr(1, 3), "PNG");
  }
  // The picture travels inline; nothing is recorded in the history.
  json input = lastInput();
  ASSERT_EQ(input["images_base64"].size(), 1u);
  EXPECT_EQ(input["images_base64"][0].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_FALSE(qvtest::FileExists(home_ + "/.quorvel/history/ws-demo.jsonl"));
}

// The requested number is held between 2 and 10, with 6 as the default: 1 becomes 2 and 40 becomes
// 10, both in the request and in the reported layer_count. A caption of blanks only is dropped
// altogether.
TEST_F(LayersTest, CountIsClampedAndTheCaptionTrimmed) {
  struct Case {
    std::vector<std::string> flags;
    int outputs;
    json prompt;  // null: no prompt key
  } cases[] = {
      {{}, 6, nullptr},
      {{"--count", "1"}, 2, nullptr},
      {{"--count", "40"}, 10, nullptr},
      {{"--count", "2", "--prompt", "  "}, 2, nullptr},
      {{"--count", "2", "--prompt", " poster "}, 2, "poster"},
  };
  for (const auto& c : cases) {
    // The cases share one output directory, so files of earlier cases remain; the checks therefore
    // use the request and the printed count, not a listing.
    std::vector<std::string> args{"layers", picture_, "-o", "out"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunIn(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    json input = lastInput();
    EXPECT_EQ(input["num_outputs"], c.outputs);
    EXPECT_EQ(input.contains("prompt") ? input["prompt"] : json(), c.prompt);
    EXPECT_EQ(r.json()["layer_count"], c.outputs);
  }
}

// The second of three assets has no address. Two layers are written, yet they are numbered 1 and
// 3.
TEST_F(LayersTest, AMissingAssetUsesUpItsPosition) {
  const std::string base = standin_->url();
  nextJob({{"assets",
            {{{"asset_url", base + "/shop/images/aurora-desk-lamp/1.png"}, {"asset_type", "image"}},
             {{"asset_type", "image"}},
             {{"asset_url", base + "/shop/images/aurora-desk-lamp/2.png"}, {"asset_type", "image"}}}}});
  RunResult r = RunIn({"layers", picture_, "-o", "./out/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json doc = r.json();
  EXPECT_EQ(doc["layer_count"], 2);
  ASSERT_EQ(doc["files"].size(), 2u);
  EXPECT_EQ(doc["files"][0]["layer"], 1);
  EXPECT_EQ(doc["files"][0]["file"], "out/layer_1.png");
  EXPECT_EQ(doc["files"][1]["layer"], 3);
  EXPECT_EQ(doc["files"][1]["file"], "out/layer_3.png");
  EXPECT_EQ(entries(work_ + "/out"), (std::vector<std::string>{"layer_1.png", "layer_3.png"}));
  // Comparing the bytes shows that the file numbered 3 really holds the third asset.
  EXPECT_EQ(ReadFile(work_ + "/out/layer_3.png"), get("/shop/images/aurora-desk-lamp/2.png"));
}

TEST_F(LayersTest, ReplacesExistingFilesAndCreatesTheDirectory) {
  WriteFile(work_ + "/layer_1.png", "old layer");
  RunResult here = RunIn({"layers", picture_, "--count", "2"});
  ASSERT_EQ(here.status, 0) << here.out;
  EXPECT_NE(ReadFile(work_ + "/layer_1.png"), "old layer");

  RunResult deep = RunIn({"layers", picture_, "--count", "2", "-o", "a/b/c"});
  ASSERT_EQ(deep.status, 0) << deep.out;
  EXPECT_EQ(deep.json()["files"][0]["file"], "a/b/c/layer_1.png");
  EXPECT_EQ(entries(work_ + "/a/b/c"), (std::vector<std::string>{"layer_1.png", "layer_2.png"}));
}

TEST_F(LayersTest, NothingToWriteStillPrintsAnEmptyList) {
  // One asset without an address counts as success with zero layers, unlike an empty asset list,
  // which ends with status 4 in WaitFailures.
  nextJob({{"assets", {{{"asset_type", "image"}}}}});
  RunResult r = RunIn({"layers", picture_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.json()["layer_count"], 0);
  EXPECT_EQ(r.json()["files"], nlohmann::ordered_json::array());
}

TEST_F(LayersTest, WaitFailures) {
  // A slow job outlives the time limit; it keeps running on the service.
  nextJob({{"job_seconds", 600}});
  RunResult slow = RunIn({"layers", picture_, "--timeout", "1s"});
  auto polls = qvtest::ReceivedRequests(*standin_, "/workspaces/ws-demo/multimedia/generations/*");
  ASSERT_FALSE(polls.empty());
  const std::string path = polls[0]["path"];
  // The job ID is the last segment of the polled path; the expected timeout message is built from
  // it.
  const std::string id = path.substr(path.rfind('/') + 1);
  expectError(slow, 5, "TIMEOUT", "timeout waiting for job " + id);
  const std::string left = ControlJSON(*standin_, "GET", "/__control/jobs/" + id)["status"];
  EXPECT_TRUE(left == "pending" || left == "running") << left;

  nextJob({{"final_status", "failed"}, {"error_message", "decomposition model crashed"}});
  expectError(RunIn({"layers", picture_}), 4, "GENERATION_FAILED", "layer generation failed",
              "decomposition model crashed");

  nextJob({{"assets", json::array()}});
  RunResult none = RunIn({"layers", picture_});
  EXPECT_EQ(none.status, 4) << none.out;
  EXPECT_EQ(none.json()["error"]["message"], "layer generation returned no images");
  EXPECT_FALSE(none.json()["error"].value("details", "").empty());
}

TEST_F(LayersTest, AFailedLayerDownloadKeepsEarlierLayers) {
  // Skipping one match lets the first download through and fails the second, so layer 1 is on disk
  // when the command stops.
  ControlJSON(*standin_, "POST", "/__control/faults",
              {{"method", "GET"}, {"path", "/storage/*"}, {"skip", 1}, {"status", 500}, {"body", "disk on fire"}});
  RunResult r = RunIn({"layers", picture_, "--count", "3", "-o", "out"});
  EXPECT_EQ(r.status, 4) << r.out;
  json doc = r.json();
  EXPECT_EQ(doc["error"]["code"], "GENERATION_FAILED");
  EXPECT_EQ(doc["error"]["message"], "failed to download layer 2: download failed (500): disk on fire");
  EXPECT_FALSE(doc["error"].value("details", "").empty()) << "the job ID";
  EXPECT_EQ(entries(work_ + "/out"), std::vector<std::string>{"layer_1.png"});
}

TEST_F(LayersTest, RefusedInputs) {
  expectError(RunIn({"layers", " "}), 3, "VALIDATION_ERROR", "an input image path is required");
  RunResult missing = RunIn({"layers", "no-such.png"});
  EXPECT_EQ(missing.status, 3) << missing.out;
  EXPECT_EQ(missing.json()["error"]["message"].get<std::string>().rfind("failed to load image: ", 0), 0u)
      << missing.out;
  // Both refusals above happen before anything is sent. This check has to precede the next run,
  // which does send a generation request.
  EXPECT_TRUE(GenerateBodies(*standin_).empty());
  ControlJSON(*standin_, "POST", "/__control/faults",
              {{"path", "/workspaces/*/multimedia/generate"}, {"status", 402},
               {"body", {{"code", "concurrency_limit_reached"}, {"message", "Too many running"}}}});
  // The service's lower-case code is printed in upper case with exit status 6, and its message is
  // passed on unchanged.
  expectError(RunIn({"layers", picture_}), 6, "CONCURRENCY_LIMIT_REACHED", "Too many running");
}

TEST_F(LayersTest, CanvasTurnMetadataTravelsWithTheRequest) {
  // RunIn passes env_ at each call, so variables set here reach the run below.
  env_["QUORVEL_CANVAS_ID"] = "cv-demo";
  env_["QUORVEL_TURN_ID"] = "turn-3";
  ASSERT_EQ(RunIn({"layers", picture_, "--count", "2"}).status, 0);
  json meta = lastInput()["metadata"];
  EXPECT_EQ(meta["canvas_id"], "cv-demo");
  EXPECT_EQ(meta["turn_id"], "turn-3");
  EXPECT_FALSE(meta.contains("title"));
}

}  // namespace
