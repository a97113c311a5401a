// The stand-in service: in-memory state and the handlers of every request the
// client makes, plus the control endpoints that tests use to seed state and
// inject faults.
#pragma once

#include <httplib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "faults.h"
#include "text.h"

namespace standin {

constexpr const char* kDemoToken = "qv-demo-token";
constexpr const char* kDemoWorkspace = "ws-demo";
constexpr const char* kDemoWorkspaceName = "Demo Workspace";
constexpr const char* kDemoEmail = "demo@example.com";
constexpr const char* kDemoCanvas = "cv-demo";

struct Options {
  int port = 8080;
  int appPort = -1;         // -1: 3000 when port is 8080, else none; 0: none
  double jobSeconds = 4;    // pending -> running -> finished
  long long assetBytes = -1;  // >= 0: every job's asset is that many synthetic bytes
  bool log = false;
  bool seed = true;  // start with the demo canvas and its two finished jobs
  bool tls = false;  // served over HTTPS: the addresses handed out are https
};

// One stored file: generated media bytes, or a synthetic stream of a given length.
struct StoredFile {
  std::string data;
  std::string contentType;
  std::string ext;        // ".png", ".mp4", ".bin"
  std::string assetType;  // "image", "video", "file"
  bool synthetic = false;
  uint64_t syntheticSize = 0;
  uint64_t seed = 0;
  uint64_t size() const { return synthetic ? syntheticSize : data.size(); }
};

struct Job {
  std::string id, ws, model, type, capability, provider, prompt;
  Json input = Json::object();
  int64_t createdMs = 0;
  double startedAt = 0;  // monotonic seconds
  double seconds = 0;    // length of the pending -> running -> final timeline
  std::string finalStatus = "succeeded";
  std::string errorMessage = "generation failed";
  std::string errorKey = "error_message";  // or "error"
  std::string forcedStatus;                // when set, the status stays this
  std::vector<std::shared_ptr<StoredFile>> files;
  int64_t estimatedCost = 0;
  int64_t cost = 0;
  bool omitCost = false;
  std::optional<Json> assetsOverride;
  bool settled = false;  // terminal and, if it came from a canvas turn, placed on the canvas
  uint64_t seq = 0;
};

struct Canvas {
  std::string id, ws, name, description, userId = "user_demo";
  Json content = Json::object();
  std::string createdAt, updatedAt;
  Json assetUrls = Json{{"files", Json::object()}, {"multimedia", Json::object()}};
  int concurrentWrites = 0;  // writes by another editor to simulate before the next PATCHes
};

struct TokenInfo {
  std::string ws = kDemoWorkspace;
  std::string email = kDemoEmail;
  int64_t expiresAt = 0;     // Unix seconds; 0: never
  int64_t refreshUntil = 0;  // Unix seconds; 0: always
  bool expired = false;
  bool refreshable = true;
  bool revoked = false;
};

struct UploadSlot {
  std::string id, turn, ws, name, mime, method, sig;
  int64_t announced = 0;
  bool uploaded = false, delivered = false;
  uint64_t received = 0;
  std::string sha256, contentType, uploadMethod, data;  // data: the first 16 MiB
  bool chunked = false, hadLength = false;
  uint64_t seq = 0;  // order of announcement
};

struct Settings {
  double jobSeconds = 4;
  int maxConcurrentJobs = 0;          // 0: no limit
  std::optional<int64_t> credits;     // micro-credits; none: unlimited
  std::string uploadMethod = "PUT";
  Json deliveryStatusByName = Json::object();
  Json uploadStatusByName = Json::object();  // file name -> HTTP status its upload gets
  long long assetBytes = -1;
};

class Service {
 public:
  explicit Service(const Options& opts);
  // Routes every request of the server to this service.
  void install(httplib::Server& svr);
  void setPorts(int port, int appPort);
  std::string baseUrl() const { return base_; }
  // With --tls: how many TLS handshakes the API port accepted so far
  // (GET /__control/tls), which shows whether clients reuse connections.
  void setHandshakeCounter(std::function<long()> count) { handshakes_ = std::move(count); }
  Stopper& stopper() { return stopper_; }

 private:
  struct Ctx {
    const httplib::Request& req;
    httplib::Response& res;
    std::string path;  // raw path of the target
    std::vector<std::string> seg;
    std::map<std::string, std::string> query;
    std::string token;  // the accepted bearer token
    TokenInfo tokenInfo;
    int deepCanvasObject = 0;  // from a fault: see canvasText
    bool noRanges = false;     // from a fault: files served whole
  };

