// A small HTTP/1.1 server on 127.0.0.1 for the browser login's callback.
//
// It serves one page's fetches (a preflight and a POST with a JSON body), so
// it reads only requests with a Content-Length body, keeps a connection open
// for a short idle time between requests, and bounds every read and write by
// a timeout. It needs no TLS and no library, so the executable does not load
// one at start.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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

class LoopbackServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  struct Limits {
    std::size_t maxBody = 64 * 1024;   // a larger body gets 413
    std::size_t maxHeader = 8 * 1024;  // a longer request head gets 400
    int idleMillis = 1000;             // keep-alive wait for the next request
    int ioMillis = 5000;               // each read or write of a request
    std::size_t maxConnections = 16;   // more at once are closed unanswered
  };

  // handler answers every request that parses; decorate is also applied to
  // the answers the server makes itself (400, 413).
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
  // Closes the listener, lets requests under way be answered (idle
  // connections close at once) and joins every thread. The port is free once
  // it returns. Safe to call more than once.
  void Stop();

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(int fd);
  void reap(bool all);

  Handler handler_;
  Handler decorate_;
  Limits limits_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd, readable once Stop begins
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace quorvel::auth
