#include "auth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/strings.h"

namespace quorvel::auth {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    default: return "Status";
  }
}

// The largest oversize body still read before it is refused.
constexpr std::size_t kDrainLimit = 1 << 20;

bool sameName(const std::string& a, const std::string& b) { return util::ToLower(a) == util::ToLower(b); }

// What waiting for a socket ended with.
enum class Wait { Ready, Timeout, Stopping, Failed };

// Waits until fd is ready for events, the time runs out, or (when
// stopWakes) the server begins to stop.
Wait waitFor(int fd, short events, int wakeFd, bool stopWakes, int millis) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(p, stopWakes ? 2 : 1, millis);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::Failed;
    if (n == 0) return Wait::Timeout;
    if (stopWakes && (p[1].revents & POLLIN)) return Wait::Stopping;
    return Wait::Ready;
  }
}

bool sendAll(int fd, const std::string& data, int wakeFd, int millis) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (waitFor(fd, POLLOUT, wakeFd, false, millis) != Wait::Ready) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Parses the request head (request line and headers, without the blank
// line). False for anything malformed.
bool parseHead(const std::string& head, HttpRequest& req) {
  auto lines = util::Split(head, "\r\n");
  if (lines.empty()) return false;
  auto parts = util::Split(lines[0], " ");
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[1][0] != '/' ||
      parts[2].rfind("HTTP/1.", 0) != 0) {
    return false;
  }
  req.method = parts[0];
  req.version = parts[2];
  req.path = parts[1].substr(0, parts[1].find('?'));
  for (std::size_t i = 1; i < lines.size(); i++) {
    std::size_t colon = lines[i].find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    req.headers.emplace_back(lines[i].substr(0, colon), util::TrimSpace(lines[i].substr(colon + 1)));
  }
  return true;
}

std::string headerOf(const HttpRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool hasHeader(const HttpRequest& req, const std::string& name) {
  for (const auto& h : req.headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

}  // namespace

void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(name, value);
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

LoopbackServer::LoopbackServer(Handler handler, Handler decorate, Limits limits)
    : handler_(std::move(handler)), decorate_(std::move(decorate)), limits_(limits) {}

LoopbackServer::~LoopbackServer() { Stop(); }

Result<int> LoopbackServer::Bind() {
  auto fail = [this](int e) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return Error("listen tcp 127.0.0.1:0: " + util::ToLower(std::strerror(e)));
  };
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return fail(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
  if (::listen(listenFd_, 16) != 0) return fail(errno);
  socklen_t len = sizeof a;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(errno);
  return static_cast<int>(ntohs(a.sin_port));
}

Error LoopbackServer::Start() {
  if (listenFd_ < 0) return Error("callback server is not listening");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return SystemError("eventfd", "", errno);
  try {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  } catch (const std::system_error& e) {
    return Error(std::string("callback server: ") + e.what());
  }
  return {};
}

void LoopbackServer::Stop() {
  if (acceptThread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void LoopbackServer::reap(bool all) {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all || (*it)->done) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackServer::acceptLoop() {
  while (true) {
    Wait w = waitFor(listenFd_, POLLIN, wakeFd_, true, 200);
    reap(false);
    if (w == Wait::Stopping || w == Wait::Failed) break;
    if (w == Wait::Timeout) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // the peer went away first, or out of descriptors for now
    std::lock_guard lock(mu_);
    if (conns_.size() >= limits_.maxConnections) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Conn>();
    Conn* raw = c.get();
    try {
      c->thread = std::thread([this, fd, raw] {
        serve(fd);
        ::close(fd);
        raw->done = true;
      });
    } catch (const std::system_error&) {
      ::close(fd);
      continue;
    }
    conns_.push_back(std::move(c));
  }
  // Closing the listener first refuses new connections while the ones under
  // way finish.
  ::close(listenFd_);
  listenFd_ = -1;
  reap(true);
}

void LoopbackServer::serve(int fd) {
  std::string buf;
  char chunk[4096];
  // Reads more bytes into buf; false on end of stream, error or timeout.
  auto readMore = [&](bool idle) {
    Wait w = waitFor(fd, POLLIN, wakeFd_, idle, idle ? limits_.idleMillis : limits_.ioMillis);
    if (w != Wait::Ready) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  auto answer = [&](HttpResponse& res, bool keepAlive) {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    // A 204 has no body and, by HTTP/1.1, no Content-Length either.
    if (res.status != 204) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (res.status != 204) out += res.body;
    return sendAll(fd, out, wakeFd_, limits_.ioMillis);
  };
  auto refuse = [&](int status) {
    HttpResponse res;
    res.status = status;
    if (decorate_) decorate_(HttpRequest{}, res);
    answer(res, false);
  };

  while (true) {
    std::size_t end;
    bool first = true;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > limits_.maxHeader) return refuse(400);
      // Between requests the connection is idle: it waits a short time and
      // gives way to a stop; once a request has begun, it is read to the end.
      if (!readMore(first && buf.empty())) return;
      first = false;
    }
    if (end > limits_.maxHeader) return refuse(400);
    HttpRequest req;
    if (!parseHead(buf.substr(0, end), req)) return refuse(400);
    buf.erase(0, end + 4);
    if (hasHeader(req, "Transfer-Encoding")) return refuse(400);
    std::size_t length = 0;
    if (hasHeader(req, "Content-Length")) {
      std::string v = headerOf(req, "Content-Length");
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return refuse(400);
      length = std::stoull(v);
    }
    if (length > limits_.maxBody) {
      // Read the body the client is sending (up to a bound) so that the
      // answer is not lost to a reset of a connection closed with unread data.
      std::size_t seen = buf.size();
      buf.clear();
      while (length <= kDrainLimit && seen < length && readMore(false)) {
        seen += buf.size();
        buf.clear();
      }
      return refuse(413);
    }
    while (buf.size() < length) {
      if (!readMore(false)) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 only when asked.
    std::string conn = util::ToLower(headerOf(req, "Connection"));
    bool keepAlive = req.version == "HTTP/1.1" ? conn != "close" : conn == "keep-alive";
    HttpResponse res;
    handler_(req, res);
    if (!answer(res, keepAlive)) return;
    if (!keepAlive) return;
  }
}

}  // namespace quorvel::auth
