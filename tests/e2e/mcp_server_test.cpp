// `quorvel mcp` as a process against the stand-in: what a client that hangs
// up, cancels or signals leaves behind, progress while a wait polls slowly,
// the lanes that keep a quick call from queueing behind waits, and a login
// in another process seen by the next call. (The protocol tables run
// in-process in the unit tests; the official MCP clients drive it in
// tests/mcp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/mcp_process.h"
#include "e2e/standin_control.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qvtest::McpProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long long kAssetBytes = 200000;

class McpServerTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    work_ = root_ + "/work";
    fs::create_directories(work_);
  }
  qvtest::StandIn& S(const std::string& jobSeconds = "0") {
    return UseStandIn({"--job-seconds", jobSeconds, "--asset-bytes", std::to_string(kAssetBytes)});
  }
  std::unique_ptr<McpProcess> Start(const std::map<std::string, std::string>& extra = {}) {
    auto env = env_;
    for (const auto& [k, v] : extra) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    auto p = std::make_unique<McpProcess>(env, root_ + "/mcp.err");
    p->Initialize();
    return p;
  }
  // A finished job whose asset is served by /storage.
  std::string SeedJob(const std::string& id) {
    return qvtest::ControlJSON(S(), "POST", "/__control/jobs", {{"id", id}})["ids"][0].get<std::string>();
  }
  // A job that the stand-in keeps pending or running for its job time.
  std::string StartImage() {
    qvtest::RunResult r = Run({"image", "a lamp"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.json()["job_id"].get<std::string>();
  }
  // The asset arrives to its middle, then the stand-in holds the connection.
  void StallDownloads() {
    qvtest::ControlJSON(S(), "POST", "/__control/faults",
                        {{"path", "/storage/*"}, {"drop_after_bytes", kAssetBytes / 2}, {"stall_ms", 60000}});
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(work_)) out.insert(e.path().filename().string());
    return out;
  }
  // Waits until a temporary file in work_ holds bytes: a download is under way.
  bool DownloadUnderWay() {
    return qvtest::Eventually([&] {
      for (const auto& e : fs::directory_iterator(work_)) {
        std::error_code ec;
        if (e.path().extension() == ".tmp" && fs::file_size(e.path(), ec) > 0) return true;
      }
      return false;
    });
  }
  void ExpectNoToken(McpProcess& p) {
    const std::string token = qvtest::StandIn::kToken;
    EXPECT_EQ(p.Everything().find(token), std::string::npos);
    EXPECT_EQ(qvtest::ReadFile(root_ + "/mcp.err").find(token), std::string::npos);
  }
  std::string work_;
};

TEST_F(McpServerTest, ACancelledDownloadStopsAtOnceLeavesNoFileAndIsNotAnswered) {
  const std::string id = SeedJob("cancel-dl");
  StallDownloads();
  auto p = Start();
  p->Call(7, "job_download", {{"job-id", id}, {"output", work_ + "/asset.png"}});
  ASSERT_TRUE(DownloadUnderWay()) << ::testing::PrintToString(Names());
  const auto cancelled = Clock::now();
  p->Send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}, {"reason", "t"}}}});
  ASSERT_TRUE(qvtest::Eventually([&] { return Names().empty(); })) << ::testing::PrintToString(Names());
  // The stalled connection is cut, not waited out.
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(5));
  // The next answers are to the next requests: none comes for the call.
  p->Request(8, "ping");
  json m = p->NextAnswer();
  EXPECT_EQ(m["id"], 8) << m;
  p->Call(9, "job_status", {{"job-id", id}});
  m = p->NextAnswer();
  EXPECT_EQ(m["id"], 9) << m;
  EXPECT_EQ(m["result"]["isError"], false) << m;
  ExpectNoToken(*p);
}

