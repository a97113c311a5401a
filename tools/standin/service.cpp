/*
 * Answers HTTP requests from in-memory state: sign-in, models, signed downloads, a demo shop, page
 * scraping and the routes to jobs, canvases and attachments. A request goes from the handlers
 * registered on the server through path splitting, the request log and a possible injected fault
 * to one routing function. The helpers that check method, token and workspace write the error
 * answer themselves and return false, so a caller just stops. Shared maps are guarded by one
 * non-recursive mutex, held for lookups and released before file bodies are sent. The listening
 * port has to be set before links are built, because they start with the base address.
 */
#include "service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "clock.h"
#include "media.h"
#include "web.h"

namespace standin {

// The secret is drawn once per instance and signs the storage links, so links made by an earlier
// run fail the signature check. The start time is kept as HTTP date text because serveFile() both
// sends it and compares it as text.
Service::Service(const Options& opts) : opts_(opts), secret_(RandomHex(16)) {
  resetState(opts.seed);
  char buf[64];
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  startedHTTPDate_ = buf;
}

void Service::setPorts(int port, int /*appPort*/) {
  base_ = std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

void Service::install(httplib::Server& svr) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  auto u = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handleUpload(req, res, reader);
  };
  // Uploads stream their bodies; everything else is routed by handle().
  svr.Put("/uploads/.*", u);
  svr.Post("/uploads/.*", u);
  // httplib passes HEAD requests to the GET handlers too, which is why method() accepts HEAD
  // wherever GET is allowed.
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);
}

// ---- dispatch ----

bool Service::prepare(Ctx& c) {
  // The raw target is split here instead of using httplib's decoded path, so an encoded slash
  // inside a segment does not look like a separator. Without a question mark q is npos, and substr
  // then takes the whole target as the path.
  std::string_view target = c.req.target;
  size_t q = target.find('?');
  c.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) c.query = ParseQuery(target.substr(q + 1));
  if (!SplitPath(c.path, c.seg)) {
    error(c, 400, "malformed request path");
    return false;
  }
  return true;
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  // The braces fill Ctx in field order, so a field added in the middle of the struct shifts these
  // values.
  Ctx c{req, res, {}, {}, {}, {}, {}, 0};
  if (!prepare(c)) return;
  // Control requests leave before the log and the fault table, so a test can inspect or change
  // state without using up a fault meant for the client or adding to the requests it counts.
  if (!c.seg.empty() && c.seg[0] == "__control") {
    control(c);
    return;
  }
  logRequest(c, req.body.size(), true);
  // Looked up once per request, with the path stripped of its query, and kept until the end
  // because its parts apply both before and after routing.
  std::optional<Fault> fault = faults_.take(req.method, c.path);
  bool answered = false;
  if (fault) applyFault(c, *fault, answered);
  if (!answered) {
    // A handler that throws, as signature() does when the digest fails, still yields a JSON 500.
    // Faults that let the answer through are then applied to that 500 as well.
    try {
      route(c);
    } catch (const std::exception& e) {
      error(c, 500, std::string("internal error: ") + e.what());
    }
  }
  if (fault && fault->status == 0) {
    // Headers of a fault that lets the answer through replace the answer's own.
    for (auto& [k, v] : fault->headers.items()) {
      res.headers.erase(k);
      res.set_header(k, v.get<std::string>());
    }
  }
  // These two act on the finished response, so they must follow routing and the header changes. A
  // drop after 0 bytes is a valid request, hence the test for >= 0, while trickling needs a piece
  // of at least one byte.
  if (fault && fault->dropAfterBytes >= 0) {
    DropAfter(res, static_cast<size_t>(fault->dropAfterBytes), fault->stallMs, stopper_);
  }
  if (fault && fault->trickleBytes > 0) {
    Trickle(res, static_cast<size_t>(fault->trickleBytes), fault->trickleMs, stopper_);
  }
}

// Status 0 marks a fault that only delays or alters the real answer: answered stays false and
// route() still runs. Any other status replaces the answer, and route() is skipped.
void Service::applyFault(Ctx& c, const Fault& f, bool& answered) {
  if (f.delayMs > 0) stopper_.sleep(f.delayMs);
  // Set before the status test because the handlers reached through route() read these flags from
  // the context.
  c.deepCanvasObject = f.deepCanvasObject;
  c.noRanges = f.noRanges;
  if (f.status == 0) return;
  answered = true;
  c.res.status = f.status;
  for (auto& [k, v] : f.headers.items()) c.res.set_header(k, v.get<std::string>());
  c.res.set_content(f.body, f.contentType);
}

