// `quorvel history` through the real binary: listing, details, clearing,
// the failures of each command, and `history pending --sync` against the
// stand-in service.
#include <httplib.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qvtest {
namespace {

// A name with a number after it, built by appending (g++ 12 warns falsely on
// "literal" + std::to_string(n) at -O2).
std::string numbered(std::string prefix, long long n) {
  prefix += std::to_string(n);
  return prefix;
}

using Json = nlohmann::ordered_json;

// A history line as the store writes it.
std::string entryLine(const std::string& id, const std::string& type, const std::string& status,
                      const std::string& createdAt, const std::string& prompt = "a prompt") {
  // The object keeps its keys in the order they are set here, and the sync test later matches part
  // of a rewritten line as raw text, so moving an assignment can break that match.
  Json j = Json::object();
  j["id"] = id;
  j["type"] = type;
  j["model"] = type == "video" ? "veo-3.1-fast-generate-preview" : "gemini-3.1-flash-image-preview";
  j["prompt"] = prompt;
  j["seed"] = 42;
  j["parameters"] = {{"dimension", "1024x1024"}, {"prompt", prompt}};
  j["status"] = status;
  j["created_at"] = createdAt;
  // Dumping escapes a line feed inside the prompt as \n, so an entry stays on one physical line
  // and the feed added here ends it.
  return j.dump() + "\n";
}

// Fixture for tests that plant a history file, run the binary and compare its output or the file
// afterwards. Tests that call requests() or makeJob() must call UseStandIn() first, because both
// go through standin_.
class HistoryE2E : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    env_["QUORVEL_WORKSPACE"] = "ws-demo";
  }
  // The file name carries the workspace ID set in SetUp(). The two must change together, or the
  // tests would plant and inspect a file the binary doesn't use.
  std::string historyFile() const { return home_ + "/.quorvel/history/ws-demo.jsonl"; }
  void writeHistory(const std::string& text) { WriteFile(historyFile(), text); }

  // The requests the stand-in saw for paths matching glob.
  Json requests(const std::string& glob) {
    httplib::Client c("127.0.0.1", standin_->port());
    auto res = c.Get("/__control/requests?path=" + glob);
    EXPECT_TRUE(res && res->status == 200);
    // A failed connection yields a null value, for which empty() is true. The expectation above
    // has already failed the test by then, so a caller's "no requests" check can't hide the lost
    // connection.
    return res ? Json::parse(res->body)["requests"] : Json();
  }
  // A job on the stand-in with a chosen ID and state.
  void makeJob(Json fields) {
    // The workspace is overwritten even if the caller gave one, while the model below is only
    // filled in when absent.
    fields["workspace_id"] = StandIn::kWorkspace;
    if (!fields.contains("model")) fields["model"] = "gemini-3.1-flash-image-preview";
    // A failed ASSERT returns from this helper only. The calling test is marked failed but carries
    // on without the job.
    ASSERT_EQ(standin_->control("POST", "/__control/jobs", fields.dump()), 200) << fields.dump();
  }
};

