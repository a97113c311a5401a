// Tasks of `quorvel mcp` against the stand-in, in both eras: a wait that
// downloads as a task (status, list, result, the status notification), a
// cancelled task that leaves no file, a task found again by a new server
// process from its ID alone, a generation that goes on to its file in one
// task, and the tasks extension of 2026-07-28.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/mcp_process.h"
#include "e2e/standin_control.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qvtest::McpProcess;
using std::chrono::milliseconds;

// The cap on tasks working at once (kMaxWorkingTasks of the server).
constexpr size_t kWorkingCap = 64;

const json kTasksCaps = {{"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}};

json modernMeta(const json& caps = kTasksCaps) {
  return {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
          {"io.modelcontextprotocol/clientCapabilities", caps}};
}

class McpTasksTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    work_ = root_ + "/work";
    fs::create_directories(work_);
    UseStandIn({"--job-seconds", "0"});
  }
  // A job that the stand-in finishes after `seconds`.
  std::string SeedJob(const std::string& id, double seconds) {
    return qvtest::ControlJSON(*standin_, "POST", "/__control/jobs", {{"id", id}, {"job_seconds", seconds}})["ids"][0]
        .get<std::string>();
  }
  std::unique_ptr<McpProcess> Start(bool initialize = true, const std::vector<std::string>& args = {}) {
    auto p = std::make_unique<McpProcess>(env_, root_ + "/mcp.err", args);
    if (initialize) p->Initialize();
    return p;
  }
  // The answer to request id, skipping notifications (kept in `notes`).
  json AnswerTo(McpProcess& p, const json& id, milliseconds timeout = milliseconds(30000)) {
    for (;;) {
      json m = p.Next(timeout);
      if (m.is_null()) return m;
      if (m.contains("id") && m["id"] == id) return m;
      notes_.push_back(m);
    }
  }
  // Polls tasks/get (legacy, or modern with the extension) until the task
  // leaves "working"; returns the last answer.
  json PollUntilDone(McpProcess& p, const std::string& taskId, bool modern, int firstId) {
    json last;
    qvtest::Eventually([&] {
      json params = {{"taskId", taskId}};
      if (modern) params["_meta"] = modernMeta();
      p.Request(firstId, "tasks/get", params);
      last = AnswerTo(p, firstId++);
      return last.is_null() || last["result"].value("status", "") != "working";
    });
    return last;
  }
  std::vector<json> notes_;
  std::string work_;
};

TEST_F(McpTasksTest, AWaitThatDownloadsRunsAsATaskAndItsResultIsFetchedOnce) {
  const std::string job = SeedJob("task-dl", 2);
  auto p = Start();
  const std::string out = work_ + "/fox.png";
  p->Request(1, "tools/call",
             {{"name", "job_wait"},
              {"arguments", {{"job-id", job}, {"download", true}, {"output", out}}},
              {"task", {{"ttl", 120000}}},
              {"_meta", {{"progressToken", "pt"}}}});
  json created = AnswerTo(*p, 1);
  ASSERT_TRUE(created.contains("result")) << created;
  const json task = created["result"]["task"];
  EXPECT_EQ(task["status"], "working");
  EXPECT_EQ(task["ttl"], 120000);
  EXPECT_EQ(task["pollInterval"], 1000);
  EXPECT_TRUE(task.contains("createdAt") && task.contains("lastUpdatedAt"));
  const std::string taskId = task["taskId"];
  // A wait on a job carries its call: a new process can take it up.
  EXPECT_EQ(taskId.rfind("job.", 0), 0u) << taskId;
  EXPECT_FALSE(
      created["result"]["_meta"]["io.modelcontextprotocol/model-immediate-response"].get<std::string>().empty());

  // The request id is free again once answered: a new request may use it.
  p->Request(1, "tasks/list", json::object());
  json list = AnswerTo(*p, 1);
  ASSERT_EQ(list["result"]["tasks"].size(), 1u) << list;
  EXPECT_EQ(list["result"]["tasks"][0]["taskId"], taskId);

  // tasks/result waits for the end and answers with the call's own result.
  p->Request(2, "tasks/result", {{"taskId", taskId}});
  json result = AnswerTo(*p, 2, milliseconds(60000));
  ASSERT_TRUE(result.contains("result")) << result;
  EXPECT_EQ(result["result"]["isError"], false) << result;
  EXPECT_EQ(result["result"]["structuredContent"]["success"], true);
  EXPECT_EQ(result["result"]["_meta"]["io.modelcontextprotocol/related-task"]["taskId"], taskId);
  EXPECT_TRUE(qvtest::FileExists(out));
  bool sawLink = false;
  for (const auto& c : result["result"]["content"]) sawLink = sawLink || c["type"] == "resource_link";
  EXPECT_TRUE(sawLink) << result;

  // The task's end went out as a status notification; its progress carried
  // the token and named the task.
  bool sawStatus = false, sawProgress = false;
  for (const auto& n : notes_) {
    if (n["method"] == "notifications/tasks/status" && n["params"]["taskId"] == taskId) {
      sawStatus = sawStatus || n["params"]["status"] == "completed";
    }
    if (n["method"] == "notifications/progress" && n["params"]["progressToken"] == "pt") {
      sawProgress = true;
      EXPECT_EQ(n["params"]["_meta"]["io.modelcontextprotocol/related-task"]["taskId"], taskId);
    }
  }
  EXPECT_TRUE(sawStatus);
  EXPECT_TRUE(sawProgress);

  p->Request(3, "tasks/get", {{"taskId", taskId}});
  json got = AnswerTo(*p, 3);
  EXPECT_EQ(got["result"]["status"], "completed");
  EXPECT_FALSE(got["result"].contains("pollInterval"));
  // An ended task cannot be cancelled; its result is still there.
  p->Request(4, "tasks/cancel", {{"taskId", taskId}});
  json refused = AnswerTo(*p, 4);
  EXPECT_EQ(refused["error"]["code"], -32602) << refused;
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("completed"), std::string::npos);
  p->Request(5, "tasks/result", {{"taskId", taskId}});
  EXPECT_EQ(AnswerTo(*p, 5)["result"]["structuredContent"], result["result"]["structuredContent"]);
}