// The entry is built and the body parsed before mu_ is taken, so a large body does not hold up
// other requests. Bodies that parse as JSON go through Slim(); other text is kept up to 64 KiB,
// and beyond that the entry has body_bytes but no body.
void Service::logRequest(const Ctx& c, uint64_t bodyBytes, bool withBody) {
  Json e;
  e["method"] = c.req.method;
  e["path"] = c.path;
  std::string_view target = c.req.target;
  size_t q = target.find('?');
  e["query"] = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  e["authorization"] = c.req.get_header_value("Authorization");
  e["content_type"] = c.req.get_header_value("Content-Type");
  e["body_bytes"] = bodyBytes;
  e["range"] = c.req.get_header_value("Range");
  e["if_range"] = c.req.get_header_value("If-Range");
  if (withBody && !c.req.body.empty()) {
    Json parsed;
    if (ParseJson(c.req.body, parsed)) e["body"] = Slim(parsed);
    else if (c.req.body.size() <= 65536) e["body"] = c.req.body;
  }
  std::lock_guard lock(mu_);
  // Numbered under the same lock as the append, so the order in the deque matches seq. Numbers go
  // on when old entries fall out: after 5001 requests with nothing cleared, the log holds 2 to
  // 5001.
  e["seq"] = ++requestSeq_;
  requests_.push_back(std::move(e));
  if (requests_.size() > 5000) requests_.pop_front();  // a long benchmark must not grow without bound
}

// Matches on the segment count as well as the names, so a longer or shorter path falls through to
// the 404 at the end. Checks run as method, auth, workspace: a wrong method gets 405 even without
// a token, and workspace() relies on the token data that auth() stores.
void Service::route(Ctx& c) {
  const auto& s = c.seg;
  const size_t n = s.size();
  if (n == 0) {
    if (!method(c, {"GET"})) return;
    c.res.set_content(ErrorPage("Quorvel local stand-in", "The local stand-in of the Quorvel service is running. "
                                                          "Point the client at " + base_ + "."),
                      "text/html; charset=utf-8");
    return;
  }
  if (s[0] == "healthz" && n == 1) {
    if (method(c, {"GET"})) json(c, 200, {{"ok", true}});
    return;
  }
  if (s[0] == "auth") {
    if (n == 2 && s[1] == "refresh") {
      if (method(c, {"POST"})) refresh(c);
      return;
    }
    if (n == 2 && s[1] == "cli") {
      if (method(c, {"GET"})) cliSignIn(c);
      return;
    }
    if (n == 3 && s[1] == "cli" && s[2] == "remote") {
      if (method(c, {"GET"})) remoteSignIn(c);
      return;
    }
  }
  if (s[0] == "users" && n == 2 && s[1] == "profile") {
    if (method(c, {"GET"}) && auth(c)) profile(c);
    return;
  }
  if (s[0] == "multimedia" && n >= 2 && n <= 3 && s[1] == "models") {
    if (!method(c, {"GET"}) || !auth(c)) return;
    // Held until the answer is written, since findModel() returns a pointer into models_ that a
    // change to the list would invalidate.
    std::lock_guard lock(mu_);
    if (n == 2) {
      json(c, 200, {{"data", models_}});
      return;
    }
    const Json* m = findModel(s[2]);
    if (!m) {
      error(c, 404, "model not found");
      return;
    }
    json(c, 200, {{"data", *m}});
    return;
  }
  if (s[0] == "storage" && n == 4) {
    if (!method(c, {"GET"})) return;
    // Storage links carry no bearer token; the signature takes its place. It covers the key and
    // the expiry together, so changing either one in the link gives a 403.
    std::string key = s[1] + "/" + s[2] + "/" + s[3];
    auto expires = c.query["expires"];
    if (c.query["sig"] != signature(key + "\n" + expires)) {
      error(c, 403, "invalid or missing signature");
      return;
    }
    // Tested after the signature, so the number parsed here is the text that was signed, and an
    // altered expiry is reported as a bad signature.
    if (expires.empty() || std::stoll(expires) < UnixNow()) {
      error(c, 403, "signed URL expired");
      return;
    }
    std::shared_ptr<StoredFile> f;
    {
      // Copying the shared pointer keeps the file alive while it is sent, even if the map entry is
      // removed after the lock is released.
      std::lock_guard lock(mu_);
      auto it = files_.find(key);
      if (it != files_.end()) f = it->second;
    }
    if (!f) {
      error(c, 404, "file not found");
      return;
    }
    serveFile(c, f);
    return;
  }
  if (s[0] == "shop") {
    if (method(c, {"GET"})) shop(c);
    return;
  }
  if (s[0] == "workspaces" && n >= 3) {
    const std::string& ws = s[1];
    if (n == 4 && s[2] == "multimedia" && s[3] == "generate") {
      if (method(c, {"POST"}) && auth(c) && workspace(c, ws)) generate(c, ws);
      return;
    }
    // The path ending in asset passes an empty file name to jobAsset(), while assets/<name> passes
    // the name, so one handler serves both forms.
    if (n >= 4 && s[2] == "multimedia" && s[3] == "generations") {
      if (!method(c, {"GET"}) || !auth(c) || !workspace(c, ws)) return;
      if (n == 4) jobList(c, ws);
      else if (n == 5) jobStatus(c, ws, s[4]);
      else if (n == 6 && s[5] == "asset") jobAsset(c, ws, s[4], "");
      else if (n == 7 && s[5] == "assets") jobAsset(c, ws, s[4], s[6]);
      else error(c, 404, "not found");
      return;
    }
    if (n == 4 && s[2] == "canvas") {
      if (method(c, {"GET"}) && auth(c) && workspace(c, ws)) canvasGet(c, ws, s[3]);
      return;
    }
    if (n == 5 && s[2] == "canvas" && s[4] == "content") {
      if (method(c, {"PATCH"}) && auth(c) && workspace(c, ws)) canvasPatch(c, ws, s[3]);
      return;
    }
    // Segment 4 is the turn, and the last segment picks the step: begin or finalize.
    if (n == 7 && s[2] == "velder" && s[3] == "turns" && s[5] == "attachments") {
      if (!method(c, {"POST"}) || !auth(c) || !workspace(c, ws)) return;
      if (s[6] == "begin") attachBegin(c, ws, s[4]);
      else if (s[6] == "finalize") attachFinalize(c, ws, s[4]);
      else error(c, 404, "not found");
      return;
    }
    if (n == 3 && s[2] == "scrape") {
      if (method(c, {"POST"}) && auth(c) && workspace(c, ws)) scrape(c, ws);
      return;
    }
  }
  error(c, 404, "not found");
}

