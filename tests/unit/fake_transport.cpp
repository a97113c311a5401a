/*
 * Answers requests in-process from an ordered list of stubs and keeps a copy of what was sent.
 * Send turns a request into a SentRequest, records it, takes the first stub that has uses left and
 * accepts it, and plays that stub's answer into the caller's sink as a head followed by body
 * pieces. Registration, Send and the queries share the stub, sent and unanswered lists under one
 * mutex, which is released before a responder or sink runs. Problems compares use counts with what
 * was registered, so Verify belongs after the code under test has finished.
 */
#include "unit/fake_transport.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvunit {

using quorvel::Error;
using quorvel::Result;
using namespace quorvel::api;

namespace {

// The sizes must agree first: that bounds strncasecmp by both views, and keeps "Content" from
// matching "Content-Type".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The path and query of an absolute URL, as written in it.
void splitURL(const std::string& url, std::string& path, std::string& query) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find('/', start + 3);
  std::string rest = start == std::string::npos ? "/" : url.substr(start);
  // The fragment goes before the query is split off, so "/a?x=1#y" gives the query "x=1".
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  path = rest.substr(0, q);
  query = q == std::string::npos ? "" : rest.substr(q + 1);
  if (path.empty()) path = "/";
}

Error failure(const Request& req, const std::string& reason, const char* kind) {
  return Error(req.method + " " + req.url + ": " + reason, kind);
}