TEST_F(McpTasksTest, ATaskRunsPastTheBoundOfCallsThatWaitWithoutOne) {
  const std::string job = SeedJob("task-unbound", 3);
  auto p = Start(true, {"--answer-within", "500ms"});
  p->Request(1, "tools/call",
             {{"name", "job_wait"}, {"arguments", {{"job-id", job}, {"poll-interval", "200ms"}}},
              {"task", json::object()}, {"_meta", {{"progressToken", "t"}}}});
  const std::string taskId = AnswerTo(*p, 1)["result"]["task"]["taskId"];
  p->Request(2, "tasks/result", {{"taskId", taskId}});
  json result = AnswerTo(*p, 2);
  // The task's own result is the command's document, not a bounded answer.
  EXPECT_EQ(result["result"]["structuredContent"]["success"], true) << result;
  EXPECT_FALSE(result["result"]["structuredContent"].contains("done")) << result;
  EXPECT_EQ(result["result"]["structuredContent"]["data"]["status"], "succeeded");
  // Its request was answered once, with the handle; progress went on past the bound.
  int progress = 0;
  for (const auto& n : notes_) {
    EXPECT_FALSE(n.contains("id")) << n;
    progress += n.value("method", "") == "notifications/progress";
  }
  EXPECT_GE(progress, 5);
}

TEST_F(McpTasksTest, ACancelledTaskStopsLeavesNoFileAndStaysCancelled) {
  const std::string job = SeedJob("task-cancel", 600);
  auto p = Start();
  p->Request(1, "tools/call",
             {{"name", "job_wait"}, {"arguments", {{"job-id", job}, {"download", true}, {"output", work_ + "/x.png"}}},
              {"task", json::object()}});
  const std::string taskId = AnswerTo(*p, 1)["result"]["task"]["taskId"];
  p->Request(2, "tasks/result", {{"taskId", taskId}});
  // A second tasks/result that its client gives up on is let go unanswered.
  p->Request(9, "tasks/result", {{"taskId", taskId}});
  p->Send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}}}});
  p->Request(3, "tasks/cancel", {{"taskId", taskId}});
  // The waiting tasks/result and the cancel both answer, in either order.
  json cancelled, result;
  for (int i = 0; i < 2; i++) {
    json m = p->Next();
    while (!m.is_null() && !m.contains("id")) {
      notes_.push_back(m);
      m = p->Next();
    }
    ASSERT_FALSE(m.is_null());
    (m["id"] == 3 ? cancelled : result) = m;
  }
  EXPECT_EQ(cancelled["result"]["status"], "cancelled") << cancelled;
  EXPECT_EQ(cancelled["result"]["taskId"], taskId);
  EXPECT_EQ(result["result"]["isError"], true) << result;
  EXPECT_NE(result["result"]["content"][0]["text"].get<std::string>().find("cancelled"), std::string::npos);
  p->Request(4, "tasks/get", {{"taskId", taskId}});
  EXPECT_EQ(AnswerTo(*p, 4)["result"]["status"], "cancelled");
  p->Request(5, "tasks/cancel", {{"taskId", taskId}});
  EXPECT_EQ(AnswerTo(*p, 5)["error"]["code"], -32602);
  EXPECT_TRUE(fs::is_empty(work_));
  for (const auto& n : notes_) EXPECT_NE(n.value("id", json()), 9) << n;
  EXPECT_EQ(p->Everything().find("\"id\":9"), std::string::npos);
  // The job itself goes on on the service.
  qvtest::RunResult st = Run({"job", "status", job});
  EXPECT_EQ(st.status, 0) << st.out;
}

