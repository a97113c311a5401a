#include "commands/mcp/server.h"

#include <sys/stat.h>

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
#include "commands/mcp/tools.h"
#include "commands/run.h"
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
  std::string key;  // id.dump(): strings and integers never collide
  const Tool* tool = nullptr;
  std::vector<std::string> argv;
  nlohmann::json progressToken;  // null: the caller wants no progress
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  // A call that waits or transfers and has a bound answers by answerBy with
  // the status so far when its work has not ended; the work goes on,
  // detached from any request, and the next call with the same tool and
  // arguments (resumeKey) takes it up. id, key and progressToken are then
  // that call's.
  std::string resumeKey;  // "": answers only at its end
  nlohmann::json arguments;  // as given, for the call that goes on
  Clock::time_point begun = Clock::now();
  Clock::time_point answerBy = Clock::time_point::max();
  // Under the server's mu_: the answer of work that ended while detached.
  bool finished = false;
  output::Json finalResult;
  Clock::time_point finishedAt;

  // Progress, under mu: the last text, when it went out, how many did.
  std::mutex mu;
  bool started = false;  // a worker runs it
  bool done = false;     // answered or dropped: no progress after it
  bool live = true;      // a request waits for its answer (not detached)
  std::string lastText;
  Clock::time_point lastSent = Clock::now();
  int64_t sent = 0;
};

output::Json resourceLink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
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
    tools_ = BuildTools(*root);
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

    // Nothing more comes: every call in flight is cancelled and goes
    // unanswered; the workers end once their runs have cleaned up.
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

  // Runs one call on the calling worker and answers it unless it was
  // cancelled.
  void Execute(const std::shared_ptr<Call>& call) {
    {
      std::lock_guard<std::mutex> lock(call->mu);
      call->started = true;
    }
    output::Json result;
    if (!call->cancel->load()) {
      try {
        result = runCall(*call);
      } catch (const std::exception& e) {
        // Only running out of memory gets here (a run turns everything else
        // into its document); the call still gets an answer.
        result = errorResult(e.what());
      }
    }
    // Answered to the request that waits for it now, or kept for the call
    // that takes it up when its request was answered at the bound.
    bool answer = false;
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
    if (answer) send(rpc::ResultLine(id, result));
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
    // Parsed with its keys in the document's own order.
    output::Json parsed = output::Json::parse(document, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) result["structuredContent"] = std::move(parsed);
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

  // Sends a progress notification for the call, or keeps the text for the
  // next one when the last went out less than minProgressGap ago. A
  // heartbeat (from the ticker) always goes out.
  void progress(Call& call, const std::string& text, bool heartbeat) {
    std::lock_guard<std::mutex> lock(call.mu);
    if (call.done) return;
    if (!text.empty()) call.lastText = text;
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
      // Work that ended unclaimed is kept for a while, then let go.
      for (auto it = detached_.begin(); it != detached_.end();) {
        if (it->second->finished && now - it->second->finishedAt >= o_.keepFinished) {
          it = detached_.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      for (auto& [id, call] : bounded) send(rpc::ResultLine(id, stillWorking(*call)));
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
    if (status.empty()) status = started ? "running quorvel " + util::Join(call.tool->path, " ") : "waiting for a free worker";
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
    if (m.method == "initialize") {
      initialize(m);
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
      for (const auto& t : tools_) list.push_back(t.definition);
      output::Json result = output::Json::object();
      result["tools"] = std::move(list);
      send(rpc::ResultLine(m.id, result));
      return;
    }
    if (m.method == "tools/call") {
      call(m);
      return;
    }
    send(rpc::ErrorLine(m.id, rpc::kMethodNotFound, "Method not found: " + m.method));
  }

  void initialize(const rpc::Message& m) {
    std::string requested;
    if (m.params.is_object()) {
      const auto v = m.params.find("protocolVersion");
      if (v != m.params.end() && v->is_string()) requested = v->get<std::string>();
    }
    output::Json tools = output::Json::object();
    tools["listChanged"] = false;
    output::Json capabilities = output::Json::object();
    capabilities["tools"] = std::move(tools);
    output::Json info = output::Json::object();
    info["name"] = "quorvel";
    info["title"] = "Quorvel";
    info["version"] = buildinfo::kVersion;
    output::Json result = output::Json::object();
    result["protocolVersion"] = rpc::NegotiateVersion(requested);
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    result["instructions"] = Instructions();
    initialized_ = true;
    send(rpc::ResultLine(m.id, result));
  }

  void call(const rpc::Message& m) {
    const nlohmann::json& p = m.params;
    const auto nameIt = p.is_object() ? p.find("name") : p.end();
    if (!p.is_object() || nameIt == p.end() || !nameIt->is_string()) {
      send(rpc::ErrorLine(m.id, rpc::kInvalidParams, "Invalid params: \"name\" must be the tool's name"));
      return;
    }
    const std::string name = nameIt->get<std::string>();
    const Tool* tool = nullptr;
    for (const auto& t : tools_) {
      if (t.name == name) tool = &t;
    }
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
    auto c = std::make_shared<Call>();
    c->id = m.id;
    c->key = m.id.dump();
    c->tool = tool;
    c->argv = std::move(argv.value);
    const auto meta = p.find("_meta");
    if (meta != p.end() && meta->is_object()) {
      const auto token = meta->find("progressToken");
      if (token != meta->end() && (token->is_string() || token->is_number_integer())) c->progressToken = *token;
    }
    if (tool->longRunning) {
      auto within = std::chrono::duration_cast<std::chrono::milliseconds>(o_.answerWithin);
      if (arguments.is_object() && arguments.contains(kAnswerWithinArg)) {
        const auto& v = arguments[kAnswerWithinArg];
        // CommandLine has checked it is a duration.
        if (v.is_string()) {
          within = std::chrono::duration_cast<std::chrono::milliseconds>(
              util::ParseDuration(v.get<std::string>()).value);
        }
        arguments.erase(kAnswerWithinArg);
      }
      // The same work whatever bound a call gives.
      c->resumeKey = tool->name + '\0' + util::Join(c->argv, std::string(1, '\0'));
      c->arguments = arguments.is_null() ? nlohmann::json::object() : arguments;
      if (within.count() > 0) c->answerBy = Clock::now() + within;
    }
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
      send(rpc::ResultLine(m.id, finished->finalResult));
      return;
    }
    (tool->longRunning ? slow_ : quick_)->Push(std::move(c));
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
  }

  void send(const std::string& line) {
    std::lock_guard<std::mutex> lock(outMu_);
    std::FILE* out = o_.base->io.out;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }

  void log(const std::string& text) {
    std::lock_guard<std::mutex> lock(outMu_);
    o_.base->io.Log(text);
  }

  const ServerOptions& o_;
  std::vector<Tool> tools_;
  bool initialized_ = false;  // read and written by the reader only
  Lane* quick_ = nullptr;
  Lane* slow_ = nullptr;

  std::mutex mu_;  // inflight_, stopping_
  std::map<std::string, std::shared_ptr<Call>> inflight_;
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