// ---- helpers ----

void Service::json(Ctx& c, int status, const Json& body) {
  c.res.status = status;
  c.res.set_content(Dump(body), "application/json");
}

void Service::error(Ctx& c, int status, const std::string& message) { json(c, status, {{"error", message}}); }

bool Service::jsonBody(Ctx& c, Json& body) {
  if (ParseJson(c.req.body, body) && body.is_object()) return true;
  error(c, 400, "request body must be a JSON object");
  return false;
}

// A match returns at once, so on failure the loop has visited the whole list and Allow is
// complete: GET and POST become "GET, POST".
bool Service::method(Ctx& c, std::initializer_list<const char*> allowed) {
  std::string list;
  for (const char* m : allowed) {
    if (c.req.method == m || (c.req.method == "HEAD" && std::string(m) == "GET")) return true;
    list += (list.empty() ? "" : ", ") + std::string(m);
  }
  c.res.set_header("Allow", list);
  error(c, 405, "method not allowed");
  return false;
}

// Copies the token's data into the context under the lock, so later checks and handlers read it
// without locking. The revoked test comes first, so a token both revoked and expired is reported
// as revoked.
bool Service::auth(Ctx& c) {
  std::string h = c.req.get_header_value("Authorization");
  if (h.rfind("Bearer ", 0) == 0) {
    std::string token = h.substr(7);
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it != tokens_.end()) {
      const TokenInfo& t = it->second;
      if (t.revoked) {
        error(c, 401, "token revoked");
        return false;
      }
      // The flag expires a token at once whatever its time says. An expiresAt of 0 means no time
      // limit, and the second named by expiresAt already counts as expired.
      if (t.expired || (t.expiresAt > 0 && UnixNow() >= t.expiresAt)) {
        error(c, 401, "token expired");
        return false;
      }
      c.token = token;
      c.tokenInfo = t;
      return true;
    }
  }
  error(c, 401, "unauthorized");
  return false;
}