TEST_F(HistoryE2E, EmptyHistoryPrintsEmptyLists) {
  auto r = Run({"history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"success\": true,\n  \"data\": {\n    \"count\": 0,\n    \"entries\": []\n  }\n}\n");

  UseStandIn();
  for (bool sync : {false, true}) {
    auto p = Run(sync ? std::vector<std::string>{"history", "pending", "--sync"}
                      : std::vector<std::string>{"history", "pending"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.json()["data"], (Json{{"count", 0}, {"pending", Json::array()}, {"synced", sync}}));
  }
  EXPECT_TRUE(requests("*").empty()) << "nothing to fetch, so no request";
  // Reading an absent history, with or without --sync, must not create the file as a side effect.
  EXPECT_FALSE(FileExists(historyFile()));
}

TEST_F(HistoryE2E, ListFiltersLimitsAndShortensPrompts) {
  // The prompt has 78 characters: 18 up to the last space, then 60 x's. The listing turns the line
  // feed into a space and shows 57 characters plus three dots, 60 in total, which is why 39 x's
  // are expected below.
  std::string longPrompt = "line one\nline two " + std::string(60, 'x');
  // The lines are deliberately out of time order: vid-2 is last in the file but comes second in
  // the output, so neither file order nor its reverse would pass. The stamp of img-new has a
  // fraction and an offset; it's printed as 10:00:00, with both dropped and no conversion to UTC.
  writeHistory(entryLine("img-old", "image", "succeeded", "2026-01-01T08:00:00Z") +
               entryLine("vid-1", "video", "pending", "2026-01-02T08:00:00Z") +
               entryLine("img-new", "image", "pending", "2026-01-03T10:00:00.25+02:00", longPrompt) +
               entryLine("vid-2", "video", "failed", "2026-01-02T09:00:00Z"));

  // Surplus arguments after `list` are ignored, not refused. The whole text is compared, which
  // also fixes key order and indentation and shows that a listing leaves out the parameters.
  auto all = Run({"history", "list", "ignored", "args"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "{\n  \"success\": true,\n  \"data\": {\n    \"count\": 4,\n    \"entries\": [\n"
            "      {\n        \"id\": \"img-new\",\n        \"type\": \"image\",\n"
            "        \"model\": \"gemini-3.1-flash-image-preview\",\n"
            "        \"prompt\": \"line one line two " + std::string(39, 'x') + "...\",\n"
            "        \"seed\": 42,\n        \"status\": \"pending\",\n"
            "        \"created_at\": \"2026-01-03 10:00:00\"\n      },\n"
            "      {\n        \"id\": \"vid-2\",\n        \"type\": \"video\",\n"
            "        \"model\": \"veo-3.1-fast-generate-preview\",\n        \"prompt\": \"a prompt\",\n"
            "        \"seed\": 42,\n        \"status\": \"failed\",\n"
            "        \"created_at\": \"2026-01-02 09:00:00\"\n      },\n"
            "      {\n        \"id\": \"vid-1\",\n        \"type\": \"video\",\n"
            "        \"model\": \"veo-3.1-fast-generate-preview\",\n        \"prompt\": \"a prompt\",\n"
            "        \"seed\": 42,\n        \"status\": \"pending\",\n"
            "        \"created_at\": \"2026-01-02 08:00:00\"\n      },\n"
            "      {\n        \"id\": \"img-old\",\n        \"type\": \"image\",\n"
            "        \"model\": \"gemini-3.1-flash-image-preview\",\n        \"prompt\": \"a prompt\",\n"
            "        \"seed\": 42,\n        \"status\": \"succeeded\",\n"
            "        \"created_at\": \"2026-01-01 08:00:00\"\n      }\n    ]\n  }\n}\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  };
  // A limit above the number of matches returns what there is, and 0 or a negative number means no
  // limit. An unknown word after `history` falls back to the plain listing.
  const Case cases[] = {
      {{"history", "list", "-t", "video", "-n", "5"}, {"vid-2", "vid-1"}},
      {{"history", "list", "--type=image", "--limit", "1"}, {"img-new"}},
      {{"history", "list", "--limit", "0"}, {"img-new", "vid-2", "vid-1", "img-old"}},
      {{"history", "list", "--limit", "-1"}, {"img-new", "vid-2", "vid-1", "img-old"}},
      {{"history", "whatever"}, {"img-new", "vid-2", "vid-1", "img-old"}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    Json data = r.json()["data"];
    std::vector<std::string> ids;
    for (const auto& e : data["entries"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, c.ids) << c.args.back();
    // The count is taken after filter and limit: `--type=image --limit 1` reports 1 although two
    // images are stored.
    EXPECT_EQ(data["count"], c.ids.size());
  }

  // The bare command shows at most 20.
  std::string many;
  // The 25 entries share one timestamp, so which 20 are shown is left open; only the number is
  // checked.
  for (int i = 0; i < 25; ++i) many += entryLine(numbered("e", i), "image", "pending", "2026-02-01T00:00:00Z");
  writeHistory(many);
  EXPECT_EQ(Run({"history"}).json()["data"]["count"], 20);
}

// Two entries share the ID "dup". The one on the earlier line must win, even though the other has
// a later creation time.
TEST_F(HistoryE2E, GetShowsTheEarlierEntryInFull) {
  Json detailed = Json::object();
  detailed["id"] = "dup";
  detailed["type"] = "image";
  detailed["model"] = "m";
  // At 80 characters this is longer than the listing would show, so the full text in the output
  // proves that `get` doesn't shorten.
  detailed["prompt"] = std::string(80, 'p');
  // A seed of zero is a real value and must be printed, not dropped as if it were unset.
  detailed["seed"] = 0;
  detailed["parameters"] = {{"seed", 0}, {"metadata", {{"title", "<T>"}}}};
  detailed["status"] = "succeeded";
  detailed["file"] = "/tmp/out.png";
  detailed["url"] = "https://cdn.example/out.png";
  detailed["error"] = "shown by get";
  detailed["duration_ms"] = 1500;
  // Printed as 05:06:07. The nine-digit fraction and the offset are cut off; a conversion to UTC
  // would have given 08:36:07.
  detailed["created_at"] = "2026-03-04T05:06:07.123456789-03:30";
  writeHistory(detailed.dump() + "\n" + entryLine("dup", "video", "pending", "2026-03-05T00:00:00Z"));

  auto r = Run({"history", "get", "dup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"success\": true,\n  \"data\": {\n    \"id\": \"dup\",\n    \"type\": \"image\",\n"
            "    \"model\": \"m\",\n    \"prompt\": \"" + std::string(80, 'p') + "\",\n    \"seed\": 0,\n"
            "    \"parameters\": {\n      \"metadata\": {\n        \"title\": \"\\u003cT\\u003e\"\n      },\n"
            "      \"seed\": 0\n    },\n    \"status\": \"succeeded\",\n    \"file\": \"/tmp/out.png\",\n"
            "    \"url\": \"https://cdn.example/out.png\",\n    \"error\": \"shown by get\",\n"
            "    \"duration_ms\": 1500,\n"
            "    \"created_at\": \"2026-03-04 05:06:07\"\n  }\n}\n");

  auto missing = Run({"history", "get", "no\"pe"});
  EXPECT_EQ(missing.status, 1);
  // The message quotes the ID and escapes the quote inside it, so the backslash before that quote
  // is part of the message text itself.
  EXPECT_EQ(missing.json()["error"], (Json{{"code", "NOT_FOUND"}, {"message", "entry \"no\\\"pe\" not found"}}));

  for (const auto& args : {std::vector<std::string>{"history", "get"},
                           std::vector<std::string>{"history", "get", "a", "b"}}) {
    auto usage = Run(args);
    EXPECT_EQ(usage.status, 1);
    EXPECT_TRUE(usage.out.empty());
    // Subtracting 2 leaves out the words "history" and "get": the two cases report 0 and 2
    // received. Such a usage error goes to standard error and leaves standard output empty.
    EXPECT_NE(usage.err.find("accepts 1 arg(s), received " + std::to_string(args.size() - 2)), std::string::npos)
        << usage.err;
  }
}

TEST_F(HistoryE2E, ClearRemovesTheFileAndRepeats) {
  writeHistory(entryLine("a", "image", "pending", "2026-01-01T00:00:00Z"));
  // The second pass runs with the file already gone, and clearing must report the same success.
  for (int i = 0; i < 2; ++i) {
    auto r = Run({"history", "clear", "extra"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["data"], (Json{{"success", true}, {"message", "history cleared"}}));
    EXPECT_FALSE(FileExists(historyFile()));
  }
  EXPECT_EQ(Run({"history"}).json()["data"]["count"], 0);
}

TEST_F(HistoryE2E, FailuresAndTheirCodes) {
  // An unreadable history file (a line over 65,535 bytes).
  writeHistory(entryLine("a", "image", "pending", "2026-01-01T00:00:00Z") + std::string(70000, 'x') + "\n");
  // The first line is a valid entry, yet one over-long line after it fails the whole read instead
  // of giving a partial list.
  for (const auto& args : {std::vector<std::string>{"history"}, std::vector<std::string>{"history", "pending"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.json()["error"]["code"], "INTERNAL");
    EXPECT_EQ(r.json()["error"]["message"], "failed to read history: line longer than 65535 bytes");
  }
  // Entry "a" is on the intact first line and still can't be fetched. The message is the same as
  // above, but `get` reports it under NOT_FOUND rather than INTERNAL.
  auto get = Run({"history", "get", "a"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.json()["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(get.json()["error"]["message"], "failed to read history: line longer than 65535 bytes");

  // The type is checked before the workspace.
  env_.erase("QUORVEL_WORKSPACE");
  // Both the type and the workspace are wrong at this point, so exit status 3 instead of 2 shows
  // which check comes first. The match is case-sensitive: "IMAGE" is refused.
  auto badType = Run({"history", "list", "--type", "IMAGE"});
  EXPECT_EQ(badType.status, 3);
  EXPECT_EQ(badType.json()["error"],
            (Json{{"code", "VALIDATION_ERROR"}, {"message", "--type must be 'image' or 'video'"}}));

  for (const auto& args : {std::vector<std::string>{"history"}, std::vector<std::string>{"history", "list"},
                           std::vector<std::string>{"history", "get", "a"},
                           std::vector<std::string>{"history", "pending", "--sync"},
                           std::vector<std::string>{"history", "clear"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 2) << args.back();
    auto error = r.json()["error"];
    EXPECT_EQ(error["details"]["hint"], "quorvel login") << args.back();
    // The hint has been checked on its own, so removing the details lets the rest of the error be
    // compared as a whole.
    error.erase("details");
    EXPECT_EQ(error, (Json{{"code", "AUTH_FAILED"}, {"message", "not authenticated. Run 'quorvel login' first"}}));
  }
  EXPECT_TRUE(FileExists(historyFile())) << "a failed clear removes nothing";
}

// Covers each outcome of a lookup: finished, running, unchanged, failed, and unknown to the
// service. The jobs must exist before the sync; job-gone is left out of them on purpose to get a
// 404.
TEST_F(HistoryE2E, PendingSyncRecordsWhatTheServiceReports) {
  UseStandIn();
  makeJob({{"id", "job-done"}});
  makeJob({{"id", "job-busy"}, {"status", "running"}});
  makeJob({{"id", "job-wait"}, {"status", "pending"}});
  makeJob({{"id", "job-bad"}, {"final_status", "failed"}, {"error_message", "content policy"}});
  writeHistory(entryLine("job-done", "image", "pending", "2026-01-01T00:00:00Z") +
               entryLine("job-old", "image", "succeeded", "2026-01-01T00:00:01Z") +
               entryLine("job-busy", "video", "pending", "2026-01-01T00:00:02Z") +
               entryLine("job-wait", "image", "pending", "2026-01-01T00:00:03Z") +
               entryLine("job-gone", "image", "pending", "2026-01-01T00:00:04Z") +
               entryLine("job-bad", "image", "pending", "2026-01-01T00:00:05Z"));

  auto plain = Run({"history", "pending"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Six lines are stored, and job-old has already succeeded, which leaves five.
  EXPECT_EQ(plain.json()["data"]["count"], 5);
  EXPECT_EQ(plain.json()["data"]["synced"], false);
  EXPECT_FALSE(plain.json()["data"]["pending"][0].contains("updated"));
  EXPECT_TRUE(requests("*").empty());

  auto r = Run({"history", "pending", "--sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json data = r.json()["data"];
  // Still five: the list holds the entries that were pending when the command started, shown with
  // their new status, including those that have since finished.
  EXPECT_EQ(data["count"], 5);
  EXPECT_EQ(data["synced"], true);
  Json items = data["pending"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (Json{{"id", "job-done"}, {"type", "image"}, {"model", "gemini-3.1-flash-image-preview"},
                            {"prompt", "a prompt"}, {"status", "succeeded"}, {"updated", true},
                            {"created_at", "2026-01-01 00:00:00"}}));
  EXPECT_EQ(items[1]["status"], "running");
  EXPECT_EQ(items[1]["updated"], true);
  EXPECT_EQ(items[2]["status"], "pending");
  // An unchanged entry has no "updated" key at all, rather than one set to false.
  EXPECT_FALSE(items[2].contains("updated"));
  EXPECT_EQ(items[3]["id"], "job-gone");
  EXPECT_EQ(items[3]["status"], "pending");
  EXPECT_FALSE(items[3].contains("updated"));
  // A failed lookup is reported on its own entry, which keeps its status. The command still exits
  // with 0 and goes on to job-bad.
  EXPECT_NE(items[3]["error"].get<std::string>().find("404"), std::string::npos) << items[3].dump();
  EXPECT_EQ(items[4]["status"], "failed");

  // One status request per pending entry, one after another, in file order.
  Json seen = requests("/workspaces/*/multimedia/generations/*");
  std::vector<std::string> paths;
  for (const auto& s : seen) paths.push_back(s["path"]);
  const std::string base = "/workspaces/ws-demo/multimedia/generations/";
  // Comparing the full list checks number and order together, and shows that job-old was never
  // asked about.
  EXPECT_EQ(paths, (std::vector<std::string>{base + "job-done", base + "job-busy", base + "job-wait",
                                              base + "job-gone", base + "job-bad"}));

  // The file now holds what the service reported.
  auto done = Run({"history", "get", "job-done"});
  ASSERT_EQ(done.status, 0);
  EXPECT_EQ(done.json()["data"]["status"], "succeeded");
  std::string url = done.json()["data"]["url"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(standin_->port()) + "/", 0), 0u) << url;
  std::string text = ReadFile(historyFile());
  // The raw text is searched to show that the rewritten line stays compact and keeps its key
  // order, with the error placed right after the status. The pattern stops there and leaves the
  // rest of the line open.
  EXPECT_NE(
      text.find(
          R"("id":"job-bad","type":"image","model":"gemini-3.1-flash-image-preview","prompt":"a prompt","seed":42,)"
          R"("parameters":{"dimension":"1024x1024","prompt":"a prompt"},"status":"failed",)"
          R"("error":"content policy")"),
      std::string::npos)
      << text;
  EXPECT_EQ(FileMode(historyFile()), 0600u);

  // Running and failed jobs are no longer pending.
  auto after = Run({"history", "pending"});
  Json afterData = after.json()["data"];
  std::vector<std::string> ids;
  for (const auto& e : afterData["pending"]) ids.push_back(e["id"]);
  // The 404 didn't settle job-gone, so it stays pending beside job-wait.
  EXPECT_EQ(ids, (std::vector<std::string>{"job-wait", "job-gone"})) << after.out;
}

TEST_F(HistoryE2E, PendingSyncWithoutChangesLeavesTheFileAlone) {
  UseStandIn();
  makeJob({{"id", "job-wait"}, {"status", "pending"}});
  // A blank and a broken line would disappear in any rewrite.
  std::string original = entryLine("job-wait", "image", "pending", "2026-01-01T00:00:00Z") + "\n{broken\n";
  writeHistory(original);
  auto r = Run({"history", "pending", "--sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.json()["data"]["pending"][0]["status"], "pending");
  EXPECT_FALSE(r.json()["data"]["pending"][0].contains("updated"));
  // The bytes must be identical: with no status changed, the sync has nothing to write back.
  EXPECT_EQ(ReadFile(historyFile()), original);
}

}  // namespace
}  // namespace qvtest