// Reads the body of a request from its file as the real transport sends it.
Error readBodyFile(const Request& req, std::string& body) {
  char buf[65536];
  // A negative bodyLength means read to end of file. Otherwise the loop ends once exactly that
  // many bytes are held, and a length of 0 reads nothing.
  while (req.bodyLength < 0 || static_cast<int64_t>(body.size()) < req.bodyLength) {
    size_t want = sizeof buf;
    // Keeps the last read from running past bodyLength: for 100000 bytes, a full first read of
    // 65536 leaves at most 34464 to ask for.
    if (req.bodyLength >= 0) want = std::min<size_t>(want, static_cast<size_t>(req.bodyLength) - body.size());
    ssize_t n = ::read(req.bodyFd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(req, std::string("read body: ") + std::strerror(errno), kTransportKind);
    if (n == 0) {
      if (req.bodyLength < 0) break;
      return failure(req,
                     "unexpected end of file after " + std::to_string(body.size()) + " of " +
                         std::to_string(req.bodyLength) + " bytes",
                     kTransportKind);
    }
    body.append(buf, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string SentRequest::Header(std::string_view name) const {
  for (const auto& line : headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || !sameName(std::string_view(line).substr(0, colon), name)) continue;
    // A line such as "X-Empty:" has nothing after the colon and gives "", the same as an absent
    // header; HasHeader tells the two apart.
    size_t v = line.find_first_not_of(' ', colon + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

bool SentRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& line) {
    size_t colon = line.find(':');
    return colon != std::string::npos && sameName(std::string_view(line).substr(0, colon), name);
  });
}

nlohmann::ordered_json SentRequest::JSON() const { return nlohmann::ordered_json::parse(body, nullptr, false); }

Answer JSONAnswer(int status, std::string body) { return TextAnswer(status, std::move(body), "application/json"); }

Answer TextAnswer(int status, std::string body, std::string contentType) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  if (!contentType.empty()) a.headers.emplace_back("Content-Type", std::move(contentType));
  return a;
}

Answer FailedAnswer(std::string reason, const char* kind) {
  Answer a;
  a.failed = true;
  a.reason = std::move(reason);
  a.kind = kind;
  return a;
}

void FakeTransport::Register(const std::string& method, const std::string& pathPattern, Answer answer, int times) {
  // The responder owns the answer and returns a copy each time, so one stub can serve several
  // requests.
  Register(method, pathPattern, Responder([answer = std::move(answer)](const SentRequest&) { return answer; }), times);
}

void FakeTransport::Register(const std::string& method, const std::string& pathPattern, Responder responder,
                             int times) {
  // A malformed pattern throws std::regex_error here, before the lock is taken or a stub added.
  std::regex re(pathPattern);
  Matcher m = [method, re](const SentRequest& r) { return r.method == method && std::regex_match(r.path, re); };
  std::lock_guard lock(mu_);
  stubs_.push_back({method + " " + pathPattern, std::move(m), std::move(responder), times, 0});
}

void FakeTransport::RegisterWhen(Matcher matches, Responder responder, int times) {
  std::lock_guard lock(mu_);
  stubs_.push_back({"(a request test)", std::move(matches), std::move(responder), times, 0});
}

std::vector<SentRequest> FakeTransport::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<SentRequest> FakeTransport::Sent(const std::string& method, const std::string& pathPattern) const {
  std::regex re(pathPattern);
  std::vector<SentRequest> out;
  // Works on the copy from Sent(), which takes mu_ itself; holding the lock here as well would
  // deadlock.
  for (auto& r : Sent()) {
    if ((method.empty() || r.method == method) && std::regex_match(r.path, re)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeTransport::Problems() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : stubs_) {
    // A kEvery stub is a problem only while unused; a counted one is a problem until used reaches
    // times.
    if (s.times == kEvery ? s.used == 0 : s.used < s.times) {
      out.push_back("answer for " + s.label + " used " + std::to_string(s.used) + " of " +
                    (s.times == kEvery ? std::string("at least 1") : std::to_string(s.times)) + " times");
    }
  }
  for (const auto& u : unanswered_) out.push_back("no answer registered for " + u);
  return out;
}

void FakeTransport::Verify() const {
  for (const auto& p : Problems()) ADD_FAILURE() << p;
}

Result<ResponseHead> FakeTransport::Send(const Context& ctx, const Request& req, ResponseSink& sink) const {
  // A request refused here is neither recorded nor counted against a stub.
  if (ctx.Canceled()) return failure(req, "context canceled", kCanceledKind);
  if (ctx.Expired()) return failure(req, "context deadline exceeded", kDeadlineKind);
  SentRequest sent;
  sent.method = req.method;
  sent.url = req.url;
  splitURL(req.url, sent.path, sent.query);
  sent.headers = req.headers;
  sent.hasBody = req.hasBody || req.bodyFd >= 0;
  if (req.bodyFd >= 0) {
    // A body that cannot be read also returns before the request is recorded. When both are set,
    // the file wins over the in-memory body.
    if (Error err = readBodyFile(req, sent.body)) return err;
  } else if (req.hasBody) {
    sent.body = std::string(req.body);
  }

  Responder respond;
  {
    // Recording and choosing happen under one lock, so two threads cannot both take a stub's last
    // use. Matchers run while it is held and must not call back into this transport.
    std::lock_guard lock(mu_);
    sent_.push_back(sent);
    for (auto& s : stubs_) {
      if ((s.times == kEvery || s.used < s.times) && s.matches(sent)) {
        s.used++;
        // Copied because a later Register may reallocate stubs_ once the lock is gone.
        respond = s.respond;
        break;
      }
    }
    if (!respond) unanswered_.push_back(sent.method + " " + sent.path + (sent.query.empty() ? "" : "?" + sent.query));
  }
  if (!respond) return failure(req, "no answer registered for this request", kTransportKind);

  // Called without the lock: a responder may wait for another request.
  Answer a = respond(sent);
  if (a.failed) return failure(req, a.reason, a.kind);
  ResponseHead head;
  head.status = a.status;
  head.url = a.url.empty() ? req.url : a.url;
  head.contentLength = a.unknownLength ? -1 : static_cast<int64_t>(a.body.size());
  for (const auto& [name, value] : a.headers) {
    if (sameName(name, "Content-Type")) head.contentType = value;
    // Applied last, so an explicit Content-Length header overrides both the body's size and
    // unknownLength.
    if (sameName(name, "Content-Length")) head.contentLength = std::stoll(value);
  }
  if (Error err = sink.OnHead(head)) return err;
  // Seven bytes with chunkSize 3 go out from offsets 0, 3 and 6. For an empty body step is 0, but
  // the loop never runs and OnBody is not called.
  size_t step = a.chunkSize == 0 ? a.body.size() : a.chunkSize;
  for (size_t at = 0; at < a.body.size(); at += step) {
    if (ctx.Done())
      return failure(req, ctx.Canceled() ? "context canceled" : "context deadline exceeded",
                     ctx.Canceled() ? kCanceledKind : kDeadlineKind);
    // The sink's own error ends the answer and is returned as it is, without the method and URL
    // that failure() adds.
    if (Error err = sink.OnBody(std::string_view(a.body).substr(at, step))) return err;
  }
  return head;
}

}  // namespace qvunit