// A token belongs to exactly one workspace. Call after auth(); before it, tokenInfo holds the
// defaults, which name the demo workspace.
bool Service::workspace(Ctx& c, const std::string& ws) {
  if (c.tokenInfo.ws == ws) return true;
  error(c, 403, "no access to workspace \"" + ws + "\"");
  return false;
}

// Locks mu_ itself, so a caller that already holds it would deadlock.
std::string Service::issueToken(const std::string& ws, const std::string& email, int64_t ttlSeconds) {
  std::string token = "qvt_" + RandomHex(20);
  TokenInfo t;
  t.ws = ws;
  t.email = email;
  t.expiresAt = UnixNow() + ttlSeconds;
  // The refresh window is 30 days, 2592000 seconds, and does not depend on the token's own
  // lifetime.
  t.refreshUntil = UnixNow() + 30 * 24 * 3600;
  std::lock_guard lock(mu_);
  tokens_[token] = t;
  return token;
}

// Hashes the secret, a newline and the text, and keeps the first 32 hex digits, which is 128 bits.
// Links are checked by computing this again, so both sides must pass exactly the same text.
std::string Service::signature(const std::string& what) const {
  // The stand-in links libcrypto itself, so the digest cannot fail to load.
  auto digest = quorvel::util::SHA256Hex(secret_ + "\n" + what);
  if (!digest.ok()) throw std::runtime_error(digest.err.text());
  return digest.value.substr(0, 32);
}

std::string Service::storageUrl(const std::string& key) {
  // key is "ws/owner/name"; each part becomes one encoded path segment.
  std::string path;
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    // For "ws-demo/job1/a.png" the slashes are at 7 and 12, so the parts start at 0, 8 and 13. The
    // last part runs to the end of the key, and start is not used after it.
    size_t slash = i < 2 ? key.find('/', start) : std::string::npos;
    path += "/" + quorvel::api::PathSegment(
                      key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    start = slash + 1;
  }
  std::string expires = std::to_string(UnixNow() + 24 * 3600);
  // The plain key is signed, not its encoded path, because route() joins the key again from the
  // split segments before it checks the signature.
  return base_ + "/storage" + path + "?expires=" + expires + "&sig=" + signature(key + "\n" + expires);
}

void Service::serveFile(Ctx& c, const std::shared_ptr<StoredFile>& f) {
  // As an object store: a validator of the content (an ETag, and the time
  // the stand-in started as Last-Modified), and Range honoured only while
  // If-Range, when sent, names the current one.
  std::string etag;
  // The tag of a synthetic file comes from its seed and size, which fix its bytes, so nothing has
  // to be generated to name it. The letters s and d keep the two kinds of tag apart.
  if (f->synthetic) {
    etag = "\"s" + std::to_string(f->seed) + "-" + std::to_string(f->syntheticSize) + "\"";
  } else {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char ch : f->data) h = (h ^ ch) * 1099511628211ULL;
    etag = "\"d" + std::to_string(h) + "\"";
  }
  c.res.set_header("ETag", etag);
  c.res.set_header("Last-Modified", startedHTTPDate_);
  const std::string ifRange = c.req.get_header_value("If-Range");
  // Without If-Range a range is honoured. With it, the value must equal the current tag or the
  // start date as exact text; an outdated tag makes the client receive the whole file instead of a
  // piece of different content.
  const bool whole = c.noRanges || (!ifRange.empty() && ifRange != etag && ifRange != startedHTTPDate_);
  if (whole) {
    // The handler's request is the server's own object: with no ranges left
    // httplib answers 200 with the whole body.
    const_cast<httplib::Request&>(c.req).ranges.clear();
  } else {
    c.res.set_header("Accept-Ranges", "bytes");
  }
  // The providers run after this method has returned, so they capture the counter and the file by
  // value and share ownership instead of referring to this call's locals.
  auto sent = fileBytesSent_;
  // The status stays unset so that httplib answers a Range request with 206.
  if (f->synthetic) {
    // Deterministic bytes made on the fly, so a huge asset never sits in memory.
    uint64_t seed = f->seed;
    c.res.set_content_provider(f->syntheticSize, f->contentType,
                               [seed, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 size_t len = std::min(length, sizeof buf);
                                 for (size_t i = 0; i < len; i++) {
                                   // Each byte depends only on the seed and its absolute offset,
                                   // so a resumed download fits the part already received. Offset
                                   // 10 uses word 1 plus the seed and, as 10 % 8 is 2, shifts
                                   // right by 16 bits.
                                   uint64_t x = (offset + i) / 8 + seed;
                                   x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
                                   x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
                                   x ^= x >> 31;
                                   buf[i] = static_cast<char>(x >> (((offset + i) % 8) * 8));
                                 }
                                 // Returning false ends the transfer when the write fails, and the
                                 // failed piece is not counted. At most 64 KiB go out per call;
                                 // httplib calls again with the next offset.
                                 if (!sink.write(buf, len)) return false;
                                 *sent += len;
                                 return true;
                               });
    return;
  }
  c.res.set_content_provider(f->data.size(), f->contentType,
                             [f, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t len = std::min<size_t>(length, 1 << 16);
                               if (!sink.write(f->data.data() + offset, len)) return false;
                               *sent += len;
                               return true;
                             });
}

