// Canvases with optimistic versioning, and turn attachments with upload slots
// served by the stand-in itself.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>

#include "clock.h"
#include "service.h"

namespace standin {

// Answers canvas reads and writes and runs file attachments in three steps: attachBegin creates
// slots with signed upload URLs, handleUpload fills a slot, and attachFinalize reports on each
// requested id. The handlers meet only in the canvases_ and slots_ maps, which they touch while
// holding mu_. Request bodies are parsed and checked before that lock is taken. Refusals are
// written straight into the response, after which the handler changes nothing more in the canvas
// or slot. Versions are bounded by 2^52, within the range where a double still holds every whole
// number exactly.
constexpr int64_t kMaxVersion = int64_t{1} << 52;

Json Service::canvasJson(const Canvas& cv) const {
  return {{"id", cv.id},
          {"workspace_id", cv.ws},
          {"user_id", cv.userId},
          {"name", cv.name},
          {"description", cv.description},
          {"content", cv.content},
          {"created_at", cv.createdAt},
          {"updated_at", cv.updatedAt},
          {"asset_urls", cv.assetUrls}};
}

// The deep nesting is spliced into the finished text rather than built as nested values. The added
// object's children become one pair of brackets fewer than the level count: 3 gives [[]], and 1
// gives null. Zero or less returns the plain canvas.
std::string Service::canvasText(const Canvas& cv, int deepObjectLevels) const {
  Json doc = canvasJson(cv);
  if (deepObjectLevels <= 0) return Dump(doc);
  // A marker value stands where the nesting goes: control characters are
  // written escaped, so its text is a fixed, unusual sequence.
  const std::string marker = "\"\\u0001deep-object\\u0001\"";
  // doc is a fresh copy, so repairing its content and adding an object never alters the stored
  // canvas.
  Json& content = doc["content"];
  if (!content.is_object()) content = Json::object();
  if (!content.contains("objects") || !content["objects"].is_array()) content["objects"] = Json::array();
  // The literal is split after \x01 because a hex escape would otherwise take in the letters "dee"
  // as further digits. The id carries no control characters, so it cannot be mistaken for the
  // marker.
  content["objects"].push_back({{"id", "deep-object"}, {"type", "group"}, {"children", "\x01" "deep-object\x01"}});
  std::string text = Dump(doc);
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return text;
  const size_t levels = static_cast<size_t>(deepObjectLevels) - 1;
  return text.replace(at, marker.size(), levels == 0 ? "null" : std::string(levels, '[') + std::string(levels, ']'));
}

void Service::canvasGet(Ctx& c, const std::string& ws, const std::string& id) {
  std::lock_guard lock(mu_);
  settle(MonotonicSeconds());
  // The key joins workspace and canvas id, so a canvas asked for under another workspace is not
  // found.
  auto it = canvases_.find(ws + "/" + id);
  if (it == canvases_.end()) {
    error(c, 404, "canvas not found");
    return;
  }
  c.res.status = 200;
  c.res.set_content(canvasText(it->second, c.deepCanvasObject), "application/json");
}

// Checks run in a fixed order: the shape of the body (400), the canvas (404), the version (409),
// then the guard against emptying it (400). A successful write replaces the whole objects array
// and leaves the other content fields alone.
void Service::canvasPatch(Ctx& c, const std::string& ws, const std::string& id) {
  Json body;
  if (!jsonBody(c, body)) return;
  if (!body.contains("version") || !body["version"].is_number()) {
    error(c, 400, "version is required");
    return;
  }
  if (!body.contains("objects") || !body["objects"].is_array()) {
    error(c, 400, "objects must be an array");
    return;
  }
  std::set<std::string> ids;
  for (const auto& o : body["objects"]) {
    if (!o.is_object()) {
      error(c, 400, "objects must be an array of objects");
      return;
    }
    if (!o.contains("id") || (!o["id"].is_string() && !o["id"].is_number()) ||
        (o["id"].is_string() && o["id"].get<std::string>().empty())) {
      error(c, 400, "every object needs an id");
      return;
    }
    // Numeric ids are compared by their JSON text, so 7 and "7" count as duplicates.
    std::string oid = o["id"].is_string() ? o["id"].get<std::string>() : Dump(o["id"]);
    if (!ids.insert(oid).second) {
      error(c, 400, "duplicate object id \"" + oid + "\"");
      return;
    }
  }
  // Only a JSON true confirms; 1 or "true" counts as not confirmed.
  const bool confirmDelete =
      body.contains("confirmDelete") && body["confirmDelete"].is_boolean() && body["confirmDelete"].get<bool>();
  std::lock_guard lock(mu_);
  settle(MonotonicSeconds());
  auto it = canvases_.find(ws + "/" + id);
  if (it == canvases_.end()) {
    error(c, 404, "canvas not found");
    return;
  }
  Canvas& cv = it->second;
  // Reads the stored version afresh at each call, so later uses see the increments made in
  // between. A missing or non-numeric version counts as 0.
  auto version = [&] {
    return cv.content.contains("version") && cv.content["version"].is_number()
               ? WholeNumber(cv.content["version"], 0, kMaxVersion)
               : 0;
  };
  // With one such write pending and the canvas at version 4, a client sending 4 finds it at 5 and
  // gets a 409 with current_version 5. Each request that reaches this point uses up one, so a
  // retry with 5 can then succeed.
  if (cv.concurrentWrites > 0) {
    // Another editor saves first, so this write is based on a stale version.
    cv.concurrentWrites--;
    cv.content["version"] = version() + 1;
    cv.updatedAt = Rfc3339Now();
  }
  const int64_t sent = WholeNumber(body["version"], -1, kMaxVersion);
  if (sent != version()) {
    json(c, 409,
         {{"error", "version_conflict: the canvas is at version " + std::to_string(version()) +
                        " but the write was based on version " + std::to_string(sent)},
          {"code", "version_conflict"},
          {"current_version", version()}});
    return;
  }
  // Sending an empty list is refused only if it would remove something; a canvas that is already
  // empty accepts it without confirmation.
  const bool hadObjects =
      cv.content.contains("objects") && cv.content["objects"].is_array() && !cv.content["objects"].empty();
  if (body["objects"].empty() && hadObjects && !confirmDelete) {
    error(c, 400, "refusing to remove every object from the canvas without confirmDelete");
    return;
  }
  cv.content["objects"] = body["objects"];
  cv.content["version"] = version() + 1;
  cv.updatedAt = Rfc3339Now();
  c.res.status = 200;
  // The reply carries the new version, which the client needs as the base of its next write.
  c.res.set_content(canvasText(cv, c.deepCanvasObject), "application/json");
}

// ---- attachments ----

void Service::attachBegin(Ctx& c, const std::string& ws, const std::string& turn) {
  Json body;
  if (!jsonBody(c, body)) return;
  if (!body.contains("files") || !body["files"].is_array() || body["files"].empty()) {
    error(c, 400, "files must be a non-empty array");
    return;
  }
  if (body["files"].size() > 20) {
    error(c, 400, "at most 20 files can be attached at once");
    return;
  }
  const auto& files = body["files"];
  // Every entry is checked before the first slot is made, so a refused request leaves no slots
  // behind. Errors name the entry by its zero-based index, as in files[2].name.
  for (size_t i = 0; i < files.size(); i++) {
    const Json& f = files[i];
    std::string at = "files[" + std::to_string(i) + "]";
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>().empty()) {
      error(c, 400, at + ".name is required");
      return;
    }
    if (!f.contains("size_bytes") || !f["size_bytes"].is_number_integer() || f["size_bytes"].get<int64_t>() < 0) {
      error(c, 400, at + ".size_bytes must be a non-negative integer");
      return;
    }
    if (f.contains("mime_type") && !f["mime_type"].is_string()) {
      error(c, 400, at + ".mime_type must be a string");
      return;
    }
  }
  Json slots = Json::array();
  // Held over the whole loop, so the slots of one request get consecutive sequence numbers.
  std::lock_guard lock(mu_);
  for (const auto& f : files) {
    UploadSlot s;
    s.id = "slot_" + RandomHex(8);
    s.turn = turn;
    s.ws = ws;
    s.name = f["name"];
    s.mime = f.value("mime_type", "");
    s.announced = f["size_bytes"];
    s.method = settings_.uploadMethod;
    s.sig = signature("upload\n" + s.id);
    s.seq = ++slotSeq_;
    slots.push_back({{"id", s.id}, {"name", s.name}, {"upload_url", base_ + "/uploads/" + s.id + "?sig=" + s.sig},
                     {"method", s.method}});
    // The move must come last: the reply entry above still reads the slot's fields.
    slots_[s.id] = std::move(s);
  }
  json(c, 200, {{"success", true}, {"slots", slots}});
}

