// `quorvel image` through the real binary against the stand-in: the request
// it sends, the record it prints, the history entry it leaves, how it refuses,
// and many processes appending to one history file at once.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "util/base64.h"

namespace {

using nlohmann::json;
using qvtest::AddModel;
using qvtest::ControlJSON;
using qvtest::GenerateBodies;
using qvtest::ReadFile;
using qvtest::ReceivedRequests;
using qvtest::RunResult;
using qvtest::WriteFile;

// Tests that name no model expect this one in both the request and the result. The refusal and
// creativity messages below spell the name out in full, so changing the constant means changing
// those texts too.
constexpr const char* kDefaultModel = "gemini-3.1-flash-image-preview";
// Exclusive bound: the seed checks use less-than, so the largest seed a test accepts is
// 2147483646, and the smallest is 0.
constexpr int64_t kSeedBound = 2147483647;

// A small image model record; `extra` members are merged in.
json imageModel(const std::string& key, const json& extra = json::object()) {
  // The only parameter described is the prompt, so a record built without `extra` states no sizes,
  // no creativity and no limit on input images. Tests add just the property they are about.
  json m = {{"model_key", key},
            {"name", key},
            {"capabilities", {"text_to_image", "image_mix"}},
            {"supports_reference_images", true},
            {"parameters", {{"prompt", {{"type", "string"}}}}},
            {"pricing", {{"cost_micro_credits", 10000}, {"unit", "image"}}}};
  // A merge patch descends into objects but replaces arrays and plain values whole, and a null
  // removes its key. So an `extra` holding only parameters.dimension keeps the prompt parameter
  // beside it, while one giving pricing.cost_micro_credits changes that cost alone.
  m.merge_patch(extra);
  return m;
}

// Builds the expected picture value on its own, so the tests compare complete strings, media type
// included, with what the binary sent.
std::string dataURL(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + quorvel::util::Base64Encode(bytes);
}

class ImageTest : public qvtest::E2ETest {
 protected:
  qvtest::StandIn& S() { return UseStandIn(); }

  // The last generation request's body (fails when there was none).
  json lastBody() {
    auto bodies = GenerateBodies(S());
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and an empty object is returned. This also keeps back() from being called on an
    // empty vector.
    if (bodies.empty()) {
      ADD_FAILURE() << "no generation request";
      return json::object();
    }
    return bodies.back();
  }

  // Every history entry of the demo workspace, in file order.
  std::vector<json> historyEntries() {
    std::vector<json> out;
    std::istringstream lines(ReadFile(historyFile()));
    // A final newline does not produce an extra empty line here, so the vector's size equals the
    // number of entries. An empty file gives an empty vector.
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a broken line parses to a discarded value. It fails the test
      // but is still pushed, so the count keeps matching the lines in the file.
      json e = json::parse(line, nullptr, false);
      EXPECT_FALSE(e.is_discarded()) << "history line is not JSON: " << line;
      out.push_back(e);
    }
    return out;
  }
  // The path lies under the test's own home directory and carries the workspace name, so it has to
  // follow the layout the binary uses for its history.
  std::string historyFile() { return home_ + "/.quorvel/history/" + qvtest::StandIn::kWorkspace + ".jsonl"; }

