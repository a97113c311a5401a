// A bare HTTP/1.1 server on 127.0.0.1 for the faults a library server cannot
// make: it reads each request whole (headers and a Content-Length body) and
// then answers as the test says, keeps the connection for the next request,
// closes it, or resets it (RST) without a byte of an answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvunit {

// Serves requests over plain sockets, so a test decides for each request which bytes go back or
// how the connection ends. The constructor binds a port and starts an accept thread, which gives
// each connection a worker thread; the worker reads a request, records it, calls the handler and
// acts on the kind of its answer. The handler therefore runs on worker threads, several at once
// when connections overlap. The recorded requests and the list of workers are shared under one
// mutex, and the destructor stops and joins every thread.
struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and headers
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next ...
  int onConnection = 0;  // 1 for the first request on its connection
};

struct RawAnswer {
  enum Kind { Reply, ReplyAndClose, Reset, Close } kind = Reply;
  std::string text;  // the whole answer, for Reply and ReplyAndClose
};

inline RawAnswer RawReply(int status, const std::string& body = "", const std::string& extraHeaders = "") {
  return {RawAnswer::Reply, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n" +
                                extraHeaders + "\r\n" + body};
}

class RawServer {
 public:
  using Handler = std::function<RawAnswer(const RawRequest&)>;
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at zero, so the kernel chose a free one; getsockname reads it back for
    // url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    // Set before the shutdown, because the accept loop returns on a failed accept only if it sees
    // the flag; otherwise it tries again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // Taken out of the shared list so that the joins run without the mutex: a worker may still
      // need it to record a request, and joining under it could deadlock.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count(const std::string& target) {
    size_t n = 0;
    for (const auto& r : seen()) n += r.target == target;
    return n;
  }

 private:
  void acceptLoop() {
    int connections = 0;
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      int id = ++connections;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c, id] { serve(c, id); });
    }
  }
  void serve(int c, int id) {
    // A receive gives up after 200 ms, so more() gets to look at stop_ even on an idle connection;
    // without it the destructor's join could wait for ever.
    timeval tv{0, 200000};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    for (int n = 1; !stop_; n++) {
      RawRequest r;
      if (!readRequest(c, buf, r)) break;
      r.connection = id;
      r.onConnection = n;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      // Called without the mutex and after the request is recorded, so a handler may use count()
      // and finds the current request included.
      RawAnswer a = handler_(r);
      if (a.kind == RawAnswer::Reset) {
        // Linger with a zero timeout makes the close below send RST instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      if (a.kind == RawAnswer::Close) break;
      if (::send(c, a.text.data(), a.text.size(), MSG_NOSIGNAL) < 0) break;
      if (a.kind == RawAnswer::ReplyAndClose) break;
    }
    ::close(c);
  }
  bool readRequest(int c, std::string& buf, RawRequest& r) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!more(c, buf)) return false;
    }
    r.head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t sp = r.head.find(' ');
    size_t sp2 = r.head.find(' ', sp + 1);
    r.method = r.head.substr(0, sp);
    r.target = r.head.substr(sp + 1, sp2 - sp - 1);
    size_t length = 0;
    std::string lower = r.head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The newline in the pattern ties the match to the start of a header line. The pattern is 16
    // characters long, so the number is read from just after the colon.
    if (auto p = lower.find("\ncontent-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 16));
    while (buf.size() < length) {
      if (!more(c, buf)) return false;
    }
    r.body = buf.substr(0, length);
    // What is left belongs to the next request on this connection.
    buf.erase(0, length);
    return true;
  }
  bool more(int c, std::string& buf) {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || stop_) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> seen_;
};

}  // namespace qvunit
