// The login's loopback HTTP server: its request parser on whole and split
// inputs, then the server driven over raw sockets: requests it must refuse
// itself (with the decorating headers), bodies split across writes, several
// requests on one connection, the deadline of a trickled request, the
// connection cap, and a stop with idle and half-read connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/loopback.h"

namespace quorvel::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The parser --------------------------------------------------------------

const char* statusName(ParseStatus s) {
  switch (s) {
    case ParseStatus::Complete: return "Complete";
    case ParseStatus::NeedMore: return "NeedMore";
    case ParseStatus::BadRequest: return "BadRequest";
    case ParseStatus::TooLarge: return "TooLarge";
  }
  return "?";
}

constexpr std::size_t kMaxHeader = 64;
constexpr std::size_t kMaxBody = 5;

// A head of exactly n bytes (without the blank line): a request line and one
// header padded to the length.
std::string headOf(std::size_t n) {
  std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  head += std::string(n - head.size(), 'p');
  return head;
}

TEST(LoopbackParse, Table) {
  const struct {
    const char* name;
    std::string data;
    ParseStatus want;
    std::string body;  // Complete: the body
    std::size_t used;  // Complete: head and body bytes
  } cases[] = {
      {"a GET without a body", "GET /a?q=1 HTTP/1.1\r\n\r\n", ParseStatus::Complete, "", 23},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", ParseStatus::Complete, "", 18},
      {"a body of the limit", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ParseStatus::Complete, "hello", 43},
      {"a body one over the limit", "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello!", ParseStatus::TooLarge, "", 0},
      {"bytes past the request stay", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET", ParseStatus::Complete, "ok",
       40},
      {"a body not all in yet", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", ParseStatus::NeedMore, "", 0},
      {"a head not ended yet", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::NeedMore, "", 0},
      // The head limit, ended and unended, from both sides.
      {"a head of the limit", headOf(kMaxHeader) + "\r\n\r\n", ParseStatus::Complete, "", kMaxHeader + 4},
      {"a head one over the limit", headOf(kMaxHeader + 1) + "\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"an unended head that may still fit", headOf(kMaxHeader) + "\r\n\r", ParseStatus::NeedMore, "", 0},
      {"an unended head that cannot fit", headOf(kMaxHeader + 1) + "\r\n\r", ParseStatus::BadRequest, "", 0},
      // Content-Length: one decimal value, however often it is given.
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       ParseStatus::Complete, "ok", 59},
      {"the same length as a list", "POST / HTTP/1.1\r\nContent-Length: 2, 02\r\n\r\nok", ParseStatus::Complete, "ok",
       44},
      {"a length between tabs", "POST / HTTP/1.1\r\nContent-Length:\t2\t\r\n\r\nok", ParseStatus::Complete, "ok", 41},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\nok",
       ParseStatus::BadRequest, "", 0},
      {"a list of lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 2, 3\r\n\r\nok", ParseStatus::BadRequest,
       "", 0},
      {"an empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a list with an empty member", "POST / HTTP/1.1\r\nContent-Length: 2,\r\n\r\nok", ParseStatus::BadRequest, "",
       0},
      {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a hexadecimal length", "POST / HTTP/1.1\r\nContent-Length: 0x2\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"two numbers in one length", "POST / HTTP/1.1\r\nContent-Length: 1 1\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"the largest 64-bit length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       ParseStatus::TooLarge, "", 0},
      {"a length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       ParseStatus::BadRequest, "", 0},
      // No chunked bodies are read, so any transfer coding is refused.
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ParseStatus::BadRequest, "",
       0},
      {"a transfer coding beside a length",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\ntransfer-encoding: identity\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"an empty transfer coding", "GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", ParseStatus::BadRequest, "", 0},
      // Header lines.
      {"a space before the colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"a folded line", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a line without a colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"an empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nX-A: 1\rContent-Length: 2\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"a bare LF in a value", "GET / HTTP/1.1\r\nX-A: 1\nContent-Length: 2\r\n\r\nok", ParseStatus::BadRequest, "", 0},
      {"a NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: 1\0002\r\n\r\n", 28), ParseStatus::BadRequest, "", 0},
      {"a DEL in a value", "GET / HTTP/1.1\r\nX-A: 1\x7f\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a tab inside a value", "GET / HTTP/1.1\r\nX-A: 1\t2\r\n\r\n", ParseStatus::Complete, "", 28},
      // Request lines.
      {"not HTTP", "GARBAGE\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a target that is not a path", "GET http://x/ HTTP/1.1\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a control character in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a method that is not a token", "G@T / HTTP/1.1\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"a version with more after it", "GET / HTTP/1.11\r\n\r\n", ParseStatus::BadRequest, "", 0},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", ParseStatus::BadRequest, "", 0},
  };
  for (const auto& c : cases) {
    ParsedRequest p = ParseRequest(c.data, kMaxHeader, kMaxBody);
    EXPECT_STREQ(statusName(p.status), statusName(c.want)) << c.name;
    if (c.want != ParseStatus::Complete) continue;
    EXPECT_EQ(p.request.body, c.body) << c.name;
    EXPECT_EQ(p.headLength + p.bodyLength, c.used) << c.name;
  }
  ParsedRequest get = ParseRequest("GET /a?q=1 HTTP/1.0\r\nHost:  h \r\n\r\n", kMaxHeader, kMaxBody);
  EXPECT_EQ(get.request.method, "GET");
  EXPECT_EQ(get.request.path, "/a");
  EXPECT_EQ(get.request.version, "HTTP/1.0");
  ASSERT_EQ(get.request.headers.size(), 1u);
  EXPECT_EQ(get.request.headers[0].first, "Host");
  EXPECT_EQ(get.request.headers[0].second, "h");
}

