// The model commands end to end: the real binary against the stand-in
// service, and against cache files that this test writes itself. A cache file
// written for an address where nothing listens (port 1) proves that a command
// answered from the cache without any request: a request there fails. Against
// the stand-in, its request log counts the catalogue requests.
//
// `image models` and `video models` live under the `image` and `video`
// commands; the cases that run them are skipped while those parents are not
// in the command tree.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace {

using qvtest::FileExists;
using qvtest::FileMode;
using qvtest::ReadFile;
using qvtest::WriteFile;

constexpr const char* kDeadURL = "http://127.0.0.1:1";
constexpr const char* kListPath = "/multimedia/models";
constexpr long kDay = 24 * 60 * 60;

// A small catalogue: "mixed" has an exact image capability and a video
// capability spelled with capitals.
const char* kPic = R"({"model_key": "pic", "name": "Pic", "company_name": "Acme",
  "capabilities": ["text_to_image", "image_mix"], "max_input_images": 4})";
const char* kMixed = R"({"model_key": "mixed", "name": "Mixed", "company_name": "Beta",
  "capabilities": ["text_to_image", "Video_Editing"], "supports_reference_images": false})";
const char* kClip = R"({"model_key": "clip", "name": "Clip", "company_name": "Gamma",
  "capabilities": ["text_to_video"], "pricing": {"unit": "second"}})";
const std::string kSmallCatalogue = std::string(R"({"data": [)") + kPic + "," + kMixed + "," + kClip + "]}";
const char* kSmallCompact =
    "image_models:\n"
    "  - pic  # Pic; refs=yes,max=4; caps=[text_to_image,image_mix]\n"
    "\n"
    "video_models:\n"
    "  - mixed  # Mixed; refs=no; caps=[text_to_image,Video_Editing]\n"
    "  - clip   # Clip; refs=no; caps=[text_to_video]\n";

class ModelsE2E : public qvtest::E2ETest {
 protected:
  std::string cacheDir() const { return home_ + "/.cache/quorvel/models"; }
  std::string cacheFile(const std::string& baseURL, const std::string& path) const {
    return cacheDir() + "/" + quorvel::util::SHA256Hex(baseURL + "\n" + path).value + ".json";
  }

  // Sets the file's modification time to `secondsAgo` before now.
  static void SetAge(const std::string& file, long secondsAgo) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - secondsAgo, now.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }

  // Writes a cache file for the list path of baseURL, secondsAgo old.
  std::string SeedList(const std::string& baseURL, const std::string& body, long secondsAgo = 0) {
    std::string file = cacheFile(baseURL, kListPath);
    WriteFile(file, body);
    SetAge(file, secondsAgo);
    return file;
  }

  qvtest::RunResult RunDead(const std::vector<std::string>& args) {
    return Run(args, {{"QUORVEL_API_URL", kDeadURL}, {"QUORVEL_TOKEN", "t"}, {"QUORVEL_WORKSPACE", "w"}});
  }

  // Replaces the stand-in's catalogue with the given model records.
  void ServeCatalogue(const std::vector<const char*>& models) {
    auto& standin = UseStandIn();
    ASSERT_EQ(standin.control("DELETE", "/__control/models"), 200);
    for (const char* m : models) ASSERT_EQ(standin.control("POST", "/__control/models", m), 200) << m;
  }

  // The catalogue requests (list and single models) the stand-in has answered.
  int CatalogueRequests() {
    httplib::Client c("127.0.0.1", UseStandIn().port());
    auto res = c.Get("/__control/requests?path=/multimedia/models*");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "request log unavailable";
      return -1;
    }
    return static_cast<int>(nlohmann::json::parse(res->body)["requests"].size());
  }

  // Whether `image models` and `video models` exist in this build.
  static std::vector<std::string> Keys(const nlohmann::ordered_json& doc) {
    std::vector<std::string> keys;
    const auto& models = doc["data"]["models"];
    if (models.is_array()) {
      for (const auto& m : models) keys.push_back(m["key"].get<std::string>());
    }
    return keys;
  }
};

