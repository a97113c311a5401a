// HTTPS end to end: a representative set of commands against the stand-in
// both over plain HTTP and over TLS (its own CA, trusted through
// SSL_CERT_FILE or SSL_CERT_DIR), and the certificates the client must
// refuse before any request, and so any token, leaves it.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "util/base64.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using qvtest::ControlJSON;
using qvtest::ReadFile;
using qvtest::ReceivedRequests;
using qvtest::RunResult;

namespace {

// The same commands over http (false) and https (true).
class BothWaysTest : public qvtest::E2ETest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    tls_ = GetParam();
    UseStandIn();
    work_ = root_ + "/work";
    fs::create_directories(work_);
  }
  std::string seedJob(const std::string& id) {
    json out = ControlJSON(*standin_, "POST", "/__control/jobs", {{"id", id}});
    return out["ids"][0].get<std::string>();
  }
  // The scheme every address the client was handed must have.
  std::string scheme() const { return tls_ ? "https://" : "http://"; }

  std::string work_;
};

std::string paramName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; }

TEST_P(BothWaysTest, JobStatus) {
  seedJob("tls-st");
  RunResult r = Run({"job", "status", "tls-st"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["status"], "succeeded") << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReceivedRequests(*standin_, "/workspaces/ws-demo/multimedia/generations/tls-st").size(), 1u);
}