// Returns a pointer into models_, or null when no key matches. Hold mu_ for as long as the pointer
// is used.
const Json* Service::findModel(const std::string& key) const {
  for (const auto& m : models_) {
    if (m.value("model_key", "") == key) return &m;
  }
  return nullptr;
}

// ---- auth and the web app ----

void Service::refresh(Ctx& c) {
  std::string h = c.req.get_header_value("Authorization");
  std::string token = h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
  TokenInfo info;
  {
    // The data is copied and the lock released at the end of this block, because issueToken()
    // below takes the same mutex.
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (token.empty() || it == tokens_.end()) {
      error(c, 401, "unauthorized");
      return;
    }
    info = it->second;
  }
  if (info.revoked || !info.refreshable || (info.refreshUntil > 0 && UnixNow() >= info.refreshUntil)) {
    error(c, 401, "token can no longer be refreshed; log in again");
    return;
  }
  std::string fresh = issueToken(info.ws, info.email, 3600);
  // Read back from the map so that the answer carries the very times that issueToken() stored.
  std::lock_guard lock(mu_);
  const TokenInfo& t = tokens_[fresh];
  json(c, 200, {{"success", true}, {"token", fresh}, {"expires_at", t.expiresAt}, {"refresh_until", t.refreshUntil}});
}

void Service::profile(Ctx& c) {
  std::string name = c.tokenInfo.ws == kDemoWorkspace ? kDemoWorkspaceName : c.tokenInfo.ws;
  json(c, 200, {{"id", "user_demo"},
                {"email", c.tokenInfo.email},
                {"name", "Demo User"},
                {"workspaces", Json::array({{{"id", c.tokenInfo.ws}, {"name", name}}})}});
}

void Service::cliSignIn(Ctx& c) {
  const std::string state = c.query["state"];
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(c.query["port"], &used);
    // stoi stops at the first character that is not a digit: "80a" gives 80 with 2 of 3 characters
    // used, and is turned into 0 here. Port 0 then stands for every parse failure in the range
    // test below.
    if (used != c.query["port"].size()) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (port < 1 || port > 65535 || state.empty()) {
    c.res.status = 400;
    c.res.set_content(
        ErrorPage("Invalid sign-in link", "The link needs a port and a state; run `quorvel login` again."),
        "text/html; charset=utf-8");
    return;
  }
  std::string token = issueToken(kDemoWorkspace, kDemoEmail, 3600);
  TokenInfo t;
  {
    std::lock_guard lock(mu_);
    t = tokens_[token];
  }
  // The state from the link goes back unchanged beside the token, so the receiver can match the
  // answer to the sign-in it started.
  Json payload = {{"token", token},
                  {"expires_at", t.expiresAt},
                  {"refresh_until", t.refreshUntil},
                  {"state", state},
                  {"workspace_id", kDemoWorkspace},
                  {"workspace_name", kDemoWorkspaceName},
                  {"user_email", kDemoEmail}};
  c.res.set_content(CliSignInPage(port, payload, c.query["auto"] == "1"), "text/html; charset=utf-8");
}