// Requests arrive in pieces: every proper prefix of a request needs more,
// whatever follows it, and the whole gives the request.
TEST(LoopbackParse, EverySplitNeedsMoreUntilTheEnd) {
  const std::string requests[] = {
      "GET /a HTTP/1.1\r\n\r\n",
      "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      headOf(kMaxHeader) + "\r\n\r\n",
  };
  for (const auto& whole : requests) {
    ParsedRequest full = ParseRequest(whole + "GET", kMaxHeader, kMaxBody);
    ASSERT_EQ(full.status, ParseStatus::Complete) << whole;
    EXPECT_EQ(full.headLength + full.bodyLength, whole.size()) << whole;
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
      ParsedRequest p = ParseRequest(whole.substr(0, cut), kMaxHeader, kMaxBody);
      EXPECT_EQ(p.status, ParseStatus::NeedMore) << "cut at " << cut << " of " << whole;
    }
  }
}

// ---- The server ----------------------------------------------------------------

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A server that never answers fails the test rather than hanging it.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything the server sends until it closes (or 3 s pass in silence).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What one read returns within the time: "<eof>", "<nothing>", or the bytes.
std::string readOnce(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, millis) == 0) return "<nothing>";
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return "<eof>";
  return std::string(buf, static_cast<size_t>(n));
}

