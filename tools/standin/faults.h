// Fault injection: rules that make the next matching requests answer with a
// given status and body, wait first, or drop the connection part-way.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "text.h"

namespace standin {

struct Fault {
  int id = 0;
  std::string method = "*";  // "*" matches every method
  std::string path = "*";    // glob on the decoded request path; '*' matches anything
  int skip = 0;              // matching requests to let through before the fault applies
  int count = 1;             // how many requests it applies to; -1 for every one
  int status = 0;            // 0: answer normally (after the delay)
  std::string body;
  std::string contentType;
  Json headers = Json::object();
  int delayMs = 0;
  long long dropAfterBytes = -1;  // -1: no drop
  int stallMs = 0;                // pause before the drop
  int deepCanvasObject = 0;       // > 0: canvas answers gain an object nested this deep
  bool noRanges = false;          // files are served whole, whatever Range asks
  int trickleBytes = 0;           // > 0: the body goes out in pieces of this many bytes
  int trickleMs = 0;              // the pause before each piece after the first
  int hits = 0;                   // times applied so far
};

// Parses a fault from its JSON form; returns an error text on bad input.
std::optional<std::string> ParseFault(const Json& in, Fault& out);
Json FaultToJson(const Fault& f);

class FaultTable {
 public:
  int add(Fault f);
  void clear();
  Json list() const;
  // The fault that applies to this request (counting it as used), if any.
  std::optional<Fault> take(const std::string& method, const std::string& path);

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  int nextId_ = 1;
};

// Stop signal shared by every wait in the service, so that a shutdown is not
// held up by injected delays or stalls.
class Stopper {
 public:
  // Sleeps for ms milliseconds unless stopping; returns false when stopped.
  bool sleep(int ms);
  void stop();
  bool stopping() const { return stopped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

// Rewrites a prepared response so that only the first n bytes of its body
// (counted from the first byte this answer sends, so a partial answer to a
// Range request is cut n bytes after where it starts) are sent before the
// connection is dropped (after an optional stall).
void DropAfter(httplib::Response& res, size_t n, int stallMs, Stopper& stopper);

// Rewrites a prepared response so that its body goes out `chunk` bytes at a
// time with a pause of pauseMs before every piece but the first: a slow
// network that never stops (a client's idle limit must not cut it).
void Trickle(httplib::Response& res, size_t chunk, int pauseMs, Stopper& stopper);

}  // namespace standin
