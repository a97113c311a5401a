// Hostile input end to end: service answers, local files and command-line
// values that once crashed, hung or lost data. Each case expects one
// document on standard output and the right exit status.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "e2e/standin_control.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::RunResult;

namespace {

class HardeningTest : public qvtest::E2ETest {
 protected:
  qvtest::StandIn& S() { return UseStandIn(); }

  // Runs the binary under timeout(1): a command that blocks on a FIFO ends
  // with status 124 instead of hanging the suite.
  RunResult RunBounded(const std::vector<std::string>& args) {
    std::vector<std::string> full{"60", qvtest::BinaryPath()};
    full.insert(full.end(), args.begin(), args.end());
    return qvtest::RunProgram("/usr/bin/timeout", full, env_);
  }

  void fault(const ordered_json& f) { qvtest::ControlJSON(S(), "POST", "/__control/faults", f); }
  std::string seedJob(const ordered_json& settings) {
    auto out = qvtest::ControlJSON(S(), "POST", "/__control/jobs", settings);
    return out["ids"][0].get<std::string>();
  }
};

void expectErrorDoc(const RunResult& r, int status, const std::string& code, const std::string& messagePart) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.out << r.err;
  EXPECT_EQ(doc["error"]["code"], code) << r.out;
  EXPECT_NE(doc["error"]["message"].get<std::string>().find(messagePart), std::string::npos) << r.out;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A catalogue answer of `depth` levels in all: one model, "deep", whose
// parameter "p" nests arrays to make up the rest. Built as text: the test
// never walks it.
std::string deepCatalogueAnswer(bool list, int depth) {
  const int arrays = depth - (list ? 4 : 3);
  std::string model = R"({"model_key":"deep","name":"deep","capabilities":["text_to_image"],"parameters":{"p":)" +
                      std::string(static_cast<size_t>(arrays), '[') + "1" +
                      std::string(static_cast<size_t>(arrays), ']') + "}}";
  return list ? R"({"data":[)" + model + "]}" : R"({"data":)" + model + "}";
}

// Catalogue answers and the model cache are held to 9,900 levels of nesting,
// checked before any recursive walk: a deeper one is refused with a
// document (it once ended the process with SIGSEGV), one at the limit is
// used and cached.
TEST_F(HardeningTest, CatalogueAnswersNestedTooDeep) {
  // The model exists at the stand-in, so a generation with it goes through.
  qvtest::AddModel(S(), {{"model_key", "deep"}, {"name", "deep"}, {"capabilities", {"text_to_image"}}});
  const std::string tooDeep = "invalid catalogue answer: nested more than 9900 levels deep";
  auto serve = [&](int depth) {
    qvtest::ControlJSON(S(), "DELETE", "/__control/faults");
    fault(ordered_json::array({{{"path", "/multimedia/models"}, {"count", -1}, {"status", 200},
                                {"body", deepCatalogueAnswer(true, depth)}},
                               {{"path", "/multimedia/models/deep"}, {"count", -1}, {"status", 200},
                                {"body", deepCatalogueAnswer(false, depth)}}}));
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code;
    std::string message;
  };
  for (int depth : {200000, 20000, 9901}) {
    SCOPED_TRACE(depth);
    serve(depth);
    const Case cases[] = {
        {{"models", "list", "--refresh"}, 1, "INTERNAL", tooDeep},
        {{"models", "info", "deep", "--refresh"}, 1, "INTERNAL", tooDeep},
        {{"models", "params", "deep", "--refresh"}, 1, "INTERNAL", tooDeep},
        {{"image", "a lamp", "--model", "deep"}, 3, "VALIDATION_ERROR", "model \"deep\" not found"},
    };
    for (const auto& c : cases) expectErrorDoc(RunBounded(c.args), c.status, c.code, c.message);
    RunResult complete = RunBounded({"__complete", "image", "--model", ""});
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_NE(complete.out.find(":4"), std::string::npos) << complete.out;
  }
  EXPECT_TRUE(qvtest::GenerateBodies(S()).empty());

#if defined(__SANITIZE_ADDRESS__)
  // A sanitized client's larger frames overflow the stack when it copies a
  // record nested thousands of levels; only refusals copy nothing.
  return;
#endif
  // At the limit every command works, and the record is cached: the second
  // `models params` asks the service nothing.
  serve(9900);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"models", "list", "--refresh"}, {"models", "info", "deep", "--refresh"},
        {"models", "params", "deep", "--refresh"}, {"image", "a lamp", "--model", "deep"}}) {
    RunResult r = RunBounded(args);
    EXPECT_EQ(r.status, 0) << args[1] << "\n" << r.out << r.err;
  }
  EXPECT_EQ(qvtest::GenerateBodies(S()).size(), 1u);
  qvtest::ControlJSON(S(), "DELETE", "/__control/requests");
  RunResult cached = RunBounded({"models", "params", "deep"});
  EXPECT_EQ(cached.status, 0) << cached.out << cached.err;
  EXPECT_EQ(cached.json()["data"]["model"], "deep") << cached.out;
  EXPECT_TRUE(qvtest::ReceivedRequests(S(), "/multimedia/models*").empty());
}