  // Dispatch
  void handle(const httplib::Request& req, httplib::Response& res);
  void handleUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  bool prepare(Ctx& c);
  void route(Ctx& c);
  void control(Ctx& c);
  void logRequest(const Ctx& c, uint64_t bodyBytes, bool withBody);
  void applyFault(Ctx& c, const Fault& f, bool& answered);

  // Helpers
  static void json(Ctx& c, int status, const Json& body);
  static void error(Ctx& c, int status, const std::string& message);
  // Parses the request body as a JSON object, answering 400 when it is not one.
  static bool jsonBody(Ctx& c, Json& body);
  // The job of this workspace, or a 404 answer. Call with mu_ held.
  Job* findJob(Ctx& c, const std::string& ws, const std::string& id);
  bool auth(Ctx& c);
  bool workspace(Ctx& c, const std::string& ws);
  bool method(Ctx& c, std::initializer_list<const char*> allowed);
  std::string issueToken(const std::string& ws, const std::string& email, int64_t ttlSeconds);
  std::string storageUrl(const std::string& key);
  std::string signature(const std::string& what) const;
  void serveFile(Ctx& c, const std::shared_ptr<StoredFile>& f);
  const Json* findModel(const std::string& key) const;

  // Jobs
  void generate(Ctx& c, const std::string& ws);
  void jobStatus(Ctx& c, const std::string& ws, const std::string& id);
  void jobAsset(Ctx& c, const std::string& ws, const std::string& id, const std::string& file);
  void jobList(Ctx& c, const std::string& ws);
  std::string statusOf(const Job& j, double now) const;
  Json jobJson(const Job& j, double now);
  Json assetsJson(const Job& j);
  std::string newJob(Job job);  // stores the job and its files; returns its ID
  void settle(double now);
  void applyJobOverride(Job& j, const Json& o);
  std::optional<std::string> buildFiles(Job& j, const Json& model, long long assetBytes);

  // Canvases, attachments, scraping, sign-in
  void canvasGet(Ctx& c, const std::string& ws, const std::string& id);
  void canvasPatch(Ctx& c, const std::string& ws, const std::string& id);
  Json canvasJson(const Canvas& cv) const;
  // canvasJson as the text of an answer. With deepObjectLevels > 0 (a
  // fault), the objects end with one more, "deep-object", nested that many
  // levels (the object counting as one), as a faulty or hostile editor could
  // store it. The nesting is spliced into the text and never held as a value,
  // whose copies would recurse once per level.
  std::string canvasText(const Canvas& cv, int deepObjectLevels) const;
  void attachBegin(Ctx& c, const std::string& ws, const std::string& turn);
  void attachFinalize(Ctx& c, const std::string& ws, const std::string& turn);
  void scrape(Ctx& c, const std::string& ws);
  void refresh(Ctx& c);
  void profile(Ctx& c);
  void cliSignIn(Ctx& c);
  void remoteSignIn(Ctx& c);
  void shop(Ctx& c);
  void gallery(Ctx& c);

  // State
  void resetState(bool seed);
  void seedDemo();

  Options opts_;
  std::string base_;
  Stopper stopper_;
  FaultTable faults_;
  const std::string secret_;

  mutable std::mutex mu_;
  Settings settings_;
  Json models_;
  std::map<std::string, TokenInfo> tokens_;
  std::map<std::string, Job> jobs_;  // by job ID
  uint64_t jobSeq_ = 0;
  std::map<std::string, std::shared_ptr<StoredFile>> files_;  // "ws/owner/name" -> file
  std::map<std::string, Canvas> canvases_;                    // "ws/id" -> canvas
  std::map<std::string, UploadSlot> slots_;
  uint64_t slotSeq_ = 0;
  int uploadsInFlight_ = 0, maxUploadsInFlight_ = 0;
  std::deque<Json> nextJobs_;  // overrides for the next generations
  std::deque<Json> requests_;
  std::function<long()> handshakes_;
  uint64_t requestSeq_ = 0;
  // Body bytes of stored files sent (storage and asset downloads).
  std::shared_ptr<std::atomic<uint64_t>> fileBytesSent_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::string startedHTTPDate_;  // Last-Modified of every stored file
};

}  // namespace standin
