// Command handlers run in-process through the factory: flags reach the
// options they are bound to, documents reach the factory's streams, and a
// failed connection is classified the same way by every command family.
#include <chrono>

#include "api/transport.h"
#include "cli/command.h"
#include "commands/classify.h"
#include "commands/doctor.h"
#include "commands/env.h"
#include "commands/history.h"
#include "commands/image.h"
#include "commands/job/job.h"
#include "commands/models.h"
#include "commands/version.h"
#include "commands/video.h"
#include "unit/handler_harness.h"

namespace quorvel::commands {
namespace {

using namespace std::chrono_literals;
using qvunit::InProcess;

// Runs one subcommand under a bare root and returns the parser's status.
int runUnder(std::unique_ptr<cli::Command> sub, const std::vector<std::string>& args) {
  // The subcommand is the root's only child, so args must start with its name. The parser's output
  // goes into local strings that are dropped; callers see just the status.
  cli::Command root("quorvel", "test root");
  root.AddCommand(std::move(sub));
  std::string out, err;
  return cli::Execute(root, args, out, err);
}

TEST(HandlerOptions, FlagsAndArgumentsReachTheBoundFields) {
  InProcess p;
  jobWaitOptions seen;
  int calls = 0;
  auto capture = [&](jobWaitOptions& o) {
    seen = o;
    calls++;
  };
  ASSERT_EQ(runUnder(jobWaitCmd(p.factory(), capture),
                     {"wait", "J1", "--timeout", "90s", "--poll-interval=250ms", "--download", "-o", "out.png"}),
            0);
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(seen.f, &p.factory());
  EXPECT_EQ(seen.jobIDs, std::vector<std::string>{"J1"});
  EXPECT_EQ(seen.timeout, 90s);
  EXPECT_EQ(seen.pollInterval, 250ms);
  EXPECT_TRUE(seen.download);
  EXPECT_EQ(seen.output, "out.png");
  EXPECT_FALSE(seen.overwrite);

  // Defaults when the flags are absent.
  ASSERT_EQ(runUnder(jobWaitCmd(p.factory(), capture), {"wait", "J2"}), 0);
  EXPECT_EQ(seen.timeout, std::chrono::nanoseconds(generation::kDefaultWaitTimeout));
  EXPECT_FALSE(seen.download);
  EXPECT_EQ(seen.output, "");
}

TEST(HandlerOptions, GenerationFlagsReachTheirOptions) {
  InProcess p;
  imageOptions image;
  int imageCalls = 0;
  auto captureImage = [&](imageOptions& o) {
    image = o;
    imageCalls++;
  };
  ASSERT_EQ(runUnder(imageCmd(p.factory(), captureImage),
                     {"image", "a lamp", "-m", "krea-2", "--ref", "a.png", "--ref=b.png", "--ref-url", "http://x/c.png",
                      "--seed", "7", "--enhance-prompt=false", "--creativity", "high", "--title", "Lamp"}),
            0);
  ASSERT_EQ(imageCalls, 1);
  EXPECT_EQ(image.f, &p.factory());
  EXPECT_TRUE(image.hasPrompt);
  EXPECT_EQ(image.prompt, "a lamp");
  EXPECT_EQ(image.model, "krea-2");
  EXPECT_TRUE(image.modelGiven);
  EXPECT_EQ(image.refs, (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(image.refURLs, std::vector<std::string>{"http://x/c.png"});
  EXPECT_EQ(image.seed, 7);
  EXPECT_FALSE(image.enhancePrompt);
  EXPECT_TRUE(image.enhancePromptGiven);
  EXPECT_EQ(image.creativity, "high");
  EXPECT_TRUE(image.creativityGiven);
  EXPECT_EQ(image.title, "Lamp");
  // Without a prompt the run still gets the options (it prints the help).
  ASSERT_EQ(runUnder(imageCmd(p.factory(), captureImage), {"image"}), 0);
  EXPECT_FALSE(image.hasPrompt);
  EXPECT_FALSE(image.modelGiven);
  ASSERT_NE(image.cmd, nullptr);

  videoOptions video;
  auto captureVideo = [&](videoOptions& o) {
    video = o;
  };
  ASSERT_EQ(runUnder(videoCmd(p.factory(), captureVideo),
                     {"video", "waves", "--duration", "4", "--aspect", "16:9", "--no-audio"}),
            0);
  EXPECT_EQ(video.prompt, "waves");
  EXPECT_EQ(video.duration, 4);
  EXPECT_TRUE(video.durationGiven);
  EXPECT_EQ(video.aspect, "16:9");
  EXPECT_TRUE(video.noAudio);
  EXPECT_TRUE(video.noAudioGiven);
  EXPECT_FALSE(video.modelGiven);
}

// The listing, history and local commands take a run function like every
// other: given one, it runs in place of the real one (no request, no file
// read) with the flags and arguments bound, defaults where none were given.
TEST(HandlerOptions, ListingHistoryAndLocalCommandsTakeTheirRunFunction) {
  InProcess p;
  Factory& f = p.factory();
  std::string seen;
  const Factory* factorySeen = nullptr;
  // A run function that writes what it was given into `seen`.
  auto rec = [&](auto describe) {
    return [&, describe](auto& o) {
      factorySeen = o.f;
      seen = describe(o);
    };
  };
  auto b = [](bool v) { return v ? "1" : "0"; };
  auto list = rec([&](modelsListOptions& o) { return o.type + "|" + b(o.refresh) + b(o.compact); });
  auto info = rec([&](modelsInfoOptions& o) { return o.modelKey + "|" + b(o.refresh); });
  auto kind = rec([](kindModelsOptions& o) { return o.kind; });
  auto hlist = rec([](historyListOptions& o) { return o.typeFilter + "|" + std::to_string(o.limit); });
  auto hget = rec([](historyGetOptions& o) { return o.id; });
  auto hpending = rec([&](historyPendingOptions& o) { return std::string(b(o.sync)); });
  auto hclear = rec([](historyClearOptions&) { return std::string("clear"); });
  auto doctor = rec([](doctorOptions&) { return std::string("doctor"); });
  auto version = rec([](versionOptions&) { return std::string("version"); });
  auto envSet = rec([](envOptions& o) { return o.name + "|" + o.apiURL + "|" + o.appURL; });

  struct Case {
    std::function<std::unique_ptr<cli::Command>()> build;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { return modelsListCmd(f, list); }, {"list"}, "|00"},
      {[&] { return modelsListCmd(f, list); }, {"list", "--type", "video", "--refresh", "--compact"}, "video|11"},
      {[&] { return modelsInfoCmd(f, info); }, {"info", "krea-2"}, "krea-2|0"},
      {[&] { return modelsParamsCmd(f, info); }, {"params", "veo-3", "--refresh"}, "veo-3|1"},
      {[&] { return imageModelsCmd(f, kind); }, {"models"}, "image"},
      {[&] { return videoModelsCmd(f, kind); }, {"models"}, "video"},
      {[&] { return historyCmd(f, hlist); }, {"history"}, "|20"},
      {[&] { return historyListCmd(f, hlist); }, {"list"}, "|20"},
      {[&] { return historyListCmd(f, hlist); }, {"list", "-t", "image", "-n", "5"}, "image|5"},
      {[&] { return historyGetCmd(f, hget); }, {"get", "job-7"}, "job-7"},
      {[&] { return historyPendingCmd(f, hpending); }, {"pending"}, "0"},
      {[&] { return historyPendingCmd(f, hpending); }, {"pending", "--sync"}, "1"},
      {[&] { return historyClearCmd(f, hclear); }, {"clear"}, "clear"},
      {[&] { return doctorCmd(f, doctor); }, {"doctor"}, "doctor"},
      {[&] { return versionCmd(f, version); }, {"version"}, "version"},
      {[&] { return envSetCmd(f, envSet); },
       {"set", "dev", "--api-url", "http://127.0.0.1:1", "--app-url=http://127.0.0.1:2"},
       "dev|http://127.0.0.1:1|http://127.0.0.1:2"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    seen = "(not run)";
    factorySeen = nullptr;
    ASSERT_EQ(runUnder(c.build(), c.args), 0) << label;
    EXPECT_EQ(seen, c.want) << label;
    EXPECT_EQ(factorySeen, &f) << label;
  }
  EXPECT_EQ(p.out(), "");  // only the run functions given ran
}

TEST(HandlerOptions, PresenceIsBoundApartFromTheValue) {
  InProcess p;
  cli::Command root("quorvel", "test root");
  struct opts {
    bool value = true;
    bool given = false;
  } o;
  int calls = 0;
  auto cmd = std::make_unique<cli::Command>("x", "x", cli::Args::Any(),
                                            [&](cli::Command&, const std::vector<std::string>&) {
                                              calls++;
                                            });
  cmd->BoolVar(&o.value, "enhance", 0, false, "").BindChanged(&o.given);
  root.AddCommand(std::move(cmd));
  std::string out, err;
  struct Case {
    std::vector<std::string> args;
    bool value, given;
  } cases[] = {{{"x"}, false, false}, {{"x", "--enhance"}, true, true}, {{"x", "--enhance=false"}, false, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(cli::Execute(root, c.args, out, err), 0);
    EXPECT_EQ(o.value, c.value) << c.args.back();
    EXPECT_EQ(o.given, c.given) << c.args.back();
  }
  EXPECT_EQ(calls, 3);
}

TEST(HandlerRun, DocumentsGoToTheFactoryStreams) {
  auto http = std::make_shared<qvunit::FakeTransport>();
  http->Register("GET", R"(/workspaces/ws-test/multimedia/generations/([^/]+))", [](const qvunit::SentRequest& req) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer test-token");
    std::string id = req.path.substr(req.path.rfind('/') + 1);
    return qvunit::JSONAnswer(200, R"({"id":")" + id + R"(","status":"running","assets":[{"model":"m-1"}]})");
  });
  InProcess p(http);
  EXPECT_EQ(p.Run({"job", "status", "  job-7 "}), 0);
  auto doc = p.json();
  EXPECT_EQ(doc.dump(), R"({"success":true,"data":{"id":"job-7","status":"running","progress":0.5,"model":"m-1"}})");
  EXPECT_EQ(p.err(), "");

  // A blank ID is refused before any request.
  EXPECT_EQ(p.Run({"job", "status", " "}), 3);
  EXPECT_EQ(p.json()["error"]["message"], "job ID is required");

  // Plain-text documents and help use the same streams.
  EXPECT_EQ(p.Run({"job"}), 0);
  EXPECT_NE(p.out().find("Manage generation jobs"), std::string::npos);
  EXPECT_EQ(p.Run({"job", "status"}), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("Error: accepts 1 arg(s), received 0"), std::string::npos);
  http->Verify();
  EXPECT_EQ(http->Sent().size(), 1u);
}

TEST(HandlerRun, MissingWorkspaceIsAnAuthFailure) {
  // The empty workspace leaves QUORVEL_WORKSPACE unset while the token is still set, so the
  // missing workspace alone must cause status 2.
  InProcess p("http://127.0.0.1:9", "");
  EXPECT_EQ(p.Run({"job", "list"}), 2);
  EXPECT_EQ(p.json()["error"]["message"], "not authenticated. Run 'quorvel login' first");
}

// A transport whose every connection fails with a text that holds "401" (a
// port number, as a refused connection names it), so a classifier that read
// the text of a failed connection would misread it.
std::shared_ptr<qvunit::FakeTransport> refusingTransport() {
  auto http = std::make_shared<qvunit::FakeTransport>();
  http->RegisterWhen([](const qvunit::SentRequest&) { return true; },
                     [](const qvunit::SentRequest&) {
                       return qvunit::FailedAnswer("Failed to connect to 127.0.0.1 port 4010: Connection refused");
                     },
                     qvunit::FakeTransport::kEvery);
  return http;
}

TEST(HandlerRun, ServiceDownIsInternalInEveryCommandFamily) {
  InProcess p(refusingTransport());
  // IDs that hold every status number the classifiers look for.
  const std::vector<std::vector<std::string>> commands = {
      {"job", "status", "job-400-401-404"},
      {"job", "wait", "job-400-401-404", "--timeout", "1s"},
      {"job", "wait-many", "job-400-401-404", "--timeout", "1s"},
      {"job", "download", "job-400-401-404", "-o", p.home() + "/x.png"},
      {"job", "list"},
      {"models", "list"},
      {"models", "info", "model404"},
      {"models", "params", "model404"},
      {"image", "models"},
      {"video", "models"},
      {"image", "a prompt", "--model", "model-401-404", "--dimension", "64x64"},
      {"video", "a prompt", "--model", "model-401-404"},
  };
  for (const auto& args : commands) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    int status = p.Run(args);
    std::string text = p.out();
    // models list and models info print text on success, a document on failure.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line << ": " << text;
    EXPECT_EQ(status, 1) << line << ": " << text;
    // wait-many reports a job it could not wait for in that job's entry.
    const auto& error = args[1] == "wait-many" ? doc["data"]["jobs"][0]["error"] : doc["error"];
    EXPECT_EQ(error["code"], "INTERNAL") << line << ": " << text;
    EXPECT_NE(error["message"].get<std::string>().find("port 4010: Connection refused"), std::string::npos) << line;
  }
  p.fake()->Verify();
}

// The wait's "timeout" rule is the one rule that also reads transport
// failures: a failed connection whose text names a timeout (here through the
// job ID in its URL) ends a wait as TIMEOUT, while job status keeps it INTERNAL.
TEST(HandlerRun, TransportFailureNamingATimeoutEndsAWaitAsTimeout) {
  InProcess p(refusingTransport());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  } cases[] = {
      {{"job", "wait", "timeout-7", "--timeout", "1s"}, 5, "TIMEOUT", "timeout waiting for job timeout-7"},
      {{"job", "wait-many", "timeout-7", "--timeout", "1s"}, 5, "TIMEOUT", "timeout waiting for job timeout-7"},
      {{"job", "status", "timeout-7"}, 1, "INTERNAL", ""},
  };
  for (const auto& c : cases) {
    int status = p.Run(c.args);
    auto doc = nlohmann::json::parse(p.out(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.args[1];
    EXPECT_EQ(status, c.status) << c.args[1];
    // wait-many reports a job it could not wait for in that job's entry.
    const auto& error = c.args[1] == "wait-many" ? doc["data"]["jobs"][0]["error"] : doc["error"];
    EXPECT_EQ(error["code"], c.code) << c.args[1];
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message) << c.args[1];
    }
  }
}

TEST(Classifier, TransportFailuresAreInternalWhateverTheirText) {
  const std::string url = " GET http://h/workspaces/w/multimedia/generations/j-400-401-404: ";
  for (const char* kind :
       {api::kTransportKind, api::kDeadlineKind, api::kCanceledKind, api::kTimeLimitKind, api::kStalledKind}) {
    // Each word the rules below look for is in this text, so only the kind can keep them from
    // matching.
    Error e("failed to get job status:" + url + "unauthorized, not found, already exists", kind);
    auto got = classifyFailure(e, {{{"401", "unauthorized"}, output::kAuthFailed, "authentication failed"},
                                   {{"404", "not found"}, output::kNotFound, "job j not found"},
                                   {{"400", "already exists"}, output::kValidationError, ""}});
    EXPECT_EQ(got.code, output::kInternal) << kind;
    EXPECT_EQ(got.message, e.text()) << kind;
  }
}

// A download refused because its file exists stays a refusal whatever
// status number the job ID in its path holds.
TEST(Classifier, AnExistingFileIsARefusalWhateverTheJobIDHolds) {
  for (const std::string id : {"gen_a404c", "gen_401f", "gen_400e", "gen_plain"}) {
    Error e("file ./out/" + id + ".png already exists (use --overwrite to replace)");
    auto got = classifyJobDownloadError(id, e);
    EXPECT_EQ(got.code, output::kValidationError) << id;
    EXPECT_EQ(got.message, e.text()) << id;
  }
  // The service's own answers are classified as before.
  EXPECT_EQ(classifyJobDownloadError("j", Error("download failed (404)")).code, output::kNotFound);
  EXPECT_EQ(classifyJobDownloadError("j", Error("request failed (401)")).code, output::kAuthFailed);
  EXPECT_EQ(classifyJobDownloadError("j", Error("request failed (400): bad")).code, output::kValidationError);
}

TEST(Classifier, AnswersAreMatchedInOrder) {
  // The first matching rule wins: "request failed (401): not found" fits the second and third
  // rules and gets the second. An empty message keeps the error's own text, and the final true
  // lets a rule see transport failures too.
  std::vector<failureRule> rules = {{{"timeout"}, output::kTimeout, "timeout waiting for job j", true},
                                    {{"401", "unauthorized"}, output::kAuthFailed, "authentication failed"},
                                    {{"404", "not found"}, output::kNotFound, "job j not found"},
                                    {{"400"}, output::kValidationError, ""}};
  struct Case {
    Error err;
    std::string code, message;
  } cases[] = {
      {Error("request failed (401): not found"), output::kAuthFailed, "authentication failed"},
      {Error("request failed (404)"), output::kNotFound, "job j not found"},
      {Error("request failed (400): bad"), output::kValidationError, "request failed (400): bad"},
      {Error("request failed (500): boom"), output::kInternal, "request failed (500): boom"},
      {Error("Unauthorized: Not Found"), output::kInternal, "Unauthorized: Not Found"},  // case-sensitive
      // A rule marked for it is tested before the transport guard.
      {Error("timeout waiting for job j after 1s", api::kDeadlineKind), output::kTimeout,
       "timeout waiting for job j"},
  };
  for (const auto& c : cases) {
    auto got = classifyFailure(c.err, rules);
    EXPECT_EQ(got.code, c.code) << c.err.text();
    EXPECT_EQ(got.message, c.message) << c.err.text();
    // The original text is not passed on in details, even when a rule's message replaces it.
    EXPECT_EQ(got.details, "");
  }
}

}  // namespace
}  // namespace quorvel::commands