void Service::handleUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // Counted from the start, so an injected delay counts as time in flight.
  {
    std::lock_guard lock(mu_);
    maxUploadsInFlight_ = std::max(maxUploadsInFlight_, ++uploadsInFlight_);
  }
  // Lowers the in-flight count on every way out, including the early return. Its destructor takes
  // mu_ itself, so the other locks in this function sit in inner blocks that end before it runs.
  struct Leave {
    Service* s;
    ~Leave() {
      std::lock_guard lock(s->mu_);
      s->uploadsInFlight_--;
    }
  } leave{this};
  Ctx c{req, res, {}, {}, {}, {}, {}, 0};
  if (!prepare(c)) {
    // Reads and discards the body; returning true asks for the next chunk.
    reader([](const char*, size_t) { return true; });
    return;
  }
  std::optional<Fault> fault = faults_.take(req.method, c.path);
  bool answered = false;
  // A fault may already have answered the request. The body is still read, hashed and logged, but
  // the slot is then left untouched.
  if (fault) applyFault(c, *fault, answered);
  // The body is read in every case so the connection stays usable.
  const std::string id = c.seg.size() == 2 ? c.seg[1] : "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  uint64_t received = 0;
  std::string kept;
  reader([&](const char* data, size_t len) {
    EVP_DigestUpdate(md.get(), data, len);
    received += len;
    // Only the first 16 MiB are kept, with the chunk that crosses the limit cut to fit. The digest
    // and the byte count still cover the whole body.
    if (kept.size() < (16u << 20)) kept.append(data, std::min(len, (16u << 20) - kept.size()));
    return true;
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  std::string hex;
  for (unsigned int i = 0; i < dlen; i++) {
    static const char* h = "0123456789abcdef";
    hex += h[digest[i] >> 4];
    hex += h[digest[i] & 15];
  }
  logRequest(c, received, false);
  // The first failing check decides the answer: unknown slot, signature, method, a status
  // configured for the file name, then size. The slot changes only in the final branch, so a
  // refused upload still counts as not received.
  if (!answered) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) {
      error(c, 404, "upload slot not found");
    } else if (c.query["sig"] != it->second.sig) {
      error(c, 403, "invalid upload signature");
    } else if (req.method != (it->second.method.empty() ? std::string("POST") : it->second.method)) {
      error(c, 405, "this slot takes " + (it->second.method.empty() ? std::string("POST") : it->second.method));
    } else if (auto st = settings_.uploadStatusByName.find(it->second.name);
               st != settings_.uploadStatusByName.end() && st->is_number_integer()) {
      error(c, st->get<int>(), "upload of " + it->second.name + " refused");
    } else if (static_cast<int64_t>(received) != it->second.announced) {
      error(c, 400, "size mismatch: announced " + std::to_string(it->second.announced) + " bytes, received " +
                        std::to_string(received));
    } else {
      UploadSlot& s = it->second;
      s.uploaded = true;
      s.received = received;
      s.sha256 = hex;
      s.data = std::move(kept);
      s.contentType = req.get_header_value("Content-Type");
      s.uploadMethod = req.method;
      s.chunked = ToLower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
      s.hadLength = req.has_header("Content-Length");
      json(c, 200, {{"ok", true}, {"id", s.id}, {"size_bytes", received}});
    }
  }
  // Comes last because it acts on the response already filled in above; a negative value means no
  // cut.
  if (fault && fault->dropAfterBytes >= 0) {
    DropAfter(res, static_cast<size_t>(fault->dropAfterBytes), fault->stallMs, stopper_);
  }
}

