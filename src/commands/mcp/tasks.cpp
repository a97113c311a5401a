/*
 * Makes and reads task IDs, renders a task as JSON in two shapes, and keeps the tasks of the
 * process in a store. An ID may hold a whole tool call, so DecodeTaskID can rebuild that call
 * without looking in the store. The store holds a task twice, in a map for lookup and in a queue
 * for age order, and both change together under mu_. Adding, finding and paging first sweep out
 * expired tasks. Where both locks are taken, mu_ comes before the task's own mu; code that takes
 * them the other way round can deadlock.
 */
#include "commands/mcp/tasks.h"

#include <chrono>
#include <cmath>

#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace quorvel::commands::mcp {

namespace {

// "job." + the call (base64url of its JSON) + "." + 32 hex digits; a task
// that cannot be taken up again is the hex digits alone.
constexpr const char* kResumablePrefix = "job.";
// Counts digits, so 16 random bytes. DecodeTaskID wants exactly this many, so a change here makes
// it refuse IDs handed out before.
constexpr std::size_t kRandomHexDigits = 32;
// The longest call an ID carries: beyond it the task is not resumable.
constexpr std::size_t kMaxCarriedCall = 2048;

std::string randomHex() {
  auto bytes = util::RandomBytes(kRandomHexDigits / 2);
  if (!bytes.ok()) {
    // The kernel's source does not fail on a working system; a generator of
    // its own still keeps IDs apart.
    std::string s;
    for (std::size_t i = 0; i < kRandomHexDigits / 2; i++) s.push_back(static_cast<char>(util::RandomBelow(256)));
    return util::HexEncode(s);
  }
  return util::HexEncode(bytes.value);
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string timestamp(int64_t unixMs) {
  return util::FormatRFC3339(util::FromUnix(unixMs / 1000, static_cast<int32_t>((unixMs % 1000) * 1000000)));
}

}  // namespace

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string NewTaskID(const std::optional<ResumableCall>& call) {
  if (!call) return randomHex();
  nlohmann::json j = nlohmann::json::object();
  j["t"] = call->tool;
  j["a"] = call->arguments;
  j["c"] = call->createdMs;
  const std::string text = j.dump();
  // The limit is on the JSON before encoding. Past it the task still gets an ID, but one that
  // carries no call.
  if (text.size() > kMaxCarriedCall) return randomHex();
  return kResumablePrefix + util::Base64Encode(text, util::Base64Alphabet::URL, false) + "." + randomHex();
}

std::optional<ResumableCall> DecodeTaskID(const std::string& id) {
  if (!util::HasPrefix(id, kResumablePrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(id).substr(std::string_view(kResumablePrefix).size());
  // The URL alphabet of base64 has no dot, so the last dot is the one before the random digits.
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view random = rest.substr(dot + 1);
  if (random.size() != kRandomHexDigits || !isHex(random)) return std::nullopt;
  const std::string_view carried = rest.substr(0, dot);
  // Bounds the work before decoding: 2048 bytes encode to 2731 characters without padding, and the
  // limit comes to 2734.
  if (carried.size() > (kMaxCarriedCall * 4) / 3 + 4) return std::nullopt;
  auto text = util::Base64Decode(carried, util::Base64Alphabet::URL, false);
  if (!text.ok()) return std::nullopt;
  // With exceptions off, text that is not JSON gives a discarded value, which the object test
  // below refuses.
  nlohmann::json j = nlohmann::json::parse(text.value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto t = j.find("t");
  const auto a = j.find("a");
  const auto c = j.find("c");
  if (t == j.end() || !t->is_string() || a == j.end() || !a->is_object() || c == j.end() || !c->is_number_integer()) {
    return std::nullopt;
  }
  ResumableCall call;
  call.tool = t->get<std::string>();
  call.arguments = *a;
  call.createdMs = c->get<int64_t>();
  return call;
}

bool Terminal(const Task& t) { return t.state != TaskState::Working; }

std::string LegacyStatus(const Task& t) {
  switch (t.state) {
    case TaskState::Working:
      return "working";
    case TaskState::Done:
      return t.isError ? "failed" : "completed";
    case TaskState::Cancelled:
      return "cancelled";
  }
  return "working";
}

std::string ModernStatus(const Task& t) {
  switch (t.state) {
    case TaskState::Working:
      return "working";
    case TaskState::Done:
      return "completed";
    case TaskState::Cancelled:
      return "cancelled";
  }
  return "working";
}

output::Json LegacyTaskJSON(const Task& t) {
  output::Json j = output::Json::object();
  j["taskId"] = t.id;
  j["status"] = LegacyStatus(t);
  if (!t.statusMessage.empty()) j["statusMessage"] = t.statusMessage;
  j["createdAt"] = timestamp(t.createdMs);
  j["lastUpdatedAt"] = timestamp(t.updatedMs);
  j["ttl"] = t.ttlMs;
  if (!Terminal(t)) j["pollInterval"] = kTaskPollIntervalMs;
  return j;
}

output::Json ModernTaskJSON(const Task& t, bool detailed) {
  output::Json j = output::Json::object();
  j["taskId"] = t.id;
  j["status"] = ModernStatus(t);
  if (!t.statusMessage.empty()) j["statusMessage"] = t.statusMessage;
  j["createdAt"] = timestamp(t.createdMs);
  j["lastUpdatedAt"] = timestamp(t.updatedMs);
  j["ttlMs"] = t.ttlMs;
  if (!Terminal(t)) j["pollIntervalMs"] = kTaskPollIntervalMs;
  if (detailed && t.state == TaskState::Done) j["result"] = t.modernResult;
  return j;
}

int64_t TaskTTL(const nlohmann::json& requested) {
  if (!requested.is_number()) return kTaskTTLDefaultMs;
  const double ms = requested.get<double>();
  // The range is tested before the cast because turning an out-of-range double into an int64 is
  // undefined. A request of 30000 gives 60000, and one of 1e9 gives 86400000.
  if (!std::isfinite(ms) || ms < static_cast<double>(kTaskTTLMinMs)) return kTaskTTLMinMs;
  if (ms > static_cast<double>(kTaskTTLMaxMs)) return kTaskTTLMaxMs;
  return static_cast<int64_t>(ms);
}

void TaskStore::Add(const std::shared_ptr<Task>& task) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sweeping before the insert makes room for the new task: a store of 1000 with a finished one
  // goes down to 999, then back to 1000. If all of them are working, the store grows past the
  // limit.
  sweep(UnixMs(now_()));
  byID_[task->id] = task;
  order_.push_back(task);
}

std::shared_ptr<Task> TaskStore::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(UnixMs(now_()));
  const auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

bool TaskStore::Page(const std::string& cursor, std::vector<std::shared_ptr<Task>>& page, std::string& nextCursor) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(UnixMs(now_()));
  std::size_t start = 0;
  if (!cursor.empty()) {
    // The cursor is the ID of the first task of its page.
    while (start < order_.size() && order_[start]->id != cursor) start++;
    // Also the outcome when the cursor's task has been swept since the last page; page and
    // nextCursor are then left as they were.
    if (start == order_.size()) return false;
  }
  page.clear();
  nextCursor.clear();
  for (std::size_t i = start; i < order_.size(); i++) {
    if (page.size() == kTasksPerPage) {
      nextCursor = order_[i]->id;
      break;
    }
    page.push_back(order_[i]);
  }
  return true;
}

// A snapshot: a task may end as soon as its lock is released, so a caller must look at the state
// again under that lock.
std::vector<std::shared_ptr<Task>> TaskStore::Working() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Task>> out;
  for (const auto& t : order_) {
    std::lock_guard<std::mutex> taskLock(t->mu);
    if (!Terminal(*t)) out.push_back(t);
  }
  return out;
}

void TaskStore::sweep(int64_t now) {
  // A finished task goes once its lifetime from creation is over; a working
  // one stays until it ends. Past kMaxTasks the oldest finished ones go.
  std::size_t finished = 0;
  for (auto it = order_.begin(); it != order_.end();) {
    bool drop = false;
    {
      // The inner scope drops the task's lock before the erase below, which may free the task and
      // its mutex with it.
      std::lock_guard<std::mutex> taskLock((*it)->mu);
      if (Terminal(**it)) {
        drop = now - (*it)->createdMs >= (*it)->ttlMs;
        if (!drop) finished++;
      }
    }
    if (drop) {
      byID_.erase((*it)->id);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  // Walks from the front, where the oldest are, until the store is below the limit or the finished
  // tasks counted above are used up.
  for (auto it = order_.begin(); order_.size() >= kMaxTasks && finished > 0 && it != order_.end();) {
    bool done = false;
    {
      std::lock_guard<std::mutex> taskLock((*it)->mu);
      done = Terminal(**it);
    }
    if (done) {
      byID_.erase((*it)->id);
      it = order_.erase(it);
      finished--;
    } else {
      ++it;
    }
  }
}

}  // namespace quorvel::commands::mcp