TEST_F(ModelsE2E, ListFromServiceWritesPrivateCacheAndReusesIt) {
  UseStandIn();
  auto r = Run({"models", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("image_models:\n  - key:               gemini-3.1-flash-image-preview\n"
                        "    name:              Nano Banana 2\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\n\nvideo_models:\n  - key:               veo-3.1-fast-generate-preview\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    reference_images:  true\n    max_input_images:  6\n"), std::string::npos);

  const std::string file = cacheFile(env_["QUORVEL_API_URL"], kListPath);
  ASSERT_TRUE(FileExists(file));
  EXPECT_EQ(FileMode(file), 0600u);
  for (const auto& dir : {cacheDir(), home_ + "/.cache/quorvel", home_ + "/.cache"}) {
    EXPECT_EQ(FileMode(dir), 0700u) << dir;
  }
  // The file holds the decoded records: undeclared keys of the answer are
  // gone, the whole parameter schema is kept.
  auto cached = nlohmann::json::parse(ReadFile(file));
  const auto& first = cached["data"][0];
  EXPECT_EQ(first["model_key"], "gemini-3.1-flash-image-preview");
  EXPECT_FALSE(first.contains("pricing"));
  EXPECT_EQ(first["parameters"]["dimension"]["alias"]["16:9"], "1344x768");
  EXPECT_TRUE(first.contains("supports_reference_images"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cacheDir()), {}), 1) << "no temporary file left";

  // The next runs are answered from the file.
  EXPECT_EQ(Run({"models", "list", "--compact"}).status, 0);
  EXPECT_EQ(Run({"models", "list", "--type", "video"}).status, 0);
  EXPECT_EQ(CatalogueRequests(), 1);
}