TEST_F(McpServerTest, ASavedFileIsListedAsAResourceLinkToTheWholeFile) {
  const std::string id = SeedJob("link-dl");
  auto p = Start();
  // A name with a space, a percent sign, a non-ASCII letter and the bytes
  // on either side of each plain range: the URI escapes exactly the bytes
  // outside letters, digits and "-._~/".
  const std::string dir = work_ + "/out dir";
  fs::create_directories(dir);
  const std::string name = "AZaz09-._~@[`{:r\xC3\xA9sult%1.png";
  const std::string path = dir + "/" + name;
  p->Call(1, "job_download", {{"job-id", id}, {"output", path}});
  json m = p->NextAnswer();
  ASSERT_EQ(m["id"], 1) << m;
  ASSERT_EQ(m["result"]["isError"], false) << m;
  const json& content = m["result"]["content"];
  ASSERT_EQ(content.size(), 2u) << m;
  const json& link = content[1];
  EXPECT_EQ(link["type"], "resource_link");
  EXPECT_EQ(link["uri"], "file://" + work_ + "/out%20dir/AZaz09-._~%40%5B%60%7B%3Ar%C3%A9sult%251.png");
  EXPECT_EQ(link["name"], name);
  EXPECT_EQ(link["mimeType"], "image/png");
  ASSERT_TRUE(qvtest::FileExists(path));
  EXPECT_EQ(link["size"], static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(link["size"], kAssetBytes);
  // A call that saves nothing lists nothing.
  p->Call(2, "job_status", {{"job-id", id}});
  m = p->NextAnswer();
  EXPECT_EQ(m["result"]["content"].size(), 1u) << m;
}

// Hostile arguments of tool calls: a link in the output path, a NUL, job IDs
// that climb out of the download directory, a catalogue answer nested too
// deeply. Each call gets its own answer, the server goes on, and every
// resource link names the file that was written.
TEST_F(McpServerTest, HostileArgumentsWriteOnlyWhereTheLinksSay) {
  S();
  auto p = Start();
  // sub is a link to real/deep: sub/../x.png is real/x.png.
  fs::create_directories(work_ + "/real/deep");
  fs::create_symlink(work_ + "/real/deep", work_ + "/sub");
  p->Call(1, "job_download", {{"job-id", SeedJob("via-link")}, {"output", work_ + "/sub/../x.png"}});
  json m = p->NextAnswer();
  ASSERT_EQ(m["result"]["isError"], false) << m;
  EXPECT_EQ(m["result"]["content"][1]["uri"], "file://" + work_ + "/real/x.png") << m;
  EXPECT_TRUE(qvtest::FileExists(work_ + "/real/x.png"));
  EXPECT_FALSE(qvtest::FileExists(work_ + "/x.png"));

  // A path holding a NUL is refused before anything runs.
  p->Call(2, "job_download", {{"job-id", "via-link"}, {"output", std::string("cut\0.png", 8)}});
  m = p->NextAnswer();
  EXPECT_EQ(m["error"]["code"], -32602) << m;
  EXPECT_FALSE(qvtest::FileExists("cut"));

  // Job IDs as names stay inside the download directory.
  const std::string dir = work_ + "/d";
  p->Call(3, "job_wait_many",
          {{"job-id", {SeedJob("../escape"), SeedJob(work_ + "/abs/x")}}, {"download", true}, {"download-dir", dir}});
  m = p->NextAnswer();
  ASSERT_EQ(m["result"]["isError"], false) << m;
  ASSERT_EQ(m["result"]["content"].size(), 3u) << m;
  for (size_t i = 1; i < 3; i++) {
    const std::string uri = m["result"]["content"][i]["uri"];
    EXPECT_EQ(uri.rfind("file://" + dir + "/", 0), 0u) << uri;
    EXPECT_EQ(uri.find('/', std::string("file://" + dir + "/").size()), std::string::npos) << uri;
  }
  EXPECT_FALSE(fs::exists(work_ + "/escape"));
  EXPECT_FALSE(fs::exists(work_ + "/abs"));

  // A catalogue answer nested 200,000 deep is an error result, not the end
  // of the server and of every call in flight.
  const std::string deep = R"({"data":{"model_key":"deep","parameters":{"p":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}}}";
  qvtest::ControlJSON(S(), "POST", "/__control/faults",
                      {{"path", "/multimedia/models/deep"}, {"count", -1}, {"status", 200}, {"body", deep}});
  p->Call(4, "models_params", {{"model_key", "deep"}});
  m = p->NextAnswer();
  EXPECT_EQ(m["id"], 4) << m;
  EXPECT_EQ(m["result"]["isError"], true) << m;
  p->Request(5, "ping");
  EXPECT_EQ(p->NextAnswer()["id"], 5);
}

struct StopCase {
  const char* name;
  int signal;  // 0: the end of input
};

TEST_F(McpServerTest, TheEndOfInputAndSignalsCancelCallsInFlightAndExitZero) {
  const std::vector<StopCase> cases = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = SeedJob(std::string("stop-") + std::to_string(c.signal));
    StallDownloads();
    auto p = Start();
    p->Call(1, "job_download", {{"job-id", id}, {"output", work_ + "/asset.png"}});
    ASSERT_TRUE(DownloadUnderWay()) << ::testing::PrintToString(Names());
    const auto stopped = Clock::now();
    if (c.signal == 0) {
      p->CloseInput();
    } else {
      p->Signal(c.signal);
    }
    EXPECT_EQ(p->Wait(milliseconds(10000)), 0);
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
    EXPECT_TRUE(Names().empty()) << ::testing::PrintToString(Names());
    // Nothing was answered after initialize.
    EXPECT_EQ(p->Everything().find("\"id\":1"), std::string::npos) << p->Everything();
    qvtest::ControlJSON(S(), "DELETE", "/__control/faults");
  }
}

