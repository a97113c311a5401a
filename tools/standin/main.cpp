// quorvel-standin: a local stand-in of the hosted Quorvel service for tests,
// the demo and benchmarks. Listens on 127.0.0.1 and keeps all state in memory.
#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service.h"
#include "tls.h"

namespace {

const char* kUsage =
    "Usage: quorvel-standin [--port N] [--app-port N] [--job-seconds S] [--asset-bytes N] [--no-seed] [--log]\n"
    "                       [--tls [--tls-cert expired|other-host]]\n"
    "\n"
    "Local stand-in of the Quorvel service (API and web app) on 127.0.0.1.\n"
    "  --port N          API port (default 8080; 0 picks a free port)\n"
    "  --app-port N      also serve the web app's sign-in pages on this port\n"
    "                    (default 3000 when --port is 8080; 0 for none)\n"
    "  --job-seconds S   time from pending through running to finished (default 4; 0 = instant)\n"
    "  --asset-bytes N   every job's asset is N synthetic bytes (download benchmarks)\n"
    "  --no-seed         start empty (no demo canvas, no finished demo jobs)\n"
    "  --log             log each request on standard error\n"
    "  --tls             serve HTTPS with a private CA made at start\n"
    "  --tls-cert KIND   serve a certificate clients must refuse: \"expired\", or one for\n"
    "                    \"other-host\" (the CA is the same)\n"
    "\n"
    "The first line on standard output is the API address (http://127.0.0.1:PORT, or\n"
    "https:// with --tls); with --tls the second is \"ca: FILE\", the CA certificate to trust.\n";

bool parseArgs(int argc, char** argv, standin::Options& o, std::string& tlsCert) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    try {
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        std::exit(0);
      } else if (a == "--port" && value(v)) {
        o.port = std::stoi(v);
      } else if (a == "--app-port" && value(v)) {
        o.appPort = std::stoi(v);
      } else if (a == "--job-seconds" && value(v)) {
        o.jobSeconds = std::stod(v);
      } else if (a == "--asset-bytes" && value(v)) {
        o.assetBytes = std::stoll(v);
      } else if (a == "--no-seed") {
        o.seed = false;
      } else if (a == "--log") {
        o.log = true;
      } else if (a == "--tls") {
        o.tls = true;
      } else if (a == "--tls-cert" && value(tlsCert)) {
      } else {
        std::fprintf(stderr, "quorvel-standin: unknown or incomplete option %s\n%s", a.c_str(), kUsage);
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "quorvel-standin: bad value for %s: %s\n", a.c_str(), v.c_str());
      return false;
    }
  }
  if (o.port < 0 || o.port > 65535 || o.jobSeconds < 0 || o.assetBytes < -1) {
    std::fprintf(stderr, "quorvel-standin: option out of range\n");
    return false;
  }
  if (!tlsCert.empty() && (!o.tls || (tlsCert != "expired" && tlsCert != "other-host"))) {
    std::fprintf(stderr, "quorvel-standin: --tls-cert takes \"expired\" or \"other-host\", with --tls\n");
    return false;
  }
  if (o.appPort < 0) o.appPort = o.port == 8080 ? 3000 : 0;
  return true;
}