  // Runs `image` and checks it printed the result of a started job.
  nlohmann::ordered_json generate(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> full{"image"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = Run(full, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The ordered type keeps the keys as printed. Tests that check the key order depend on it; the
    // plain json type would sort them by name.
    nlohmann::ordered_json doc = r.json();
    EXPECT_EQ(doc.value("success", false), true) << r.out;
    return doc;
  }

  // Checks the exit status and the printed error document together. The message must match
  // exactly, so cases where only the start is known compare it themselves.
  void expectError(const RunResult& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    json doc = r.json();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["error"]["code"], code) << r.out;
    EXPECT_EQ(doc["error"]["message"], message) << r.out;
  }

  std::string writePicture(const std::string& name, const std::string& bytes) {
    std::string path = tmp_ + "/" + name;
    WriteFile(path, bytes);
    return path;
  }
};

// The help run comes before the first S() call, while the model listing needs the service. The
// last two runs separate a blank prompt, which is a validation error, from no prompt at all, which
// prints help and exits with 0.
TEST_F(ImageTest, WithoutPromptPrintsHelpAndModelsListsInstead) {
  RunResult help = Run({"image"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(help.out.rfind("Generate images using AI models.\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Usage:\n  quorvel image [prompt] [flags]\n  quorvel image [command]"), std::string::npos);
  // The short flags are searched with a space on each side so that they cannot match inside a
  // longer flag or word.
  for (const char* example : {"--aspect 16:9", "--dimension 1920x1080", " -i ", "--ref-url ", " -o "}) {
    EXPECT_NE(help.out.find(example), std::string::npos) << example;
  }

  S();
  RunResult models = Run({"image", "models"});
  EXPECT_EQ(models.status, 0) << models.err;
  json doc = models.json();
  EXPECT_EQ(doc["success"], true);
  EXPECT_TRUE(doc["data"]["models"].is_array());
  // Shows that "models" was taken as a subcommand and not as a prompt, which would have started a
  // job.
  EXPECT_TRUE(GenerateBodies(S()).empty());

  expectError(Run({"image", " \t "}), 3, "VALIDATION_ERROR", "prompt is required");
  // Too many arguments is a usage error: status 1 and plain text on stderr. That is why
  // expectError, which reads a JSON document, is not used here.
  RunResult two = Run({"image", "a", "b"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << two.err;
}

TEST_F(ImageTest, StartsAJobAndRecordsItAsPending) {
  S();
  // The trailing space in the prompt is deliberate. The request and the history entry must both
  // keep it.
  auto doc = generate({"A red fox in fresh snow ", "--aspect", "16:9"});
  const std::string job = doc["job_id"];
  ASSERT_FALSE(job.empty());

  // The keys are added in the order the binary must print them, because the comparison is made on
  // the dumped text. Moving a line here changes what the test demands.
  nlohmann::ordered_json want = nlohmann::ordered_json::object();
  want["success"] = true;
  want["job_id"] = job;
  want["quorvel_generation_started"] = {{"kind", "image"}, {"count", 1}};
  want["model"] = kDefaultModel;
  want["status"] = "pending";
  want["estimated_credits"] = 0.039;
  want["is_estimate"] = true;
  want["check_after_seconds"] = 10;
  want["check_command"] = "quorvel job status " + job;
  want["download_command"] = "quorvel job download " + job + " -o ./image-" + job + ".png --overwrite";
  want["wait_command"] = "quorvel job wait " + job + " --download -o ./image-" + job + ".png --overwrite";
  want["sync_command"] = "quorvel history pending --sync";
  EXPECT_EQ(doc.dump(), want.dump()) << "keys, values or order differ";

  json body = lastBody();
  EXPECT_EQ(body["model"], kDefaultModel);
  const json& input = body["input"];
  EXPECT_EQ(input["prompt"], "A red fox in fresh snow ");  // as typed
  EXPECT_EQ(input["dimension"], "1344x768");
  ASSERT_TRUE(input["seed"].is_number_integer());
  EXPECT_GE(input["seed"].get<int64_t>(), 0);
  EXPECT_LT(input["seed"].get<int64_t>(), kSeedBound);
  // Prompt, dimension and seed make up the three. An optional setting that slipped into the
  // request without being asked for would fail here.
  EXPECT_EQ(input.size(), 3u) << input.dump();

  auto entries = historyEntries();
  ASSERT_EQ(entries.size(), 1u);
  const json& e = entries[0];
  EXPECT_EQ(e["id"], job);
  EXPECT_EQ(e["type"], "image");
  EXPECT_EQ(e["model"], kDefaultModel);
  EXPECT_EQ(e["prompt"], "A red fox in fresh snow ");
  EXPECT_EQ(e["seed"], input["seed"]);
  // The whole input is recorded unchanged, because this run has neither pictures nor turn
  // metadata, the parts that the history leaves out.
  EXPECT_EQ(e["parameters"], input);
  EXPECT_EQ(e["status"], "pending");
  EXPECT_FALSE(e.contains("file"));
  EXPECT_FALSE(e.contains("duration_ms"));
  EXPECT_TRUE(e["created_at"].is_string());
}

TEST_F(ImageTest, DefaultModelComesFromTheCatalogueUnlessOneIsNamed) {
  // The model is added before the first run, so that run already finds it in the catalogue and no
  // older cached list can hide it.
  AddModel(S(), imageModel("house-image", {{"is_default", true}, {"position", 0}}));
  auto doc = generate({"a lamp"});
  EXPECT_EQ(doc["model"], "house-image");
  EXPECT_EQ(lastBody()["model"], "house-image");

  // A named model never consults the list, not even through a cold cache.
  std::filesystem::remove_all(home_ + "/.cache");
  // Clears the recorded requests, or the list fetch made by the first run would be counted against
  // the second.
  ControlJSON(S(), "DELETE", "/__control/requests");
  doc = generate({"a lamp", "--model", kDefaultModel});
  EXPECT_EQ(doc["model"], kDefaultModel);
  // Only the list path is asked about. Details of a single model are fetched from a longer path
  // that ends in the model's name.
  EXPECT_TRUE(ReceivedRequests(S(), "/multimedia/models", "GET").empty());
}

TEST_F(ImageTest, AWarmCacheLeavesOnlyTheDimensionFetch) {
  S();
  // The first run fills the cache, and the log is then cleared, so the GET requests counted below
  // belong to the second run alone.
  generate({"warm-up"});
  ControlJSON(S(), "DELETE", "/__control/requests");
  generate({"a lamp", "--aspect", "9:16"});
  auto gets = ReceivedRequests(S(), "*", "GET");
  // This one is fatal because the next line indexes the first element.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], std::string("/multimedia/models/") + kDefaultModel);

  ControlJSON(S(), "DELETE", "/__control/requests");
  // A raw dimension needs no lookup of the model's sizes, so with a warm cache even the single
  // fetch seen above disappears.
  generate({"a lamp", "--dimension", "800x600"});
  EXPECT_TRUE(ReceivedRequests(S(), "*", "GET").empty());
}

TEST_F(ImageTest, RefusesBeforeSendingAnything) {
  S();
  // Nothing creates this file. With krea-2 the answer must still be the refusal about the model,
  // which shows that the model is checked before the reference is read; with the default model the
  // same path gives the load error.
  const std::string missing = tmp_ + "/missing.png";
  const std::string refusal =
      "model \"krea-2\" cannot use reference images (--ref/--ref-url) \u2014 it lacks image reference support. "
      "Omit --model to use the default compositing model gemini-3.1-flash-image-preview (Nano Banana 2), or "
      "explicitly choose a model with image reference support.";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a prefix of the message when it ends with ": "
  };
  const std::vector<Case> cases = {
      {{"x", "--model", "no-such-model"}, "model \"no-such-model\" not found"},
      {{"x", "--model", "recraft-crisp-upscale"}, "model \"recraft-crisp-upscale\" does not support image generation"},
      {{"x", "--model", "krea-2", "--ref", missing}, refusal},
      {{"x", "--model", "krea-2", "--ref-url", "https://example.com/a.png"}, refusal},
      {{"x", "--aspect", "5:4"}, "invalid aspect ratio \"5:4\"; use --dimension for raw dimensions"},
      {{"x", "--creativity", "high"}, "model \"gemini-3.1-flash-image-preview\" does not support --creativity"},
      {{"x", "-i", missing}, "failed to load image: "},
      {{"x", "--ref", missing}, "failed to load reference image " + missing + ": "},
      {{"x", "--ref-url", "ftp://example.com/a.png"},
       "failed to load reference image url ftp://example.com/a.png: must be an http(s) URL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"image"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 3) << c.message << "\n" << r.out << r.err;
    json doc = r.json();
    EXPECT_EQ(doc["error"]["code"], "VALIDATION_ERROR");
    const std::string message = doc["error"]["message"];
    // The size is tested first because subtracting 2 from a shorter length would wrap round and
    // make substr throw.
    if (c.message.size() >= 2 && c.message.substr(c.message.size() - 2) == ": ") {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      // Something must follow the prefix, so a load error that gives no cause fails.
      EXPECT_GT(message.size(), c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Checked once after the loop, which covers all the cases: none of them may have sent a
  // generation request or created a history file.
  EXPECT_TRUE(GenerateBodies(S()).empty());
  EXPECT_FALSE(qvtest::FileExists(historyFile()));
}

TEST_F(ImageTest, DimensionFromAliasEnumOrAspect) {
  // The default is deliberately not the first enum entry, so the result shows which of the two the
  // binary picks.
  AddModel(S(), imageModel("enum-first", {{"parameters",
                                           {{"dimension",
                                             {{"type", "string"},
                                              {"enum", {"1536x672", "1024x1024"}},
                                              {"default", "1024x1024"}}}}}}));
  AddModel(S(), imageModel("no-dimension"));
  struct Case {
    std::vector<std::string> args;
    std::string dimension;
  };
  // An aspect is turned into a size for the default model but is sent as given, "16:9", when the
  // model describes no dimension. In the last row the raw size wins, and the 5:4 aspect, refused
  // when given alone, does no harm.
  const std::vector<Case> cases = {
      {{"--aspect", "16:9"}, "1344x768"},
      {{"--model", "enum-first"}, "1536x672"},  // the first size, not the default
      {{"--model", "no-dimension"}, "1024x1024"},
      {{"--model", "no-dimension", "--aspect", "16:9"}, "16:9"},
      {{"--dimension", "999x1"}, "999x1"},
      {{"-d", "640x480", "-a", "5:4"}, "640x480"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"a pier at dusk"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    generate(args);
    // The failure text reads the first two arguments, so a new case needs at least two.
    EXPECT_EQ(lastBody()["input"]["dimension"], c.dimension) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(ImageTest, SeedsAndOptionalKeys) {
  S();
  generate({"p", "--seed", "42", "--enhance-prompt=false", "--negative-prompt", "blur", "--safety-filter",
            "block_some", "--prompt-strength", "1.5"});
  json input = lastBody()["input"];
  EXPECT_EQ(input["seed"], 42);
  EXPECT_EQ(input["enhance_prompt"], false);
  EXPECT_EQ(input["negative_prompt"], "blur");
  EXPECT_EQ(input["safety_filter_level"], "block_some");
  EXPECT_EQ(input["prompt_strength"], 1.5);
  EXPECT_EQ(historyEntries().back()["seed"], 42);

  std::set<int64_t> seeds;
  // Zero and a negative number both count as no seed given: a fresh one in the allowed range is
  // drawn, and the history must record the number actually sent. A zero strength and empty texts
  // likewise leave their keys out.
  for (const char* seed : {"0", "-3"}) {
    generate({"p", "--seed", seed, "--prompt-strength", "0", "--negative-prompt", "", "--safety-filter", ""});
    input = lastBody()["input"];
    int64_t sent = input["seed"];
    EXPECT_GE(sent, 0);
    EXPECT_LT(sent, kSeedBound);
    EXPECT_EQ(historyEntries().back()["seed"], sent);
    seeds.insert(sent);
    for (const char* absent : {"enhance_prompt", "prompt_strength", "negative_prompt", "safety_filter_level",
                               "creativity", "image", "images_base64", "metadata"}) {
      EXPECT_FALSE(input.contains(absent)) << absent;
    }
  }
  // The set holds two values only if the two runs drew different seeds.
  EXPECT_EQ(seeds.size(), 2u) << "every run draws a fresh seed";

  generate({"p", "--model", "krea-2", "--creativity", "raw"});
  EXPECT_EQ(lastBody()["input"]["creativity"], "raw");
  // Given, even empty, it is sent.
  AddModel(S(), imageModel("loose-creativity", {{"parameters", {{"creativity", {{"type", "string"}}}}}}));
  generate({"p", "--model", "loose-creativity", "--creativity="});
  // Unlike the negative prompt and the safety filter, which are dropped when empty, an empty
  // creativity still reaches the request.
  EXPECT_EQ(lastBody()["input"]["creativity"], "");
}

// Five references, three files and two URLs, meet a limit of two: the first two files are sent,
// three references are reported as omitted, and both URLs are fetched all the same.
TEST_F(ImageTest, ReferencesBeyondTheModelLimitAreLoadedButNotSent) {
  AddModel(S(), imageModel("two-refs", {{"max_input_images", 2}}));
  std::vector<std::string> files;
  for (int i = 0; i < 3; i++)
    files.push_back(writePicture("ref" + std::to_string(i) + ".png", "PNG#" + std::to_string(i)));
  // The length is given because the data holds a zero byte; a constructor taking a C string would
  // stop after the first three bytes.
  const std::string source = writePicture("source.JPG", std::string("\xff\xd8\xff\x00 source", 10));

  httplib::Server pictures;
  // Atomic because the handler runs on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> hits{0};
  pictures.Get(R"(/p/(\d+)\.webp)", [&](const httplib::Request& req, httplib::Response& res) {
    hits++;
    res.set_content("WEBP" + std::string(req.matches[1]), "image/webp");
  });
  // Binding happens before the thread starts, so the port is known for the URLs and an early
  // connection waits in the queue instead of being refused.
  int port = pictures.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { pictures.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/p/";

  auto doc = generate({"compose", "--model", "two-refs", "-i", source, "--ref", files[0], "--ref", files[1], "--ref",
                       files[2], "--ref-url", base + "1.webp", "--ref-url", base + "2.webp"});
  // Stopping makes the listen call return so that the join can finish. Both must happen before the
  // function is left: destroying a thread that is still joinable ends the process.
  pictures.stop();
  serving.join();

  EXPECT_EQ(hits.load(), 2) << "dropped URLs are still downloaded";
  EXPECT_EQ(doc["reference_images_used"], 2);
  // 5 references less the 2 sent. The source picture given with -i is not counted, or only one
  // reference would have fitted.
  EXPECT_EQ(doc["reference_images_omitted"], 3);
  EXPECT_EQ(doc["reference_image_limit"], 2);
  EXPECT_EQ(doc["warning"],
            "using first 2 reference image(s); omitted 3 extra reference image(s) because two-refs supports at most "
            "2 input image(s)");
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The reference fields stand between the status and the estimate, and the order is part of the
  // check.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "job_id", "quorvel_generation_started", "model", "status",
                                            "reference_images_used", "reference_images_omitted",
                                            "reference_image_limit", "warning", "estimated_credits", "is_estimate",
                                            "check_after_seconds", "check_command", "download_command",
                                            "wait_command", "sync_command"}));

  json input = lastBody()["input"];
  // The source travels in a field of its own, and its upper-case extension still has to give
  // image/jpeg. The references follow in command-line order, labelled image/png although their
  // contents are not real PNG data.
  EXPECT_EQ(input["image"], dataURL("image/jpeg", ReadFile(source)));
  EXPECT_EQ(input["images_base64"],
            json::array({dataURL("image/png", ReadFile(files[0])), dataURL("image/png", ReadFile(files[1]))}));

  // Without a stated limit every reference is sent and only the count shows.
  doc = generate({"compose", "--model", "seedream-4.0", "--ref", files[2]});
  EXPECT_EQ(doc["reference_images_used"], 1);
  for (const char* absent : {"reference_images_omitted", "reference_image_limit", "warning"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  EXPECT_EQ(lastBody()["input"]["images_base64"], json::array({dataURL("image/png", ReadFile(files[2]))}));
}

TEST_F(ImageTest, CanvasTurnMetadataReachesTheRequestButNotTheHistory) {
  S();
  const std::string ref = writePicture("ref.png", "reference pixels");
  const std::string token = "turn-token-5f1e";
  // Calls Run directly because the request log on stderr is needed. The padded title must arrive
  // trimmed, whereas a prompt is sent as typed.
  RunResult r = Run({"image", "hero shot", "--ref", ref, "-i", ref, "--title", "  Summer hero  "},
                    {{"QUORVEL_CANVAS_ID", "cv-demo"},
                     {"QUORVEL_CANVAS_AGENT_CHAT_ID", "chat-1"},
                     {"QUORVEL_TURN_ID", "turn-9"},
                     {"QUORVEL_CANVAS_TURN_TOKEN", token},
                     {"QUORVEL_LOG_REQUESTS", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The request log shows the generation request without pictures or token.
  EXPECT_NE(r.err.find("POST "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"turn_token\":\"<redacted>\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  // The reference and the source are the same file, so one search covers both pictures.
  EXPECT_EQ(r.err.find(quorvel::util::Base64Encode("reference pixels")), std::string::npos) << r.err;
  json input = lastBody()["input"];
  // The token is hidden in the log but must reach the service intact. Comparing the whole object
  // also rules out extra keys.
  EXPECT_EQ(input["metadata"], (json{{"surface", "canvas_agent"},
                                     {"canvas_id", "cv-demo"},
                                     {"chat_id", "chat-1"},
                                     {"turn_id", "turn-9"},
                                     {"turn_token", token},
                                     {"title", "Summer hero"}}));

  // The raw text is searched, not the parsed entry, so a token or picture stored under any key
  // would be found.
  const std::string file = ReadFile(historyFile());
  EXPECT_EQ(file.find(token), std::string::npos) << file;
  EXPECT_EQ(file.find("data:"), std::string::npos) << file;
  json params = historyEntries().back()["parameters"];
  // The same metadata as in the request, less turn_token.
  EXPECT_EQ(params["metadata"], (json{{"surface", "canvas_agent"},
                                      {"canvas_id", "cv-demo"},
                                      {"chat_id", "chat-1"},
                                      {"turn_id", "turn-9"},
                                      {"title", "Summer hero"}}));
  EXPECT_EQ(params["prompt"], "hero shot");
  EXPECT_EQ(params["dimension"], input["dimension"]);
  EXPECT_EQ(params["seed"], input["seed"]);
}

TEST_F(ImageTest, ServiceRefusalsAreClassified) {
  S();
  struct Case {
    json fault;
    int status;
    std::string code, message;
  };
  // A 402 is told apart by its body: the concurrency code gives status 6, another code keeps its
  // message with status 4, and a body without a code falls back to "insufficient credits". A 200
  // with an empty job id counts as a failure too.
  const std::vector<Case> cases = {
      {{{"status", 402}, {"body", {{"code", "concurrency_limit_reached"}, {"message", "Too many running"}}}},
       6, "CONCURRENCY_LIMIT_REACHED", "Too many running"},
      {{{"status", 402}, {"body", {{"code", "plan_expired"}, {"message", "Plan expired"}}}},
       4, "GENERATION_FAILED", "Plan expired"},
      {{{"status", 402}, {"body", "Payment Required"}}, 4, "GENERATION_FAILED", "insufficient credits"},
      {{{"status", 400}, {"body", {{"error", "bad seed"}}}}, 3, "VALIDATION_ERROR", "request failed (400): bad seed"},
      {{{"status", 500}, {"body", ""}}, 1, "INTERNAL", "request failed (500)"},
      {{{"status", 200}, {"body", {{"job_id", ""}, {"status", "pending"}}}}, 4, "GENERATION_FAILED",
       "no job ID returned"},
  };
  for (const auto& c : cases) {
    json fault = c.fault;
    fault["method"] = "POST";
    fault["path"] = "/workspaces/*/multimedia/generate";
    // The fault is set just before the run it is meant for. The check after the loop needs the
    // last one to be used up by then, or it would see "no job ID returned" instead of the credit
    // error.
    ControlJSON(S(), "POST", "/__control/faults", fault);
    expectError(Run({"image", "a cat"}), c.status, c.code, c.message);
  }
  // Credits run out on the service: a plain 402.
  ControlJSON(S(), "POST", "/__control/settings", {{"credits_micro_credits", 0}});
  expectError(Run({"image", "a cat"}), 4, "GENERATION_FAILED", "insufficient credits");
  EXPECT_FALSE(qvtest::FileExists(historyFile()));
}

TEST_F(ImageTest, NoEstimateWhenTheServiceStatesNoCost) {
  // The patch sets the cost to 0, and both estimate keys must then be missing, not printed as
  // zero.
  AddModel(S(), imageModel("free-image", {{"pricing", {{"cost_micro_credits", 0}, {"unit", "image"}}}}));
  auto doc = generate({"a free picture", "--model", "free-image"});
  EXPECT_FALSE(doc.contains("estimated_credits"));
  EXPECT_FALSE(doc.contains("is_estimate"));
}

TEST_F(ImageTest, SixteenProcessesShareOneHistoryFile) {
  S();
  // Warm the model cache so the processes meet at the history file.
  generate({"warm-up"});
  constexpr int kProcesses = 16;
  // Sized before the threads start, so each thread writes only its own slot and no lock is needed.
  std::vector<RunResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; i++) {
    // The index is captured by value because the loop changes it while threads run. The raw size
    // spares each process a model lookup, which brings their appends closer together.
    threads.emplace_back([&, i] { results[i] = Run({"image", "concurrent " + std::to_string(i), "-d", "64x64"}); });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> printed;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    printed.insert(r.json()["job_id"].get<std::string>());
  }
  // Two processes reporting the same job would make the set smaller than 16.
  ASSERT_EQ(printed.size(), static_cast<size_t>(kProcesses));

  const std::string content = ReadFile(historyFile());
  ASSERT_FALSE(content.empty());
  // The file must end in a complete line; an append cut short would leave some other last byte.
  EXPECT_EQ(content.back(), '\n');
  auto entries = historyEntries();
  // 16 concurrent entries plus the one from the warm-up. Lost appends lower the count, and lines
  // run together fail to parse.
  ASSERT_EQ(entries.size(), static_cast<size_t>(kProcesses + 1));
  std::set<std::string> recorded;
  std::set<std::string> prompts;
  // Starts at 1 because the warm-up finished before any thread began, so its entry is the first
  // line.
  for (size_t i = 1; i < entries.size(); i++) {
    recorded.insert(entries[i]["id"].get<std::string>());
    prompts.insert(entries[i]["prompt"].get<std::string>());
    EXPECT_EQ(entries[i]["status"], "pending");
  }
  EXPECT_EQ(recorded, printed);
  EXPECT_EQ(prompts.size(), static_cast<size_t>(kProcesses));
}

// With the file just under the bound, the appends of 16 processes set off
// trims while others append: a reader never finds the file emptied or cut,
// and every new entry survives among the newest 100.
TEST_F(ImageTest, TrimsAmongConcurrentAppendsLoseNoNewEntry) {
  S();
  generate({"warm-up"});
  std::string old;
  // 195 old entries and 16 new ones make 211, more than the 200 allowed at the end, so trimming
  // must happen while the processes are appending.
  for (int i = 0; i < 195; i++) {
    json e = {{"id", "old-" + std::to_string(i)}, {"type", "image"}, {"model", kDefaultModel},
              {"prompt", "old"}, {"seed", 1}, {"status", "succeeded"}, {"created_at", "2026-01-01T00:00:00Z"}};
    old += e.dump() + "\n";
  }
  WriteFile(historyFile(), old);

  std::atomic<bool> done{false};
  // Starts far above any real count, so the first completed read replaces it.
  std::atomic<int> shortestSeen{1 << 30};
  std::thread reader([&] {
    while (!done) {
      std::istringstream lines(ReadFile(historyFile()));
      int decodable = 0;
      for (std::string line; std::getline(lines, line);) {
        // A line that does not parse is merely left out of the count, since the reader may look in
        // the middle of an append.
        if (!json::parse(line, nullptr, false).is_discarded()) decodable++;
      }
      // Only this thread stores the value, so comparing and then storing needs no further locking.
      if (decodable < shortestSeen) shortestSeen = decodable;
      // Leave the writers most of the processor.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kProcesses = 16;
  std::vector<RunResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; i++) {
    threads.emplace_back([&, i] { results[i] = Run({"image", "trim " + std::to_string(i), "-d", "64x64"}); });
  }
  for (auto& t : threads) t.join();
  // Set after the writers have been joined, so the reader watches through the last append and then
  // leaves its loop, which lets the join below return.
  done = true;
  reader.join();

  std::set<std::string> printed;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    printed.insert(r.json()["job_id"].get<std::string>());
  }
  // The file starts with 195 entries and a trim keeps the newest 100, so no read may find fewer
  // than 100.
  EXPECT_GE(shortestSeen.load(), 100) << "a reader saw the file emptied or cut short";
  auto entries = historyEntries();
  // How many entries remain depends on when the trims fell among the appends, so only the range
  // from 100 to 200 is fixed.
  ASSERT_GE(entries.size(), 100u);
  ASSERT_LE(entries.size(), 200u);
  std::set<std::string> recorded;
  for (const auto& e : entries) recorded.insert(e["id"].get<std::string>());
  // Looks up each new job instead of comparing the sets, because old entries may remain beside the
  // new ones.
  for (const auto& id : printed) EXPECT_EQ(recorded.count(id), 1u) << id;
  // The entries that survive are the newest: the file ends with the new ones.
  EXPECT_TRUE(printed.count(entries.back()["id"].get<std::string>()));
}

}  // namespace
