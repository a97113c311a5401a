// A transport for in-process tests that answers from a table instead of the
// network: a test registers "this method and path get this answer" (a
// status, headers and a body, or a failed connection), runs the code, sees
// every request that was sent, and checks that every registered answer was
// used. Nothing leaves the process.
//
//   auto http = std::make_shared<FakeTransport>();
//   http->Register("GET", "/workspaces/ws/multimedia/generations/job-7", JSONAnswer(200, R"({"id":"job-7"})"));
//   ... run with http as the factory's transport ...
//   http->Verify();                       // every answer used, no request unanswered
//   http->Sent()[0].Header("Authorization");
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/transport.h"

namespace qvunit {

// A request as the transport received it.
struct SentRequest {
  std::string method;
  std::string url;                   // as the caller gave it
  std::string path;                  // the URL's path as sent (percent-encoding kept), "/" at least
  std::string query;                 // after "?", "" when none
  std::vector<std::string> headers;  // "Name: value" lines as given
  std::string body;                  // the in-memory body, or what was read from the body's file
  bool hasBody = false;

  // The value of the first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body decoded as JSON (discarded when it is not JSON).
  nlohmann::ordered_json JSON() const;
};

// One answer: a status with headers and a body, or a failed connection.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type and Content-Length reach the head
  std::string body;
  // The URL that gave the answer, as after a redirect ("" the request's).
  std::string url;
  // Sent without a Content-Length (as a chunked answer is).
  bool unknownLength = false;
  // The body reaches the sink in pieces of this size (0: one piece).
  size_t chunkSize = 0;
  // A failed connection in place of an answer: the request fails with
  // "<METHOD> <url>: <reason>" of this kind.
  bool failed = false;
  std::string reason;
  const char* kind = quorvel::api::kTransportKind;
};

// An answer of this status with a JSON body.
Answer JSONAnswer(int status, std::string body);
// An answer of this status with a body of this type ("" sends no Content-Type).
Answer TextAnswer(int status, std::string body, std::string contentType = "text/plain");
// A failed connection ("connection refused" unless told).
Answer FailedAnswer(std::string reason = "Couldn't connect to server", const char* kind = quorvel::api::kTransportKind);

using Responder = std::function<Answer(const SentRequest&)>;
using Matcher = std::function<bool(const SentRequest&)>;

class FakeTransport : public quorvel::api::Transport {
 public:
  // How many requests a registered answer is for.
  static constexpr int kEvery = -1;  // any number, at least one

  // Answers requests of this method whose path matches the regular
  // expression `pathPattern` as a whole (the query is not part of it).
  // Answers are tried in the order they were registered; one registered for
  // `times` requests is used up after that many.
  void Register(const std::string& method, const std::string& pathPattern, Answer answer, int times = 1);
  // The same with an answer made from the request.
  void Register(const std::string& method, const std::string& pathPattern, Responder responder, int times = 1);
  // The same with a test of the whole request in place of the path.
  void RegisterWhen(Matcher matches, Responder responder, int times = 1);

  // Every request sent so far, oldest first.
  std::vector<SentRequest> Sent() const;
  // The requests sent so far whose path matches the pattern (method "" for any).
  std::vector<SentRequest> Sent(const std::string& method, const std::string& pathPattern) const;
  // What is wrong so far: answers not used up and requests nothing answered,
  // one line each; empty when all is well.
  std::vector<std::string> Problems() const;
  // Fails the current test with each of Problems().
  void Verify() const;

  quorvel::Result<quorvel::api::ResponseHead> Send(const quorvel::api::Context& ctx, const quorvel::api::Request& req,
                                                   quorvel::api::ResponseSink& sink) const override;

 private:
  struct Stub {
    std::string label;
    Matcher matches;
    Responder respond;
    int times = 1;
    int used = 0;
  };
  mutable std::mutex mu_;
  mutable std::vector<Stub> stubs_;
  mutable std::vector<SentRequest> sent_;
  mutable std::vector<std::string> unanswered_;
};

}  // namespace qvunit