TEST_F(McpServerTest, ASlowlyPollingWaitStillReportsProgressWithinTheHeartbeat) {
  S("60");
  const std::string id = StartImage();
  auto p = Start();
  p->Call(1, "job_wait", {{"job-id", id}, {"poll-interval", "1m"}}, "tok");
  // The first poll at once, then the next not for a minute: the server's
  // heartbeat fills the gap with the last status.
  json first = p->Next(milliseconds(10000));
  ASSERT_EQ(first.value("method", ""), "notifications/progress") << first;
  const auto t0 = Clock::now();
  json second = p->Next(milliseconds(10000));
  const auto gap = Clock::now() - t0;
  ASSERT_EQ(second.value("method", ""), "notifications/progress") << second;
  EXPECT_GE(gap, milliseconds(4000));
  EXPECT_LE(gap, milliseconds(8000));
  EXPECT_EQ(first["params"]["progressToken"], "tok");
  EXPECT_EQ(first["params"]["progress"], 1);
  EXPECT_EQ(second["params"]["progress"], 2);
  const std::string status = first["params"]["message"];
  EXPECT_EQ(status.rfind("job " + id + ": ", 0), 0u) << status;
  EXPECT_EQ(second["params"]["message"], status);
}

TEST_F(McpServerTest, EveryPollOfAWaitIsReportedTheLastToo) {
  S("2");
  const std::string id = StartImage();
  auto p = Start();
  p->Call(1, "job_wait", {{"job-id", id}, {"poll-interval", "300ms"}}, 5);
  std::vector<json> progress;
  json answer;
  for (;;) {
    json m = p->Next();
    ASSERT_FALSE(m.is_null()) << "no answer";
    if (m.value("method", "") != "notifications/progress") {
      answer = m;
      break;
    }
    progress.push_back(m["params"]);
  }
  ASSERT_EQ(answer["id"], 1) << answer;
  EXPECT_EQ(answer["result"]["structuredContent"]["data"]["status"], "succeeded") << answer;
  // A poll about every 300 ms over the job's 2 s, each one counted in turn.
  ASSERT_GE(progress.size(), 3u);
  for (size_t i = 0; i < progress.size(); i++) {
    EXPECT_EQ(progress[i]["progressToken"], 5);
    EXPECT_EQ(progress[i]["progress"], static_cast<int64_t>(i + 1));
  }
  const std::string last = progress.back()["message"];
  EXPECT_EQ(last.rfind("job " + id + ": succeeded", 0), 0u) << last;
}

TEST_F(McpServerTest, QuickCallsAreNotQueuedBehindWaits) {
  S("60");
  std::vector<std::string> jobs;
  for (int i = 0; i < 5; i++) jobs.push_back(StartImage());
  auto p = Start();
  // Five waits: four run, one waits its turn in the lane of long calls.
  for (int i = 0; i < 5; i++) p->Call(100 + i, "job_wait", {{"job-id", jobs[static_cast<size_t>(i)]}});
  std::this_thread::sleep_for(milliseconds(300));
  const auto asked = Clock::now();
  p->Call(1, "job_status", {{"job-id", jobs[0]}});
  json m = p->NextAnswer(milliseconds(10000));
  EXPECT_EQ(m["id"], 1) << m;
  EXPECT_EQ(m["result"]["structuredContent"]["data"]["status"].get<std::string>().empty(), false) << m;
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
}

TEST_F(McpServerTest, ALoginInAnotherProcessIsSeenByTheNextCall) {
  qvtest::StandIn& s = S();
  // No token in the server's environment: only the configuration file can
  // give one.
  auto p = Start({{"QUORVEL_TOKEN", ""}});
  p->Call(1, "job_list", json::object());
  json m = p->NextAnswer();
  ASSERT_EQ(m["id"], 1) << m;
  EXPECT_EQ(m["result"]["isError"], true) << m;
  EXPECT_EQ(m["result"]["structuredContent"]["error"]["code"], "AUTH_FAILED") << m;

  // The token text the sign-in page shows, pasted in another terminal.
  auto page = s.client().Get("/auth/cli/remote");
  ASSERT_TRUE(page);
  const std::string open = "<pre id=\"quorvel-token\">";
  const size_t at = page->body.find(open);
  ASSERT_NE(at, std::string::npos) << page->body;
  const size_t from = at + open.size();
  const std::string token = page->body.substr(from, page->body.find("</pre>", from) - from);
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"env", "set", "standin", "--api-url", s.url(), "--app-url", s.url()},
           {"env", "use", "standin"},
           {"login", "--token", token}}) {
    qvtest::RunResult r = Run(step, {{"QUORVEL_TOKEN", ""}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  p->Call(2, "job_list", json::object());
  m = p->NextAnswer();
  ASSERT_EQ(m["id"], 2) << m;
  EXPECT_EQ(m["result"]["isError"], false) << m;
  EXPECT_EQ(p->Everything().find(token), std::string::npos);
}

}  // namespace
