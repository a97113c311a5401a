// The login's loopback HTTP server driven over raw sockets: requests it must
// refuse itself (with the decorating headers), bodies split across writes,
// several requests on one connection, and a stop with an idle connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/loopback.h"

namespace quorvel::auth {
namespace {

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
  return fd;
}

// Sends the pieces in order, then ends the sending side and reads until the
// server closes: everything it answered.
std::string exchange(int port, const std::vector<std::string>& pieces) {
  int fd = connectTo(port);
  if (fd < 0) return "<no connection>";
  for (const auto& p : pieces) {
    if (send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size())) break;
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackServer::Limits limits;
    limits.maxBody = 100;
    limits.maxHeader = 1024;
    // Long enough that only a stop, not the idle limit, ends an idle connection.
    limits.idleMillis = 60000;
    server_ = std::make_unique<LoopbackServer>(
        [](const HttpRequest& req, HttpResponse& res) {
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

  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;
};

TEST_F(LoopbackTest, AnswersAndRefusals) {
  const std::string big(101, 'b');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string wantStart;  // the status line
    std::string wantPart;   // a part of the answer
  } cases[] = {
      {"a POST with its body", {"POST /callback?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, "HTTP/1.1 200 ",
       "POST /callback [hello]"},
      {"a body split across writes", {"POST /c HTTP/1.1\r\nContent-", "Length: 6\r\n\r\nab", "cd", "ef"},
       "HTTP/1.1 200 ", "POST /c [abcdef]"},
      {"header names in any case", {"POST /c HTTP/1.1\r\ncontent-length: 2\r\n\r\nok"}, "HTTP/1.1 200 ",
       "POST /c [ok]"},
      {"a 204 has no length", {"OPTIONS /c HTTP/1.1\r\n\r\n"}, "HTTP/1.1 204 ", "X-Decorated: no\r\n"},
      {"not HTTP", {"GARBAGE\r\n\r\n"}, "HTTP/1.1 400 ", "X-Decorated: yes\r\n"},
      {"a target that is not a path", {"GET http://x/ HTTP/1.1\r\n\r\n"}, "HTTP/1.1 400 ", "X-Decorated: yes"},
      {"a header line without a colon", {"GET / HTTP/1.1\r\nbroken\r\n\r\n"}, "HTTP/1.1 400 ", "X-Decorated: yes"},
      {"a head over the limit", {"GET / HTTP/1.1\r\nX-Long: " + std::string(2000, 'x') + "\r\n\r\n"},
       "HTTP/1.1 400 ", "X-Decorated: yes"},
      {"a chunked body", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       "HTTP/1.1 400 ", "X-Decorated: yes"},
      {"a length that is not a number", {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, "HTTP/1.1 400 ",
       "X-Decorated: yes"},
      {"a body over the limit", {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + big}, "HTTP/1.1 413 ",
       "X-Decorated: yes"},
  };
  for (const auto& c : cases) {
    std::string got = exchange(port_, c.pieces);
    EXPECT_EQ(got.rfind(c.wantStart, 0), 0u) << c.name << ":\n" << got;
    EXPECT_NE(got.find(c.wantPart), std::string::npos) << c.name << ":\n" << got;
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

TEST_F(LoopbackTest, StopClosesIdleConnectionsAndThePort) {
  int idle = connectTo(port_);
  ASSERT_GE(idle, 0);
  const std::string req = "GET /x HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(idle, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(recv(idle, buf, sizeof buf, 0), 0);  // answered; the connection now waits idle
  server_->Stop();
  // Once Stop returns the idle connection is closed (no wait here) and the
  // port no longer listens.
  EXPECT_EQ(recv(idle, buf, sizeof buf, MSG_DONTWAIT), 0);
  close(idle);
  EXPECT_LT(connectTo(port_), 0);
  server_->Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace quorvel::auth