void Service::remoteSignIn(Ctx& c) {
  std::string token = issueToken(kDemoWorkspace, kDemoEmail, 3600);
  // Unlike the payload of cliSignIn(), this one has no state or expiry times. It is passed to the
  // page as Base64 of the JSON text.
  Json payload = {{"token", token},
                  {"workspace_id", kDemoWorkspace},
                  {"workspace_name", kDemoWorkspaceName},
                  {"user_email", kDemoEmail}};
  c.res.set_content(RemoteSignInPage(quorvel::util::Base64Encode(Dump(payload)), kDemoEmail, kDemoWorkspaceName),
                    "text/html; charset=utf-8");
}

void Service::shop(Ctx& c) {
  const auto& s = c.seg;
  if (s.size() == 1) {
    c.res.set_content(ShopIndexPage(), "text/html; charset=utf-8");
    return;
  }
  if (s[1] == "gallery") {
    gallery(c);
    return;
  }
  // Looked up once for both product pages and images. An unknown product leaves p null, skips both
  // branches and ends in the HTML 404.
  const Product* p = s.size() >= 3 ? FindProduct(s[2]) : nullptr;
  if (s.size() == 3 && s[1] == "products" && p) {
    c.res.set_content(ProductPage(*p), "text/html; charset=utf-8");
    return;
  }
  if (s.size() == 4 && s[1] == "images" && p) {
    std::string file = s[3];
    std::string num = file.substr(0, file.find('.'));
    int n = 0;
    try {
      n = std::stoi(num);
    } catch (const std::exception&) {
      n = 0;
    }
    const std::string path = ProductImagePath(*p, n);
    // stoi also accepts text such as "3x", so the requested name must equal the file name built
    // for n. Otherwise one picture could be stored under several keys.
    if (n >= 1 && n <= p->images && path.substr(path.rfind('/') + 1) == file) {
      std::string key = "shop/" + p->slug + "/" + file;
      std::shared_ptr<StoredFile> f;
      {
        std::lock_guard lock(mu_);
        auto it = files_.find(key);
        if (it != files_.end()) f = it->second;
      }
      if (!f) {
        f = std::make_shared<StoredFile>();
        // Drawn on first request and outside the lock, with a seed taken from the key so that it
        // stays the same for one file.
        f->data = MakePicture(480, 480, Fnv1a(key));
        f->contentType = "image/png";
        f->ext = ".png";
        f->assetType = "image";
        std::lock_guard lock(mu_);
        // Two first requests may both draw the picture. emplace keeps the one stored first, and
        // the other request still serves its own copy.
        files_.emplace(key, f);
      }
      serveFile(c, f);
      return;
    }
  }
  c.res.status = 404;
  c.res.set_content(ErrorPage("Not found", "No such page in the demo shop."), "text/html; charset=utf-8");
}

// /shop/gallery?images=N&bytes=B: a page of N pictures (default 12, at most
// 100); /shop/gallery/images/<n>.png?bytes=B: one of them, B synthetic bytes
// when B >= 0, else a real picture.
void Service::gallery(Ctx& c) {
  const auto& s = c.seg;
  // Missing, unreadable or overflowing values give the fallback, and others are clamped:
  // images=500 becomes 100, images=abc becomes 12.
  auto number = [&](const char* key, long long fallback, long long lo, long long hi) {
    const std::string& v = c.query[key];
    long long x = fallback;
    try {
      if (!v.empty()) x = std::stoll(v);
    } catch (const std::exception&) {
      x = fallback;
    }
    return std::clamp(x, lo, hi);
  };
  // The default of -1 selects a real picture; the upper limit is 4 GiB.
  const long long bytes = number("bytes", -1, -1, 1LL << 32);
  if (s.size() == 2) {
    c.res.set_content(GalleryPage(static_cast<int>(number("images", 12, 0, 100)), bytes), "text/html; charset=utf-8");
    return;
  }
  int n = 0;
  // The length test requires at least one character before ".png". Whatever fails to parse leaves
  // n at 0, which the range test below turns into a 404.
  if (s.size() == 4 && s[2] == "images" && s[3].size() > 4 && s[3].substr(s[3].size() - 4) == ".png") {
    try {
      n = std::stoi(s[3].substr(0, s[3].size() - 4));
    } catch (const std::exception&) {
      n = 0;
    }
  }
  if (n < 1 || n > 100) {
    c.res.status = 404;
    c.res.set_content(ErrorPage("Not found", "No such picture in the gallery."), "text/html; charset=utf-8");
    return;
  }
  // The size is part of the key, so picture 3 at 1000 bytes and the real picture 3, stored as
  // "shop/gallery/3/-1", are separate files with different seeds.
  const std::string key = "shop/gallery/" + std::to_string(n) + "/" + std::to_string(bytes);
  std::shared_ptr<StoredFile> f;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it != files_.end()) f = it->second;
  }
  if (!f) {
    f = std::make_shared<StoredFile>();
    f->contentType = "image/png";
    f->ext = ".png";
    f->assetType = "image";
    f->seed = Fnv1a(key);
    if (bytes >= 0) {
      // Only the length and the seed are stored; serveFile() makes the bytes while sending.
      f->synthetic = true;
      f->syntheticSize = static_cast<uint64_t>(bytes);
    } else {
      f->data = MakePicture(640, 480, f->seed);
    }
    std::lock_guard lock(mu_);
    files_.emplace(key, f);
  }
  serveFile(c, f);
}