// A bad id does not fail the request. Each id gets its own entry in the list, in the order sent,
// and the overall answer is 200.
void Service::attachFinalize(Ctx& c, const std::string& ws, const std::string& turn) {
  Json body;
  if (!jsonBody(c, body)) return;
  if (!body.contains("ids") || !body["ids"].is_array() || body["ids"].empty()) {
    error(c, 400, "ids must be a non-empty array");
    return;
  }
  Json deliveries = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& idv : body["ids"]) {
    std::string id = idv.is_string() ? idv.get<std::string>() : Dump(idv);
    auto it = slots_.find(id);
    // A slot of another turn or workspace gets the same answer as one that does not exist.
    if (it == slots_.end() || it->second.turn != turn || it->second.ws != ws) {
      deliveries.push_back({{"id", id}, {"name", ""}, {"status", "failed"}, {"error", "unknown upload slot"}});
      continue;
    }
    UploadSlot& s = it->second;
    if (!s.uploaded) {
      deliveries.push_back(
          {{"id", id}, {"name", s.name}, {"status", "failed"}, {"error", "no upload received for this slot"}});
      continue;
    }
    // Delivery succeeds unless the settings name another status for this file name. Any other
    // status adds an error text and leaves the slot's delivered flag as it was.
    std::string status = "delivered";
    auto st = settings_.deliveryStatusByName.find(s.name);
    if (st != settings_.deliveryStatusByName.end() && st->is_string()) status = st->get<std::string>();
    Json d = {{"id", id}, {"name", s.name}, {"status", status}};
    if (status == "delivered") s.delivered = true;
    else d["error"] = "the turn did not accept this file";
    deliveries.push_back(d);
  }
  json(c, 200, {{"success", true}, {"deliveries", deliveries}});
}

}  // namespace standin
