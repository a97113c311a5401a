// A small HTTP/1.1 server on 127.0.0.1 for the browser login's callback.
//
// It serves one page's fetches (a preflight and a POST with a JSON body), so
// it reads only requests with a Content-Length body, keeps a connection open
// for a short idle time between requests, and bounds each request (head and
// body together) and each answer by a time limit. Any local process can
// connect, so no client can hold it: past the connection cap the longest
// waiting connection is closed to make room, and a stop closes every
// connection at once. It needs no TLS and no library, so the executable does
// not load one at start.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quorvel::auth {

struct HttpRequest {
  std::string method;
  std::string path;  // the target without its query
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sets a header, replacing every earlier value of it (names compare
  // without regard to case).
  void SetHeader(const std::string& name, const std::string& value);
  // The first value of a header, or "".
  std::string Header(const std::string& name) const;
};

// What the bytes received so far on a connection make of the next request.
enum class ParseStatus {
  Complete,    // a whole request: head and body
  NeedMore,    // a prefix of one that may still become valid
  BadRequest,  // answered 400 and the connection closed
  TooLarge,    // a body over the limit: answered 413 and the connection closed
};

struct ParsedRequest {
  ParseStatus status = ParseStatus::NeedMore;
  HttpRequest request;         // Complete: the request, body included
  std::size_t headLength = 0;  // once the head is whole: its bytes with the blank line
  std::size_t bodyLength = 0;  // once the head is whole: the announced body length
};

// Reads the request at the start of data. The head (request line and
// headers, without the blank line that ends it) may be maxHeader bytes; a
// longer one is a bad request as soon as that is certain, whether or not it
// has ended. The body may be maxBody bytes. Refused as a bad request, as
// RFC 9112 asks of a server that reads no chunked bodies: a malformed
// request line or header line (whitespace before a colon, a folded line, a
// control character in a value), any Transfer-Encoding, and a Content-Length
// that is not one decimal number: empty, signed, over 64 bits, or two
// different values (as a list or as repeated headers; the same value
// repeated is taken as one, which RFC 9110 permits). Bytes past the request
// are left to the next one.
ParsedRequest ParseRequest(std::string_view data, std::size_t maxHeader, std::size_t maxBody);

class LoopbackServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  struct Limits {
    std::size_t maxBody = 64 * 1024;   // a larger body gets 413
    std::size_t maxHeader = 8 * 1024;  // a longer request head gets 400
    int idleMillis = 1000;             // keep-alive wait for the first byte of the next request
    int requestMillis = 5000;          // from a request's first byte to its last: later gets 408
    int ioMillis = 5000;               // writing one answer
    // Connections served at once. One more makes room by closing the
    // oldest idle connection (or, with none idle, the oldest still reading
    // its request); when every one is being answered it gets 503.
    std::size_t maxConnections = 16;
  };

  // handler answers every request that parses; decorate is also applied to
  // the answers the server makes itself (400, 408, 413, 503).
  LoopbackServer(Handler handler, Handler decorate, Limits limits);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1 at a port the system picks; returns the port.
  // Error: "listen tcp 127.0.0.1:0: <reason>".
  Result<int> Bind();
  // Accepts connections on a thread of its own, each served on its own
  // thread. Error when not bound or the thread cannot start.
  Error Start();
  // Closes the listener and every connection at once, except that answers
  // being written get a short grace to finish, then joins every thread. The
  // port is free once it returns. Safe to call more than once.
  void Stop();

 private:
  enum class State { Idle, Reading, Answering, Closing };
  // One connection; every member is guarded by mu_.
  struct Conn {
    std::thread thread;
    int fd = -1;  // closed by its own thread when it ends
    State state = State::Idle;
    bool evicted = false;  // closed to make room for a newer connection
    bool done = false;     // the thread has ended and may be joined
  };
  void acceptLoop();
  void admit(int fd);
  void serve(Conn& c);
  // Records what c is doing; false once it has to end (evicted or stopping).
  bool enter(Conn& c, State s);
  void refuse(Conn& c, int status);
  void reap(bool all);

  Handler handler_;
  Handler decorate_;
  Limits limits_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd, readable once Stop begins
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable connEnded_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Conn>> conns_;  // in the order accepted
};

}  // namespace quorvel::auth
