// `quorvel video` through the real binary against the stand-in: duration and
// frame size from the model's schema, frames, audio, the --set escape hatch,
// the printed record and the history entry.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "util/base64.h"

namespace {

using nlohmann::json;
using qvtest::AddModel;
using qvtest::GenerateBodies;
using qvtest::ReadFile;
using qvtest::RunResult;
using qvtest::WriteFile;

// The tests that pass no --model run against this model, so their expected duration of 8, frame
// size of 1280x720 and valid durations 4, 6 and 8 all depend on its schema.
constexpr const char* kDefaultModel = "veo-3.1-fast-generate-preview";

// Fixture that runs the binary and then looks at what the run left behind. generate and
// expectValidationError put "video" in front of the arguments and check the exit status; lastInput
// and lastHistoryEntry read the newest request and history line, so call them after the run they
// are about and before the next one.
class VideoTest : public qvtest::E2ETest {
 protected:
  qvtest::StandIn& S() { return UseStandIn(); }

  json lastInput() {
    auto bodies = GenerateBodies(S());
    if (bodies.empty()) {
      // A fatal ASSERT needs a void function, so this records the failure and returns an empty
      // object; calling back() on an empty vector would be undefined.
      ADD_FAILURE() << "no generation request";
      return json::object();
    }
    return bodies.back()["input"];
  }

  // The history holds one JSON document per line, newest last. Each line is parsed, so a malformed
  // one throws and fails the test; with no lines the result is null.
  json lastHistoryEntry() {
    std::istringstream lines(ReadFile(home_ + "/.quorvel/history/" + qvtest::StandIn::kWorkspace + ".jsonl"));
    json last;
    for (std::string line; std::getline(lines, line);) last = json::parse(line);
    return last;
  }