// The model cache file is local input like any other: one nested too
// deeply, a FIFO or a link in its place is a miss and the catalogue is asked
// again (a FIFO once blocked `models list` and `image` forever).
TEST_F(HardeningTest, PlantedModelCacheIsAMiss) {
  S();
  const std::string dir = home_ + "/.cache/quorvel/models";
  auto cacheFiles = [&] {
    std::vector<std::string> files;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
    }
    return files;
  };
  ASSERT_EQ(Run({"models", "list"}).status, 0);
  ASSERT_EQ(cacheFiles().size(), 1u);
  const std::string cache = cacheFiles()[0];
  const std::string elsewhere = root_ + "/elsewhere.json";
  qvtest::WriteFile(elsewhere, qvtest::ReadFile(cache));
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"nested 200000 deep", [&] { qvtest::WriteFile(cache, deepCatalogueAnswer(true, 200000)); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0); }},
      {"a link to a good record", [&] { fs::create_symlink(elsewhere, cache); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"models", "list"}, std::vector<std::string>{"image", "a lamp"}}) {
      fs::remove(cache);
      c.plant();
      qvtest::ControlJSON(S(), "DELETE", "/__control/requests");
      RunResult r = RunBounded(args);
      EXPECT_NE(r.status, 124) << "blocked on the FIFO";
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(qvtest::ReceivedRequests(S(), "/multimedia/models").size(), 1u) << args[0];
    }
  }
}

// Pictures, the configuration and the history must be regular files: a FIFO
// blocked forever, /dev/zero read until memory ran out.
TEST_F(HardeningTest, LocalInputsMustBeRegularFiles) {
  S();
  const std::string fifo = tmp_ + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"image", "x", "--ref", "/dev/zero"}, "open /dev/zero: not a regular file"},
      {{"image", "x", "-i", "/dev/urandom"}, "open /dev/urandom: not a regular file"},
      {{"image", "x", "--ref", fifo}, "open " + fifo + ": not a regular file"},
      {{"image", "x", "-i", fifo}, "open " + fifo + ": not a regular file"},
      {{"video", "x", "--image", fifo}, "open " + fifo + ": not a regular file"},
      {{"image", "x", "-i", tmp_}, "open " + tmp_ + ": not a regular file"},
  };
  for (const auto& c : cases) expectErrorDoc(RunBounded(c.args), 3, "VALIDATION_ERROR", c.message);
  EXPECT_TRUE(qvtest::GenerateBodies(S()).empty());

  // A picture larger than the cap is refused without being read whole.
  const std::string big = tmp_ + "/big.png";
  { std::ofstream(big).put('x'); }
  fs::resize_file(big, 26214401);
  expectErrorDoc(RunBounded({"image", "x", "-i", big}), 3, "VALIDATION_ERROR", "image exceeds 26214400 byte cap");

  // A FIFO as the history file.
  const std::string history = home_ + "/.quorvel/history/" + qvtest::StandIn::kWorkspace + ".jsonl";
  fs::create_directories(fs::path(history).parent_path());
  ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0);
  RunResult r = RunBounded({"history"});
  EXPECT_NE(r.status, 124) << "blocked on the FIFO";
  expectErrorDoc(r, 1, "INTERNAL", "not a regular file");
  fs::remove(history);

  // A FIFO as the configuration file.
  const std::string config = home_ + "/.quorvel/config.json";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  r = RunBounded({"env", "current"});
  EXPECT_NE(r.status, 124) << "blocked on the FIFO";
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("open " + config + ": not a regular file"), std::string::npos) << r.out << r.err;
}

