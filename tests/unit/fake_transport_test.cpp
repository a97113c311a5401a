// The fake transport itself: answers are matched by method and whole path
// in registration order and used up, what was sent is kept, and what went
// unused or unanswered is reported.
#include "unit/fake_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "unit/test_env.h"

namespace qvunit {
namespace {

using quorvel::api::BufferSink;
using quorvel::api::Context;
using quorvel::api::Request;

// Sets no method, so the requests go out with Request's default, which the tests below expect to
// be GET. "X-Empty:" has no value on purpose, to exercise HasHeader.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.headers = {"Authorization: Bearer t", "X-Empty:"};
  return r;
}

// Both stubs accept the same path. The first is good for one request by default, so the second and
// third requests fall through to the kEvery stub.
TEST(FakeTransport, AnswersInOrderUntilUsedUp) {
  FakeTransport http;
  http.Register("GET", "/jobs/[0-9]+", JSONAnswer(202, "first"));
  http.Register("GET", "/jobs/[0-9]+", JSONAnswer(200, "then"), FakeTransport::kEvery);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; i++) {
    BufferSink sink;
    auto head = http.Send(Context::Background(), get("http://h:1/jobs/7?x=1"), sink);
    ASSERT_TRUE(head.ok()) << head.err.text();
    bodies.push_back(std::to_string(head.value.status) + " " + sink.body + " " + head.value.contentType);
    EXPECT_EQ(head.value.contentLength, static_cast<int64_t>(sink.body.size()));
    EXPECT_EQ(head.value.url, "http://h:1/jobs/7?x=1");
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"202 first application/json", "200 then application/json",
                                              "200 then application/json"}));
  // The single answer was used once and the kEvery one twice, so neither count leaves a problem.
  EXPECT_TRUE(http.Problems().empty());
  auto sent = http.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/jobs/7");
  EXPECT_EQ(sent[0].query, "x=1");
  // Looked up in lower case although the request spelled it "Authorization".
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer t");
  EXPECT_TRUE(sent[0].HasHeader("X-Empty"));
  EXPECT_FALSE(sent[0].HasHeader("X-Other"));
  EXPECT_EQ(http.Sent("GET", "/jobs/7").size(), 3u);
  EXPECT_EQ(http.Sent("POST", "/jobs/7").size(), 0u);
}

TEST(FakeTransport, ReportsUnusedAnswersAndUnansweredRequests) {
  FakeTransport http;
  http.Register("GET", "/a", JSONAnswer(200, "{}"), 2);
  http.Register("POST", "/b", JSONAnswer(200, "{}"), FakeTransport::kEvery);
  BufferSink sink;
  EXPECT_TRUE(http.Send(Context::Background(), get("http://h/a"), sink).ok());
  // The path must match as a whole, and the method too.
  auto miss = http.Send(Context::Background(), get("http://h/a/more"), sink);
  // The "/a" stub still has a use left at this point, so the miss comes from the path and not from
  // a used-up answer.
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.err.text(), "GET http://h/a/more: no answer registered for this request");
  EXPECT_TRUE(quorvel::api::IsTransportFailure(miss.err));
  // Stubs come first in registration order, then unanswered requests. The latter are named by
  // method, path and query, without the host.
  EXPECT_EQ(http.Problems(), (std::vector<std::string>{"answer for GET /a used 1 of 2 times",
                                                       "answer for POST /b used 0 of at least 1 times",
                                                       "no answer registered for GET /a/more"}));
}

TEST(FakeTransport, FailuresBodiesAndContexts) {
  FakeTransport http;
  http.Register("GET", "/down", FailedAnswer("Connection refused", quorvel::api::kStalledKind));
  Answer chunked = TextAnswer(200, "abcdefg", "");
  chunked.unknownLength = true;
  chunked.chunkSize = 3;
  http.Register("GET", "/chunks", chunked);
  // Two uses serve three PUTs below: the third fails while its body is read, before any stub is
  // tried.
  http.Register("PUT", "/up", TextAnswer(201, "", ""), 2);

  BufferSink sink;
  auto down = http.Send(Context::Background(), get("http://h/down"), sink);
  EXPECT_EQ(down.err.text(), "GET http://h/down: Connection refused");
  EXPECT_TRUE(down.err.Is(quorvel::api::kStalledKind));

  // Records the head and each piece as it arrives, and returns an error on the second piece so
  // that the rest of the answer must not follow.
  struct Pieces : quorvel::api::ResponseSink {
    std::vector<std::string> got;
    quorvel::Error OnHead(const quorvel::api::ResponseHead& h) override {
      got.push_back("head " + std::to_string(h.contentLength) + " [" + h.contentType + "]");
      return {};
    }
    quorvel::Error OnBody(std::string_view c) override {
      got.emplace_back(c);
      return c == "def" ? quorvel::Error("stop here") : quorvel::Error{};
    }
  } pieces;
  auto cut = http.Send(Context::Background(), get("http://h/chunks"), pieces);
  EXPECT_EQ(cut.err.text(), "stop here");
  // The head shows -1 from unknownLength and no type, because TextAnswer was given "". The seven
  // bytes would split into "abc", "def" and "g", but the sink's error keeps "g" from being
  // delivered.
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"head -1 []", "abc", "def"}));

  // A body read from a file is kept as sent; one shorter than its length fails.
  TempDir dir("qv-fake");
  std::string path = dir.path() + "/body";
  { std::ofstream(path) << "file body"; }
  // "file body" is 9 bytes, so the three lengths are the exact size, read to end of file, and more
  // than the file holds.
  for (int64_t length : {int64_t{9}, int64_t{-1}, int64_t{20}}) {
    // Opened anew each round because reading moves the descriptor's offset. The transport only
    // reads from it, so closing it is left to the test.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Request put = get("http://h/up");
    put.method = "PUT";
    put.bodyFd = fd;
    put.bodyLength = length;
    auto r = http.Send(Context::Background(), put, sink);
    ::close(fd);
    if (length == 20) {
      EXPECT_EQ(r.err.text(), "PUT http://h/up: unexpected end of file after 9 of 20 bytes");
    } else {
      EXPECT_TRUE(r.ok()) << length;
    }
  }
  auto sent = http.Sent("PUT", "/up");
  ASSERT_EQ(sent.size(), 2u);  // the cut one never reached the service
  EXPECT_EQ(sent[0].body, "file body");
  EXPECT_EQ(sent[1].body, "file body");

  // A canceled or expired context ends the request before it is sent.
  Context canceled;
  // The flag is already true when Send is called, so the check at its start refuses the request.
  canceled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(http.Send(canceled, get("http://h/x"), sink).err.text(), "GET http://h/x: context canceled");
  // The deadline is the current moment, so it counts as expired by the time Send looks at it.
  Context late = Context::Background().WithDeadline(Context::Clock::now());
  EXPECT_TRUE(http.Send(late, get("http://h/x"), sink).err.Is(quorvel::api::kDeadlineKind));
  // The four are "/down", "/chunks" and two PUTs. The short body and both refused contexts left no
  // record, and since no stub matches "/x", the empty Problems() shows that those two were not
  // counted as unanswered either.
  EXPECT_EQ(http.Sent().size(), 4u);
  EXPECT_TRUE(http.Problems().empty());
}

}  // namespace
}  // namespace qvunit
