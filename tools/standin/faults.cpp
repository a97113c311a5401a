/*
 * Turns JSON fault rules into checked Fault values, keeps them in a locked table, and reshapes
 * prepared HTTP answers so that they go out slowly or break off. ParseFault fills a rule,
 * FaultTable::add stores it under a new id, and take hands a copy to a request that fits it while
 * counting the rule down. DropAfter and Trickle replace the response's content provider, so their
 * effect comes later, while httplib sends the body. Their waits go through the Stopper passed in,
 * which must outlive the response because the providers hold it by reference.
 */
#include "faults.h"

#include <algorithm>
#include <memory>

namespace standin {

// Fields are written to f as they are checked, so after an error f may hold part of the input. A
// missing or null key leaves its field as it came in, which is how a fresh Fault keeps its
// defaults.
std::optional<std::string> ParseFault(const Json& in, Fault& f) {
  if (!in.is_object()) return "fault must be a JSON object";
  auto str = [&](const char* key, std::string& dst) -> bool {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* key, auto& dst) -> bool {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    dst = it->get<std::remove_reference_t<decltype(dst)>>();
    return true;
  };
  if (!str("method", f.method)) return "method must be a string";
  if (!str("path", f.path)) return "path must be a string";
  if (!str("content_type", f.contentType)) return "content_type must be a string";
  if (!num("skip", f.skip) || f.skip < 0) return "skip must be a non-negative integer";
  // Zero is refused because take neither counts it down nor erases it, so such a rule would apply
  // forever, just like -1.
  if (!num("count", f.count) || f.count == 0 || f.count < -1) return "count must be a positive integer or -1";
  if (!num("status", f.status) || (f.status != 0 && (f.status < 100 || f.status > 599))) {
    return "status must be an HTTP status code";
  }
  if (!num("delay_ms", f.delayMs) || f.delayMs < 0) return "delay_ms must be a non-negative integer";
  if (!num("drop_after_bytes", f.dropAfterBytes) || f.dropAfterBytes < -1) {
    return "drop_after_bytes must be a non-negative integer";
  }
  if (!num("stall_ms", f.stallMs) || f.stallMs < 0) return "stall_ms must be a non-negative integer";
  if (!num("trickle_bytes", f.trickleBytes) || f.trickleBytes < 0) {
    return "trickle_bytes must be a non-negative integer";
  }
  if (!num("trickle_ms", f.trickleMs) || f.trickleMs < 0) return "trickle_ms must be a non-negative integer";
  // Nesting is counted in levels of the object; the limit keeps the answer
  // (two bytes a level) within what a test may reasonably ask for.
  if (!num("deep_canvas_object", f.deepCanvasObject) || f.deepCanvasObject < 0 || f.deepCanvasObject > 10'000'000) {
    return "deep_canvas_object must be an integer from 0 to 10000000";
  }
  if (auto it = in.find("body"); it != in.end() && !it->is_null()) {
    // A string is sent as it is; any other JSON value is sent as JSON.
    if (it->is_string()) {
      f.body = it->get<std::string>();
    } else {
      f.body = Dump(*it);
      if (f.contentType.empty()) f.contentType = "application/json";
    }
  }
  if (auto it = in.find("headers"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) return "headers must be an object of strings";
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return "headers must be an object of strings";
    }
    f.headers = *it;
  }
  if (auto it = in.find("no_ranges"); it != in.end() && !it->is_null()) {
    if (!it->is_boolean()) return "no_ranges must be a boolean";
    f.noRanges = it->get<bool>();
  }
  if (f.method.empty()) f.method = "*";
  std::transform(f.method.begin(), f.method.end(), f.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // A body, headers, stall_ms or trickle_ms alone is not enough. A drop_after_bytes of 0 does
  // pass, since -1 is the value for no drop.
  if (f.status == 0 && f.delayMs == 0 && f.dropAfterBytes < 0 && f.deepCanvasObject == 0 && !f.noRanges &&
      f.trickleBytes == 0) {
    return "a fault needs a status, a delay_ms, a drop_after_bytes, a deep_canvas_object, no_ranges or "
           "trickle_bytes";
  }
  // An unset type is chosen by trying to parse the body: text that parses as JSON gets
  // application/json, anything else, an empty body included, text/plain.
  if (f.status != 0 && f.contentType.empty()) {
    Json probe;
    f.contentType = (!f.body.empty() && ParseJson(f.body, probe)) ? "application/json" : "text/plain";
  }
  return std::nullopt;
}

Json FaultToJson(const Fault& f) {
  Json j;
  j["id"] = f.id;
  j["method"] = f.method;
  j["path"] = f.path;
  j["skip"] = f.skip;
  j["count"] = f.count;
  j["status"] = f.status;
  j["body"] = f.body;
  j["content_type"] = f.contentType;
  j["headers"] = f.headers;
  j["delay_ms"] = f.delayMs;
  j["drop_after_bytes"] = f.dropAfterBytes;
  j["stall_ms"] = f.stallMs;
  j["deep_canvas_object"] = f.deepCanvasObject;
  j["no_ranges"] = f.noRanges;
  j["trickle_bytes"] = f.trickleBytes;
  j["trickle_ms"] = f.trickleMs;
  j["hits"] = f.hits;
  return j;
}

// Ids count up from 1 and clear does not reset them, so an id is not handed out twice by one
// table.
int FaultTable::add(Fault f) {
  std::lock_guard lock(mu_);
  f.id = nextId_++;
  faults_.push_back(std::move(f));
  return faults_.back().id;
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

Json FaultTable::list() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& f : faults_) out.push_back(FaultToJson(f));
  return out;
}