// ---- scraping ----

void Service::scrape(Ctx& c, const std::string& /*ws*/) {
  Json body;
  if (!jsonBody(c, body)) return;
  if (!body.contains("url") || !body["url"].is_string() || Trim(body["url"].get<std::string>()).empty()) {
    error(c, 400, "url is required");
    return;
  }
  int maxImages = 12;
  if (body.contains("max_images") && !body["max_images"].is_null()) {
    if (!body["max_images"].is_number_integer()) {
      error(c, 400, "max_images must be an integer");
      return;
    }
    long long m = body["max_images"].get<long long>();
    // Zero and negative values mean the default of 12, and 250 becomes 100. The limit is applied
    // as long long before narrowing, so a huge number cannot wrap.
    maxImages = m <= 0 ? 12 : static_cast<int>(std::min<long long>(m, 100));
  }
  std::string url = Trim(body["url"].get<std::string>());
  if (url.rfind("https://", 0) == 0) {
    error(c, 400, "scrape failed: the local stand-in reaches only http pages on this machine");
    return;
  }
  if (url.rfind("http://", 0) != 0) {
    error(c, 400, "invalid url \"" + url + "\"");
    return;
  }
  size_t hostStart = 7, pathStart = url.find_first_of("/?#", hostStart);
  std::string authority =
      url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  std::string pathAndQuery = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
  if (pathAndQuery.empty() || pathAndQuery[0] != '/') pathAndQuery = "/" + pathAndQuery;
  std::string host = authority;
  int port = 80;
  // An IPv6 address has colons of its own, so a closing bracket at the end means no port was
  // given. "[::1]:8080" splits at its last colon into "[::1]" and 8080.
  if (size_t colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']') {
    host = authority.substr(0, colon);
    try {
      port = std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
      // Rejected by the port range test below, after the host has been checked.
      port = -1;
    }
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
    error(c, 400, "scrape failed: the local stand-in reaches only pages on 127.0.0.1 or localhost");
    return;
  }
  if (port < 1 || port > 65535) {
    error(c, 400, "invalid url \"" + url + "\"");
    return;
  }
  // The brackets belong to URL syntax only; the client takes the bare IPv6 address.
  httplib::Client client(host == "[::1]" ? "::1" : host, port);
  client.set_connection_timeout(5);
  client.set_read_timeout(15);
  client.set_follow_location(true);
  auto res = client.Get(pathAndQuery);
  // From here on failures belong to the fetched page and answer 502, while bad input above answers
  // 400.
  if (!res) {
    error(c, 502, "scrape failed: could not fetch " + url + ": " + httplib::to_string(res.error()));
    return;
  }
  if (res->status != 200) {
    error(c, 502, "scrape failed: " + url + " answered " + std::to_string(res->status));
    return;
  }
  ScrapedPage page = ExtractProduct(res->body, url);
  // Only shortens the list, keeping the images that ExtractProduct() put first.
  if (page.images.size() > static_cast<size_t>(maxImages)) page.images.resize(static_cast<size_t>(maxImages));
  json(c, 200,
       {{"success", true},
        {"data",
         {{"url", url},
          {"title", page.title},
          {"description", page.description},
          {"price", page.price},
          {"currency", page.currency},
          {"images", page.images},
          {"markdown", page.markdown},
          {"provider", "standin-reader"}}}});
}

}  // namespace standin