void configure(httplib::Server& svr, bool log) {
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A client's pooled connection lasts a whole `job wait` (httplib's default
  // closes it after five requests).
  svr.set_keep_alive_max_count(1000);
  // Answers go out as soon as they are written, as a real service's do.
  // With Nagle's algorithm on, an answer that follows the TLS session tickets
  // waits for the client's delayed acknowledgement (about 40 ms per request).
  svr.set_tcp_nodelay(true);
  if (log) {
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "[standin] %s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options opts;
  std::string tlsCert;
  if (!parseArgs(argc, argv, opts, tlsCert)) return 2;

  // Signals are taken by one thread with sigwait; writes to a closed pipe
  // (the harness stops reading after the first line) must not kill us.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // With --tls both servers present a certificate signed by a CA made now;
  // its key never leaves memory, the CA certificate goes to a file.
  standin::ServerIdentity identity;
  if (opts.tls) {
    standin::ServerCertOptions certOptions;
    if (tlsCert == "expired") {
      certOptions.notBeforeSeconds = -2L * 24 * 3600;
      certOptions.notAfterSeconds = -24L * 3600;
    } else if (tlsCert == "other-host") {
      certOptions.names = {"other.invalid"};
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string why = standin::MakeServerIdentity(tmp && *tmp ? tmp : "/tmp", certOptions, identity);
    if (!why.empty()) {
      std::fprintf(stderr, "quorvel-standin: %s\n", why.c_str());
      return 1;
    }
  }
  auto removeIdentity = [&] {
    if (identity.dir.empty()) return;
    std::remove(identity.caFile.c_str());
    rmdir(identity.dir.c_str());
  };
  auto makeServer = [&]() -> std::unique_ptr<httplib::Server> {
    if (!opts.tls) return std::make_unique<httplib::Server>();
    return std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
  };
  std::unique_ptr<httplib::Server> apiServer = makeServer(), appServer = makeServer();
  if (!apiServer->is_valid() || !appServer->is_valid()) {
    std::fprintf(stderr, "quorvel-standin: cannot set up the TLS server\n");
    removeIdentity();
    return 1;
  }
  httplib::Server& api = *apiServer;
  httplib::Server& app = *appServer;

  standin::Service service(opts);
  if (opts.tls) {
    SSL_CTX* apiTLS = static_cast<httplib::SSLServer&>(api).ssl_context();
    service.setHandshakeCounter([apiTLS] { return SSL_CTX_sess_accept(apiTLS); });
  }
  configure(api, opts.log);
  configure(app, opts.log);
  service.install(api);
  service.install(app);

  int port =
      opts.port == 0 ? api.bind_to_any_port("127.0.0.1") : (api.bind_to_port("127.0.0.1", opts.port) ? opts.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "quorvel-standin: cannot listen on 127.0.0.1:%d: %s\n", opts.port, std::strerror(errno));
    removeIdentity();
    return 1;
  }
  int appPort = 0;
  if (opts.appPort > 0) {
    if (app.bind_to_port("127.0.0.1", opts.appPort)) {
      appPort = opts.appPort;
    } else {
      std::fprintf(stderr, "quorvel-standin: web app pages not served: cannot listen on 127.0.0.1:%d\n", opts.appPort);
    }
  }
  service.setPorts(port, appPort);

  // The first line is read by scripts and the test harness; it goes out alone and flushed.
  const std::string scheme = opts.tls ? "https" : "http";
  std::printf("%s://127.0.0.1:%d\n", scheme.c_str(), port);
  if (opts.tls) std::printf("ca: %s\n", identity.caFile.c_str());
  std::fflush(stdout);
  std::string info = std::string("token: ") + standin::kDemoToken + "\nworkspace: " + standin::kDemoWorkspace + "\n";
  if (appPort > 0) info += "app: " + scheme + "://127.0.0.1:" + std::to_string(appPort) + "\n";
  info += "use: export QUORVEL_API_URL=" + scheme + "://127.0.0.1:" + std::to_string(port) + " QUORVEL_TOKEN=" +
          standin::kDemoToken + " QUORVEL_WORKSPACE=" + standin::kDemoWorkspace;
  if (opts.tls) info += " SSL_CERT_FILE=" + identity.caFile;
  info += "\n";
  std::fputs(info.c_str(), stdout);
  std::fflush(stdout);

  std::thread appThread;
  if (appPort > 0) appThread = std::thread([&] { app.listen_after_bind(); });

  // On SIGTERM or SIGINT: stop both servers and give requests in flight a
  // moment; idle keep-alive connections could hold the worker pool for
  // seconds, and nothing is left to save, so then exit without waiting.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool mainDone = false;
  std::thread signalThread([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    {
      std::lock_guard lock(doneMu);
      if (mainDone) return;
    }
    service.stopper().stop();
    api.stop();
    app.stop();
    std::unique_lock lock(doneMu);
    if (!doneCv.wait_for(lock, std::chrono::milliseconds(300), [&] { return mainDone; })) {
      removeIdentity();
      _exit(0);
    }
  });

  bool ok = api.listen_after_bind();
  app.stop();
  if (appThread.joinable()) appThread.join();
  {
    std::lock_guard lock(doneMu);
    mainDone = true;
  }
  doneCv.notify_all();
  // Wakes the signal thread when listening ended on its own.
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  removeIdentity();
  return ok ? 0 : 1;
}