// Sends the pieces in order, then (when endSending) ends the sending side,
// and reads until the server closes: everything it answered.
std::string exchange(int port, const std::vector<std::string>& pieces, bool endSending = true) {
  int fd = connectTo(port);
  if (fd < 0) return "<no connection>";
  for (const auto& p : pieces) {
    if (!sendText(fd, p)) break;
  }
  if (endSending) shutdown(fd, SHUT_WR);
  std::string out = readToEnd(fd);
  close(fd);
  return out;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

long long millisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class LoopbackTest : public ::testing::Test {
 protected:
  // Long enough that only what a test is about ends a connection.
  static LoopbackServer::Limits testLimits() {
    LoopbackServer::Limits limits;
    limits.maxBody = 100;
    limits.maxHeader = 1024;
    limits.idleMillis = 60000;
    limits.requestMillis = 60000;
    return limits;
  }

  void SetUp() override { start(testLimits()); }
  void TearDown() override {
    release();
    server_.reset();
  }

  // A server whose handler echoes the request; a request for /block waits in
  // the handler until release().
  void start(LoopbackServer::Limits limits) {
    release();
    server_.reset();
    {
      std::lock_guard lock(mu_);
      blocked_ = 0;
      released_ = false;
    }
    server_ = std::make_unique<LoopbackServer>(
        [this](const HttpRequest& req, HttpResponse& res) {
          if (req.path == "/block") {
            std::unique_lock lock(mu_);
            blocked_++;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
          }
          res.status = req.method == "OPTIONS" ? 204 : 200;
          res.SetHeader("X-Decorated", "no");
          res.body = req.method + " " + req.path + " [" + req.body + "]";
        },
        [](const HttpRequest&, HttpResponse& res) { res.SetHeader("X-Decorated", "yes"); }, limits);
    auto port = server_->Bind();
    ASSERT_TRUE(port.ok()) << port.err.text();
    port_ = port.value;
    ASSERT_FALSE(server_->Start());
  }
  bool waitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 3s, [&] { return blocked_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

TEST_F(LoopbackTest, AnswersAndRefusals) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  const std::string len = std::to_string(smuggled.size());
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string wantStart;  // the status line
    std::string wantPart;   // a part of the answer
    std::string notPart;    // never in the answer ("" for no such check)
    bool endSending = true;  // false: the server must answer without the client's end of stream
  } cases[] = {
      {"a POST with its body", {"POST /callback?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, "HTTP/1.1 200 ",
       "POST /callback [hello]", ""},
      {"a body split across writes", {"POST /c HTTP/1.1\r\nContent-", "Length: 6\r\n\r\nab", "cd", "ef"},
       "HTTP/1.1 200 ", "POST /c [abcdef]", ""},
      {"header names in any case", {"POST /c HTTP/1.1\r\ncontent-length: 2\r\n\r\nok"}, "HTTP/1.1 200 ",
       "POST /c [ok]", ""},
      {"a 204 has no length", {"OPTIONS /c HTTP/1.1\r\n\r\n"}, "HTTP/1.1 204 ", "X-Decorated: no\r\n", ""},
      {"not HTTP", {"GARBAGE\r\n\r\n"}, "HTTP/1.1 400 ", "X-Decorated: yes\r\n", ""},
      {"a target that is not a path", {"GET http://x/ HTTP/1.1\r\n\r\n"}, "HTTP/1.1 400 ", "X-Decorated: yes", ""},
      {"a header line without a colon", {"GET / HTTP/1.1\r\nbroken\r\n\r\n"}, "HTTP/1.1 400 ", "X-Decorated: yes",
       ""},
      {"a head over the limit", {"GET / HTTP/1.1\r\nX-Long: " + std::string(2000, 'x') + "\r\n\r\n"},
       "HTTP/1.1 400 ", "X-Decorated: yes", ""},
      {"a head over the limit that never ends", {"GET / HTTP/1.1\r\nX-Long: " + std::string(2000, 'x')},
       "HTTP/1.1 400 ", "X-Decorated: yes", "", false},
      {"a chunked body", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       "HTTP/1.1 400 ", "X-Decorated: yes", ""},
      {"a length that is not a number", {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, "HTTP/1.1 400 ",
       "X-Decorated: yes", ""},
      {"a body of the limit", {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')},
       "HTTP/1.1 200 ", "POST / [" + std::string(100, 'b') + "]", ""},
      {"a body over the limit", {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b')},
       "HTTP/1.1 413 ", "X-Decorated: yes", ""},
      // A second request hidden in the body of the first is never served,
      // and the connection is closed after the refusal.
      {"two lengths that differ",
       {"POST /a HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " + len + "\r\n\r\n" + smuggled}, "HTTP/1.1 400 ",
       "Connection: close", "/smuggled"},
      {"a list of lengths that differ", {"POST /a HTTP/1.1\r\nContent-Length: 0, " + len + "\r\n\r\n" + smuggled},
       "HTTP/1.1 400 ", "Connection: close", "/smuggled"},
      {"a space before the colon", {"POST /a HTTP/1.1\r\nContent-Length : " + len + "\r\n\r\n" + smuggled},
       "HTTP/1.1 400 ", "Connection: close", "/smuggled"},
      {"a transfer coding beside a length",
       {"POST /a HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled}, "HTTP/1.1 400 ",
       "Connection: close", "/smuggled"},
      {"the same length twice", {"POST /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 ", "POST /a [ok]", ""},
  };
  for (const auto& c : cases) {
    std::string got = exchange(port_, c.pieces, c.endSending);
    EXPECT_EQ(got.rfind(c.wantStart, 0), 0u) << c.name << ":\n" << got;
    EXPECT_NE(got.find(c.wantPart), std::string::npos) << c.name << ":\n" << got;
    if (!c.notPart.empty()) {
      EXPECT_EQ(got.find(c.notPart), std::string::npos) << c.name << ":\n" << got;
    }
    EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1u) << c.name << ":\n" << got;
  }
  EXPECT_EQ(exchange(port_, {"OPTIONS /c HTTP/1.1\r\n\r\n"}).find("Content-Length"), std::string::npos);
}

TEST_F(LoopbackTest, SeveralRequestsOnOneConnection) {
  // Two requests in one write, a third later; HTTP/1.1 keeps the connection
  // until the client says close.
  std::string got = exchange(port_, {"POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\n1POST /b HTTP/1.1\r\n"
                                     "Content-Length: 1\r\n\r\n2",
                                     "GET /c HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(countOf(got, "HTTP/1.1 200 "), 3u) << got;
  EXPECT_NE(got.find("POST /a [1]"), std::string::npos) << got;
  EXPECT_NE(got.find("POST /b [2]"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /c []"), std::string::npos) << got;
  EXPECT_EQ(got.find("/never"), std::string::npos) << got;
  EXPECT_EQ(countOf(got, "Connection: keep-alive"), 2u) << got;

  // HTTP/1.0 closes after one answer unless asked to keep the connection.
  got = exchange(port_, {"GET /x HTTP/1.0\r\n\r\nGET /y HTTP/1.0\r\n\r\n"});
  EXPECT_EQ(countOf(got, "HTTP/1.1 200 "), 1u) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

// From its first byte a request has one deadline for head and body together,
// however slowly the bytes come: past it the client gets 408 and the
// connection is closed; a request that ends in time is answered.
TEST_F(LoopbackTest, TrickledRequestIsCutOffAtTheDeadline) {
  constexpr int kDeadline = 800;
  auto limits = testLimits();
  limits.requestMillis = kDeadline;
  start(limits);
  const struct {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 100 ms
    std::string wantStart;
    long long minMillis, maxMillis;  // from the first byte to the end of the answer
  } cases[] = {
      {"a head trickled past the deadline", "G", "ET / HTTP/1.1\r\nX-Slow: " + std::string(40, 's'), "HTTP/1.1 408 ",
       kDeadline, kDeadline + 600},
      {"a body trickled past the deadline", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n", std::string(50, 'b'),
       "HTTP/1.1 408 ", kDeadline, kDeadline + 600},
      {"a request trickled within the deadline", "GET / HTTP/1.1\r\nX: ", "1\r\n\r\n", "HTTP/1.1 200 ", 500,
       kDeadline},
  };
  for (const auto& c : cases) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0) << c.name;
    auto t0 = Clock::now();
    ASSERT_TRUE(sendText(fd, c.first)) << c.name;
    std::string got;
    for (char b : c.trickle) {
      std::string part = readOnce(fd, 100);
      if (part != "<nothing>") {
        got = part;
        break;
      }
      if (!sendText(fd, std::string(1, b))) break;
    }
    // The last byte sent (or the server's cut) ends the wait for the answer.
    if (got.empty()) got = readOnce(fd, 3000);
    long long elapsed = millisSince(t0);
    close(fd);
    EXPECT_EQ(got.rfind(c.wantStart, 0), 0u) << c.name << ":\n" << got;
    EXPECT_GE(elapsed, c.minMillis) << c.name;
    EXPECT_LE(elapsed, c.maxMillis) << c.name;
  }
}

// At the cap a new connection is served: the oldest idle connection is
// closed to make room, or with none idle the oldest one still reading its
// request, so clients trickling requests cannot shut the callback out.
TEST_F(LoopbackTest, ConnectionCapClosesTheOldestIdleOneFirst) {
  auto limits = testLimits();
  limits.maxConnections = 3;
  const struct {
    const char* name;
    std::string held;  // one connection per letter, oldest first: I idle, R reading a request
    size_t closed;     // the one that makes room
  } cases[] = {
      {"all reading", "RRR", 0},
      {"an idle one in the middle", "RIR", 1},
      {"two idle ones", "IRI", 0},
      {"the newest idle", "RRI", 2},
  };
  for (const auto& c : cases) {
    start(limits);
    std::vector<int> held;
    for (char kind : std::string(c.held)) {
      int fd = connectTo(port_);
      ASSERT_GE(fd, 0) << c.name;
      held.push_back(fd);
      if (kind == 'I') {
        ASSERT_TRUE(sendText(fd, "GET /i HTTP/1.1\r\n\r\n")) << c.name;
        ASSERT_EQ(readOnce(fd, 3000).rfind("HTTP/1.1 200 ", 0), 0u) << c.name;
      } else {
        ASSERT_TRUE(sendText(fd, "GET /r HTTP/1.1\r\nX-Slow: ")) << c.name;
      }
      // The server has read what was sent before the next one connects.
      std::this_thread::sleep_for(100ms);
    }
    std::string got = exchange(port_, {"GET /new HTTP/1.1\r\nConnection: close\r\n\r\n"});
    EXPECT_NE(got.find("GET /new []"), std::string::npos) << c.name << ":\n" << got;
    for (size_t i = 0; i < held.size(); i++) {
      std::string state = readOnce(held[i], i == c.closed ? 1000 : 0);
      EXPECT_EQ(state, i == c.closed ? "<eof>" : "<nothing>") << c.name << ": connection " << i;
      close(held[i]);
    }
  }
}

// When every connection at the cap is being answered, one more is told so
// with 503 rather than closed unanswered.
TEST_F(LoopbackTest, BeyondTheCapWhileAnsweringGets503) {
  auto limits = testLimits();
  limits.maxConnections = 2;
  start(limits);
  std::vector<int> busy;
  for (int i = 0; i < 2; i++) {
    busy.push_back(connectTo(port_));
    ASSERT_TRUE(sendText(busy.back(), "GET /block HTTP/1.1\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(waitBlocked(2));
  int extra = connectTo(port_);
  ASSERT_GE(extra, 0);
  std::string got = readToEnd(extra);
  close(extra);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("X-Decorated: yes"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;

  // The ones being answered were not disturbed, and once they end a new
  // connection is served again.
  release();
  for (int fd : busy) {
    std::string answer = readToEnd(fd);
    EXPECT_NE(answer.find("GET /block []"), std::string::npos) << answer;
    close(fd);
  }
  EXPECT_NE(exchange(port_, {"GET /after HTTP/1.1\r\n\r\n"}).find("GET /after []"), std::string::npos);
}

TEST_F(LoopbackTest, StopClosesIdleAndHalfReadConnectionsAtOnce) {
  int idle = connectTo(port_);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(sendText(idle, "GET /x HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(readOnce(idle, 3000).rfind("HTTP/1.1 200 ", 0), 0u);  // answered; the connection now waits idle
  int reading = connectTo(port_);
  ASSERT_GE(reading, 0);
  ASSERT_TRUE(sendText(reading, "POST /callback HTTP/1.1\r\nContent-Length: 50\r\n\r\npart"));
  std::this_thread::sleep_for(100ms);

  auto t0 = Clock::now();
  server_->Stop();
  long long elapsed = millisSince(t0);
  EXPECT_LT(elapsed, 1000);
  // Once Stop returns both are closed (no wait here) and the port no longer
  // listens.
  EXPECT_EQ(readOnce(idle, 0), "<eof>");
  EXPECT_EQ(readOnce(reading, 0), "<eof>");
  close(idle);
  close(reading);
  EXPECT_LT(connectTo(port_), 0);
  server_->Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace quorvel::auth