// A service-supplied asset address whose extension carries a line feed or a
// NUL: no forged MEDIA: line, no cut path, the content type's extension.
TEST_F(HardeningTest, HostileAssetAddressExtension) {
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  // A storage host of our own: it answers every path, also one whose
  // decoded form holds a line feed or a NUL.
  httplib::Server storage;
  storage.Get(R"([\s\S]*)",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG!", "image/png"); });
  const int port = storage.bind_to_any_port("127.0.0.1");
  std::thread server([&storage] { storage.listen_after_bind(); });
  const std::string storageURL = "http://127.0.0.1:" + std::to_string(port);
  const char* tails[] = {"x.p%0AMEDIA:%20injected", "x.p%00ng", "x.p%0Dng"};
  int n = 0;
  for (const char* tail : tails) {
    std::string id = "hostile-" + std::to_string(n++);
    seedJob({{"id", id}});
    qvtest::ControlJSON(S(), "POST", "/__control/jobs/" + id,
             {{"assets",
              {{{"asset_url", storageURL + "/storage/ws-demo/" + id + "/" + tail},
                {"asset_type", "image"},
                {"format", "png"},
                {"size_bytes", 4},
                {"provider", "p"},
                {"model", "m"},
                {"credential_type", "c"}}}}});
    RunResult r = Run({"job", "download", id, "-o", work + "/" + id});
    ASSERT_EQ(r.status, 0) << tail << "\n" << r.out << r.err;
    EXPECT_EQ(r.json()["file"], work + "/" + id + ".png") << tail;
    EXPECT_EQ(qvtest::ReadFile(work + "/" + id + ".png"), "PNG!");
    EXPECT_EQ(countOf(r.err, "MEDIA:"), 1u) << r.err;
    EXPECT_EQ(countOf(r.err, "injected"), 0u) << r.err;
  }
  for (const auto& e : fs::directory_iterator(work)) {
    for (char c : e.path().filename().string()) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << e.path();
  }

  // A path with a line feed chosen by the caller is written but never
  // announced on a MEDIA: line, where the line feed would forge a second one.
  std::string id = seedJob({{"id", "newline-out"}});
  RunResult r = Run({"job", "download", id, "-o", work + "/a\nMEDIA: /etc/passwd.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(countOf(r.err, "MEDIA:"), 0u) << r.err;
  EXPECT_TRUE(qvtest::FileExists(work + "/a\nMEDIA: /etc/passwd.png"));
  storage.stop();
  server.join();
}

// Every file name made from an ID stays one name inside its directory: job
// IDs joined to --download-dir (or to the directory of -o dir/), and the
// workspace ID in the history file's name.
TEST_F(HardeningTest, NamesFromIDsStayInsideTheirDirectory) {
  const std::string work = root_ + "/work";
  const std::string dir = work + "/d";
  fs::create_directories(dir);
  struct Case {
    std::string id;
    std::string file;  // inside dir
  } cases[] = {
      {"../escape", ".._escape"},
      {"..", "_.."},
      {".", "_."},
      {work + "/abs/x", fs::path(work + "/abs/x").string()},
  };
  cases[3].file = cases[3].id;
  for (char& c : cases[3].file) {
    if (c == '/') c = '_';
  }
  std::vector<std::string> args{"job", "wait-many"};
  for (const auto& c : cases) args.push_back(seedJob({{"id", c.id}}));
  args.insert(args.end(), {"--download", "--download-dir", dir});
  RunResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ordered_json jobs = r.json()["data"]["jobs"];
  ASSERT_EQ(jobs.size(), 4u) << r.out;
  std::set<std::string> written;
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(cases[i].id);
    const std::string file = jobs[i]["file"];
    EXPECT_EQ(fs::path(file).parent_path(), fs::path(dir)) << file;
    EXPECT_EQ(fs::path(file).filename().string().rfind(cases[i].file, 0), 0u) << file;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    written.insert(file);
  }
  // Nothing beside the directory, nothing at the absolute path.
  for (const auto& e : fs::recursive_directory_iterator(work)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(written.count(e.path().string()), 1u) << e.path();
    }
  }
  EXPECT_FALSE(fs::exists(work + "/abs"));
  // `job download -o dir/` follows the same rule.
  r = Run({"job", "download", "../escape", "-o", work + "/o/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fs::path(r.json()["file"].get<std::string>()).parent_path(), fs::path(work + "/o")) << r.out;

  // A workspace ID that climbs out of the history directory: `history
  // clear` once removed the file it named there.
  const std::string outside = root_ + "/x.jsonl";
  qvtest::WriteFile(outside, "{}\n");
  for (const char* ws : {"../../../x", "/x", ".."}) {
    SCOPED_TRACE(ws);
    r = Run({"history", "clear"}, {{"QUORVEL_WORKSPACE", ws}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(outside));
  }
  // The cleaned name: an entry added under such a workspace stays in the
  // history directory.
  r = Run({"history", "clear"}, {{"QUORVEL_WORKSPACE", "../../../x"}});
  const std::string history = home_ + "/.quorvel/history";
  fs::create_directories(history);
  qvtest::WriteFile(history + "/.._.._.._x.jsonl", "");
  r = Run({"history"}, {{"QUORVEL_WORKSPACE", "../../../x"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = Run({"history", "clear"}, {{"QUORVEL_WORKSPACE", "../../../x"}});
  EXPECT_FALSE(fs::exists(history + "/.._.._.._x.jsonl"));
  EXPECT_TRUE(fs::exists(outside));
}

// A --timeout as long as the parser takes (2562047h47m16s, the most a
// duration holds) is a wait without a practical end, not one that has
// already ended: the deadline stops at the clock's end instead of wrapping.
TEST_F(HardeningTest, HugeTimeoutWaitsForTheJob) {
  for (const char* timeout : {"2562047h47m16s", "2562047h"}) {
    SCOPED_TRACE(timeout);
    std::string id = seedJob({{"job_seconds", 1.5}});
    RunResult r = RunBounded({"job", "wait", id, "--timeout", timeout, "--poll-interval", "200ms"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.json()["data"]["status"], "succeeded") << r.out;
    // A huge poll interval waits the same way; the job is done at the first
    // poll, so the wait ends there.
    r = RunBounded({"job", "wait", id, "--timeout", timeout, "--poll-interval", timeout});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    RunResult many = RunBounded({"job", "wait-many", id, "--timeout", timeout});
    EXPECT_EQ(many.status, 0) << many.out << many.err;
  }
}

// A file the user cannot read, beside one they can: the readable one is
// delivered and the other reported failed with the open error, never the
// whole batch refused before anything is uploaded. Root reads a file of mode
// 000 anyway, so as root the client runs without the capabilities that let
// it (the test itself still may chmod and clean up).
TEST_F(HardeningTest, AttachDeliversWhatItCanReadAndReportsTheRest) {
  S();
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  const std::string readable = work + "/readable.png", locked = work + "/locked.png";
  qvtest::WriteFile(readable, std::string(300, 'r'));
  qvtest::WriteFile(locked, std::string(200, 'l'));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  std::map<std::string, std::string> env = env_;
  env["QUORVEL_TURN_ID"] = "t1";
  std::vector<std::string> args{"attach", readable, locked};
  RunResult r;
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", qvtest::BinaryPath()});
    r = qvtest::RunProgram("/usr/bin/setpriv", args, env);
  } else {
    r = qvtest::RunProgram(qvtest::BinaryPath(), args, env);
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const ordered_json doc = r.json()["data"];
  EXPECT_EQ(doc["delivered"], 1) << r.out;
  EXPECT_EQ(doc["failed"], 1) << r.out;
  ASSERT_EQ(doc["files"].size(), 2u) << r.out;
  EXPECT_EQ(doc["files"][0]["name"], "locked.png") << r.out;
  EXPECT_EQ(doc["files"][0]["status"], "failed") << r.out;
  EXPECT_EQ(doc["files"][0]["error"], "open " + locked + ": permission denied") << r.out;
  EXPECT_EQ(doc["files"][1]["name"], "readable.png") << r.out;
  EXPECT_EQ(doc["files"][1]["status"], "delivered") << r.out;
  // Both were announced; only the readable one was finalized.
  auto begin = qvtest::ReceivedRequests(S(), "/workspaces/*/attachments/begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["body"]["files"].size(), 2u) << begin[0];
  EXPECT_EQ(begin[0]["body"]["files"][1]["size_bytes"], 200) << begin[0];
  auto finalize = qvtest::ReceivedRequests(S(), "/workspaces/*/attachments/finalize");
  ASSERT_EQ(finalize.size(), 1u);
  EXPECT_EQ(finalize[0]["body"]["ids"].size(), 1u) << finalize[0];
  ::chmod(locked.c_str(), 0600);
}

// Secrets at rest and in addresses: a configuration file that receives a
// token becomes 0600 whatever its mode was; a password in the API address
// never reaches a document or the request log; the query of a signed
// storage or upload address (its signature) never reaches an error text or
// the log.
TEST_F(HardeningTest, SecretsInFilesAndAddressesStayPrivate) {
  S();
  // `login --token` into a configuration made by hand under umask 022.
  {
    std::map<std::string, std::string> env = env_;
    for (const char* v : {"QUORVEL_TOKEN", "QUORVEL_WORKSPACE", "QUORVEL_API_URL"}) env.erase(v);
    const std::string config = home_ + "/.quorvel/config.json";
    fs::create_directories(home_ + "/.quorvel");
    qvtest::WriteFile(config, R"({"current_env":"standin","environments":{"standin":{"api_base_url":")" + S().url() +
                                  R"(","app_url":")" + S().url() + R"("}}})");
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
    RunResult r = qvtest::RunProgram(
        qvtest::BinaryPath(),
        {"login", "--token", "eyJ0b2tlbiI6InF2LWRlbW8tdG9rZW4iLCJ3b3Jrc3BhY2VfaWQiOiJ3cy1kZW1vIn0="}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(qvtest::FileMode(config), 0600u);
    fs::remove(config);
  }

  // A password in QUORVEL_API_URL: doctor's document, a request's error
  // document and the request log name the host without it.
  const std::string port = std::to_string(S().port());
  const std::string secret = "hunter2";
  struct Case {
    const char* what;
    std::string apiURL;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"doctor", "http://ann:" + secret + "@127.0.0.1:" + port, {"doctor"}, 0},
      {"a request that succeeds", "http://ann:" + secret + "@127.0.0.1:" + port, {"job", "list"}, 0},
      {"a request that cannot connect", "http://ann:" + secret + "@127.0.0.1:1", {"job", "status", "j1"}, 1},
      {"a user name alone", "http://" + secret + "@127.0.0.1:1", {"job", "status", "j1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Run(c.args, {{"QUORVEL_API_URL", c.apiURL}, {"QUORVEL_LOG_REQUESTS", "1"}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("127.0.0.1:"), std::string::npos) << r.out << r.err;
  }

  // A download cut short: the error names the storage address without its
  // signature, and so does the request log.
  std::string id = seedJob({{"id", "signed"}});
  fault({{"path", "/storage/*"}, {"count", -1}, {"drop_after_bytes", 100}});
  RunResult r = Run({"job", "download", id, "-o", root_ + "/signed.png"}, {{"QUORVEL_LOG_REQUESTS", "1"}});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.json()["error"]["message"].get<std::string>().find("/storage/"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("request: GET " + S().url() + "/storage/"), std::string::npos) << r.err;
  for (const char* part : {"sig=", "expires="}) {
    EXPECT_EQ(r.out.find(part), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(part), std::string::npos) << r.err;
  }
  qvtest::ControlJSON(S(), "DELETE", "/__control/faults");

  // An upload address of a scheme the client refuses is named without its
  // signature too.
  const std::string file = root_ + "/a.png";
  qvtest::WriteFile(file, "png");
  fault({{"path", "/workspaces/*/attachments/begin"},
         {"status", 200},
         {"body", {{"slots", {{{"id", "s1"}, {"name", "a.png"}, {"upload_url", "ftp://store/u?sig=topsecret"},
                               {"method", "PUT"}}}}}}});
  r = Run({"attach", file}, {{"QUORVEL_TURN_ID", "t1"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["files"][0]["error"], "upload a.png: upload URL \"ftp://store/u\" is not http or https")
      << r.out;
  EXPECT_EQ((r.out + r.err).find("topsecret"), std::string::npos) << r.out << r.err;
}

// A negative --timeout has passed before the wait starts; zero is the default.
TEST_F(HardeningTest, NegativeTimeoutTimesOutAtOnce) {
  std::string stuck = seedJob({{"id", "neg-stuck"}, {"status", "pending"}});
  expectErrorDoc(RunBounded({"job", "wait", stuck, "--timeout=-1s"}), 5, "TIMEOUT",
                 "timeout waiting for job neg-stuck");
  // wait-many reports it in the job's entry.
  RunResult many = RunBounded({"job", "wait-many", stuck, "--timeout=-5m"});
  EXPECT_EQ(many.status, 5) << many.out;
  EXPECT_EQ(many.json()["data"]["jobs"][0]["error"]["code"], "TIMEOUT") << many.out;
  EXPECT_EQ(many.json()["data"]["jobs"][0]["error"]["message"], "timeout waiting for job neg-stuck") << many.out;
  EXPECT_TRUE(qvtest::ReceivedRequests(S(), "/workspaces/*/generations/neg-stuck").empty());

  std::string done = seedJob({{"id", "zero-done"}});
  RunResult r = RunBounded({"job", "wait", done, "--timeout=0s", "--poll-interval", "100ms"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("succeeded"), std::string::npos) << r.out;
}

// JSON from the caller nested deeper than the request writer allows is the
// caller's mistake, refused before anything is sent.
TEST_F(HardeningTest, CallerJSONTooDeep) {
  S();
  const std::string deep = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  RunResult r = Run({"video", "a drive", "--set", deep});
  expectErrorDoc(r, 3, "VALIDATION_ERROR", "--set must be a JSON object");
  EXPECT_NE(r.json()["error"]["message"].get<std::string>().find("levels deep"), std::string::npos);
  EXPECT_TRUE(qvtest::GenerateBodies(S()).empty());
}

// Twenty processes adding one environment each at the same moment: every
// one of them is kept.
TEST_F(HardeningTest, ParallelEnvSetKeepsEveryChange) {
  constexpr int kWriters = 20;
  std::vector<RunResult> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; i++) {
    threads.emplace_back([this, i, &results] {
      std::string port = std::to_string(9000 + i);
      results[static_cast<size_t>(i)] = qvtest::RunProgram(
          qvtest::BinaryPath(),
          {"env", "set", "e" + std::to_string(i), "--api-url", "http://127.0.0.1:" + port, "--app-url",
           "http://127.0.0.1:" + port},
          env_);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.out << r.err;
  RunResult list = Run({"env", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (int i = 0; i < kWriters; i++) {
    EXPECT_NE(list.out.find("  e" + std::to_string(i) + " "), std::string::npos) << "e" << i << " lost:\n" << list.out;
  }
  EXPECT_EQ(qvtest::FileMode(home_ + "/.quorvel/config.json.lock"), 0600u);
}

// A huge error body is cut in the message, with a note.
TEST_F(HardeningTest, HugeErrorBodyIsCut) {
  std::string id = seedJob({{"id", "big-error"}});
  const std::string body(300 * 1024, 'e');
  fault({{"path", "/workspaces/*/generations/big-error"}, {"status", 500}, {"body", body}});
  RunResult r = Run({"job", "status", id});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string message = r.json()["error"]["message"];
  EXPECT_EQ(message, "failed to get job status: request failed (500): " + std::string(64 * 1024, 'e') + " ... [" +
                         std::to_string(body.size() - 64 * 1024) + " more bytes cut]");
  EXPECT_LT(r.out.size(), 70u * 1024);
}

// Ctrl-C or SIGTERM while a canvas object, scraped pictures or attachments
// are on their way: the command ends with its interruption document and
// 128 + the signal, and leaves neither a partial file nor a temporary one.
TEST_F(HardeningTest, SignalDuringCanvasScrapeOrAttachEndsCleanly) {
  const std::string work = root_ + "/work";
  fs::create_directories(work);
  const std::string upload = work + "/upload.png";
  qvtest::WriteFile(upload, std::string(5000, 'u'));
  const std::string page = S().url() + "/shop/products/aurora-desk-lamp";
  struct Case {
    const char* what;
    int sig;
    ordered_json fault;  // holds the transfer open
    std::vector<std::string> args;
    std::string dir;     // "" when the command writes no file
  } cases[] = {
      {"canvas download", SIGINT, {{"path", "/storage/*"}, {"drop_after_bytes", 100}, {"stall_ms", 60000}},
       {"canvas", "download", "obj-hero", "--canvas", "cv-demo", "-o", work + "/canvas/hero.png"}, work + "/canvas"},
      {"scrape --download", SIGTERM, {{"path", "/shop/images/*"}, {"drop_after_bytes", 100}, {"stall_ms", 60000}},
       {"scrape", page, "--download", "-o", work + "/scrape"}, work + "/scrape"},
      {"attach", SIGTERM, {{"path", "/uploads/*"}, {"delay_ms", 60000}}, {"attach", upload}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.dir.empty()) fs::create_directories(c.dir);
    fault(c.fault);
    std::map<std::string, std::string> env = env_;
    env["QUORVEL_TURN_ID"] = "t1";
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = qvtest::StartInBackground(env, root_, c.args);
    // The transfer is under way: a partial file on disk, or the upload sent.
    bool underWay = qvtest::Eventually([&] {
      if (c.dir.empty()) return !qvtest::ReceivedRequests(S(), "/workspaces/*/attachments/begin").empty();
      for (const auto& e : fs::directory_iterator(c.dir)) {
        if (e.is_regular_file() && e.file_size() > 0) return true;
      }
      return false;
    });
    EXPECT_TRUE(underWay);
    if (c.dir.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, c.sig);
    EXPECT_EQ(qvtest::FinishStatus(pid), 128 + c.sig);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    auto doc = nlohmann::json::parse(qvtest::ReadFile(root_ + "/stdout"), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << qvtest::ReadFile(root_ + "/stdout");
    EXPECT_EQ(doc["error"]["code"], "INTERNAL");
    EXPECT_EQ(doc["error"]["message"], std::string("interrupted by ") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM"));
    if (!c.dir.empty()) {
      EXPECT_TRUE(fs::is_empty(c.dir)) << "whole or absent";
    }
  }
  EXPECT_TRUE(qvtest::ReceivedRequests(S(), "/workspaces/*/attachments/finalize").empty());
}

}  // namespace
