// Control endpoints under /__control (never faulted, never logged, no token
// needed) and the demo state the service starts with.
#include <algorithm>

#include "clock.h"
#include "media.h"
#include "service.h"

namespace standin {

namespace {

// The unpadded URL-safe base64 of the parts of a JSON web token.
std::string base64Url(std::string_view data) {
  return quorvel::util::Base64Encode(data, quorvel::util::Base64Alphabet::URL, false);
}

}  // namespace

// Puts the service back to its starting state. It locks mu_ itself, so a caller must not hold it.
// The job counter jobSeq_ is left alone, so jobs made after a reset still get higher sequence
// numbers than earlier ones.
void Service::resetState(bool seed) {
  faults_.clear();
  std::lock_guard lock(mu_);
  // Defaults first, then the start options on top, so changes made through the settings endpoint
  // are dropped.
  settings_ = Settings{};
  settings_.jobSeconds = opts_.jobSeconds;
  settings_.assetBytes = opts_.assetBytes;
  models_ = BuiltInCatalogue();
  tokens_.clear();
  // The demo token exists even when no demo data is seeded; without it a fresh service would know
  // no token at all.
  tokens_[kDemoToken] = TokenInfo{};
  jobs_.clear();
  files_.clear();
  canvases_.clear();
  slots_.clear();
  maxUploadsInFlight_ = 0;
  nextJobs_.clear();
  requests_.clear();
  // Has to come last, because it fills the jobs, files and canvases emptied above. It runs under
  // the lock taken here.
  if (seed) seedDemo();
}

// A demo canvas with a background, a generated picture, a headline, a
// generated video, a cut-down of it and a logo (the last two in the older
// snake_case shape); the two generations exist as finished jobs. Call with mu_ held.
void Service::seedDemo() {
  const std::string ws = kDemoWorkspace;
  const int64_t hourAgo = UnixMillisNow() - 3600 * 1000;
  // Enters one finished generation: a job and its file, which share a single StoredFile through
  // the pointer. The file key must have the form workspace/job/1.ext, because the canvas below
  // builds its storage URLs from the same path.
  auto seedJob = [&](const std::string& id, const std::string& model, const std::string& type,
                     const std::string& prompt, std::shared_ptr<StoredFile> file, int64_t createdMs, int64_t cost) {
    Job j;
    j.id = id;
    j.ws = ws;
    j.model = model;
    j.type = type;
    j.capability = type == "video" ? "text_to_video" : "text_to_image";
    j.provider = "google";
    j.prompt = prompt;
    j.input = {{"prompt", prompt}};
    j.createdMs = createdMs;
    // Two clocks are in play: createdMs is wall-clock time for display, startedAt is monotonic.
    // With a start an hour back and a duration of 0 seconds, the job is over from the beginning.
    j.startedAt = MonotonicSeconds() - 3600;
    j.seconds = 0;
    j.cost = j.estimatedCost = cost;
    j.settled = true;
    j.seq = ++jobSeq_;
    j.files.push_back(file);
    files_[ws + "/" + id + "/1" + file->ext] = file;
    jobs_[id] = std::move(j);
  };
  auto picture = [](int w, int h, uint64_t seed) {
    auto f = std::make_shared<StoredFile>();
    f->data = MakePicture(w, h, seed);
    f->contentType = "image/png";
    f->ext = ".png";
    f->assetType = "image";
    return f;
  };
  auto hero = picture(256, 256, 11), background = picture(336, 192, 5);
  auto teaser = std::make_shared<StoredFile>();
  teaser->data = MakeVideo(1280, 720, 2, 3);
  teaser->contentType = "video/mp4";
  teaser->ext = ".mp4";
  teaser->assetType = "video";
  seedJob("gen_seed_hero", "gemini-3.1-flash-image-preview", "image", "A ceramic mug on a sunny windowsill", hero,
          hourAgo, 39000);
  seedJob("gen_seed_teaser", "veo-3.1-fast-generate-preview", "video", "Slow pan across a summer market", teaser,
          hourAgo + 60000, 400000);
  // Uploaded pictures belong to no job and are stored under canvas-files instead of a generation
  // ID.
  files_[ws + "/canvas-files/asset-bg.png"] = background;

  Canvas cv;
  cv.id = kDemoCanvas;
  cv.ws = ws;
  cv.name = "Summer campaign";
  cv.description = "Key visuals for the summer sale";
  // The canvas is dated a day before the first generation and last changed two minutes after it,
  // so its times fit those of its contents.
  cv.createdAt = Rfc3339(hourAgo - 86400 * 1000);
  cv.updatedAt = Rfc3339(hourAgo + 120000);
  const std::string heroUrl = storageUrl(ws + "/gen_seed_hero/1.png");
  const std::string teaserUrl = storageUrl(ws + "/gen_seed_teaser/1.mp4");
  const std::string bgUrl = storageUrl(ws + "/canvas-files/asset-bg.png");
  const std::string logoUrl = storageUrl(ws + "/canvas-files/asset-logo.png");
  files_[ws + "/canvas-files/asset-logo.png"] = picture(96, 96, 23);
  // Uploads are listed by asset ID and the generated picture by workspace and job ID. The teaser
  // is left out on purpose of neither group's form: its object carries its URL in src.
  cv.assetUrls = {{"files", {{"asset-bg", bgUrl}, {"asset-logo", logoUrl}}},
                  {"multimedia", {{ws + "/gen_seed_hero", heroUrl}}}};
  Json objects = Json::array();
  objects.push_back({{"id", "obj-background"}, {"type", "image"}, {"status", "ready"}, {"name", "Background"},
                     {"x", 0}, {"y", 0}, {"width", 1344}, {"height", 768}, {"src", bgUrl},
                     {"metadata", {{"fileName", "background.png"}, {"mimeType", "image/png"}, {"assetId", "asset-bg"},
                                   {"source", "upload"}}}});
  // Ties the object to its job in several ways: the src URL, the generation request ID and the
  // path on the service. All of them name gen_seed_hero, so renaming the job means changing each.
  objects.push_back(
      {{"id", "obj-hero"},
       {"type", "image"},
       {"status", "ready"},
       {"x", 320},
       {"y", 120},
       {"width", 512},
       {"height", 512},
       {"src", heroUrl},
       {"metadata",
        {{"fileName", "hero shot.png"},
         {"mimeType", "image/png"},
         {"source", "generation"},
         {"modelId", "gemini-3.1-flash-image-preview"},
         {"provider", "google"},
         {"generationRequestId", "gen_seed_hero"},
         {"createdAt", Rfc3339(hourAgo)},
         {"assetRelativePath", "/workspaces/" + ws + "/multimedia/generations/gen_seed_hero/assets/1.png"}}}});
  objects.push_back({{"id", "obj-title"},
                     {"type", "text"},
                     {"name", "Headline"},
                     {"x", 80},
                     {"y", 40},
                     {"width", 600},
                     {"height", 80},
                     {"textProperties", {{"text", "Summer Sale"}, {"fontSize", 48}, {"fontFamily", "Inter"}}}});
  objects.push_back({{"id", "obj-teaser"}, {"type", "video"}, {"status", "ready"}, {"x", 900}, {"y", 400},
                     {"width", 320}, {"height", 180}, {"src", teaserUrl},
                     {"metadata", {{"mimeType", "video/mp4"}, {"modelId", "veo-3.1-fast-generate-preview"},
                                   {"generationRequestId", "gen_seed_teaser"},
                                   {"createdAt", Rfc3339(hourAgo + 60000)}}}});
  // Objects written by older clients: snake_case metadata, numbers held as
  // strings, a numeric ID, a zone-less creation time, and an asset known only
  // by its path on the service (no entry in asset_urls).
  std::string zoneless = Rfc3339(hourAgo + 90000).substr(0, 19);
  // The first 19 characters are YYYY-MM-DDTHH:MM:SS, without milliseconds and Z. Index 10 is the
  // T, which becomes a space.
  zoneless[10] = ' ';
  objects.push_back({{"id", 4242},
                     {"type", "video"},
                     {"label", "Teaser cut-down"},
                     {"x", "640"},
                     {"y", "360.5"},
                     {"width", "320"},
                     {"height", "180"},
                     {"metadata",
                      {{"mime_type", "video/mp4"},
                       {"model", "veo-3.1-fast-generate-preview"},
                       {"provider", "google"},
                       {"source", "generation"},
                       {"generation_request_id", "gen_seed_teaser"},
                       {"created_at", zoneless},
                       {"asset_path", "/workspaces/" + ws + "/multimedia/generations/gen_seed_teaser/assets/1.mp4"}}}});
  // Has no src, so its picture is found through asset_id, which matches the asset-logo entry in
  // asset_urls. It also carries two different names, and the one in `name` contains a slash and a
  // space.
  objects.push_back({{"id", "obj-logo"},
                     {"type", "image"},
                     {"status", "ready"},
                     {"x", 1200},
                     {"y", 24},
                     {"width", "96"},
                     {"height", "96"},
                     {"metadata",
                      {{"file_name", "ignored.png"},
                       {"name", "brand/logo mark.png"},
                       {"asset_id", "asset-logo"},
                       {"mime_type", "image/png"},
                       {"source", "upload"}}}});
  cv.content = {{"version", 3}, {"agentChatId", "chat-demo"}, {"objects", objects},
                {"generationSelections", {{"selected", Json::array({"obj-hero"})}}}};
  // The key joins workspace and canvas ID, so equal IDs in different workspaces don't clash. The
  // right side just casts cv; its ID is read before the contents move.
  canvases_[ws + "/" + cv.id] = std::move(cv);
}

// Dispatches on the path: the second segment names the endpoint, a third one an item in it. Each
// branch answers and returns; a combination of method and path that no branch takes falls through
// to the 404 at the end.
void Service::control(Ctx& c) {
  const auto& s = c.seg;
  const size_t n = s.size();
  const std::string& m = c.req.method;
  const std::string what = n >= 2 ? s[1] : "";
  Json body = Json::object();
  // An empty body stays an empty object, so the branches below can look up fields without a
  // special case. Arrays pass as well, because the faults endpoint takes a list; a bare number or
  // string is refused.
  if (!c.req.body.empty() && (!ParseJson(c.req.body, body) || !(body.is_object() || body.is_array()))) {
    error(c, 400, "control requests take a JSON object");
    return;
  }
  // Must be handled before the lock below is taken, since resetState locks mu_ itself. Without a
  // `seed` field the start option decides whether demo data is created.
  if (what == "reset" && m == "POST") {
    resetState(body.is_object() ? body.value("seed", opts_.seed) : opts_.seed);
    json(c, 200, {{"ok", true}});
    return;
  }
  if (what == "faults") {
    if (m == "GET") {
      json(c, 200, {{"faults", faults_.list()}});
    } else if (m == "DELETE") {
      faults_.clear();
      json(c, 200, {{"ok", true}});
    } else if (m == "POST") {
      // A single fault is wrapped in an array so that one loop serves both forms. The answer lists
      // IDs in the order of the input.
      Json list = body.is_array() ? body : Json::array({body});
      Json ids = Json::array();
      for (const auto& item : list) {
        Fault f;
        if (auto problem = ParseFault(item, f)) {
          error(c, 400, *problem);
          return;
        }
        ids.push_back(faults_.add(std::move(f)));
      }
      json(c, 200, {{"ok", true}, {"ids", ids}});
    } else {
      error(c, 405, "method not allowed");
    }
    return;
  }
  // A unique_lock instead of a lock_guard, because the job branch releases it while it makes
  // files. Everything from here on reads or changes state shared with other requests.
  std::unique_lock lock(mu_);
  if (what == "requests") {
    if (m == "DELETE") {
      requests_.clear();
      json(c, 200, {{"ok", true}});
      return;
    }
    Json out = Json::array();
    // Without a path filter the pattern "*" is used. Path and method filters combine, so a record
    // has to pass both to be listed.
    std::string pathGlob = c.query.count("path") ? c.query["path"] : "*";
    for (const auto& r : requests_) {
      if (c.query.count("method") && r["method"] != c.query["method"]) continue;
      if (!GlobMatch(pathGlob, r["path"].get<std::string>())) continue;
      out.push_back(r);
    }
    json(c, 200, {{"requests", out}});
    return;
  }
  // A POST changes just the fields it names and skips those of the wrong type. It then answers
  // with the complete settings, as a GET does, so a caller can see what was accepted.
  if (what == "settings") {
    if (m == "POST") {
      if (body.contains("job_seconds") && body["job_seconds"].is_number())
        settings_.jobSeconds = std::max(0.0, body["job_seconds"].get<double>());
      if (body.contains("max_concurrent_jobs") && body["max_concurrent_jobs"].is_number_integer()) {
        settings_.maxConcurrentJobs = body["max_concurrent_jobs"];
      }
      // Three cases: an absent key leaves the credits as they are, null removes the value, and an
      // integer sets it. The answer shows a removed value as null, which keeps it apart from a
      // balance of 0.
      if (body.contains("credits_micro_credits")) {
        if (body["credits_micro_credits"].is_null())
          settings_.credits.reset();
        else if (body["credits_micro_credits"].is_number_integer())
          settings_.credits = body["credits_micro_credits"].get<int64_t>();
      }
      if (body.contains("upload_method") && body["upload_method"].is_string())
        settings_.uploadMethod = body["upload_method"];
      // The object replaces the previous map as a whole. To add one name, a caller has to send the
      // existing entries again.
      if (body.contains("delivery_status_by_name") && body["delivery_status_by_name"].is_object()) {
        settings_.deliveryStatusByName = body["delivery_status_by_name"];
      }
      if (body.contains("upload_status_by_name") && body["upload_status_by_name"].is_object()) {
        settings_.uploadStatusByName = body["upload_status_by_name"];
      }
      if (body.contains("asset_bytes") && body["asset_bytes"].is_number_integer())
        settings_.assetBytes = body["asset_bytes"];
    }
    Json out = {{"job_seconds", settings_.jobSeconds},
                {"max_concurrent_jobs", settings_.maxConcurrentJobs},
                {"credits_micro_credits", settings_.credits ? Json(*settings_.credits) : Json(nullptr)},
                {"upload_method", settings_.uploadMethod},
                {"delivery_status_by_name", settings_.deliveryStatusByName},
                {"upload_status_by_name", settings_.uploadStatusByName},
                {"asset_bytes", settings_.assetBytes}};
    json(c, 200, out);
    return;
  }
  if (what == "tokens" && m == "POST") {
    // The token comes from one of three sources: the body, a generated three-part token if a
    // canvas is named, or else a random one with the prefix qvt_. A token given in the body wins,
    // and canvas_id is then not used.
    std::string token = body.value("token", "");
    if (token.empty()) {
      if (body.contains("canvas_id") && body["canvas_id"].is_string()) {
        // A three-part token whose claims name a canvas, as turn tokens do.
        Json claims = {{"sub", "user_demo"}, {"workspace_id", body.value("workspace_id", kDemoWorkspace)},
                       {"canvas_id", body["canvas_id"]}, {"iat", UnixNow()}};
        token = base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(Dump(claims)) + "." +
                base64Url(signature(Dump(claims)));
      } else {
        token = "qvt_" + RandomHex(20);
      }
    }
    // Creates the entry with default values or finds the existing one. Posting a known token again
    // therefore updates it: {"token": "t1", "expired": true} expires t1 and leaves its workspace
    // and e-mail alone.
    TokenInfo& t = tokens_[token];
    if (body.contains("workspace_id") && body["workspace_id"].is_string()) t.ws = body["workspace_id"];
    if (body.contains("email") && body["email"].is_string()) t.email = body["email"];
    if (body.contains("expired") && body["expired"].is_boolean()) t.expired = body["expired"];
    if (body.contains("refreshable") && body["refreshable"].is_boolean()) t.refreshable = body["refreshable"];
    if (body.contains("revoked") && body["revoked"].is_boolean()) t.revoked = body["revoked"];
    if (body.contains("expires_at") && body["expires_at"].is_number_integer()) t.expiresAt = body["expires_at"];
    if (body.contains("refresh_until") && body["refresh_until"].is_number_integer())
      t.refreshUntil = body["refresh_until"];
    json(c, 200,
         {{"token", token},
          {"workspace_id", t.ws},
          {"email", t.email},
          {"expired", t.expired},
          {"refreshable", t.refreshable},
          {"revoked", t.revoked},
          {"expires_at", t.expiresAt},
          {"refresh_until", t.refreshUntil}});
    return;
  }
  if (what == "models") {
    if (m == "POST" && n == 2) {
      if (!body.is_object() || !body.contains("model_key") || !body["model_key"].is_string()) {
        error(c, 400, "a model record needs a model_key");
        return;
      }
      bool replaced = false;
      for (auto& existing : models_) {
        // A record with a known key is replaced in place and keeps its spot in the list;
        // `position` matters for new records only.
        if (existing.value("model_key", "") == body["model_key"]) {
          existing = body;
          replaced = true;
        }
      }
      if (!replaced) {
        if (body.contains("position") && body["position"].is_number_integer()) {
          // Out-of-range positions are clamped: in a list of 12, 99 becomes 12, which appends, and
          // -1 becomes 0. The insert below would otherwise get an iterator outside the array.
          auto pos = std::clamp<int64_t>(body["position"].get<int64_t>(), 0, static_cast<int64_t>(models_.size()));
          Json record = body;
          // `position` is an instruction to this endpoint, so it is taken out of a copy before the
          // record is published.
          record.erase("position");
          models_.insert(models_.begin() + pos, record);
        } else {
          models_.push_back(body);
        }
      }
      json(c, 200, {{"ok", true}, {"count", models_.size()}});
      return;
    }
    if (m == "DELETE" && n == 3) {
      for (size_t i = 0; i < models_.size(); i++) {
        if (models_[i].value("model_key", "") == s[2]) {
          // Erasing shifts the later indexes, so the loop has to end here; returning at once does
          // that.
          models_.erase(i);
          json(c, 200, {{"ok", true}});
          return;
        }
      }
      error(c, 404, "model not found");
      return;
    }
    if (m == "DELETE" && n == 2) {
      // Leaves an empty catalogue, not the built-in one. A reset brings the built-in records back.
      models_ = Json::array();
      json(c, 200, {{"ok", true}});
      return;
    }
  }
  // POST appends the body unchanged and DELETE empties the queue. Whatever the method, the answer
  // is the resulting queue in order of arrival.
  if (what == "next-jobs") {
    if (m == "DELETE") nextJobs_.clear();
    else if (m == "POST") nextJobs_.push_back(body);
    Json list = Json::array();
    for (const auto& o : nextJobs_) list.push_back(o);
    json(c, 200, {{"next_jobs", list}});
    return;
  }
  if (what == "jobs") {
    double now = MonotonicSeconds();
    if (n == 2 && m == "POST") {
      // Seeds finished (or scripted) jobs without going through generate.
      std::string key = body.value("model", "gemini-3.1-flash-image-preview");
      const Json* model = findModel(key);
      if (!model) {
        error(c, 400, "unknown model \"" + key + "\"");
        return;
      }
      // The count is kept within 1 to 1000, so 0 still makes one job and 5000 makes 1000.
      int count = std::clamp(body.value("count", 1), 1, 1000);
      // A size in the body applies to this request alone. It is read here, while mu_ is held, so
      // that the file building below needs no access to the settings.
      long long assetBytes = body.contains("asset_bytes") && body["asset_bytes"].is_number_integer()
                                 ? body["asset_bytes"].get<long long>()
                                 : settings_.assetBytes;
      Json ids = Json::array();
      // The loop releases mu_, and another request could then change the catalogue. Working from a
      // copy keeps the record stable for all jobs of this request.
      const Json modelCopy = *model;
      for (int i = 0; i < count; i++) {
        Job j;
        // A requested ID is used for a single job only; with several, each would overwrite the one
        // before it in jobs_.
        j.id = count == 1 && body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>()
                                                                           : "gen_" + RandomHex(10);
        j.ws = body.value("workspace_id", kDemoWorkspace);
        j.model = key;
        j.type = JobTypeOf(KindOf(modelCopy));
        // With an empty input the text capability is chosen where the model has one, such as
        // text_to_video for a clip model. An upscaler gets the first capability it lists.
        j.capability = CapabilityFor(modelCopy, Json::object());
        j.provider = modelCopy.value("company_slug", "");
        j.prompt = body.value("prompt", "seeded job " + std::to_string(i + 1));
        j.input = body.contains("input") && body["input"].is_object() ? body["input"] : Json{{"prompt", j.prompt}};
        j.createdMs = UnixMillisNow() + i;  // distinct creation times keep the listing order stable
        j.startedAt = now;
        // Defaults to 0, a job that is finished at once, and not to the job_seconds setting.
        // Negative values become 0.
        j.seconds = body.contains("job_seconds") && body["job_seconds"].is_number()
                        ? std::max(0.0, body["job_seconds"].get<double>())
                        : 0;
        j.cost = j.estimatedCost = UnitCost(modelCopy);
        // The job is still a local variable and absent from jobs_, so no other request can see it
        // half built. The lock has to be taken again before the error path as well as before jobs_
        // and files_ are touched.
        lock.unlock();  // pictures take a moment to make
        auto problem = buildFiles(j, modelCopy, assetBytes);
        lock.lock();
        if (problem) {
          error(c, 400, *problem);
          return;
        }
        // Comes before the files are entered, so that the loop below registers j.files as the
        // override left them.
        applyJobOverride(j, body);
        j.seq = ++jobSeq_;
        for (size_t k = 0; k < j.files.size(); k++) {
          // File numbers start at 1: the first file of job gen_x becomes workspace/gen_x/1.png,
          // the same form that seedDemo uses.
          files_[j.ws + "/" + j.id + "/" + std::to_string(k + 1) + j.files[k]->ext] = j.files[k];
        }
        // The ID is noted before the job is moved into the map, after which j must not be read.
        ids.push_back(j.id);
        jobs_[j.id] = std::move(j);
      }
      json(c, 200, {{"ids", ids}});
      return;
    }
    // Any method answers with the job; a POST first applies its changes, so the answer shows the
    // new state.
    if (n == 3) {
      auto it = jobs_.find(s[2]);
      if (it == jobs_.end()) {
        error(c, 404, "generation not found");
        return;
      }
      if (m == "POST") {
        applyJobOverride(it->second, body);
        // An empty status string is the way to lift a forced status. Leaving `status` out doesn't
        // do so.
        if (body.contains("status") && body["status"].is_string() && body["status"].get<std::string>().empty()) {
          it->second.forcedStatus.clear();
        }
      }
      // Adds the workspace, the input and the estimated cost to what jobJson gives, so a test can
      // check what was stored.
      Json out = jobJson(it->second, now);
      out["workspace_id"] = it->second.ws;
      out["input"] = it->second.input;
      out["estimated_cost_micro_credits"] = it->second.estimatedCost;
      json(c, 200, out);
      return;
    }
  }
  if (what == "canvases") {
    // The query parameter wins over the body, and the demo workspace is the fallback. A canvas in
    // another workspace can't be found below unless its workspace is named.
    std::string ws =
        c.query.count("workspace_id") ? c.query["workspace_id"] : body.value("workspace_id", kDemoWorkspace);
    if (n == 2 && m == "POST") {
      Canvas cv;
      cv.id = body.value("id", "cv-" + RandomHex(6));
      cv.ws = ws;
      cv.name = body.value("name", "Untitled canvas");
      cv.description = body.value("description", "");
      cv.createdAt = cv.updatedAt = Rfc3339Now();
      if (body.contains("content")) cv.content = body["content"];
      else cv.content = {{"version", 1}, {"objects", Json::array()}};
      // These shortcuts are applied after `content`, so they win: content with version 7 and a
      // separate version of 9 gives 9. They also allow a test to send objects without the
      // surrounding structure.
      if (body.contains("objects")) cv.content["objects"] = body["objects"];
      if (body.contains("version")) cv.content["version"] = body["version"];
      if (body.contains("asset_urls")) cv.assetUrls = body["asset_urls"];
      if (body.contains("updated_at") && body["updated_at"].is_string()) cv.updatedAt = body["updated_at"];
      cv.concurrentWrites = body.value("concurrent_writes", 0);
      // The answer has to be made before cv is moved into the map. A canvas with the same
      // workspace and ID is replaced.
      Json out = canvasJson(cv);
      canvases_[ws + "/" + cv.id] = std::move(cv);
      json(c, 200, out);
      return;
    }
    if (n == 3) {
      auto it = canvases_.find(ws + "/" + s[2]);
      if (it == canvases_.end()) {
        error(c, 404, "canvas not found");
        return;
      }
      // The one field that can be changed on an existing canvas here; to change anything else,
      // post the whole canvas again under its ID.
      if (m == "POST" && body.contains("concurrent_writes") && body["concurrent_writes"].is_number_integer()) {
        it->second.concurrentWrites = body["concurrent_writes"];
      }
      Json out = canvasJson(it->second);
      out["concurrent_writes"] = it->second.concurrentWrites;
      json(c, 200, out);
      return;
    }
  }
  if (what == "uploads" && m == "GET") {
    // Pointers avoid copying the uploaded data for the sort. They stay valid because mu_ is held
    // and slots_ isn't changed meanwhile.
    std::vector<const UploadSlot*> ordered;
    for (const auto& [id, sl] : slots_) ordered.push_back(&sl);
    // slots_ is iterated in the order of its container, so the list is sorted by sequence number
    // to give a stable order.
    std::sort(ordered.begin(), ordered.end(), [](const UploadSlot* a, const UploadSlot* b) { return a->seq < b->seq; });
    Json out = Json::array();
    for (const UploadSlot* slot : ordered) {
      const UploadSlot& sl = *slot;
      out.push_back({{"id", sl.id}, {"turn_id", sl.turn}, {"workspace_id", sl.ws}, {"name", sl.name},
                     {"mime_type", sl.mime}, {"announced_bytes", sl.announced}, {"uploaded", sl.uploaded},
                     {"received_bytes", sl.received}, {"sha256", sl.sha256}, {"content_type", sl.contentType},
                     {"method", sl.uploadMethod}, {"chunked", sl.chunked}, {"content_length_header", sl.hadLength},
                     {"delivered", sl.delivered}, {"data_base64", quorvel::util::Base64Encode(sl.data)}});
    }
    json(c, 200, {{"uploads", out}, {"max_in_flight", maxUploadsInFlight_}});
    return;
  }
  if (what == "stats") {
    // Zeroes the counter before it is read for the answer. resetState doesn't touch this counter,
    // so a test that measures traffic has to clear it here.
    if (m == "DELETE") *fileBytesSent_ = 0;
    json(c, 200, {{"file_body_bytes_sent", fileBytesSent_->load()}});
    return;
  }
  if (what == "tls" && m == "GET") {
    // handshakes_ is a callback that may be unset. Unset means no TLS and is reported as false
    // with 0 handshakes; it must not be called in that case.
    json(c, 200, {{"tls", static_cast<bool>(handshakes_)}, {"handshakes", handshakes_ ? handshakes_() : 0}});
    return;
  }
  // Also the answer when the endpoint exists but not with this method or number of segments, such
  // as a GET on tokens. Only the faults branch answers 405 for an unsupported method.
  error(c, 404, "unknown control request " + m + " " + c.path);
}

}  // namespace standin
