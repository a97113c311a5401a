// The tasks of `quorvel mcp`: a tool call that runs on after its request has
// been answered with a task handle, polled with tasks/get and fetched with
// tasks/result (2025-11-25), or polled with tasks/get alone in the shape of
// the tasks extension (2026-07-28). Both eras see one store: a task ID is
// the handle, whichever request made it.
//
// A task whose work is a wait on jobs (job_wait, job_wait_many,
// job_download, and the wait of a generation once its job exists) carries
// that call in its ID: the job lives on the service, so a server process
// that never saw the task (the client reconnected to a new one) takes the
// call up again from the ID alone and answers for it. Every ID ends with 128
// random bits, so two tasks never share one and none can be guessed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/json.h"

namespace quorvel::commands::mcp {

// A task's lifetime unless the client asks for another, and the bounds a
// requested one is held to.
inline constexpr int64_t kTaskTTLDefaultMs = 60 * 60 * 1000;
inline constexpr int64_t kTaskTTLMinMs = 60 * 1000;
inline constexpr int64_t kTaskTTLMaxMs = 24 * 60 * 60 * 1000;
// How often a client is asked to poll.
inline constexpr int64_t kTaskPollIntervalMs = 1000;
// The most tasks kept; past it, the oldest finished ones go first.
inline constexpr std::size_t kMaxTasks = 1000;
// The most tasks working at once: a call past it is refused.
inline constexpr std::size_t kMaxWorkingTasks = 64;
// A page of tasks/list.
inline constexpr std::size_t kTasksPerPage = 100;

enum class TaskState {
  Working,
  Done,       // the call answered (result holds it; isError says how)
  Cancelled,  // tasks/cancel, or the server ended under it
};

// The call a resumable task stands for.
struct ResumableCall {
  std::string tool;
  nlohmann::json arguments;  // an object
  int64_t createdMs = 0;     // when the task was first made (Unix ms)
};

struct Task {
  std::string id;
  // Guards everything below.
  std::mutex mu;
  TaskState state = TaskState::Working;
  std::string statusMessage;
  int64_t createdMs = 0;  // Unix ms
  int64_t updatedMs = 0;
  int64_t ttlMs = kTaskTTLDefaultMs;
  bool isError = false;
  output::Json result;  // the CallToolResult of the legacy era, once Done
  output::Json modernResult;  // the same in the modern era's shape
  // Requests of tasks/result waiting for the end: their ids.
  std::vector<nlohmann::json> waiters;
  // Whether a request of the legacy era made or took up the task: only then
  // do status changes go out as notifications/tasks/status.
  bool notify = false;
  // Raised to stop the task's call.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The ID of a new task: the resumable call in it when there is one.
std::string NewTaskID(const std::optional<ResumableCall>& call);
// The call an ID carries, if it carries one that reads back whole.
std::optional<ResumableCall> DecodeTaskID(const std::string& id);

// The status name each era gives a task: a call that answered with an error
// result is "failed" in the legacy era and "completed" in the modern one.
std::string LegacyStatus(const Task& t);
std::string ModernStatus(const Task& t);
bool Terminal(const Task& t);

// The task as the legacy era shows it (tasks/get, the task of a
// CreateTaskResult, notifications/tasks/status), and as the modern one does;
// with detailed, the modern shape carries the result of a completed task.
// The caller holds t.mu.
output::Json LegacyTaskJSON(const Task& t);
output::Json ModernTaskJSON(const Task& t, bool detailed);

// The ttl a client asked for (a number of ms, or absent) held to the bounds.
int64_t TaskTTL(const nlohmann::json& requested);

// Milliseconds since the Unix epoch of a time of the run's clock.
int64_t UnixMs(std::chrono::system_clock::time_point t);

// The tasks of one server process, by ID, in the order they were made.
class TaskStore {
 public:
  // now: the server's clock, read to drop expired tasks.
  explicit TaskStore(std::function<std::chrono::system_clock::time_point()> now) : now_(std::move(now)) {}
  // Adds a task (its ID already set); drops the expired and, past
  // kMaxTasks, the oldest finished ones.
  void Add(const std::shared_ptr<Task>& task);
  std::shared_ptr<Task> Find(const std::string& id);
  // A page of tasks from cursor ("" for the first); nextCursor is "" after
  // the last page. False when the cursor is not one this store gave.
  bool Page(const std::string& cursor, std::vector<std::shared_ptr<Task>>& page, std::string& nextCursor);
  // Every task still working.
  std::vector<std::shared_ptr<Task>> Working();

 private:
  void sweep(int64_t now);
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> byID_;
  std::deque<std::shared_ptr<Task>> order_;
};

}  // namespace quorvel::commands::mcp