TEST_F(ModelsE2E, CacheIsUsedForTwentyFourHoursAndNotASecondLonger) {
  // 24 hours old when the command reads it, give or take the time the command
  // needs to start (the exact boundary is a unit test of the freshness rule).
  const std::string file = SeedList(kDeadURL, kSmallCatalogue, kDay - 5);
  auto r = RunDead({"models", "list", "--compact"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kSmallCompact);

  SetAge(file, kDay + 1);
  r = RunDead({"models", "list", "--compact"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.json()["error"]["code"], "INTERNAL");
  EXPECT_EQ(ReadFile(file), kSmallCatalogue) << "a stale file is not deleted";

  SetAge(file, -3600);  // modified in the future: still fresh
  EXPECT_EQ(RunDead({"models", "list"}).status, 0);
}

TEST_F(ModelsE2E, ListingRulesDifferBetweenTextAndJson) {
  ServeCatalogue({kPic, kMixed, kClip});
  // models list: a capability containing "video" in any letter case makes a
  // video model.
  auto list = Run({"models", "list", "--compact"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kSmallCompact);
  EXPECT_EQ(Run({"models", "list", "--type", "video", "--compact"}).out,
            "video_models:\n"
            "  - mixed  # Mixed; refs=no; caps=[text_to_image,Video_Editing]\n"
            "  - clip   # Clip; refs=no; caps=[text_to_video]\n");
  EXPECT_EQ(Run({"models", "list", "--type", "image"}).out,
            "image_models:\n"
            "  - key:               pic\n"
            "    name:              Pic\n"
            "    provider:          Acme\n"
            "    capabilities:      [text_to_image, image_mix]\n"
            "    reference_images:  true\n"
            "    max_input_images:  4\n");

  // image models / video models: exact, case-sensitive capability sets.
  auto images = Run({"image", "models"});
  ASSERT_EQ(images.status, 0);
  EXPECT_EQ(images.out,
            "{\n"
            "  \"success\": true,\n"
            "  \"data\": {\n"
            "    \"models\": [\n"
            "      {\n"
            "        \"key\": \"pic\",\n"
            "        \"name\": \"Pic\",\n"
            "        \"provider\": \"Acme\",\n"
            "        \"capabilities\": [\n"
            "          \"text_to_image\",\n"
            "          \"image_mix\"\n"
            "        ],\n"
            "        \"supports_reference_images\": true,\n"
            "        \"max_input_images\": 4\n"
            "      },\n"
            "      {\n"
            "        \"key\": \"mixed\",\n"
            "        \"name\": \"Mixed\",\n"
            "        \"provider\": \"Beta\",\n"
            "        \"capabilities\": [\n"
            "          \"text_to_image\",\n"
            "          \"Video_Editing\"\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(Keys(Run({"video", "models"}).json()), (std::vector<std::string>{"clip"}));
  EXPECT_EQ(CatalogueRequests(), 1) << "one list request serves every listing for a day";
}

TEST_F(ModelsE2E, EmptyCatalogue) {
  ServeCatalogue({});
  auto list = Run({"models", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");

  auto images = Run({"image", "models"});
  ASSERT_EQ(images.status, 0);
  EXPECT_TRUE(images.json()["data"].contains("models"));
  EXPECT_TRUE(images.json()["data"]["models"].is_null());
}

TEST_F(ModelsE2E, ListingSubcommandsAnswerFromAFreshCache) {
  SeedList(kDeadURL, kSmallCatalogue, kDay - 5);
  auto images = RunDead({"image", "models"});
  ASSERT_EQ(images.status, 0) << images.out;
  EXPECT_EQ(Keys(images.json()), (std::vector<std::string>{"pic", "mixed"}));
  auto videos = RunDead({"video", "models", "ignored", "args"});
  ASSERT_EQ(videos.status, 0) << videos.out;
  EXPECT_EQ(Keys(videos.json()), (std::vector<std::string>{"clip"}));
}

TEST_F(ModelsE2E, RefreshBypassesTheCacheAndRewritesIt) {
  UseStandIn();
  const std::string file = SeedList(env_["QUORVEL_API_URL"], kSmallCatalogue);

  EXPECT_EQ(Run({"models", "list", "--compact"}).out, kSmallCompact);
  EXPECT_EQ(CatalogueRequests(), 0);
  auto fresh = Run({"models", "list", "--compact", "--refresh"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("  - gemini-3.1-flash-image-preview  # Nano Banana 2; refs=yes,max=6;"), std::string::npos)
      << fresh.out;
  EXPECT_EQ(CatalogueRequests(), 1);
  EXPECT_EQ(FileMode(file), 0600u);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(file))["data"][0]["model_key"], "gemini-3.1-flash-image-preview");
  // Later runs without --refresh read the rewritten file.
  EXPECT_EQ(Run({"models", "list", "--compact"}).out, fresh.out);
  EXPECT_EQ(CatalogueRequests(), 1);
}

TEST_F(ModelsE2E, CorruptCacheIsIgnoredAndReplaced) {
  UseStandIn();
  const std::string file = SeedList(env_["QUORVEL_API_URL"], "{\"data\": [{\"model_key\": ");
  auto r = Run({"models", "list", "--type", "video", "--compact"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("video_models:\n  - veo-3.1-fast-generate-preview ", 0), 0u) << r.out;
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(file))["data"].is_array());

  // A file of the wrong shape is no better than a broken one.
  WriteFile(file, R"({"data": "nope"})");
  r = Run({"models", "list", "--type", "video", "--compact"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(file))["data"].is_array());
  EXPECT_EQ(CatalogueRequests(), 2);
}

TEST_F(ModelsE2E, CacheLocationFollowsBaseURLAndCacheHome) {
  auto& standin = UseStandIn();
  // Another base URL for the same service has cache files of its own.
  const std::string other = "http://localhost:" + std::to_string(standin.port());
  ASSERT_EQ(Run({"models", "list"}).status, 0);
  ASSERT_EQ(Run({"models", "list"}, {{"QUORVEL_API_URL", other}}).status, 0);
  EXPECT_TRUE(FileExists(cacheFile(env_["QUORVEL_API_URL"], kListPath)));
  EXPECT_TRUE(FileExists(cacheFile(other, kListPath)));
  EXPECT_EQ(CatalogueRequests(), 2);

  // A relative XDG_CACHE_HOME is not used: the cache moves under ~/.quorvel.
  auto r = Run({"models", "info", "krea-2"}, {{"XDG_CACHE_HOME", "relative/cache"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string key =
      quorvel::util::SHA256Hex(env_["QUORVEL_API_URL"] + "\n" + std::string(kListPath) + "/krea-2").value;
  EXPECT_EQ(FileMode(home_ + "/.quorvel/cache/quorvel/models/" + key + ".json"), 0600u);
  EXPECT_EQ(FileMode(home_ + "/.quorvel/cache"), 0700u);
}

TEST_F(ModelsE2E, InfoShowsOneModel) {
  UseStandIn();
  auto r = Run({"models", "info", "veo-3.1-fast-generate-preview"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("key: veo-3.1-fast-generate-preview\nname: Veo 3.1 Fast\ntype: video\nprovider: Google\n", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  duration_seconds:\n    type: integer\n    default: 8\n    values: [4, 6, 8]\n"
                       "    description: Clip duration in seconds\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  seed:\n    type: integer\n    min: 0\n    max: 2.147483647e+09\n"), std::string::npos);
  const std::string usage = "\nusage:\n  quorvel video \"your prompt\" --model veo-3.1-fast-generate-preview ";
  EXPECT_NE(r.out.find(usage + "--dimension <value> --duration <value> --enhance-prompt --image <value>"),
            std::string::npos)
      << r.out;

  auto missing = Run({"models", "info", "no-such-model"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.json()["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(missing.json()["error"]["message"], "model not found");

  auto noArg = Run({"models", "info"});
  EXPECT_EQ(noArg.status, 1);
  EXPECT_NE(noArg.err.find("accepts 1 arg(s), received 0"), std::string::npos) << noArg.err;
}

TEST_F(ModelsE2E, ParamsMapsParametersToFlags) {
  UseStandIn();
  auto r = Run({"models", "params", "veo-3.1-fast-generate-preview"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = r.json();
  EXPECT_EQ(doc["data"]["model"], "veo-3.1-fast-generate-preview");
  std::map<std::string, nlohmann::ordered_json> flags;
  for (const auto& f : doc["data"]["flags"]) flags[f["flag"].get<std::string>()] = f;
  EXPECT_EQ(flags["--duration"].dump(), R"({"flag":"--duration","parameter":"duration_seconds","type":"integer",)"
                                        R"("default":8,"values":["4","6","8"],)"
                                        R"("description":"Clip duration in seconds"})");
  EXPECT_EQ(flags["--aspect, --dimension"]["short"], "-a, -d");
  EXPECT_EQ(flags["--aspect, --dimension"]["aliases"].dump(), R"({"16:9":"1920x1080","9:16":"1080x1920"})");
  EXPECT_EQ(flags["--image"]["short"], "-i");  // first_frame_image
  EXPECT_TRUE(flags.count("--no-audio"));
  EXPECT_TRUE(flags.count("--last-image"));
  EXPECT_NE(r.out.find("\"flag\": \"\\u003cprompt\\u003e\""), std::string::npos);

  // The layer model is read for `quorvel layers`: its picture argument,
  // --count and --prompt.
  auto layers = Run({"models", "params", "qwen-image-layered"});
  ASSERT_EQ(layers.status, 0);
  const auto layersDoc = layers.json();
  std::vector<std::string> names;
  for (const auto& f : layersDoc["data"]["flags"]) names.push_back(f["flag"]);
  EXPECT_EQ(names, (std::vector<std::string>{"<image>", "--count", "--prompt"}));
}

TEST_F(ModelsE2E, FailuresAreClassified) {
  UseStandIn();
  auto badType = Run({"models", "list", "--type", "Image"});
  EXPECT_EQ(badType.status, 3);
  EXPECT_EQ(badType.json()["error"]["code"], "VALIDATION_ERROR");
  EXPECT_EQ(badType.json()["error"]["message"], "--type must be 'image' or 'video'");

  auto unauthorized = Run({"models", "list"}, {{"QUORVEL_TOKEN", "not-a-token"}});
  EXPECT_EQ(unauthorized.status, 2) << unauthorized.out;
  EXPECT_EQ(unauthorized.json()["error"]["message"], "authentication failed");

  auto down = RunDead({"models", "params", "x"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.json()["error"]["code"], "INTERNAL");
}

}  // namespace

namespace {

using Json = nlohmann::ordered_json;

// The `models params` entries of a model by parameter name.
std::map<std::string, Json> paramsByName(const nlohmann::ordered_json& doc) {
  std::map<std::string, Json> out;
  for (const auto& f : doc["data"]["flags"]) out[f["parameter"].get<std::string>()] = f;
  return out;
}

// A valid value for a parameter as its `models params` entry describes it:
// the first allowed value, else the default, else one of its type.
Json sampleValue(const Json& entry) {
  const std::string type = entry.value("type", "");
  if (entry.contains("values")) {
    const std::string first = entry["values"][0].get<std::string>();
    return type == "integer" || type == "number" ? Json::parse(first) : Json(first);
  }
  if (entry.contains("default")) return entry["default"];
  if (type == "integer" || type == "number") return entry.contains("min") ? entry["min"] : Json(1);
  if (type == "boolean") return true;
  if (type == "array") return Json::array({"https://example.com/a.png"});
  return "https://example.com/clip.mp4";
}

// The `models params` entry whose flag text names this flag.
const Json* entryForFlag(const std::map<std::string, Json>& entries, const std::string& flag) {
  for (const auto& [name, e] : entries) {
    for (const auto& listed : quorvel::util::Split(e["flag"].get<std::string>(), ", ")) {
      if (listed == flag) return &e;
    }
  }
  return nullptr;
}

bool takesPicture(const std::string& flag) { return flag == "--image" || flag == "--ref" || flag == "--last-image"; }

}  // namespace

// The usage line of `models info` runs as printed once each <value> is
// filled in, for every model of the stand-in; `models params` lists every
// parameter of the schema with its flag, the --set form or a note.
TEST_F(ModelsE2E, UsageLinesRunAsPrintedAndParamsListEveryParameter) {
  auto& standin = UseStandIn();
  const std::string work = root_ + "/work";
  std::filesystem::create_directories(work);
  httplib::Client site("127.0.0.1", standin.port());
  auto png = site.Get("/shop/images/aurora-desk-lamp/1.png");
  ASSERT_TRUE(png && png->status == 200);
  WriteFile(work + "/pic.png", png->body);
  std::map<std::string, std::string> env = env_;
  env["PATH"] = std::filesystem::path(qvtest::BinaryPath()).parent_path().string() + ":" + env_["PATH"];

  auto list = Run({"models", "list", "--compact"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> keys;
  for (const auto& line : quorvel::util::Split(list.out, "\n")) {
    if (line.rfind("  - ", 0) == 0) keys.push_back(line.substr(4, line.find_first_of(" \t", 4) - 4));
  }
  ASSERT_GE(keys.size(), 12u) << list.out;

  std::set<std::string> withoutLine;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // The served schema, to compare the listing with.
    auto served = site.Get("/multimedia/models/" + key, {{"Authorization", "Bearer qv-demo-token"}});
    ASSERT_TRUE(served && served->status == 200);
    std::set<std::string> schemaNames;
    const Json servedModel = Json::parse(served->body)["data"];
    for (const auto& [name, schema] : servedModel["parameters"].items()) {
      if (schema.is_object()) schemaNames.insert(name);
    }

    auto params = Run({"models", "params", key});
    ASSERT_EQ(params.status, 0) << params.err;
    const auto doc = params.json();
    ASSERT_TRUE(doc["data"]["flags"].is_array()) << params.out;
    const auto entries = paramsByName(doc);
    std::set<std::string> listed;
    for (const auto& [name, e] : entries) {
      listed.insert(name);
      const std::string flag = e["flag"];
      if (flag.empty()) {
        EXPECT_FALSE(e.value("note", "").empty()) << e.dump();
      } else if (flag.rfind("--set ", 0) == 0) {
        EXPECT_EQ(flag, "--set '{\"" + name + "\": <value>}'");
      } else {
        EXPECT_FALSE(e.contains("note")) << e.dump();
      }
    }
    EXPECT_EQ(listed, schemaNames);

    auto info = Run({"models", "info", key});
    ASSERT_EQ(info.status, 0) << info.err;
    const size_t at = info.out.find("\nusage:\n  ");
    if (at == std::string::npos) {
      withoutLine.insert(key);
      continue;
    }
    std::string line = info.out.substr(at + 10);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;

    // Fill each <value>: a picture for the picture flags and the layer
    // command's argument, a valid value for the others (JSON inside --set).
    std::string filled;
    std::set<std::string> sentNames;  // parameters the filled line sets
    size_t pos = 0;
    for (size_t hole; (hole = line.find("<value>", pos)) != std::string::npos; pos = hole + 7) {
      std::string before = line.substr(0, hole);
      filled += line.substr(pos, hole - pos);
      const size_t quote = before.rfind("\": ");
      const size_t set = before.rfind("--set '{");
      if (set != std::string::npos && quote != std::string::npos && quote > set) {
        const std::string name =
            before.substr(before.rfind('"', quote - 1) + 1, quote - before.rfind('"', quote - 1) - 1);
        ASSERT_TRUE(entries.count(name)) << name;
        filled += sampleValue(entries.at(name)).dump();
        sentNames.insert(name);
        continue;
      }
      before.pop_back();  // the blank before the placeholder
      const std::string word = before.substr(before.rfind(' ') + 1);
      if (word == "layers" || takesPicture(word)) {
        filled += "pic.png";
      } else {
        const Json* e = entryForFlag(entries, word);
        ASSERT_NE(e, nullptr) << word << " in " << line;
        const Json v = sampleValue(*e);
        filled += v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    filled += line.substr(pos);

    // Twice: `layers` writes its files, and a second run must not fail on them.
    for (int round = 0; round < 2; round++) {
      auto r = qvtest::RunProgram("/bin/sh", {"-c", "cd '" + work + "' && " + filled}, env);
      ASSERT_EQ(r.status, 0) << filled << "\n" << r.out << r.err;
      EXPECT_EQ(r.json()["success"], true) << r.out;
    }
    // Every parameter the line sets, by a flag, its argument or --set,
    // arrived in the request under its own name.
    const std::string flagPart = line.substr(0, line.find(" --set '"));
    for (const auto& word : quorvel::util::Split(flagPart, " ")) {
      if (word.rfind("--", 0) != 0 || word == "--model") continue;
      const Json* e = entryForFlag(entries, word);
      ASSERT_NE(e, nullptr) << word << " in " << line;
      sentNames.insert((*e)["parameter"].get<std::string>());
    }
    if (line.find("\"your prompt\"") != std::string::npos) sentNames.insert("prompt");
    if (line.rfind("quorvel layers ", 0) == 0) sentNames.insert("images_base64");
    ASSERT_FALSE(sentNames.empty()) << line;
    const auto bodies = qvtest::GenerateBodies(standin);
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back()["model"], key);
    for (const auto& name : sentNames) EXPECT_TRUE(bodies.back()["input"].contains(name)) << name << " " << filled;
  }
  // Only the upscale-only model has no command.
  EXPECT_EQ(withoutLine, (std::set<std::string>{"recraft-crisp-upscale"}));
}

// The rows an agent reads for the stand-in's models.
TEST_F(ModelsE2E, ParamsNameTheFlagsTheCommandsTake) {
  UseStandIn();
  struct Case {
    const char* model;
    const char* parameter;
    const char* want;  // the entry, compact
  };
  const Case cases[] = {
      {"krea-2", "creativity",
       R"({"flag":"--creativity","parameter":"creativity","type":"string","default":"medium",)"
       R"("values":["raw","low","medium","high"],"description":"How far the model may stray from the prompt"})"},
      {"veo-3.1-fast-generate-preview", "generate_audio",
       R"({"flag":"--no-audio","parameter":"generate_audio","type":"boolean","default":false})"},
      {"kling-v2.5-turbo", "camera_control",
       R"({"flag":"--set '{\"camera_control\": <value>}'","parameter":"camera_control","type":"string",)"
       R"("values":["forward_up","down_back","right_turn_forward","left_turn_forward"]})"},
      {"kling-v2.5-turbo", "aspect_ratio",
       R"({"flag":"--set '{\"aspect_ratio\": <value>}'","parameter":"aspect_ratio","type":"string",)"
       R"("default":"16:9","values":["16:9","9:16","1:1"]})"},
      {"seedream-4.0", "size",
       R"({"flag":"","parameter":"size","type":"string","default":"2K","values":["1K","2K","4K"],)"
       R"("note":"quorvel image has no flag for this parameter"})"},
      {"qwen-image-layered", "num_outputs",
       R"({"flag":"--count","parameter":"num_outputs","type":"integer","default":4,"min":2,"max":10,)"
       R"("description":"Number of layers"})"},
      {"recraft-crisp-upscale", "image",
       R"({"flag":"","parameter":"image","type":"string","required":true,"description":"Picture to upscale",)"
       R"("note":"no quorvel command runs this model"})"},
  };
  for (const auto& c : cases) {
    auto r = Run({"models", "params", c.model});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto entries = paramsByName(r.json());
    ASSERT_TRUE(entries.count(c.parameter)) << c.model << " " << c.parameter;
    EXPECT_EQ(entries.at(c.parameter).dump(), c.want)
        << c.model;
  }

  // A model without parameters lists none, as an empty array.
  auto& standin = *standin_;
  ASSERT_EQ(standin.control("POST", "/__control/models",
                            R"({"model_key": "bare", "name": "Bare", "capabilities": ["text_to_image"]})"),
            200);
  auto bare = Run({"models", "params", "bare"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("\"flags\": []"), std::string::npos) << bare.out;
}