// Rules are tried in the order they were added and the first match decides, even when it only uses
// up a skip. With skip 1 and count 2, the first matching request passes, the second and third get
// the fault, and the rule is then gone.
std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    if (!GlobMatch(it->path, path)) continue;
    if (it->skip > 0) {
      it->skip--;
      return std::nullopt;  // this request passes untouched
    }
    it->hits++;
    // The copy is taken before the erase, which would destroy the rule. It includes the new hit
    // but still the count from before this request.
    Fault applied = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return applied;
  }
  return std::nullopt;
}

bool Stopper::sleep(int ms) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, true once stopped, hence the negation. After stop()
  // the predicate holds at once and no time is spent waiting.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_.load(); });
}

void Stopper::stop() {
  {
    // The flag is set under the mutex so that a sleeper cannot test it, miss the notification and
    // then wait out its full time.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void DropAfter(httplib::Response& res, size_t n, int stallMs, Stopper& stopper) {
  std::string contentType = res.get_header_value("Content-Type");
  if (contentType.empty()) contentType = "application/octet-stream";
  // The cut-off happens inside a content provider: httplib has sent the
  // headers with the full length, and a provider that gives up makes it close
  // the connection.
  auto cut = [n, stallMs, &stopper](size_t offset) {
    if (offset < n) return true;
    if (stallMs > 0) stopper.sleep(stallMs);
    return false;
  };
  if (res.content_provider_) {
    auto inner = res.content_provider_;
    size_t total = res.content_length_;
    // A partial answer's provider starts at the range's first byte.
    auto first = std::make_shared<std::optional<size_t>>();
    // The first offset is kept behind a shared pointer because the lambda is const and may be
    // copied. For a range starting at 1000 with n = 100, a call at offset 1060 has sent 60 bytes
    // and may pass on at most 40 more.
    res.content_provider_ = [inner, cut, n, first](size_t offset, size_t length, httplib::DataSink& sink) {
      if (!*first) *first = offset;
      const size_t sent = offset - **first;
      if (!cut(sent)) return false;
      return inner(offset, std::min(length, n - sent), sink);
    };
    res.content_length_ = total;
    return;
  }
  // The provider runs after this function has returned, so the body moves into shared storage that
  // the lambda keeps alive.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const size_t total = body->size();
  res.set_content_provider(total, contentType, [body, cut, n](size_t offset, size_t length, httplib::DataSink& sink) {
    if (!cut(offset)) return false;
    // cut has already refused offsets from n upwards, so n - offset cannot wrap below zero. One
    // write carries at most 64 KiB.
    size_t len = std::min({length, n - offset, size_t{1} << 16});
    return sink.write(body->data() + offset, len);
  });
}

// A plain body is first turned into a provider, so both kinds share the wrapper below. With chunk
// 4, a 10-byte body goes out as 4, 4 and 2 bytes with two pauses. The chunk must be above zero, or
// each call would ask for nothing.
void Trickle(httplib::Response& res, size_t chunk, int pauseMs, Stopper& stopper) {
  if (!res.content_provider_) {
    std::string contentType = res.get_header_value("Content-Type");
    if (contentType.empty()) contentType = "application/octet-stream";
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    res.set_content_provider(body->size(), contentType,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                             });
  }
  auto inner = res.content_provider_;
  auto started = std::make_shared<bool>(false);
  res.content_provider_ = [inner, chunk, pauseMs, started, &stopper](size_t offset, size_t length,
                                                                     httplib::DataSink& sink) {
    // A stop during the pause makes the provider give up, which ends the answer early instead of
    // delaying the shutdown.
    if (*started && pauseMs > 0 && !stopper.sleep(pauseMs)) return false;
    *started = true;
    return inner(offset, std::min(length, chunk), sink);
  };
}

}  // namespace standin
