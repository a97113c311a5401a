#include "commands/mcp/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/url.h"
#include "buildinfo.h"
#include "commands/commands.h"
#include "commands/mcp/tasks.h"
#include "commands/mcp/tools.h"
#include "commands/run.h"
#include "mcp/era.h"
#include "mcp/jsonrpc.h"
#include "mcp/lines.h"
#include "output/output.h"
#include "util/mime.h"
#include "util/duration.h"
#include "util/strings.h"

namespace quorvel::commands::mcp {

namespace rpc = quorvel::mcp;
using Clock = std::chrono::steady_clock;

const char* Instructions() {
  return "Quorvel generates images and videos as jobs on the Quorvel service. "
         "Start one with the image or video tool: it returns at once with a job_id. "
         "Wait for it with job_wait (send a progressToken to hear its status at every poll; "
         "the wait can be cancelled), or check it with job_status. "
         "Save the result with job_download (output: a file path) or job_wait with download: true; "
         "every file a call writes is listed as a resource_link with its file:// URI, "
         "and relative paths are taken from the server's working directory. "
         "models_list and models_params tell which models and parameters exist; "
         "history_list and job_list show earlier jobs.";
}

namespace {

// Every request of a call goes through the server's transport (and its pool
// of open connections) under the call's cancellation token, also the
// requests of commands that never look at a token themselves.
class CancellingTransport : public api::Transport {
 public:
  CancellingTransport(std::shared_ptr<const api::Transport> inner, std::shared_ptr<std::atomic<bool>> cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  Result<api::ResponseHead> Send(const api::Context& ctx, const api::Request& req,
                                 api::ResponseSink& sink) const override {
    if (ctx.cancel) return inner_->Send(ctx, req, sink);
    api::Context c = ctx;
    c.cancel = cancel_;
    return inner_->Send(c, req, sink);
  }

 private:
  std::shared_ptr<const api::Transport> inner_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// A stream held in memory for the length of one call.
class MemoryStream {
 public:
  MemoryStream() : file_(::open_memstream(&data_, &size_)) {}
  ~MemoryStream() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  std::FILE* file() const { return file_; }
  // Everything written so far; the stream is closed.
  std::string Take() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    std::string s = data_ ? std::string(data_, size_) : std::string();
    return s;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

struct Call {
  nlohmann::json id;
  // The key in the table of calls in flight: id.dump() (strings and
  // integers never collide) for a call its request waits for; "task:" and
  // the task's ID for one that runs as a task, whose request has been
  // answered (so the client may use the id again).
  std::string key;
  const Tool* tool = nullptr;
  std::vector<std::string> argv;
  nlohmann::json progressToken;  // null: the caller wants no progress
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The request came in the modern era: its answer carries resultType and
  // the server's identity.
  bool modern = false;
  // The call runs as this task (under mu once the call may run): its answer
  // goes to the task, not to a request, and it has no bound.
  std::shared_ptr<Task> task;
  // A generation that goes on to its file: once its job exists, the call
  // becomes a wait on it (the next phase, in the lane of long calls).
  bool thenWait = false;
  // ... and it runs as a task whose handle answers the request only then,
  // when the job (which the task's ID names) exists: `taskModern` says in
  // which era's shape, `taskTTL` how long the task is kept.
  bool taskOnceSubmitted = false;
  bool taskModern = false;
  int64_t taskTTL = kTaskTTLDefaultMs;

  // A call that waits or transfers and has a bound answers by answerBy with
  // the status so far when its work has not ended; the work goes on,
  // detached from any request, and the next call with the same tool and
  // arguments (resumeKey) takes it up. id, key and progressToken are then
  // that call's.
  std::string resumeKey;  // "": answers only at its end
  nlohmann::json arguments;  // as given, for the call that goes on
  Clock::time_point begun = Clock::now();
  Clock::time_point answerBy = Clock::time_point::max();
  std::chrono::milliseconds within{0};  // the bound the call gave (0: none)
  // Under the server's mu_: the answer of work that ended while detached.
  bool finished = false;
  output::Json finalResult;
  Clock::time_point finishedAt;
  Clock::time_point detachedAt;  // under mu_: when its last call answered at the bound

  // Progress, under mu: the last text, when it went out, how many did.
  std::mutex mu;
  bool started = false;  // a worker runs it
  bool done = false;     // answered or dropped: no progress after it
  bool live = true;      // a request waits for its answer (not detached)
  std::string lastText;
  Clock::time_point lastSent = Clock::now();
  int64_t sent = 0;
};

// The link names the file as written: its real path, every link on the way
// resolved ("sub/../x.png" with sub a link writes beside sub's target, not
// at ./x.png). A file gone since falls back to the lexical form.
output::Json resourceLink(const std::string& path) {
  std::filesystem::path abs;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    abs = real;
    std::free(real);
  } else {
    std::error_code ec;
    abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
  }
  output::Json link = output::Json::object();
  link["type"] = "resource_link";
  link["uri"] = api::FileURL(abs.string());
  link["name"] = abs.filename().string();
  link["mimeType"] = util::MimeTypeForPath(abs.string());
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode)) link["size"] = static_cast<int64_t>(st.st_size);
  return link;
}

class Server;

// Workers that take calls in the order they came.
class Lane {
 public:
  Lane(Server& server, std::size_t workers);
  ~Lane() { Stop(); }
  void Push(std::shared_ptr<Call> call);
  // Lets the workers finish what they run and the queue, then joins them.
  void Stop();

