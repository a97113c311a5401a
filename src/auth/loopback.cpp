#include "auth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include "util/strings.h"

namespace quorvel::auth {

namespace {

using Clock = std::chrono::steady_clock;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The largest oversize body still read before it is refused, and the most
// read (and dropped) after a refusal before the connection is closed.
constexpr std::size_t kDrainLimit = 1 << 20;
// How long a refused connection is read from, so that the client's unsent
// bytes do not turn the close into a reset that loses the answer.
constexpr int kLingerMillis = 500;
// How long a stop lets answers being written finish before it closes them.
constexpr int kStopGraceMillis = 300;

bool sameName(std::string_view a, std::string_view b) { return util::ToLower(a) == util::ToLower(b); }

// A character of a token (RFC 9110): method and header names.
bool isTchar(unsigned char b) {
  if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
  return b != 0 && std::strchr("!#$%&'*+-.^_`|~", b) != nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Control characters other than a tab have no place in a header value; a CR
// or LF there would be a line break another reader might honour.
bool validFieldValue(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// Spaces and tabs around a header value.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the request head (request line and headers, without the blank
// line). False for anything malformed.
bool parseHead(std::string_view head, HttpRequest& req) {
  auto lines = util::Split(head, "\r\n");
  auto parts = util::Split(lines[0], " ");
  if (parts.size() != 3 || !isToken(parts[0]) || parts[1].empty() || parts[1][0] != '/' ||
      !validFieldValue(parts[1]) || parts[2].size() != 8 || parts[2].rfind("HTTP/1.", 0) != 0 ||
      parts[2][7] < '0' || parts[2][7] > '9') {
    return false;
  }
  req.method = parts[0];
  req.version = parts[2];
  req.path = parts[1].substr(0, parts[1].find('?'));
  for (std::size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // A name is a token right up to the colon: this refuses whitespace
    // before the colon and a folded continuation line.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (!validFieldValue(value)) return false;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// The body length the Content-Length headers announce: 0 without one, and
// nullopt when any is malformed or two disagree.
std::optional<std::uint64_t> contentLength(const HttpRequest& req) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : req.headers) {
    if (!sameName(name, "Content-Length")) continue;
    for (const auto& piece : util::Split(value, ",")) {
      std::string_view digits = trimOWS(piece);
      if (digits.empty()) return std::nullopt;
      std::uint64_t n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
      }
      if (length && *length != n) return std::nullopt;
      length = n;
    }
  }
  return length.value_or(0);
}

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

std::string headerOf(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

std::string formatResponse(const HttpResponse& res, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  // A 204 has no body and, by HTTP/1.1, no Content-Length either.
  if (res.status != 204) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (res.status != 204) out += res.body;
  return out;
}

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

// Milliseconds from now until t, rounded up so that a wait does not end
// before it; 0 once t has passed.
int millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool sendAll(int fd, const std::string& data, int millis) {
  auto deadline = Clock::now() + std::chrono::milliseconds(millis);
  std::size_t off = 0;
  while (off < data.size()) {
    int left = millisUntil(deadline);
    if (left == 0 || waitFor(fd, POLLOUT, -1, false, left) != Wait::Ready) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends what the socket has to buf; false at the end of the stream or on
// an error (nothing read for now is not one).
bool receive(int fd, std::string& buf) {
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

ParsedRequest ParseRequest(std::string_view data, std::size_t maxHeader, std::size_t maxBody) {
  ParsedRequest p;
  std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The head would end at the earliest in the last three bytes.
    if (data.size() > 3 && data.size() - 3 > maxHeader) p.status = ParseStatus::BadRequest;
    return p;
  }
  if (end > maxHeader || !parseHead(data.substr(0, end), p.request) || hasHeader(p.request, "Transfer-Encoding")) {
    p.status = ParseStatus::BadRequest;
    return p;
  }
  auto length = contentLength(p.request);
  if (!length) {
    p.status = ParseStatus::BadRequest;
    return p;
  }
  p.headLength = end + 4;
  p.bodyLength = static_cast<std::size_t>(*length);
  if (*length > maxBody) {
    p.status = ParseStatus::TooLarge;
    return p;
  }
  if (data.size() - p.headLength < p.bodyLength) return p;
  p.request.body = std::string(data.substr(p.headLength, p.bodyLength));
  p.status = ParseStatus::Complete;
  return p;
}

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
    : handler_(std::move(handler)), decorate_(std::move(decorate)), limits_(limits) {
  if (limits_.maxConnections == 0) limits_.maxConnections = 1;
}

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
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
    // A shutdown wakes a thread waiting to read at once; answers being
    // written are left to finish.
    for (auto& c : conns_) {
      if (c->fd >= 0 && c->state != State::Answering) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::unique_lock lock(mu_);
    connEnded_.wait_for(lock, std::chrono::milliseconds(kStopGraceMillis), [this] {
      for (const auto& c : conns_) {
        if (!c->done && c->state == State::Answering) return false;
      }
      return true;
    });
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void LoopbackServer::reap(bool all) {
  std::list<std::unique_ptr<Conn>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || (*it)->done) ended.splice(ended.end(), conns_, it);
      it = next;
    }
  }
  // Joined without the lock, which a thread takes on its way out.
  for (auto& c : ended) c->thread.join();
}

bool LoopbackServer::enter(Conn& c, State s) {
  std::lock_guard lock(mu_);
  if (c.evicted || stopping_) return false;
  c.state = s;
  return true;
}

void LoopbackServer::acceptLoop() {
  while (true) {
    Wait w = waitFor(listenFd_, POLLIN, wakeFd_, true, 200);
    reap(false);
    if (w == Wait::Stopping || w == Wait::Failed) break;
    if (w == Wait::Timeout) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // the peer went away first, or out of descriptors for now
    admit(fd);
  }
  // Closing the listener refuses new connections from here on.
  std::lock_guard lock(mu_);
  ::close(listenFd_);
  listenFd_ = -1;
}

void LoopbackServer::admit(int fd) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    ::close(fd);
    return;
  }
  std::size_t live = 0;
  Conn* idle = nullptr;
  Conn* reading = nullptr;
  for (auto& c : conns_) {
    if (c->done || c->evicted) continue;
    live++;
    if (!idle && (c->state == State::Idle || c->state == State::Closing)) idle = c.get();
    if (!reading && c->state == State::Reading) reading = c.get();
  }
  if (live >= limits_.maxConnections) {
    // Evicted connections still count until their threads end, so a flood
    // of connections cannot start threads without bound.
    Conn* victim = idle ? idle : reading;
    if (!victim || conns_.size() >= 2 * limits_.maxConnections) {
      // Every connection is being answered: this one is told so, in one
      // write that a fresh socket always has room for, and closed.
      HttpResponse res;
      res.status = 503;
      if (decorate_) decorate_(HttpRequest{}, res);
      std::string out = formatResponse(res, false);
      (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      ssize_t n;
      for (std::size_t read = 0; read < kDrainLimit && (n = ::recv(fd, sink, sizeof sink, 0)) > 0;) {
        read += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return;
    }
    victim->evicted = true;
    ::shutdown(victim->fd, SHUT_RDWR);
  }
  auto c = std::make_unique<Conn>();
  Conn* raw = c.get();
  raw->fd = fd;
  try {
    raw->thread = std::thread([this, raw] {
      // A handler that throws ends its connection, never the process.
      try {
        serve(*raw);
      } catch (...) {
      }
      std::lock_guard end(mu_);
      ::close(raw->fd);
      raw->fd = -1;
      raw->done = true;
      connEnded_.notify_all();
    });
  } catch (const std::system_error&) {
    ::close(fd);
    return;
  }
  conns_.push_back(std::move(c));
}

void LoopbackServer::refuse(Conn& c, int status) {
  HttpResponse res;
  res.status = status;
  if (decorate_) decorate_(HttpRequest{}, res);
  if (!sendAll(c.fd, formatResponse(res, false), limits_.ioMillis)) return;
  ::shutdown(c.fd, SHUT_WR);
  // Reads what the client still sends, for a short time, so that closing
  // with unread bytes does not reset the connection before the answer is
  // read. A newer connection or a stop may cut this short.
  if (!enter(c, State::Closing)) return;
  auto until = Clock::now() + std::chrono::milliseconds(kLingerMillis);
  std::string sink;
  while (sink.size() < kDrainLimit) {
    int left = millisUntil(until);
    if (left == 0 || waitFor(c.fd, POLLIN, wakeFd_, true, left) != Wait::Ready) return;
    sink.clear();
    if (!receive(c.fd, sink)) return;
  }
}

void LoopbackServer::serve(Conn& c) {
  const int fd = c.fd;
  std::string buf;
  while (true) {
    // Between requests the connection is idle: it waits a short time for
    // the first byte of the next one and gives way to a stop or a newer
    // connection.
    if (buf.empty()) {
      if (!enter(c, State::Idle)) return;
      if (waitFor(fd, POLLIN, wakeFd_, true, limits_.idleMillis) != Wait::Ready) return;
      if (!receive(fd, buf)) return;
      if (buf.empty()) continue;
    }
    // From its first byte, the whole request (head and body) has one
    // deadline, however the bytes trickle in.
    if (!enter(c, State::Reading)) return;
    auto deadline = Clock::now() + std::chrono::milliseconds(limits_.requestMillis);
    // Reads until the deadline; false when it passed (408 sent), or the
    // stream ended or was shut down.
    bool timedOut = false;
    auto readMore = [&] {
      int left = millisUntil(deadline);
      Wait w = left == 0 ? Wait::Timeout : waitFor(fd, POLLIN, wakeFd_, true, left);
      if (w == Wait::Timeout) timedOut = true;
      return w == Wait::Ready && receive(fd, buf);
    };
    ParsedRequest p;
    while ((p = ParseRequest(buf, limits_.maxHeader, limits_.maxBody)).status == ParseStatus::NeedMore) {
      // Once the head is whole, only the length of buf matters until the
      // body is in.
      do {
        if (!readMore()) {
          if (timedOut) refuse(c, 408);
          return;
        }
      } while (p.headLength > 0 && buf.size() < p.headLength + p.bodyLength);
    }
    if (p.status == ParseStatus::BadRequest) return refuse(c, 400);
    if (p.status == ParseStatus::TooLarge) {
      // Read the body the client is sending (up to a bound) so that the
      // answer is not lost to a reset of a connection closed with unread data.
      std::size_t seen = buf.size() - p.headLength;
      buf.clear();
      while (p.bodyLength <= kDrainLimit && seen < p.bodyLength && readMore()) {
        seen += buf.size();
        buf.clear();
      }
      return refuse(c, 413);
    }
    buf.erase(0, p.headLength + p.bodyLength);

    // A connection closed to make room or by a stop is not answered.
    if (!enter(c, State::Answering)) return;
    const HttpRequest& req = p.request;
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 only when asked.
    std::string conn = util::ToLower(headerOf(req, "Connection"));
    bool keepAlive = req.version == "HTTP/1.1" ? conn != "close" : conn == "keep-alive";
    HttpResponse res;
    handler_(req, res);
    if (!sendAll(fd, formatResponse(res, keepAlive), limits_.ioMillis)) return;
    if (!keepAlive) return;
  }
}

}  // namespace quorvel::auth