TEST_P(BothWaysTest, WaitWithDownload) {
  seedJob("tls-dl");
  RunResult r = Run({"job", "wait", "tls-dl", "--download", "-o", work_ + "/out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto d = r.json()["data"];
  EXPECT_EQ(d["downloaded"], true);
  EXPECT_EQ(d["asset_url"].get<std::string>().rfind(scheme() + "127.0.0.1:", 0), 0u) << d;
  EXPECT_EQ(ReadFile(work_ + "/out.png").substr(1, 3), "PNG");
  EXPECT_EQ(d["size_bytes"].get<int64_t>(), static_cast<int64_t>(fs::file_size(work_ + "/out.png")));
}

TEST_P(BothWaysTest, RedirectsAreFollowed) {
  // The status request is sent on once to the same address with a query;
  // the second request is answered normally.
  seedJob("tls-rd");
  const std::string path = "/workspaces/ws-demo/multimedia/generations/tls-rd";
  ControlJSON(*standin_, "POST", "/__control/faults",
              {{"path", path}, {"status", 307}, {"headers", {{"Location", standin_->url() + path + "?hop=1"}}}});
  RunResult r = Run({"job", "status", "tls-rd"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["status"], "succeeded") << r.out;
  auto seen = ReceivedRequests(*standin_, path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].dump().find("hop=1"), std::string::npos) << seen[1];
}

TEST_P(BothWaysTest, ImageWithReferences) {
  // A local reference and one fetched from the stand-in's storage.
  seedJob("tls-ref");
  RunResult waited = Run({"job", "wait", "tls-ref"});
  ASSERT_EQ(waited.status, 0) << waited.out << waited.err;
  const std::string assetURL = waited.json()["data"]["asset_url"];
  ASSERT_EQ(assetURL.rfind(scheme(), 0), 0u) << assetURL;
  const std::string local = tmp_ + "/ref.png";
  qvtest::WriteFile(local, "local reference");

  RunResult r = Run({"image", "a fox", "--ref", local, "--ref-url", assetURL});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["reference_images_used"], 2) << r.out;
  auto bodies = qvtest::GenerateBodies(*standin_);
  ASSERT_EQ(bodies.size(), 1u);
  const std::string body = bodies[0].dump();
  EXPECT_NE(body.find(quorvel::util::Base64Encode("local reference")), std::string::npos);
  httplib::Client c = standin_->client();
  auto asset = c.Get(assetURL.substr(assetURL.find('/', scheme().size())));
  ASSERT_TRUE(asset);
  ASSERT_EQ(asset->status, 200);
  // The stand-in's request log shows a long string as its start and its
  // length: the fetched picture's data URL, whole.
  const std::string want = "data:image/png;base64," + quorvel::util::Base64Encode(asset->body);
  EXPECT_NE(body.find(want.substr(0, 64) + "...(" + std::to_string(want.size()) + " bytes)"), std::string::npos)
      << "the fetched reference is sent: " << body.substr(0, 400);
}

TEST_P(BothWaysTest, WaitReusesOneConnection) {
  // Polls of one `job wait` travel over one connection: over TLS, one
  // handshake in all. The control request that reads the count makes one
  // more of its own.
  ControlJSON(*standin_, "POST", "/__control/jobs", {{"id", "tls-poll"}, {"job_seconds", 2}});
  json before = ControlJSON(*standin_, "GET", "/__control/tls");
  RunResult r = Run({"job", "wait", "tls-poll", "--poll-interval", "50ms", "--timeout", "20s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json after = ControlJSON(*standin_, "GET", "/__control/tls");
  size_t polls = ReceivedRequests(*standin_, "/workspaces/ws-demo/multimedia/generations/tls-poll").size();
  EXPECT_GE(polls, 3u);
  EXPECT_EQ(after["tls"], tls_);
  if (tls_) {
    EXPECT_EQ(after["handshakes"].get<long>() - before["handshakes"].get<long>(), 2) << polls << " polls";
  }
}

TEST_P(BothWaysTest, TwentyPollsOneHandshake) {
  // The first 20 status answers say the job is still running (a fault
  // replays the real answer with another status); the 21st is the real one.
  // Over TLS all 21 polls share one handshake.
  seedJob("tls-20");
  const std::string path = "/workspaces/ws-demo/multimedia/generations/tls-20";
  httplib::Client c = standin_->client();
  auto real = c.Get(path, {{"Authorization", std::string("Bearer ") + qvtest::StandIn::kToken}});
  ASSERT_TRUE(real);
  ASSERT_EQ(real->status, 200) << real->body;
  json running = json::parse(real->body);
  ASSERT_EQ(running["status"], "succeeded") << running;
  running["status"] = "pending";
  ControlJSON(*standin_, "POST", "/__control/faults",
              {{"path", path}, {"count", 20}, {"status", 200}, {"body", running.dump()},
               {"content_type", "application/json"}});
  const size_t seenBefore = ReceivedRequests(*standin_, path).size();
  json before = ControlJSON(*standin_, "GET", "/__control/tls");

  RunResult r = Run({"job", "wait", "tls-20", "--poll-interval", "10ms", "--timeout", "120s"});
  json after = ControlJSON(*standin_, "GET", "/__control/tls");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["status"], "succeeded") << r.out;
  EXPECT_EQ(ReceivedRequests(*standin_, path).size() - seenBefore, 21u);
  if (tls_) {
    // One for the command, one for the control request that read `after`.
    EXPECT_EQ(after["handshakes"].get<long>() - before["handshakes"].get<long>(), 2);
  }
}

TEST_P(BothWaysTest, Attach) {
  env_["QUORVEL_TURN_ID"] = "t1";
  const std::string file = work_ + "/a.png";
  qvtest::WriteFile(file, std::string(70000, 'x'));
  RunResult r = Run({"attach", file});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["delivered"], 1) << r.out;
  EXPECT_EQ(r.json()["data"]["failed"], 0) << r.out;
  json up = ControlJSON(*standin_, "GET", "/__control/uploads");
  ASSERT_EQ(up["uploads"].size(), 1u) << up;
  EXPECT_EQ(up["uploads"][0]["uploaded"], true) << up;
  EXPECT_EQ(up["uploads"][0]["received_bytes"], 70000) << up;
  // Begin, the upload to the slot and finalize all reached the one port the
  // stand-in serves (HTTPS only, when started with --tls).
  EXPECT_EQ(ReceivedRequests(*standin_, "/workspaces/ws-demo/velder/turns/t1/attachments/begin").size(), 1u);
  EXPECT_EQ(ReceivedRequests(*standin_, "/uploads/*").size(), 1u);
}

TEST_P(BothWaysTest, SignInPage) {
  httplib::Client c = standin_->client();
  auto page = c.Get("/auth/cli?port=45678&state=s");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Authorize the Quorvel CLI"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transport, BothWaysTest, ::testing::Bool(), paramName);

// ---- certificates the client refuses ----------------------------------------------

// A directory holding the certificate in `pemFile` under its subject-hash
// link name, as `openssl rehash` makes it.
void makeHashedDir(const std::string& pemFile, const std::string& dir) {
  fs::create_directories(dir);
  FILE* f = std::fopen(pemFile.c_str(), "r");
  ASSERT_NE(f, nullptr) << pemFile;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  fs::copy_file(pemFile, dir + "/" + name);
}

class TLSTrustTest : public qvtest::E2ETest {
 protected:
  // Starts a TLS stand-in (with extra arguments) and seeds a job.
  void start(const std::vector<std::string>& extra = {}) {
    tls_ = true;
    std::vector<std::string> args{"--job-seconds", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    UseStandIn(args);
    ControlJSON(*standin_, "POST", "/__control/jobs", {{"id", "tr-1"}});
  }
  // `job status` must fail with INTERNAL naming the reason, and the
  // stand-in must have received no request at all.
  void expectRefused(const std::map<std::string, std::string>& env, const std::string& reason) {
    ControlJSON(*standin_, "DELETE", "/__control/requests");
    RunResult r = Run({"job", "status", "tr-1"}, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto doc = r.json();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["error"]["code"], "INTERNAL") << r.out;
    const std::string message = doc["error"].value("message", "");
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    EXPECT_EQ(message.find(qvtest::StandIn::kToken), std::string::npos);
    EXPECT_TRUE(ReceivedRequests(*standin_, "/workspaces/*").empty()) << "a request went through";
  }
  void expectAccepted(const std::map<std::string, std::string>& env) {
    RunResult r = Run({"job", "status", "tr-1"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.json()["data"]["status"], "succeeded");
  }
};

TEST_F(TLSTrustTest, RefusedCertificates) {
  struct Case {
    const char* name;
    std::vector<std::string> standinArgs;
    bool trustCA;  // SSL_CERT_FILE names the stand-in's CA
    const char* reason;
  } cases[] = {
      {"unknown CA (the system store)", {}, false, "SSL certificate problem"},
      {"expired certificate", {"--tls-cert", "expired"}, true, "expired"},
      {"certificate for another host", {"--tls-cert", "other-host"}, true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.reset();
    env_.erase("SSL_CERT_FILE");
    start(c.standinArgs);
    if (!c.trustCA) env_.erase("SSL_CERT_FILE");
    expectRefused({}, c.reason);
  }
}

TEST_F(TLSTrustTest, CertDirectoryAndFileReplaceTheSystemStore) {
  start();
  const std::string ca = standin_->caFile();
  env_.erase("SSL_CERT_FILE");
  const std::string hashed = root_ + "/certs", other = root_ + "/other";
  makeHashedDir(ca, hashed);
  makeHashedDir("/etc/ssl/certs/ca-certificates.crt", other);  // the bundle's first certificate only

  expectAccepted({{"SSL_CERT_DIR", hashed}});
  expectAccepted({{"SSL_CERT_DIR", other + ":" + hashed}});
  expectAccepted({{"SSL_CERT_FILE", ca}, {"SSL_CERT_DIR", other}});
  // A store that lacks the CA refuses, whatever else the machine trusts.
  expectRefused({{"SSL_CERT_DIR", other}}, "SSL certificate problem");
  expectRefused({{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}}, "SSL certificate problem");
}

}  // namespace
