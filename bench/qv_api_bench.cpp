// Benchmark helper of the api module (built on demand: the target
// qv_api_bench). It links what the client links and nothing more, so its
// start-up is that of a one-request command. Sub-commands:
//
//   get <path>              one JSON GET through api::Client (base URL from
//                           QUORVEL_API_URL), the answer printed in a success
//                           envelope: the shape of a one-request command
//   download <url> <dest>   the GetRaw stream into a pending file beside dest
//                           (api::FileSink), installed over dest
//   redact <MiB>            times redactRequestBody on a body holding a data URL
//                           of that size; prints wall and CPU milliseconds
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "api/client.h"
#include "api/filesink.h"
#include "api/redact.h"
#include "output/output.h"

namespace {

using quorvel::api::Client;
using quorvel::api::Context;

// A client of this process's environment, as the system factory makes it.
Client processClient() {
  quorvel::api::ClientOptions options;
  options.vars = quorvel::env::Vars::FromProcess();
  return Client::New(std::move(options));
}

int get(const std::string& path) {
  auto client = processClient();
  nlohmann::json out;
  if (quorvel::Error err = client.Get(Context::Background(), path, &out)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  try {
    quorvel::output::Print(stdout, quorvel::output::FromGeneric(out));
  } catch (const quorvel::output::ExitRequest& e) {
    quorvel::output::PrintExit(stdout, stderr, e);
    return e.status;
  }
  std::fflush(stdout);
  return 0;
}

// What every download of the client does: the body into a pending file,
// installed when whole.
quorvel::Error saveTo(const std::string& url, const std::string& dest) {
  auto client = processClient();
  quorvel::api::FileSink sink([&](const quorvel::api::ResponseHead&) {
    return quorvel::util::PendingFile::Create(dest, quorvel::util::PendingFile::CreateFailure::File);
  });
  auto head = client.GetRaw(Context::Background(), url, sink);
  if (!head.ok()) return sink.Failure(head.err);
  if (head.value.status >= 400) return quorvel::api::decodeError(head.value.status, sink.errorBody());
  if (quorvel::Error e = sink.CheckComplete()) return e;
  return sink.file() ? sink.file()->Install(true) : quorvel::Error("failed to write file: no answer");
}

int download(const std::string& url, const std::string& dest) {
  if (quorvel::Error err = saveTo(url, dest)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

int redact(size_t mib) {
  std::string body = R"({"model":"m","input":{"prompt":"p","refs":["data:image/png;base64,)" +
                     std::string(mib << 20, 'A') + R"("]}})";
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  auto start = std::chrono::steady_clock::now();
  std::string out = quorvel::api::redactRequestBody(body);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  double cpuMs =
      static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e3 + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  std::printf("%.1f %.1f\n", ms, cpuMs);
  return out.size() < body.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "get" && argc == 3) return get(argv[2]);
  if (cmd == "download" && argc == 4) return download(argv[2], argv[3]);
  if (cmd == "redact" && argc == 3) return redact(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: qv_api_bench get <path> | download <url> <dest> | redact <MiB>\n");
  return 2;
}