 private:
  void work();
  Server& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Server {
 public:
  explicit Server(const ServerOptions& o) : o_(o) {
    Factory f = callFactory(nullptr, nullptr, nullptr, nullptr, nullptr);
    auto root = BuildTree(f);
    allTools_ = BuildTools(*root);
    auto chosen = SelectTools(allTools_, o_.toolsets);
    // The caller has checked the toolsets; all tools otherwise.
    tools_ = chosen.ok() ? std::move(chosen.value) : allTools_;
    serverInfo_ = output::Json::object();
    serverInfo_["name"] = "quorvel";
    serverInfo_["title"] = "Quorvel";
    serverInfo_["version"] = buildinfo::kVersion;
  }

  int Run() {
    Lane quick(*this, o_.workersPerLane);
    Lane slow(*this, o_.workersPerLane);
    quick_ = &quick;
    slow_ = &slow;
    std::thread ticker([this] { tick(); });

    rpc::LineReader reader(::fileno(o_.base->io.in), o_.wakeFd, rpc::kMaxLineBytes);
    std::string line;
    for (;;) {
      const auto status = reader.Next(line);
      if (status == rpc::LineReader::Status::End || status == rpc::LineReader::Status::Woken) break;
      if (status == rpc::LineReader::Status::TooLong) {
        send(rpc::ErrorLine(nullptr, rpc::kInvalidRequest, "Invalid Request: message longer than 16 MiB"));
        continue;
      }
      if (util::TrimSpace(line).empty()) continue;
      try {
        handle(line);
      } catch (const std::exception& e) {
        // Only running out of memory gets here; the server goes on.
        send(rpc::ErrorLine(nullptr, rpc::kInternalError, std::string("Internal error: ") + e.what()));
      }
    }

    // Nothing more comes: every call in flight, tasks included, is
    // cancelled and goes unanswered (nothing more is written); the workers
    // end once their runs have cleaned up.
    quitting_.store(true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [key, call] : inflight_) call->cancel->store(true);
      for (auto& [key, call] : detached_) call->cancel->store(true);
    }
    quick.Stop();
    slow.Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    tickCv_.notify_all();
    ticker.join();
    return 0;
  }

