// Loopback server of the benchmarks (built on demand: the target
// qv_bench_server). GET /blob answers <bytes> bytes (or ?bytes=N), GET /ping
// a small JSON object. Prints its URL on the first line and serves until
// killed.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv_bench_server <bytes>\n");
    return 2;
  }
  size_t bytes = std::strtoull(argv[1], nullptr, 10);
  httplib::Server svr;
  std::string block(1 << 20, 'x');
  svr.Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    size_t n = req.has_param("bytes") ? std::strtoull(req.get_param_value("bytes").c_str(), nullptr, 10) : bytes;
    res.set_content_provider(n, "application/octet-stream", [&](size_t, size_t length, httplib::DataSink& sink) {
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