TEST_F(McpTasksTest, ANewServerProcessFindsATaskFromItsIDAlone) {
  const std::string job = SeedJob("task-reconnect", 3);
  const std::string out = work_ + "/again.png";
  std::string taskId;
  {
    auto first = Start();
    first->Request(1, "tools/call",
                   {{"name", "job_wait"}, {"arguments", {{"job-id", job}, {"download", true}, {"output", out}}},
                    {"task", json::object()}});
    taskId = AnswerTo(*first, 1)["result"]["task"]["taskId"];
    ASSERT_FALSE(taskId.empty());
    // The client goes away: the first server ends and its wait with it.
    first->CloseInput();
    EXPECT_EQ(first->Wait(milliseconds(20000)), 0);
  }
  EXPECT_FALSE(qvtest::FileExists(out));
  auto second = Start();
  second->Request(1, "tasks/get", {{"taskId", taskId}});
  json got = AnswerTo(*second, 1);
  ASSERT_TRUE(got.contains("result")) << got;
  EXPECT_EQ(got["result"]["taskId"], taskId);
  json done = PollUntilDone(*second, taskId, false, 10);
  EXPECT_EQ(done["result"]["status"], "completed") << done;
  second->Request(2, "tasks/result", {{"taskId", taskId}});
  json result = AnswerTo(*second, 2);
  EXPECT_EQ(result["result"]["isError"], false) << result;
  EXPECT_TRUE(qvtest::FileExists(out));
  // A task ID a server never made and that carries no call is unknown.
  second->Request(3, "tasks/get", {{"taskId", taskId.substr(0, taskId.size() - 1) + "g"}});
  EXPECT_EQ(AnswerTo(*second, 3)["error"]["code"], -32602);
}

TEST_F(McpTasksTest, TasksWorkingAtOnceAreCappedAndAnEndedOneMakesRoom) {
  const std::string job = SeedJob("task-cap", 600);
  auto p = Start();
  std::string first;
  for (size_t i = 0; i < kWorkingCap; i++) {
    p->Request(static_cast<int>(i), "tools/call",
               {{"name", "job_wait"}, {"arguments", {{"job-id", job}}}, {"task", json::object()}});
    json m = AnswerTo(*p, static_cast<int>(i));
    ASSERT_TRUE(m.contains("result")) << i << m;
    if (i == 0) first = m["result"]["task"]["taskId"];
  }
  p->Request("over", "tools/call", {{"name", "job_wait"}, {"arguments", {{"job-id", job}}}, {"task", json::object()}});
  json refused = AnswerTo(*p, "over");
  EXPECT_EQ(refused["error"]["code"], -32600) << refused;
  // A call without a task is not counted.
  p->Request("plain", "tools/call", {{"name", "job_status"}, {"arguments", {{"job-id", job}}}});
  EXPECT_EQ(AnswerTo(*p, "plain")["result"]["isError"], false);
  p->Request("cancel", "tasks/cancel", {{"taskId", first}});
  EXPECT_EQ(AnswerTo(*p, "cancel")["result"]["status"], "cancelled");
  p->Request("again", "tools/call", {{"name", "job_wait"}, {"arguments", {{"job-id", job}}}, {"task", json::object()}});
  EXPECT_TRUE(AnswerTo(*p, "again").contains("result"));
}