  // Runs one call (or one phase of it) on the calling worker and answers
  // it unless it was cancelled: to its request, to the call that takes it
  // up, or to its task.
  void Execute(const std::shared_ptr<Call>& call) {
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->started = true;
    }
    output::Json result;
    bool ran = false;
    if (!call->cancel->load()) {
      try {
        result = runCall(*call);
        ran = true;
      } catch (const std::exception& e) {
        // Only running out of memory gets here (a run turns everything else
        // into its document); the call still gets an answer.
        result = errorResult(e.what());
      }
    }
    if (ran && call->thenWait && goOnWaiting(call, result)) return;
    if (call->taskOnceSubmitted && !call->cancel->load()) {
      // The generation's job never started: the task that answers the
      // request ends with the call's error result.
      startTask(call, nullptr);
    }
    std::shared_ptr<Task> task;
    {
      std::lock_guard<std::mutex> lock(call->mu);
      task = call->task;
    }
    if (task) {
      bool cancelled = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        inflight_.erase(call->key);
        cancelled = call->cancel->load();
      }
      {
        std::lock_guard<std::mutex> lock(call->mu);
        call->done = true;
      }
      finishTask(task, result, cancelled);
      return;
    }
    // Answered to the request that waits for it now, or kept for the call
    // that takes it up when its request was answered at the bound.
    bool answer = false;
    bool modernAnswer = false;
    nlohmann::json id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto it = inflight_.find(call->key);
      const bool attached = it != inflight_.end() && it->second == call;
      if (attached) inflight_.erase(it);
      const bool cancelled = call->cancel->load();
      if (attached && !cancelled) {
        answer = true;
        id = call->id;
        modernAnswer = call->modern;
      } else if (!attached && !cancelled) {
        call->finished = true;
        call->finalResult = std::move(result);
        call->finishedAt = Clock::now();
      } else if (!attached) {
        dropDetached(call);
      }
    }
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->done = true;
    }
    // result was moved from only on the branch that leaves answer false.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    if (answer) send(rpc::ResultLine(id, modernAnswer ? modern("complete", result) : result));
  }

 private:
  Factory callFactory(std::FILE* out, std::FILE* err, std::shared_ptr<std::atomic<bool>> cancel,
                      std::function<void(const std::string&)> onProgress,
                      std::function<void(const std::string&)> onFileSaved) const {
    Factory f = *o_.base;
    f.io.in = nullptr;
    f.io.out = out ? out : o_.base->io.err;
    f.io.err = err ? err : o_.base->io.err;
    f.io.outIsTTY = f.io.errIsTTY = false;
    if (cancel) f.transport = std::make_shared<CancellingTransport>(o_.base->transport, cancel);
    f.cancel = std::move(cancel);
    f.OnProgress = std::move(onProgress);
    f.OnFileSaved = std::move(onFileSaved);
    // Nobody sits at a browser of the server's.
    f.OpenBrowser = [](const std::string&, const env::Vars&) { return false; };
    return f;
  }

  output::Json runCall(Call& call) {
    MemoryStream out, err;
    std::vector<std::string> saved;
    // Kept also without a progress token: it is the status so far of a call
    // that answers at its bound.
    std::function<void(const std::string&)> onProgress = [this, &call](const std::string& text) {
      progress(call, text, false);
    };
    Factory f = callFactory(out.file(), err.file(), call.cancel, std::move(onProgress),
                            [&saved](const std::string& path) { saved.push_back(path); });
    int status = 0;
    if (out.file() == nullptr || err.file() == nullptr) {
      status = -1;
    } else {
      status = commands::Run(f, call.argv);
    }
    std::string document = out.Take();
    std::string errText = err.Take();
    if (!errText.empty()) log(errText);

    output::Json content = output::Json::array();
    output::Json text = output::Json::object();
    text["type"] = "text";
    if (status < 0) return errorResult("failed to capture the command's output");
    if (document.empty()) {
      // A usage error prints no document: its "Error: ..." text says why.
      text["text"] = util::TrimSpace(errText);
    } else {
      text["text"] = document;
    }
    content.push_back(std::move(text));
    for (const auto& path : saved) content.push_back(resourceLink(path));

    output::Json result = output::Json::object();
    result["content"] = std::move(content);
    // Parsed with its keys in the document's own order; its follow-up
    // command lines get their tool calls beside them, in the text too.
    output::Json parsed = output::Json::parse(document, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      output::Json withNext = WithNextCalls(tools_, parsed);
      if (withNext != parsed) result["content"][0]["text"] = output::EncodeJSON(withNext, true) + "\n";
      result["structuredContent"] = std::move(withNext);
    }
    result["isError"] = status != 0;
    return result;
  }

  static output::Json errorResult(const std::string& text) {
    output::Json item = output::Json::object();
    item["type"] = "text";
    item["text"] = text;
    output::Json result = output::Json::object();
    result["content"] = output::Json::array({item});
    result["isError"] = true;
    return result;
  }

  // A generation that goes on to its file: once its job has started, the
  // same call becomes job_wait on that job (downloading when asked) in the
  // lane of long calls. False when the job did not start: the generation's
  // own result answers.
  bool goOnWaiting(const std::shared_ptr<Call>& call, const output::Json& started) {
    const auto sc = started.find("structuredContent");
    if (call->cancel->load() || started.value("isError", true) || sc == started.end() || !sc->is_object()) return false;
    const auto job = sc->find("job_id");
    if (job == sc->end() || !job->is_string() || job->get<std::string>().empty()) return false;
    const Tool* wait = findTool("job_wait", allTools_);
    if (wait == nullptr) return false;
    nlohmann::json args = nlohmann::json::object();
    args["job-id"] = job->get<std::string>();
    // Videos take minutes: the wait gives the job more than its default.
    args["timeout"] = "30m";
    const bool download = call->arguments.value(kDownloadArg, false);
    if (download) {
      args["download"] = true;
      const auto output = call->arguments.find("output");
      if (output != call->arguments.end() && output->is_string() && !output->get<std::string>().empty()) {
        args["output"] = *output;
      }
    }
    auto argv = CommandLine(*wait, args);
    if (!argv.ok()) return false;
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->tool = wait;
      call->arguments = std::move(args);
      call->argv = std::move(argv.value);
      call->thenWait = false;
      call->started = false;
      call->lastText = "job " + job->get<std::string>() + " started";
    }
    if (call->taskOnceSubmitted) {
      ResumableCall resumable{wait->name, call->arguments, nowMs()};
      startTask(call, &resumable);
    } else if (!call->task) {
      // Without a task the wait answers within the call's bound, counted
      // from the call's start, and names job_wait as the call that goes on.
      std::lock_guard<std::mutex> lock(mu_);
      call->resumeKey = resumeKeyOf(*wait, call->argv);
      if (call->within.count() > 0) call->answerBy = call->begun + call->within;
    }
    slow_->Push(call);
    return true;
  }

  // ---- tasks ---------------------------------------------------------------

  // Whether a tool may run as a task: those that wait or transfer, and the
  // generations (which go on to their file in the task when asked).
  static bool taskCapable(const Tool& t) { return t.longRunning || t.generation; }
  // Whether a call's task can be taken up again from its ID alone: a wait on
  // jobs, which live on the service.
  static bool resumable(const Tool& t) {
    return t.name == "job_wait" || t.name == "job_wait_many" || t.name == "job_download";
  }

  std::shared_ptr<Task> newTask(const std::optional<ResumableCall>& resumable, int64_t ttl, bool notify) {
    auto t = std::make_shared<Task>();
    t->id = NewTaskID(resumable);
    t->createdMs = resumable ? resumable->createdMs : nowMs();
    t->updatedMs = nowMs();
    t->ttlMs = ttl;
    t->notify = notify;
    return t;
  }

  // Makes the call's task, answers the call's request with its handle, and
  // moves the call from its request's key to the task's. resumable: the
  // call the task's ID carries; null for none.
  void startTask(const std::shared_ptr<Call>& call, const ResumableCall* resumable) {
    call->taskOnceSubmitted = false;
    auto task = newTask(resumable ? std::optional<ResumableCall>(*resumable) : std::nullopt, call->taskTTL,
                        !call->taskModern);
    task->cancel = call->cancel;
    {
      std::lock_guard<std::mutex> lock(call->mu);
      task->statusMessage = call->lastText;
    }
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->task = task;
    }
    tasks_.Add(task);
    const std::string requestKey = call->key;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inflight_.erase(requestKey);
      call->key = "task:" + task->id;
      inflight_[call->key] = call;
    }
    output::Json answer;
    {
      std::lock_guard<std::mutex> lock(task->mu);
      if (call->taskModern) {
        answer = modern("task", ModernTaskJSON(*task, false));
      } else {
        answer = output::Json::object();
        answer["task"] = LegacyTaskJSON(*task);
        output::Json meta = output::Json::object();
        meta["io.modelcontextprotocol/model-immediate-response"] =
            "quorvel " + util::Join(call->tool->path, " ") + " runs as task " + task->id + "; its result follows.";
        answer["_meta"] = std::move(meta);
      }
    }
    send(rpc::ResultLine(call->id, answer));
  }

  // The end of a task's call: its result is kept, the requests waiting in
  // tasks/result get it, and a legacy client hears of the new status. A
  // cancelled task stays cancelled.
  void finishTask(const std::shared_ptr<Task>& task, const output::Json& result, bool cancelled) {
    std::vector<nlohmann::json> waiters;
    output::Json status;
    {
      std::lock_guard<std::mutex> lock(task->mu);
      if (task->state == TaskState::Working) {
        task->state = cancelled ? TaskState::Cancelled : TaskState::Done;
        if (!cancelled) {
          task->isError = result.value("isError", false);
          task->result = result;
          task->modernResult = modern("complete", result);
          // The status message of an ended task is its document's outcome,
          // not the last poll.
          task->statusMessage = task->isError ? "the call ended with an error result" : "the call succeeded";
        } else {
          task->statusMessage = "cancelled";
        }
        task->updatedMs = nowMs();
        if (task->notify) status = LegacyTaskJSON(*task);
      }
      waiters.swap(task->waiters);
    }
    if (!status.is_null()) send(rpc::NotificationLine("notifications/tasks/status", status));
    for (const auto& id : waiters) answerTaskResult(task, id);
  }

  // The answer of tasks/result for a task that has ended.
  void answerTaskResult(const std::shared_ptr<Task>& task, const nlohmann::json& id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      resultWaiters_.erase(id.dump());
    }
    output::Json result;
    {
      std::lock_guard<std::mutex> lock(task->mu);
      result = task->state == TaskState::Done ? task->result : errorResult("task " + task->id + " was cancelled");
    }
    output::Json meta = result.contains("_meta") ? result["_meta"] : output::Json::object();
    output::Json related = output::Json::object();
    related["taskId"] = task->id;
    meta["io.modelcontextprotocol/related-task"] = std::move(related);
    result["_meta"] = std::move(meta);
    send(rpc::ResultLine(id, result));
  }

  // The task of an ID: this process's own, or one it takes up from the call
  // the ID carries (the client reconnected to a new server process): the
  // wait starts again here and answers for the task. With start false a
  // taken-up task is only recorded, still working, for tasks/cancel to end.
  // Null when there is none.
  std::shared_ptr<Task> lookUpTask(const std::string& id, bool legacy, bool start) {
    if (auto t = tasks_.Find(id)) return t;
    auto resumableCall = DecodeTaskID(id);
    if (!resumableCall) return nullptr;
    const Tool* tool = findTool(resumableCall->tool, allTools_);
    if (tool == nullptr || !resumable(*tool)) return nullptr;
    auto argv = CommandLine(*tool, resumableCall->arguments);
    if (!argv.ok()) return nullptr;
    auto task = std::make_shared<Task>();
    task->id = id;
    task->createdMs = resumableCall->createdMs;
    task->updatedMs = nowMs();
    task->ttlMs = kTaskTTLDefaultMs;
    task->notify = legacy;
    task->statusMessage = "taken up again by this server process";
    auto call = std::make_shared<Call>();
    call->id = nullptr;
    call->tool = tool;
    call->arguments = resumableCall->arguments;
    call->argv = std::move(argv.value);
    call->task = task;
    call->key = "task:" + id;
    task->cancel = call->cancel;
    tasks_.Add(task);
    if (start) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        inflight_[call->key] = call;
      }
      slow_->Push(call);
    }
    return task;
  }

  static std::string taskIDParam(const nlohmann::json& params) {
    if (!params.is_object()) return "";
    const auto id = params.find("taskId");
    return id != params.end() && id->is_string() ? id->get<std::string>() : "";
  }

  void taskNotFound(const rpc::Message& m, const std::string& id) {
    send(rpc::ErrorLine(m.id, rpc::kInvalidParams,
                        id.empty() ? std::string("Invalid params: \"taskId\" must be a task's ID")
                                   : "Failed to retrieve task: Task not found: " + id));
  }

  // tasks/get, tasks/result, tasks/list and tasks/cancel of the legacy era.
  void legacyTasks(const rpc::Message& m) {
    if (m.method == "tasks/list") {
      std::string cursor;
      if (m.params.is_object()) {
        const auto c = m.params.find("cursor");
        if (c != m.params.end() && !c->is_null()) {
          if (!c->is_string()) {
            send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Invalid params: \"cursor\" must be a string"));
            return;
          }
          cursor = c->get<std::string>();
        }
      }
      std::vector<std::shared_ptr<Task>> page;
      std::string next;
      if (!tasks_.Page(cursor, page, next)) {
        send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Invalid params: unknown cursor"));
        return;
      }
      output::Json list = output::Json::array();
      for (const auto& t : page) {
        std::lock_guard<std::mutex> lock(t->mu);
        list.push_back(LegacyTaskJSON(*t));
      }
      output::Json result = output::Json::object();
      result["tasks"] = std::move(list);
      if (!next.empty()) result["nextCursor"] = next;
      send(rpc::ResultLine(m.id, result));
      return;
    }
    const std::string id = taskIDParam(m.params);
    auto task = id.empty() ? nullptr : lookUpTask(id, true, m.method != "tasks/cancel");
    if (task == nullptr) {
      taskNotFound(m, id);
      return;
    }
    if (m.method == "tasks/get") {
      std::lock_guard<std::mutex> lock(task->mu);
      send(rpc::ResultLine(m.id, LegacyTaskJSON(*task)));
      return;
    }
    if (m.method == "tasks/result") {
      {
        std::lock_guard<std::mutex> lock(task->mu);
        if (!Terminal(*task)) {
          task->waiters.push_back(m.id);
          std::lock_guard<std::mutex> waitersLock(mu_);
          resultWaiters_[m.id.dump()] = task;
          return;
        }
      }
      answerTaskResult(task, m.id);
      return;
    }
    // tasks/cancel: as notifications/cancelled stops a call; a task that
    // has ended cannot be cancelled.
    {
      std::lock_guard<std::mutex> lock(task->mu);
      if (Terminal(*task)) {
        send(rpc::ErrorLine(m.id, rpc::kInvalidParams,
                            "Cannot cancel task: already in terminal status '" + LegacyStatus(*task) + "'"));
        return;
      }
    }
    output::Json answer = cancelTask(task);
    send(rpc::ResultLine(m.id, answer));
  }

  // Cancels a task: its call stops as an interrupted command does (no
  // partial file stays) and it reaches "cancelled" at once. Returns the
  // task as the legacy era shows it.
  output::Json cancelTask(const std::shared_ptr<Task>& task) {
    std::vector<nlohmann::json> waiters;
    output::Json shown;
    output::Json status;
    {
      std::lock_guard<std::mutex> lock(task->mu);
      if (task->state == TaskState::Working) {
        task->state = TaskState::Cancelled;
        task->statusMessage = "cancelled";
        task->updatedMs = nowMs();
        if (task->cancel) task->cancel->store(true);
        if (task->notify) status = LegacyTaskJSON(*task);
      }
      waiters.swap(task->waiters);
      shown = LegacyTaskJSON(*task);
    }
    if (!status.is_null()) send(rpc::NotificationLine("notifications/tasks/status", status));
    for (const auto& id : waiters) answerTaskResult(task, id);
    return shown;
  }

  // tasks/get, tasks/update and tasks/cancel of the tasks extension.
  void modernTasks(const rpc::Message& m) {
    const std::string id = taskIDParam(m.params);
    auto task = id.empty() ? nullptr : lookUpTask(id, false, m.method != "tasks/cancel");
    if (task == nullptr) {
      taskNotFound(m, id);
      return;
    }
    if (m.method == "tasks/get") {
      output::Json shown;
      {
        std::lock_guard<std::mutex> lock(task->mu);
        shown = ModernTaskJSON(*task, true);
      }
      send(rpc::ResultLine(m.id, modern("complete", shown)));
      return;
    }
    if (m.method == "tasks/update") {
      // No task of this server ever asks for input: every response is one
      // to a request it never made, and is ignored.
      send(rpc::ResultLine(m.id, modern("complete", output::Json::object())));
      return;
    }
    // tasks/cancel: acknowledged whatever the task's state (cancellation is
    // cooperative); a working task stops as notifications/cancelled stops
    // a call.
    cancelTask(task);
    send(rpc::ResultLine(m.id, modern("complete", output::Json::object())));
  }

  // ---- progress ------------------------------------------------------------

  // Sends a progress notification for the call, or keeps the text for the
  // next one when the last went out less than minProgressGap ago. A
  // heartbeat (from the ticker) always goes out. A task's status message
  // follows the text.
  void progress(Call& call, const std::string& text, bool heartbeat) {
    std::lock_guard<std::mutex> lock(call.mu);
    if (call.done) return;
    if (!text.empty()) call.lastText = text;
    if (call.task && !text.empty()) {
      std::lock_guard<std::mutex> taskLock(call.task->mu);
      if (call.task->state == TaskState::Working && call.task->statusMessage != text) {
        call.task->statusMessage = text;
        call.task->updatedMs = nowMs();
      }
    }
    if (!call.live || call.progressToken.is_null()) return;
    const auto now = Clock::now();
    if (!heartbeat && call.sent > 0 && now - call.lastSent < o_.minProgressGap) return;
    output::Json params = output::Json::object();
    params["progressToken"] = output::FromGeneric(call.progressToken);
    params["progress"] = ++call.sent;
    if (!call.lastText.empty()) {
      params["message"] = call.lastText;
    } else if (call.started) {
      params["message"] = "running quorvel " + util::Join(call.tool->path, " ");
    } else {
      params["message"] = "waiting for a free worker";
    }
    if (call.task) {
      output::Json meta = output::Json::object();
      meta["io.modelcontextprotocol/related-task"] = {{"taskId", call.task->id}};
      params["_meta"] = std::move(meta);
    }
    call.lastSent = now;
    send(rpc::NotificationLine("notifications/progress", params));
  }

  // Every quarter second: the answer of each call past its bound, and every
  // second a heartbeat for each call with a progress token that has not been
  // heard of for the heartbeat's length.
  void tick() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const auto step = std::chrono::milliseconds(std::min<int64_t>(250, o_.heartbeat.count()));
      if (tickCv_.wait_for(lock, step, [this] { return stopping_; })) return;
      std::vector<std::shared_ptr<Call>> due;
      std::vector<std::pair<nlohmann::json, std::shared_ptr<Call>>> bounded;
      const auto now = Clock::now();
      for (auto it = inflight_.begin(); it != inflight_.end();) {
        auto call = it->second;
        if (now >= call->answerBy && !call->cancel->load()) {
          // Answered now with the status so far; the work goes on detached.
          it = inflight_.erase(it);
          call->detachedAt = now;
          detached_.emplace(call->resumeKey, call);
          std::lock_guard<std::mutex> callLock(call->mu);
          call->live = false;
          bounded.emplace_back(call->id, call);
          continue;
        }
        ++it;
        if (call->progressToken.is_null()) continue;
        std::lock_guard<std::mutex> callLock(call->mu);
        if (now - call->lastSent >= o_.heartbeat) due.push_back(call);
      }
      // Work that ended unclaimed is kept for a while, then let go; work
      // that no call has taken up for longer is stopped as a cancelled call
      // stops, so that waits an agent gave up on do not hold the workers.
      for (auto it = detached_.begin(); it != detached_.end();) {
        if (it->second->finished && now - it->second->finishedAt >= o_.keepFinished) {
          it = detached_.erase(it);
          continue;
        }
        if (!it->second->finished && now - it->second->detachedAt >= o_.keepUnclaimed) {
          // Gone from the table at once: the same call again starts afresh.
          it->second->cancel->store(true);
          it = detached_.erase(it);
          continue;
        }
        ++it;
      }
      lock.unlock();
      for (auto& [id, call] : bounded) {
        const output::Json r = stillWorking(*call);
        send(rpc::ResultLine(id, call->modern ? modern("complete", r) : r));
      }
      for (auto& call : due) progress(*call, "", true);
      lock.lock();
    }
  }

  // The answer of a call at its bound: not an error, the status so far and
  // the call that goes on waiting.
  static output::Json stillWorking(Call& call) {
    std::string status;
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(call.mu);
      status = call.lastText;
      started = call.started;
    }
    if (status.empty())
      status = started ? "running quorvel " + util::Join(call.tool->path, " ") : "waiting for a free worker";
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - call.begun);
    output::Json next = output::Json::object();
    next["tool"] = call.tool->name;
    next["arguments"] = output::FromGeneric(call.arguments);
    output::Json doc = output::Json::object();
    doc["success"] = true;
    doc["done"] = false;
    doc["status"] = status;
    doc["waited"] = util::FormatDuration(waited);
    doc["message"] = "still working after " + util::FormatDuration(waited) + ": call " + call.tool->name +
                     " again with the same arguments to go on waiting; it takes up the work where it is, "
                     "and nothing is lost or done twice";
    doc["next"] = output::Json::array({std::move(next)});
    output::Json text = output::Json::object();
    text["type"] = "text";
    text["text"] = output::EncodeJSON(doc, true) + "\n";
    output::Json result = output::Json::object();
    result["content"] = output::Json::array({std::move(text)});
    result["structuredContent"] = std::move(doc);
    result["isError"] = false;
    return result;
  }

  // Under mu_: forgets detached work.
  void dropDetached(const std::shared_ptr<Call>& call) {
    auto range = detached_.equal_range(call->resumeKey);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == call) {
        detached_.erase(it);
        return;
      }
    }
  }

  void handle(const std::string& line) {
    rpc::Decoded d = rpc::Decode(line);
    if (!d.ok) {
      send(rpc::ErrorLine(d.id, d.code, d.error));
      return;
    }
    rpc::Message& m = d.message;
    if (m.kind == rpc::Kind::Response) return;
    if (m.kind == rpc::Kind::Notification) {
      if (m.method == "notifications/cancelled") cancelRequest(m.params);
      // notifications/initialized, notifications/progress and the others
      // need no answer.
      return;
    }
    // `initialize` opens a legacy session whatever else it carries.
    if (m.method == "initialize") {
      initialize(m);
      return;
    }
    rpc::MetaCheck meta = rpc::ReadMeta(m.params, m.method);
    if (!meta.ok) {
      send(rpc::ErrorLine(m.id, meta.code, meta.error, meta.data));
      return;
    }
    if (meta.meta.modern) {
      handleModern(m, meta.meta);
      return;
    }
    if (m.method == "ping") {
      send(rpc::ResultLine(m.id, output::Json::object()));
      return;
    }
    if (!initialized_) {
      send(rpc::ErrorLine(m.id, rpc::kNotInitialized, "Server not initialized: send initialize first"));
      return;
    }
    if (m.method == "tools/list") {
      output::Json list = output::Json::array();
      for (const auto& t : tools_) {
        output::Json def = t.definition;
        if (taskCapable(t)) def["execution"] = {{"taskSupport", "optional"}};
        list.push_back(std::move(def));
      }
      output::Json result = output::Json::object();
      result["tools"] = std::move(list);
      send(rpc::ResultLine(m.id, result));
      return;
    }
    if (m.method == "tools/call") {
      call(m, meta.meta);
      return;
    }
    if (m.method == "tasks/get" || m.method == "tasks/result" || m.method == "tasks/list" ||
        m.method == "tasks/cancel") {
      legacyTasks(m);
      return;
    }
    send(rpc::ErrorLine(m.id, rpc::kMethodNotFound, "Method not found: " + m.method));
  }

  // A request of the modern era: served from what it carries alone,
  // whether or not a legacy session is open on the same connection.
  void handleModern(const rpc::Message& m, const rpc::RequestMeta& meta) {
    if (m.method == "server/discover") {
      send(rpc::ResultLine(m.id, modern("complete", discover())));
      return;
    }
    if (m.method == "tools/list") {
      output::Json list = output::Json::array();
      for (const auto& t : tools_) list.push_back(t.definition);
      output::Json result = output::Json::object();
      result["tools"] = std::move(list);
      // The list is the same for every caller and for the life of the
      // process.
      result["ttlMs"] = kToolsTTLMs;
      result["cacheScope"] = "public";
      send(rpc::ResultLine(m.id, modern("complete", result)));
      return;
    }
    if (m.method == "tools/call") {
      call(m, meta);
      return;
    }
    if (m.method == "tasks/get" || m.method == "tasks/update" || m.method == "tasks/cancel") {
      if (!meta.tasksExtension) {
        output::Json data = output::Json::object();
        data["requiredCapabilities"] = {{"extensions", {{rpc::kTasksExtension, output::Json::object()}}}};
        send(rpc::ErrorLine(m.id, rpc::kMissingRequiredClientCapability,
                            "Missing required client capability: " + std::string(rpc::kTasksExtension), data));
        return;
      }
      modernTasks(m);
      return;
    }
    const std::string removed = rpc::RemovedInModern(m.method);
    if (!removed.empty()) {
      output::Json data = output::Json::object();
      data["reason"] = removed;
      send(rpc::ErrorLine(m.id, rpc::kMethodNotFound, "Method not found: " + m.method, data));
      return;
    }
    send(rpc::ErrorLine(m.id, rpc::kMethodNotFound, "Method not found: " + m.method));
  }

  // How long a client may keep the modern tools/list (and server/discover):
  // both change only with the binary.
  static constexpr int64_t kToolsTTLMs = 60 * 60 * 1000;

  // The server's capabilities: with legacyTasks, the tasks of 2025-11-25;
  // with extension, the tasks extension of the modern era.
  static output::Json capabilities(bool legacyTasks, bool extension) {
    output::Json tools = output::Json::object();
    tools["listChanged"] = false;
    output::Json caps = output::Json::object();
    caps["tools"] = std::move(tools);
    if (legacyTasks) {
      caps["tasks"] = {{"list", output::Json::object()},
                       {"cancel", output::Json::object()},
                       {"requests", {{"tools", {{"call", output::Json::object()}}}}}};
    }
    if (extension) caps["extensions"] = {{rpc::kTasksExtension, output::Json::object()}};
    return caps;
  }

  output::Json discover() const {
    output::Json r = output::Json::object();
    r["supportedVersions"] = rpc::AllVersions();
    r["capabilities"] = capabilities(false, true);
    r["instructions"] = Instructions();
    r["ttlMs"] = kToolsTTLMs;
    r["cacheScope"] = "public";
    return r;
  }

  output::Json modern(const char* resultType, const output::Json& payload) const {
    return rpc::ModernResult(resultType, payload, serverInfo_);
  }

  void initialize(const rpc::Message& m) {
    std::string requested;
    if (m.params.is_object()) {
      const auto v = m.params.find("protocolVersion");
      if (v != m.params.end() && v->is_string()) requested = v->get<std::string>();
    }
    output::Json result = output::Json::object();
    const std::string version = rpc::NegotiateVersion(requested);
    result["protocolVersion"] = version;
    // Tasks came with 2025-11-25: a session of an earlier version has none.
    result["capabilities"] = capabilities(version == "2025-11-25", false);
    result["serverInfo"] = serverInfo_;
    result["instructions"] = Instructions();
    initialized_ = true;
    send(rpc::ResultLine(m.id, result));
  }

  // A tool by name among tools (the offered ones unless told otherwise).
  const Tool* findTool(const std::string& name) const { return findTool(name, tools_); }
  static const Tool* findTool(const std::string& name, const std::vector<Tool>& tools) {
    for (const auto& t : tools) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  void call(const rpc::Message& m, const rpc::RequestMeta& meta) {
    const nlohmann::json& p = m.params;
    const auto nameIt = p.is_object() ? p.find("name") : p.end();
    if (!p.is_object() || nameIt == p.end() || !nameIt->is_string()) {
      send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Invalid params: \"name\" must be the tool's name"));
      return;
    }
    const std::string name = nameIt->get<std::string>();
    const Tool* tool = findTool(name);
    if (tool == nullptr) {
      send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Unknown tool: " + name));
      return;
    }
    const auto argsIt = p.find("arguments");
    nlohmann::json arguments = argsIt == p.end() ? nlohmann::json() : *argsIt;
    auto argv = CommandLine(*tool, arguments);
    if (!argv.ok()) {
      send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Invalid params: " + argv.err.text()));
      return;
    }
    auto within = std::chrono::duration_cast<std::chrono::milliseconds>(o_.answerWithin);
    if (arguments.is_object() && arguments.contains(kAnswerWithinArg)) {
      const auto& v = arguments[kAnswerWithinArg];
      // CommandLine has checked it is a duration.
      if (v.is_string()) {
        within = std::chrono::duration_cast<std::chrono::milliseconds>(util::ParseDuration(v.get<std::string>()).value);
      }
      arguments.erase(kAnswerWithinArg);
    }
    auto c = std::make_shared<Call>();
    c->id = m.id;
    c->key = m.id.dump();
    c->tool = tool;
    c->argv = std::move(argv.value);
    c->arguments = arguments.is_object() ? arguments : nlohmann::json::object();
    c->progressToken = meta.progressToken;
    c->modern = meta.modern;
    c->thenWait = tool->generation && (c->arguments.value(kWaitArg, false) || c->arguments.value(kDownloadArg, false));

    // Runs as a task: in the legacy era when the request asks for one (a
    // "task" object), in the modern era when the client declared the tasks
    // extension and the call waits, transfers or goes on past its job's
    // start.
    bool asTask = false;
    int64_t ttl = kTaskTTLDefaultMs;
    if (!meta.modern) {
      const auto taskIt = p.find("task");
      if (taskIt != p.end() && !taskIt->is_null()) {
        if (!taskIt->is_object()) {
          send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Invalid params: \"task\" must be an object"));
          return;
        }
        if (!taskCapable(*tool)) {
          send(
              rpc::ErrorLine(m.id, rpc::kMethodNotFound, "Method not found: tool " + name + " does not run as a task"));
          return;
        }
        asTask = true;
        const auto ttlIt = taskIt->find("ttl");
        ttl = TaskTTL(ttlIt == taskIt->end() ? nlohmann::json() : *ttlIt);
      }
    } else {
      asTask = meta.tasksExtension && (tool->longRunning || c->thenWait);
    }
    // A call that waits without a task answers within its bound, and the
    // same call again takes its work up; a generation that goes on gets its
    // bound when it becomes a wait. A task has none.
    if (tool->longRunning && !asTask) {
      c->resumeKey = resumeKeyOf(*tool, c->argv);
      if (within.count() > 0) c->answerBy = Clock::now() + within;
    }
    c->within = within;

    std::shared_ptr<Call> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (inflight_.count(c->key)) {
        send(rpc::ErrorLine(m.id, rpc::kInvalidRequest, "Invalid Request: id " + c->key + " is already in use"));
        return;
      }
      const auto resumed = c->resumeKey.empty() ? detached_.end() : detached_.find(c->resumeKey);
      if (resumed != detached_.end()) {
        // The same call again: it takes up the work where it is.
        auto work = resumed->second;
        detached_.erase(resumed);
        if (work->finished) {
          finished = std::move(work);
        } else {
          work->id = c->id;
          work->key = c->key;
          work->answerBy = c->answerBy;
          work->modern = c->modern;
          {
            std::lock_guard<std::mutex> callLock(work->mu);
            work->progressToken = c->progressToken;
            work->live = true;
            work->sent = 0;
          }
          inflight_[work->key] = work;
          return;
        }
      } else {
        inflight_[c->key] = c;
      }
    }
    if (finished) {
      send(rpc::ResultLine(m.id, c->modern ? modern("complete", finished->finalResult) : finished->finalResult));
      return;
    }
    if (asTask && tasks_.Working().size() >= kMaxWorkingTasks) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        inflight_.erase(c->key);
      }
      send(rpc::ErrorLine(m.id, rpc::kInvalidRequest,
                          "Invalid Request: " + std::to_string(kMaxWorkingTasks) +
                              " tasks are working already; wait for one to end or cancel one"));
      return;
    }
    if (asTask) {
      c->taskTTL = ttl;
      c->taskModern = meta.modern;
      if (c->thenWait) {
        // The handle goes out once the job exists, so that its ID names it.
        c->taskOnceSubmitted = true;
      } else {
        std::optional<ResumableCall> r;
        if (resumable(*tool)) r = ResumableCall{tool->name, c->arguments, nowMs()};
        startTask(c, r ? &*r : nullptr);
      }
    }
    (tool->longRunning ? slow_ : quick_)->Push(std::move(c));
  }

  // The key under which work answered at its bound waits for the same call:
  // the tool and its command line, whatever bound a call gives.
  static std::string resumeKeyOf(const Tool& tool, const std::vector<std::string>& argv) {
    return tool.name + '\0' + util::Join(argv, std::string(1, '\0'));
  }

  // notifications/cancelled: the call stops as an interrupted command does
  // and is not answered; an id that is unknown or already answered is
  // ignored, as the protocol asks.
  void cancelRequest(const nlohmann::json& params) {
    if (!params.is_object()) return;
    const auto id = params.find("requestId");
    if (id == params.end()) return;
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = inflight_.find(id->dump());
    if (it != inflight_.end()) it->second->cancel->store(true);
    // A tasks/result that waits is let go unanswered; the task goes on.
    const auto waiter = resultWaiters_.find(id->dump());
    if (waiter != resultWaiters_.end()) {
      std::lock_guard<std::mutex> taskLock(waiter->second->mu);
      auto& ids = waiter->second->waiters;
      ids.erase(std::remove(ids.begin(), ids.end(), *id), ids.end());
      resultWaiters_.erase(waiter);
    }
  }

  void send(const std::string& line) {
    if (quitting_.load()) return;
    std::lock_guard<std::mutex> lock(outMu_);
    std::FILE* out = o_.base->io.out;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }

  void log(const std::string& text) {
    std::lock_guard<std::mutex> lock(outMu_);
    o_.base->io.Log(text);
  }

  // Task times come from the server's factory clock, as every time of a run does.
  int64_t nowMs() const { return UnixMs(o_.base->Now()); }

  const ServerOptions& o_;
  std::vector<Tool> tools_;
  // Every tool, offered or not: a generation's wait and a task taken up
  // again run job_wait even when the toolsets leave the job tools out.
  std::vector<Tool> allTools_;
  output::Json serverInfo_;
  bool initialized_ = false;  // read and written by the reader only
  Lane* quick_ = nullptr;
  Lane* slow_ = nullptr;
  TaskStore tasks_{[this] { return o_.base->Now(); }};
  std::atomic<bool> quitting_{false};  // the input has ended: nothing more goes out

  std::mutex mu_;  // inflight_, stopping_
  std::map<std::string, std::shared_ptr<Call>> inflight_;
  // Requests of tasks/result waiting for their task, by id.dump().
  std::map<std::string, std::shared_ptr<Task>> resultWaiters_;
  // Work whose call answered at its bound, by resumeKey, oldest first.
  std::multimap<std::string, std::shared_ptr<Call>> detached_;
  bool stopping_ = false;
  std::condition_variable tickCv_;
  std::mutex outMu_;
};

Lane::Lane(Server& server, std::size_t workers) : server_(server) {
  for (std::size_t i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
}

void Lane::Push(std::shared_ptr<Call> call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(call));
  }
  cv_.notify_one();
}

void Lane::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Lane::work() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    server_.Execute(call);
  }
}

}  // namespace

int Serve(const ServerOptions& options) {
  Server server(options);
  return server.Run();
}

}  // namespace quorvel::commands::mcp