  // Returns ordered_json because the plain json type sorts its keys, which would hide the order in
  // which the record was printed.
  nlohmann::ordered_json generate(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> full{"video"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = Run(full, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.json();
  }

  // A refused command must exit with status 3 and print exactly this message, not just one that
  // contains it.
  void expectValidationError(const std::vector<std::string>& args, const std::string& message) {
    std::vector<std::string> full{"video"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = Run(full);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    json doc = r.json();
    EXPECT_EQ(doc["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(doc["error"]["message"], message);
  }
};

TEST_F(VideoTest, HelpUnlessThereIsAPromptOrExtraInput) {
  S();
  // A prompt of only spaces, and a --set of null or an empty object, count as no input, so help is
  // printed with status 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"video"},
                                               {"video", "  ", "--set", "null"},
                                               {"video", "--set", " {} "}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Generate videos using AI models.\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Director models (advanced params via --set):"), std::string::npos);
  }
  // An array is valid JSON but not an object, so this is an error rather than a request for help.
  // Only the start of the message is compared, leaving the detail after the colon free.
  RunResult bad = Run({"video", "--set", "[1,2]"});
  EXPECT_EQ(bad.status, 3);
  const std::string message = bad.json()["error"]["message"];
  EXPECT_EQ(message.rfind("--set must be a JSON object, e.g. --set '{\"camera_control\":\"forward_up\"}': ", 0), 0u)
      << message;
  EXPECT_TRUE(GenerateBodies(S()).empty());
}

TEST_F(VideoTest, StartsAJobWithTheSchemaDefaults) {
  S();
  auto doc = generate({"Waves on a rocky shore"});
  const std::string job = doc["job_id"];
  // Keys are inserted in the order they must be printed, because the dump comparison below is
  // sensitive to order.
  nlohmann::ordered_json want = nlohmann::ordered_json::object();
  want["success"] = true;
  want["job_id"] = job;
  want["quorvel_generation_started"] = {{"kind", "video"}, {"count", 1}};
  want["model"] = kDefaultModel;
  want["status"] = "pending";
  want["estimated_credits"] = 0.8;  // 8 seconds at 100000 micro-credits
  want["is_estimate"] = true;
  want["check_after_seconds"] = 60;
  want["check_command"] = "quorvel job status " + job;
  want["download_command"] = "quorvel job download " + job + " -o ./video-" + job + ".mp4 --overwrite";
  want["wait_command"] = "quorvel job wait " + job + " --download -o ./video-" + job + ".mp4 --overwrite";
  want["sync_command"] = "quorvel history pending --sync";
  EXPECT_EQ(doc.dump(), want.dump());

  json input = lastInput();
  EXPECT_EQ(input["prompt"], "Waves on a rocky shore");
  EXPECT_EQ(input["duration_seconds"], 8);
  EXPECT_EQ(input["dimension"], "1280x720");
  EXPECT_TRUE(input["seed"].is_number_integer());
  // Exactly prompt, duration_seconds, dimension and seed: the count catches any extra key sent by
  // default.
  EXPECT_EQ(input.size(), 4u) << input.dump();

  json e = lastHistoryEntry();
  EXPECT_EQ(e["id"], job);
  EXPECT_EQ(e["type"], "video");
  EXPECT_EQ(e["parameters"], input);
  EXPECT_EQ(e["seed"], input["seed"]);
}

TEST_F(VideoTest, DurationAndFrameSizeFollowTheSchema) {
  // This schema declares only a prompt, so it offers no default or list of valid values for
  // duration or frame size.
  AddModel(S(), {{"model_key", "plain-video"},
                 {"capabilities", {"text_to_video"}},
                 {"parameters", {{"prompt", {{"type", "string"}}}}},
                 {"pricing", {{"cost_micro_credits", 1000}, {"unit", "second"}}}});
  struct Case {
    std::vector<std::string> args;
    json duration, dimension;  // null: no key
  };
  // A duration of 0 behaves as if the flag were absent and gives 8. An explicit --dimension goes
  // through as given, even 999x1, which is not among the valid aspects. For plain-video, 9:16
  // still becomes 1080x1920, while 21:9 is sent unchanged.
  const std::vector<Case> cases = {
      {{"--duration", "6"}, 6, "1280x720"},
      {{"--duration", "0"}, 8, "1280x720"},
      {{"--aspect", "16:9"}, 8, "1920x1080"},
      {{"--aspect", "720x1280"}, 8, "720x1280"},
      {{"--dimension", "999x1"}, 8, "999x1"},
      {{"--model", "plain-video", "--duration", "7", "--aspect", "1:1"}, 7, "1280x720"},
      {{"--model", "plain-video", "--aspect", "9:16"}, nullptr, "1080x1920"},
      {{"--model", "plain-video", "--aspect", "21:9"}, nullptr, "21:9"},
      {{"--model", "plain-video"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"a clip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    generate(args);
    json input = lastInput();
    // value() returns a null json for a missing key, so a null expectation matches an absent
    // field.
    EXPECT_EQ(input.value("duration_seconds", json()), c.duration) << input.dump();
    EXPECT_EQ(input.value("dimension", json()), c.dimension) << input.dump();
  }
  // 5 lies between two valid durations and is refused, not rounded to 4 or 6.
  expectValidationError({"a clip", "--duration", "5"}, "duration 5 is invalid; valid values: 4, 6, 8");
  expectValidationError(
      {"a clip", "--aspect", "4:3"},
      "aspect \"4:3\" is invalid; valid values: 1280x720, 1920x1080, 720x1280, 1080x1920, 16:9, 9:16");
  expectValidationError({"a clip", "--model", "gemini-3.1-flash-image-preview"},
                        "model \"gemini-3.1-flash-image-preview\" does not support video generation");
}

TEST_F(VideoTest, FramesAudioAndSwitches) {
  S();
  const std::string first = tmp_ + "/first.png", last = tmp_ + "/last.webp";
  // The files hold plain text, so the image types expected below can't come from their contents;
  // they match the extensions.
  WriteFile(first, "first frame");
  WriteFile(last, "last frame");
  generate({"bloom", "-i", first, "--last-image", last, "--no-audio", "--enhance-prompt", "--person-generation",
            "allow_adult", "--negative-prompt", "rain"});
  json input = lastInput();
  EXPECT_EQ(input["first_frame_image"], "data:image/png;base64," + quorvel::util::Base64Encode("first frame"));
  EXPECT_EQ(input["last_frame_image"], "data:image/webp;base64," + quorvel::util::Base64Encode("last frame"));
  EXPECT_EQ(input["generate_audio"], false);
  EXPECT_EQ(input["enhance_prompt"], true);
  EXPECT_EQ(input["person_generation"], "allow_adult");
  EXPECT_EQ(input["negative_prompt"], "rain");
  // The frames are sent inline as base64, but the history entry leaves them out and keeps the
  // other parameters.
  json params = lastHistoryEntry()["parameters"];
  EXPECT_FALSE(params.contains("first_frame_image"));
  EXPECT_FALSE(params.contains("last_frame_image"));
  EXPECT_EQ(params["generate_audio"], false);

  // The switch has three outcomes: given, it sends false; given as =false, it sends true; left
  // out, it sends no key at all.
  generate({"bloom", "--no-audio=false"});
  EXPECT_EQ(lastInput()["generate_audio"], true);
  generate({"bloom"});
  EXPECT_FALSE(lastInput().contains("generate_audio"));
  EXPECT_FALSE(lastInput().contains("enhance_prompt"));

  expectValidationError({"bloom", "--last-image", last}, "--last-image requires --image (first frame)");
  // Both frames are named, so the pairing rule above is met and the failure comes from loading
  // them.
  RunResult r = Run({"video", "bloom", "-i", tmp_ + "/missing.png", "--last-image", tmp_ + "/also-missing.png"});
  EXPECT_EQ(r.status, 3);
  const std::string message = r.json()["error"]["message"];
  EXPECT_EQ(message.rfind("failed to load image: ", 0), 0u) << message;
}

TEST_F(VideoTest, SetMergesIntoTheInputAndTheHistoryKeepsTheLocalSeed) {
  S();
  // No prompt is given: the --set object alone is enough to start a job, and no empty prompt key
  // is added.
  generate({"--model", "sync-lipsync-2", "--set",
            R"({"video_url":"https://example.com/talk.mp4","audio_url":"https://example.com/voice.mp3"})"});
  json input = lastInput();
  EXPECT_FALSE(input.contains("prompt"));
  EXPECT_EQ(input["video_url"], "https://example.com/talk.mp4");
  json params = lastHistoryEntry()["parameters"];
  // Both URLs reach the request but are left out of the history.
  EXPECT_FALSE(params.contains("video_url"));
  EXPECT_FALSE(params.contains("audio_url"));

  // A metadata object given with --set is extended by the canvas turn.
  generate({"a lighthouse", "--seed", "99", "--set", R"({"seed":7,"metadata":{"note":"kept"}})"},
           {{"QUORVEL_CANVAS_ID", "cv-demo"}, {"QUORVEL_CANVAS_TURN_TOKEN", "tt-secret"}});
  input = lastInput();
  // --set wins over --seed in the request, so 7 is sent rather than 99.
  EXPECT_EQ(input["seed"], 7);
  EXPECT_EQ(
      input["metadata"],
      (json{{"note", "kept"}, {"surface", "canvas_agent"}, {"canvas_id", "cv-demo"}, {"turn_token", "tt-secret"}}));
  json e = lastHistoryEntry();
  // The entry's own seed keeps the 99 from the flag, while its parameters show the 7 that was
  // sent.
  EXPECT_EQ(e["seed"], 99);
  EXPECT_EQ(e["parameters"]["seed"], 7);
  // Same metadata as in the request except turn_token, which must not be written to the history.
  EXPECT_EQ(e["parameters"]["metadata"],
            (json{{"note", "kept"}, {"surface", "canvas_agent"}, {"canvas_id", "cv-demo"}}));
}

}  // namespace
