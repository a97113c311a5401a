// Benchmark helper of the api module (built on demand: the target
// qv_api_bench). Sub-commands:
//
//   get <path>              one JSON GET through api::Client (base URL from
//                           QUORVEL_API_URL), the answer printed in a success
//                           envelope: the shape of a one-request command
//   download <url> <dest>   api::Client::DownloadFile
//   serve <bytes>           a loopback server: GET /blob answers <bytes> bytes
//                           (or ?bytes=N),
//                           GET /ping a small JSON object; prints its URL on
//                           the first line and serves until killed
//   redact <MiB>            times redactRequestBody on a body holding a data URL
//                           of that size; prints milliseconds
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "api/client.h"
#include "api/redact.h"
#include "output/output.h"

namespace {

using quorvel::api::Client;
using quorvel::api::Context;

int get(const std::string& path) {
  auto client = Client::New();
  nlohmann::json out;
  if (quorvel::Error err = client.Get(Context::Background(), path, &out)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  try {
    quorvel::output::Print(quorvel::output::FromGeneric(out));
  } catch (const quorvel::output::ExitRequest& e) {
    return e.status;
  }
  std::fflush(stdout);
  return 0;
}

int download(const std::string& url, const std::string& dest) {
  auto client = Client::New();
  if (quorvel::Error err = client.DownloadFile(Context::Background(), url, dest)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

int serve(size_t bytes) {
  httplib::Server svr;
  std::string block(1 << 20, 'x');
  svr.Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    size_t n = req.has_param("bytes") ? std::strtoull(req.get_param_value("bytes").c_str(), nullptr, 10) : bytes;
    res.set_content_provider(n, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"job_id":"bench","status":"succeeded","cost":12000})", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return svr.listen_after_bind() ? 0 : 1;
}

int redact(size_t mib) {
  std::string body = R"({"model":"m","input":{"prompt":"p","refs":["data:image/png;base64,)" +
                     std::string(mib << 20, 'A') + R"("]}})";
  auto start = std::chrono::steady_clock::now();
  std::string out = quorvel::api::redactRequestBody(body);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", ms);
  return out.size() < body.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "get" && argc == 3) return get(argv[2]);
  if (cmd == "download" && argc == 4) return download(argv[2], argv[3]);
  if (cmd == "serve" && argc == 3) return serve(std::strtoull(argv[2], nullptr, 10));
  if (cmd == "redact" && argc == 3) return redact(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: qv_api_bench get <path> | download <url> <dest> | serve <bytes> | redact <MiB>\n");
  return 2;
}