TEST_F(McpTasksTest, AGenerationGoesOnToItsFileInOneTaskThatNamesItsJob) {
  qvtest::ControlJSON(*standin_, "POST", "/__control/settings", {{"job_seconds", 2}});
  const auto jobsBefore = Run({"job", "list"}).json()["jobs"].size();
  auto p = Start();
  const std::string out = work_ + "/gen.png";
  p->Request(1, "tools/call",
             {{"name", "image"}, {"arguments", {{"prompt", "a lighthouse"}, {"download", true}, {"output", out}}},
              {"task", json::object()}});
  json created = AnswerTo(*p, 1);
  ASSERT_TRUE(created.contains("result")) << created;
  const std::string taskId = created["result"]["task"]["taskId"];
  // The handle came once the job existed, and its ID carries the wait on it.
  EXPECT_EQ(taskId.rfind("job.", 0), 0u) << taskId;
  p->Request(2, "tasks/result", {{"taskId", taskId}});
  json result = AnswerTo(*p, 2, milliseconds(60000));
  EXPECT_EQ(result["result"]["isError"], false) << result;
  EXPECT_TRUE(qvtest::FileExists(out));
  const std::string jobId = result["result"]["structuredContent"]["data"].value("job_id", "");
  EXPECT_FALSE(jobId.empty()) << result;
  // One generation, not two: the service holds one more job.
  qvtest::RunResult list = Run({"job", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.json()["jobs"].size(), jobsBefore + 1) << list.out;
}

TEST_F(McpTasksTest, AGenerationGoesOnToItsFileWhenTheToolsetsLeaveTheJobToolsOut) {
  qvtest::ControlJSON(*standin_, "POST", "/__control/settings", {{"job_seconds", 1}});
  auto p = Start(true, {"--tools", "image"});
  p->Request(1, "tools/list", json::object());
  json list = AnswerTo(*p, 1);
  ASSERT_EQ(list["result"]["tools"].size(), 2u) << list;  // image, image_models
  const std::string out = work_ + "/only.png";
  p->Request(2, "tools/call",
             {{"name", "image"}, {"arguments", {{"prompt", "a kite"}, {"download", true}, {"output", out}}},
              {"task", json::object()}});
  const std::string taskId = AnswerTo(*p, 2)["result"]["task"]["taskId"];
  ASSERT_EQ(taskId.rfind("job.", 0), 0u) << taskId;
  p->Request(3, "tasks/result", {{"taskId", taskId}});
  json result = AnswerTo(*p, 3, milliseconds(60000));
  EXPECT_EQ(result["result"]["isError"], false) << result;
  EXPECT_TRUE(qvtest::FileExists(out));
  // A new process with the same toolsets takes the task up from its ID too;
  // the file is there already, and is not fetched again.
  const auto saved = fs::last_write_time(out);
  auto again = Start(true, {"--tools", "image"});
  json done = PollUntilDone(*again, taskId, false, 10);
  EXPECT_EQ(done["result"]["status"], "failed") << done;
  again->Request(1, "tasks/result", {{"taskId", taskId}});
  json refused = AnswerTo(*again, 1);
  EXPECT_EQ(refused["result"]["isError"], true);
  const std::string text = refused["result"]["content"][0]["text"];
  EXPECT_NE(text.find(out + " already exists"), std::string::npos) << text;
  EXPECT_EQ(fs::last_write_time(out), saved);
}

TEST_F(McpTasksTest, AGenerationThatFailsToStartEndsItsTaskWithTheError) {
  auto p = Start();
  p->Request(1, "tools/call",
             {{"name", "image"}, {"arguments", {{"prompt", "p"}, {"model", "no-such-model"}, {"wait", true}}},
              {"task", json::object()}});
  json created = AnswerTo(*p, 1);
  ASSERT_TRUE(created.contains("result")) << created;
  const std::string taskId = created["result"]["task"]["taskId"];
  EXPECT_EQ(taskId.find("job."), std::string::npos) << taskId;
  json done = PollUntilDone(*p, taskId, false, 10);
  EXPECT_EQ(done["result"]["status"], "failed") << done;
  p->Request(2, "tasks/result", {{"taskId", taskId}});
  EXPECT_EQ(AnswerTo(*p, 2)["result"]["isError"], true);
}

TEST_F(McpTasksTest, TheTasksExtensionReturnsAHandleWhenDeclaredAndAResultWhenNot) {
  const std::string job = SeedJob("task-modern", 1);
  // No initialize: every request carries its own _meta.
  auto p = Start(false);
  p->Request(1, "tools/call",
             {{"name", "job_wait"}, {"arguments", {{"job-id", job}}}, {"_meta", modernMeta()}});
  json created = AnswerTo(*p, 1);
  ASSERT_TRUE(created.contains("result")) << created;
  EXPECT_EQ(created["result"]["resultType"], "task");
  EXPECT_EQ(created["result"]["status"], "working");
  EXPECT_EQ(created["result"]["ttlMs"], 3600000);
  EXPECT_EQ(created["result"]["pollIntervalMs"], 1000);
  EXPECT_EQ(created["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "quorvel");
  const std::string taskId = created["result"]["taskId"];
  json done = PollUntilDone(*p, taskId, true, 10);
  EXPECT_EQ(done["result"]["resultType"], "complete") << done;
  EXPECT_EQ(done["result"]["status"], "completed");
  EXPECT_EQ(done["result"]["result"]["resultType"], "complete");
  EXPECT_EQ(done["result"]["result"]["structuredContent"]["success"], true) << done;
  // No status notification in this era: there is no subscription.
  for (const auto& n : notes_) EXPECT_NE(n.value("method", ""), "notifications/tasks/status");
  // tasks/update and tasks/cancel acknowledge with an empty result.
  p->Request(2, "tasks/update", {{"taskId", taskId}, {"inputResponses", json::object()}, {"_meta", modernMeta()}});
  EXPECT_EQ(AnswerTo(*p, 2)["result"]["resultType"], "complete");
  p->Request(3, "tasks/cancel", {{"taskId", taskId}, {"_meta", modernMeta()}});
  json ack = AnswerTo(*p, 3);
  EXPECT_EQ(ack["result"]["resultType"], "complete");
  EXPECT_FALSE(ack["result"].contains("status"));

  // A quick tool is never a task; a client without the extension gets the
  // result itself.
  p->Request(4, "tools/call", {{"name", "job_status"}, {"arguments", {{"job-id", job}}}, {"_meta", modernMeta()}});
  json quick = AnswerTo(*p, 4);
  EXPECT_EQ(quick["result"]["resultType"], "complete");
  EXPECT_EQ(quick["result"]["isError"], false);
  p->Request(5, "tools/call",
             {{"name", "job_wait"}, {"arguments", {{"job-id", job}}}, {"_meta", modernMeta(json::object())}});
  json plain = AnswerTo(*p, 5);
  EXPECT_EQ(plain["result"]["resultType"], "complete") << plain;
  EXPECT_EQ(plain["result"]["structuredContent"]["success"], true);

  // A modern cancel of a working task: acknowledged, and the task is cancelled.
  const std::string slow = SeedJob("task-modern-slow", 600);
  p->Request(6, "tools/call", {{"name", "job_wait"}, {"arguments", {{"job-id", slow}}}, {"_meta", modernMeta()}});
  const std::string slowTask = AnswerTo(*p, 6)["result"]["taskId"];
  p->Request(7, "tasks/cancel", {{"taskId", slowTask}, {"_meta", modernMeta()}});
  EXPECT_EQ(AnswerTo(*p, 7)["result"]["resultType"], "complete");
  p->Request(8, "tasks/get", {{"taskId", slowTask}, {"_meta", modernMeta()}});
  EXPECT_EQ(AnswerTo(*p, 8)["result"]["status"], "cancelled");
}

TEST_F(McpTasksTest, AGenerationWithWaitAnswersWithTheFinishedJobWithoutATask) {
  qvtest::ControlJSON(*standin_, "POST", "/__control/settings", {{"job_seconds", 1}});
  auto p = Start();
  p->Request(1, "tools/call", {{"name", "image"}, {"arguments", {{"prompt", "a lamp"}, {"wait", true}}}});
  json m = AnswerTo(*p, 1);
  ASSERT_TRUE(m.contains("result")) << m;
  EXPECT_EQ(m["result"]["isError"], false) << m;
  EXPECT_EQ(m["result"]["structuredContent"]["data"]["status"], "succeeded") << m;
  EXPECT_TRUE(fs::is_empty(work_));
}

}  // namespace
