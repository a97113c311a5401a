// Generation requests, the job timeline, job listings and assets.
#include <algorithm>
#include <cmath>

#include "clock.h"
#include "media.h"
#include "service.h"

namespace standin {

namespace {

// Plain http and https URLs are accepted too, without being fetched. A data URL must name an image
// type and carry base64 that really decodes; the decoded bytes are thrown away here.
bool isDataUrl(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) return true;
  if (s.rfind("data:image/", 0) != 0) return false;
  size_t comma = s.find(";base64,");
  if (comma == std::string::npos) return false;
  std::string ignored;
  return Base64Decode(std::string_view(s).substr(comma + 8), ignored);
}

// The decoded bytes of a data URL (empty for URLs and malformed data).
std::string dataUrlBytes(const Json& v) {
  // The media type is not checked, only the "data:" prefix. The 8 skipped characters are the
  // length of ";base64,". Callers take an empty result as a picture of unknown size.
  if (!v.is_string()) return "";
  const std::string& s = v.get_ref<const std::string&>();
  size_t comma = s.find(";base64,");
  std::string out;
  if (s.rfind("data:", 0) != 0 || comma == std::string::npos) return "";
  if (!Base64Decode(std::string_view(s).substr(comma + 8), out)) return "";
  return out;
}

std::string valueText(const Json& v) { return v.is_string() ? v.get<std::string>() : Dump(v); }

// Numbers are compared as doubles, so 5 in a request matches 5.0 in a schema's enum.
bool sameValue(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// A float without a fraction, such as 5.0, passes as an integer. Type names not listed here accept
// every value, so an unfamiliar schema does not block requests.
bool typeMatches(const std::string& type, const Json& v) {
  if (type == "string") return v.is_string();
  if (type == "integer")
    return v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;
}

// Numbers and booleans are never blank: 0 and false are real answers to a required parameter,
// while a string of spaces is not.
bool blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return Trim(v.get<std::string>()).empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Checks a generation input against the model's parameter schema and the
// rules every model shares; returns the refusal text, or nothing.
std::optional<std::string> validateInput(const Json& model, const Json& input) {
  const std::string key = model.value("model_key", "");
  const Json params =
      model.contains("parameters") && model["parameters"].is_object() ? model["parameters"] : Json::object();
  for (auto& [name, schema] : params.items()) {
    if (!schema.is_object()) continue;
    // Null is treated like a missing key. This flag also guards the lookups below, because reading
    // a missing key of a const Json with [] is undefined.
    const bool present = input.contains(name) && !input[name].is_null();
    if (schema.value("required", false) && (!present || blank(input[name]))) {
      return "input." + name + " is required by model " + key;
    }
    if (!present) continue;
    const Json& v = input[name];
    if (schema.contains("type") && schema["type"].is_string() && !typeMatches(schema["type"], v)) {
      return "input." + name + " must be of type " + schema["type"].get<std::string>();
    }
    // Sizes outside the listed ones are allowed; the list holds the suggested ones.
    if (name != "dimension" && schema.contains("enum") && schema["enum"].is_array()) {
      // The refusal lists the allowed values in schema order, so the caller can correct the
      // request from the message alone.
      const Json& e = schema["enum"];
      if (std::none_of(e.begin(), e.end(), [&](const Json& x) { return sameValue(x, v); })) {
        std::string list;
        for (const auto& x : e) list += (list.empty() ? "" : ", ") + valueText(x);
        return "input." + name + " has an unsupported value " + valueText(v) + "; valid values: " + list;
      }
    }
    // Bounds apply to the value's own type, so a numeric string is not measured. Both ends are
    // inclusive: with a maximum of 10, the value 10 passes.
    if (v.is_number()) {
      if (schema.contains("minimum") && schema["minimum"].is_number() &&
          v.get<double>() < schema["minimum"].get<double>()) {
        return "input." + name + " must be at least " + valueText(schema["minimum"]);
      }
      if (schema.contains("maximum") && schema["maximum"].is_number() &&
          v.get<double>() > schema["maximum"].get<double>()) {
        return "input." + name + " must be at most " + valueText(schema["maximum"]);
      }
    }
  }
  if (input.contains("metadata") && !input["metadata"].is_null() && !input["metadata"].is_object()) {
    return std::string("input.metadata must be an object");
  }
  // The format is checked only for models that declare a dimension; for the others the field is
  // ignored at this point.
  if (input.contains("dimension") && params.contains("dimension")) {
    int w = 0, h = 0;
    if (!input["dimension"].is_string() || !ParseDimension(input["dimension"].get<std::string>(), w, h)) {
      return "invalid dimension " + valueText(input["dimension"]) + "; expected WIDTHxHEIGHT of at most 4096x4096";
    }
  }
  for (const char* pic : {"image", "first_frame_image", "last_frame_image"}) {
    if (input.contains(pic) && !input[pic].is_null() && !isDataUrl(input[pic])) {
      return std::string("input.") + pic + " must be a data URL of an image";
    }
  }
  if (input.contains("last_frame_image") && !input.contains("first_frame_image")) {
    return std::string("input.last_frame_image requires input.first_frame_image");
  }
  // An empty array is fine for every model, as only real references need a model that accepts
  // them. A max_input_images of 0, or none at all, means no limit.
  if (input.contains("images_base64") && !input["images_base64"].is_null()) {
    const Json& refs = input["images_base64"];
    if (!refs.is_array()) return std::string("input.images_base64 must be an array");
    if (!refs.empty() && !AcceptsReferences(model)) return "model " + key + " does not accept reference images";
    int limit = model.value("max_input_images", 0);
    if (limit > 0 && static_cast<int>(refs.size()) > limit) {
      return "too many reference images: " + std::to_string(refs.size()) + " (model " + key + " accepts at most " +
             std::to_string(limit) + ")";
    }
    for (size_t i = 0; i < refs.size(); i++) {
      if (!isDataUrl(refs[i])) return "input.images_base64[" + std::to_string(i) + "] is not an image data URL or URL";
    }
  }
  // Video may start from text or from a picture, so a blank prompt is refused only when no
  // first_frame_image is given.
  ModelKind kind = KindOf(model);
  if (kind == ModelKind::Video && blank(input.value("prompt", Json())) && !input.contains("first_frame_image")) {
    return std::string("input.prompt is required (or input.first_frame_image for image-to-video)");
  }
  return std::nullopt;
}

// Reads the numeric default the model's schema gives for a parameter; the fallback serves when the
// parameter or a numeric default is missing. p refers to a temporary copy that lives until the
// function returns.
int schemaInt(const Json& model, const char* param, int fallback) {
  const Json& p =
      model.contains("parameters") && model["parameters"].is_object() ? model["parameters"] : Json::object();
  if (p.contains(param) && p[param].is_object() && p[param].contains("default") && p[param]["default"].is_number()) {
    return static_cast<int>(WholeNumber(p[param]["default"], 0, 3600));
  }
  return fallback;
}

// The default size of the model's dimension parameter, if it has one.
bool schemaDimension(const Json& model, int& w, int& h) {
  const Json& p =
      model.contains("parameters") && model["parameters"].is_object() ? model["parameters"] : Json::object();
  // The tests run left to right, so ParseDimension sees only an existing string. On false the
  // caller must set w and h itself.
  return p.contains("dimension") && p["dimension"].is_object() && p["dimension"].contains("default") &&
         p["dimension"]["default"].is_string() && ParseDimension(p["dimension"]["default"].get<std::string>(), w, h);
}

}  // namespace

// Fills j.files with the media this kind of model would produce and returns a refusal text only
// for an oversized image. It reads the embedded pictures in j.input, so it has to run before the
// input is slimmed.
std::optional<std::string> Service::buildFiles(Job& j, const Json& model, long long assetBytes) {
  // The prompt and the request's seed, or 7 without one, are hashed together, so repeating a
  // request gives the same seed to the drawing functions.
  const Json& in = j.input;
  uint64_t seed =
      Fnv1a(j.prompt, in.contains("seed") && in["seed"].is_number_integer() ? in["seed"].get<uint64_t>() : 7);
  auto add = [&](std::string data, const char* ct, const char* ext, const char* type) {
    auto f = std::make_shared<StoredFile>();
    f->data = std::move(data);
    f->contentType = ct;
    f->ext = ext;
    f->assetType = type;
    j.files.push_back(f);
  };
  // A size of zero or more replaces the usual output with one synthetic file of that length, which
  // stores only its size and seed. Negative means real media.
  if (assetBytes >= 0) {
    auto f = std::make_shared<StoredFile>();
    f->synthetic = true;
    f->syntheticSize = static_cast<uint64_t>(assetBytes);
    f->seed = seed;
    f->contentType = "application/octet-stream";
    f->ext = ".bin";
    f->assetType = "file";
    j.files.push_back(f);
    return std::nullopt;
  }
  int w = 0, h = 0;
  switch (KindOf(model)) {
    case ModelKind::Image:
      if (!in.contains("dimension") || !in["dimension"].is_string() ||
          !ParseDimension(in["dimension"].get<std::string>(), w, h)) {
        if (!schemaDimension(model, w, h)) w = h = 1024;
      }
      // The limit is on the area, 16,777,216 pixels, and also covers a default taken from the
      // schema. The product is computed as long long so that it cannot overflow an int.
      if (static_cast<long long>(w) * h > 4096LL * 4096) return std::string("dimension too large");
      add(MakePicture(w, h, seed), "image/png", ".png", "image");
      break;
    case ModelKind::Upscale: {
      // Each side is doubled and capped on its own: 1000x3000 becomes 2000x4096, which changes the
      // proportions. A source that is not a readable PNG counts as 1024x1024 and gives 2048x2048.
      if (!PngSize(dataUrlBytes(in.value("image", Json())), w, h)) w = h = 1024;
      w = std::min(w * 2, 4096);
      h = std::min(h * 2, 4096);
      add(MakePicture(w, h, seed), "image/png", ".png", "image");
      break;
    }
    case ModelKind::Layers: {
      const Json& refs = in.value("images_base64", Json::array());
      // The first reference sets the size of all layers. A reference given as a web URL has no
      // bytes here, so it falls back to 1024x1024.
      if (refs.empty() || !PngSize(dataUrlBytes(refs[0]), w, h)) w = h = 1024;
      w = std::min(w, 2048);
      h = std::min(h, 2048);
      // The requested number wins over the schema's default, and the clamp then holds either
      // between 1 and 10. A request for 25 yields ten files.
      int count = in.contains("num_outputs") && in["num_outputs"].is_number_integer()
                      ? in["num_outputs"].get<int>()
                      : schemaInt(model, "num_outputs", 4);
      count = std::clamp(count, 1, 10);
      for (int i = 1; i <= count; i++) add(MakeLayer(w, h, i, count, seed), "image/png", ".png", "image");
      break;
    }
    case ModelKind::Video:
    case ModelKind::LipSync: {
      int seconds = in.contains("duration_seconds") && in["duration_seconds"].is_number()
                        ? static_cast<int>(WholeNumber(in["duration_seconds"], 1, 60))
                        : schemaInt(model, "duration_seconds", 5);
      // The size is chosen in order: a valid dimension, then an aspect_ratio of 9:16 or 1:1, then
      // the schema's default, then 1280x720. Any other ratio, 16:9 for example, goes on to the
      // schema.
      if (!in.contains("dimension") || !in["dimension"].is_string() ||
          !ParseDimension(in["dimension"].get<std::string>(), w, h)) {
        const Json ar = in.value("aspect_ratio", Json(""));
        if (ar == "9:16") {
          w = 720;
          h = 1280;
        } else if (ar == "1:1") {
          w = h = 720;
        } else if (!schemaDimension(model, w, h)) {
          w = 1280;
          h = 720;
        }
      }
      add(MakeVideo(w, h, seconds, seed), "video/mp4", ".mp4", "video");
      break;
    }
  }
  return std::nullopt;
}

// Applies a scripted outcome on top of a finished Job. Values of the wrong type are skipped
// without an error, except that assets may be any JSON but null. It has to run after the cost is
// set, or the normal price would overwrite the scripted one.
void Service::applyJobOverride(Job& j, const Json& o) {
  if (o.contains("final_status") && o["final_status"].is_string()) j.finalStatus = o["final_status"];
  if (o.contains("error_message") && o["error_message"].is_string()) {
    j.errorMessage = o["error_message"];
    j.errorKey = "error_message";
  }
  // Coming second, "error" wins when both keys are given. The key used is remembered because
  // jobJson reports the message under that same name.
  if (o.contains("error") && o["error"].is_string()) {
    j.errorMessage = o["error"];
    j.errorKey = "error";
  }
  if (o.contains("status") && o["status"].is_string()) j.forcedStatus = o["status"];
  if (o.contains("job_seconds") && o["job_seconds"].is_number())
    j.seconds = std::max(0.0, o["job_seconds"].get<double>());
  if (o.contains("assets") && !o["assets"].is_null()) j.assetsOverride = o["assets"];
  if (o.contains("omit_cost") && o["omit_cost"].is_boolean()) j.omitCost = o["omit_cost"];
  // Only the reported cost changes; estimatedCost, which is what generate deducts, stays as it
  // was.
  if (o.contains("cost_micro_credits") && o["cost_micro_credits"].is_number_integer()) j.cost = o["cost_micro_credits"];
}

// The status is worked out from the clock on each call, so no timer or thread moves a job along. A
// 9-second job is pending for 3 seconds, running until 9, then takes its final status. With 0
// seconds it is final at once, and a forced status ignores time altogether.
std::string Service::statusOf(const Job& j, double now) const {
  if (!j.forcedStatus.empty()) return j.forcedStatus;
  double elapsed = now - j.startedAt;
  if (elapsed >= j.seconds) return j.finalStatus;
  return elapsed >= j.seconds / 3 ? "running" : "pending";
}

// Takes mu_ itself, so generate calls it after its own locked blocks have ended. The sequence
// number grows with each job and settles the order of jobs created in the same millisecond.
std::string Service::newJob(Job job) {
  std::lock_guard lock(mu_);
  if (job.id.empty()) job.id = "gen_" + RandomHex(10);
  job.seq = ++jobSeq_;
  for (size_t i = 0; i < job.files.size(); i++) {
    // Keys look like "ws/id/1.png", counted from 1. assetsJson, settle and jobAsset build the same
    // names, so a change here must be made there too. The map and the job share one StoredFile.
    files_[job.ws + "/" + job.id + "/" + std::to_string(i + 1) + job.files[i]->ext] = job.files[i];
  }
  std::string id = job.id;
  jobs_[id] = std::move(job);
  return id;
}

Json Service::assetsJson(const Job& j) {
  // An override is returned word for word, whatever its shape, and the stored files are not
  // consulted.
  if (j.assetsOverride) return *j.assetsOverride;
  Json out = Json::array();
  for (size_t i = 0; i < j.files.size(); i++) {
    const auto& f = *j.files[i];
    // The extension includes its dot, so "1" and ".png" make "1.png". The format field drops the
    // first character again, which requires a non-empty extension.
    std::string name = std::to_string(i + 1) + f.ext;
    out.push_back({{"asset_path", "/workspaces/" + quorvel::api::PathSegment(j.ws) + "/multimedia/generations/" +
                                      quorvel::api::PathSegment(j.id) + "/assets/" + name},
                   {"asset_url", storageUrl(j.ws + "/" + j.id + "/" + name)},
                   {"asset_type", f.assetType},
                   {"format", f.ext.substr(1)},
                   {"size_bytes", f.size()},
                   {"provider", j.provider},
                   {"model", j.model},
                   {"credential_type", "platform"}});
  }
  return out;
}

Json Service::jobJson(const Job& j, double now) {
  // The status is read once, so the assets, error and cost below agree with it even if the job is
  // about to finish.
  std::string status = statusOf(j, now);
  Json out;
  out["id"] = j.id;
  out["status"] = status;
  out["model"] = j.model;
  out["type"] = j.type;
  out["capability"] = j.capability;
  out["created_at"] = Rfc3339(j.createdMs);
  out["assets"] = status == "succeeded" ? assetsJson(j) : Json::array();
  if (status == "failed") out[j.errorKey] = j.errorMessage;
  // Unfinished jobs carry no cost at all, and a failed one reports 0 rather than its price.
  if (!j.omitCost && (status == "succeeded" || status == "failed")) {
    out["cost"] = {{"cost_micro_credits", status == "succeeded" ? j.cost : 0}};
  }
  return out;
}

// Marks newly finished jobs as settled and puts the output of jobs started
// inside a canvas turn onto that canvas. Call with mu_ held.
void Service::settle(double now) {
  for (auto& [id, j] : jobs_) {
    if (j.settled) continue;
    std::string status = statusOf(j, now);
    if (status != "succeeded" && status != "failed") continue;
    // Set before the canvas checks, so each job is handled once, even when it failed or its canvas
    // does not exist. Without it, every later call would add the same objects again.
    j.settled = true;
    if (status != "succeeded" || !j.input.contains("metadata") || !j.input["metadata"].is_object()) continue;
    const Json& meta = j.input["metadata"];
    // Fetching surface as Json lets a value that is not a string simply compare unequal, where
    // asking for a string would throw.
    if (meta.value("surface", Json("")) != "canvas_agent" || !meta.contains("canvas_id") ||
        !meta["canvas_id"].is_string()) {
      continue;
    }
    // The canvas is looked up under the job's own workspace, and a job naming an unknown canvas is
    // left settled with nothing placed.
    auto cv = canvases_.find(j.ws + "/" + meta["canvas_id"].get<std::string>());
    if (cv == canvases_.end()) continue;
    Json& content = cv->second.content;
    if (!content.contains("objects") || !content["objects"].is_array()) content["objects"] = Json::array();
    std::string title =
        meta.contains("title") && meta["title"].is_string() ? meta["title"].get<std::string>() : j.prompt.substr(0, 40);
    for (size_t i = 0; i < j.files.size(); i++) {
      const auto& f = *j.files[i];
      std::string name = std::to_string(i + 1) + f.ext;
      std::string url = storageUrl(j.ws + "/" + j.id + "/" + name);
      std::string objId = "obj-" + RandomHex(6);
      // Counting the objects already there staggers new ones by 32 in both directions: the first
      // lands at 40,40 and the third at 104,104.
      size_t count = content["objects"].size();
      content["objects"].push_back(
          {{"id", objId},
           {"type", f.assetType == "video" ? "video" : "image"},
           {"status", "ready"},
           {"name", title},
           {"x", 40 + 32 * static_cast<int>(count)},
           {"y", 40 + 32 * static_cast<int>(count)},
           {"width", 512},
           {"height", 512},
           {"src", url},
           {"metadata",
            {{"fileName", (title.empty() ? j.id : title) + f.ext},
             {"mimeType", f.contentType},
             {"source", "generation"},
             {"modelId", j.model},
             {"provider", j.provider},
             {"generationRequestId", j.id},
             {"createdAt", Rfc3339Now()},
             {"assetRelativePath", "/workspaces/" + j.ws + "/multimedia/generations/" + j.id + "/assets/" + name}}}});
      cv->second.assetUrls["multimedia"][j.ws + "/" + j.id] = url;
    }
    // The version rises by one per job, however many files it placed.
    content["version"] = WholeNumber(content.value("version", Json(0)), 0, int64_t{1} << 52) + 1;
    cv->second.updatedAt = Rfc3339Now();
  }
}

// Checks the request and claims any scripted outcome under the lock, builds the media without it,
// then locks again to charge and store the job. Drawing is the slow part, and keeping it outside
// lets other requests go on meanwhile.
void Service::generate(Ctx& c, const std::string& ws) {
  Json body;
  if (!jsonBody(c, body)) return;
  if (!body.contains("model") || !body["model"].is_string() || body["model"].get<std::string>().empty()) {
    error(c, 400, "model is required");
    return;
  }
  const std::string key = body["model"];
  if (!body.contains("input") || !body["input"].is_object()) {
    error(c, 400, "input must be a JSON object");
    return;
  }
  Json model;
  Json override = Json::object();
  long long assetBytes = -1;
  double seconds = 0;
  {
    std::lock_guard lock(mu_);
    const Json* m = findModel(key);
    if (!m) {
      error(c, 400, "unknown model \"" + key + "\"");
      return;
    }
    // Copied because the model is still needed after the lock is released, when the pointer into
    // shared data could no longer be relied on.
    model = *m;
    if (auto problem = validateInput(model, body["input"])) {
      error(c, 400, *problem);
      return;
    }
    double now = MonotonicSeconds();
    // A limit of 0 or less turns the check off. Only pending and running jobs of the same
    // workspace count, so with a limit of 2 the third request gets a 402 until one finishes.
    if (settings_.maxConcurrentJobs > 0) {
      int active = 0;
      for (const auto& [id, j] : jobs_) {
        std::string s = statusOf(j, now);
        if (j.ws == ws && (s == "pending" || s == "running")) active++;
      }
      if (active >= settings_.maxConcurrentJobs) {
        std::string msg = "Too many generations running (limit " + std::to_string(settings_.maxConcurrentJobs) +
                          "). Wait for one to finish and try again.";
        json(c, 402, {{"code", "concurrency_limit_reached"}, {"message", msg}, {"error", msg}});
        return;
      }
    }
    // Reached only after validation and the concurrency check, so requests refused there do not
    // use up a scripted outcome. It is copied before pop_front destroys it. An entry with count 2
    // serves two requests: the first leaves 1, the second removes it.
    if (!nextJobs_.empty()) {
      Json& front = nextJobs_.front();
      override = front;
      int left = front.value("count", 1) - 1;
      if (left <= 0) nextJobs_.pop_front();
      else front["count"] = left;
    }
    // The scripted size goes before the service-wide one.
    assetBytes = override.contains("asset_bytes") && override["asset_bytes"].is_number_integer()
                     ? override["asset_bytes"].get<long long>()
                     : settings_.assetBytes;
    seconds = settings_.jobSeconds;
  }
  const Json& input = body["input"];
  Job job;
  job.ws = ws;
  job.model = key;
  job.type = JobTypeOf(KindOf(model));
  job.capability = CapabilityFor(model, input);
  job.provider = model.value("company_slug", "");
  job.prompt = input.contains("prompt") && input["prompt"].is_string() ? input["prompt"].get<std::string>() : "";
  job.input = input;
  job.seconds = seconds;
  if (auto problem = buildFiles(job, model, assetBytes)) {
    error(c, 400, *problem);
    return;
  }
  job.input = Slim(input);  // the pictures were read by buildFiles
  // The timeline starts when the job is accepted.
  job.createdMs = UnixMillisNow();
  // Two clocks are kept: createdMs is wall time for display and sorting, while startedAt is
  // monotonic, so a change of the system clock cannot move a job along its timeline.
  job.startedAt = MonotonicSeconds();
  int units = 1;
  // Per-second models multiply the unit cost by the length: 8 seconds at 50 a second cost 400.
  // Other models are charged one unit.
  if (PricedPerSecond(model)) {
    units = input.contains("duration_seconds") && input["duration_seconds"].is_number()
                ? static_cast<int>(WholeNumber(input["duration_seconds"], 1, 3600))
                : schemaInt(model, "duration_seconds", 5);
  }
  // The schema's default may be 0, so the floor of one unit keeps such a job from being free.
  job.estimatedCost = UnitCost(model) * std::max(1, units);
  job.cost = job.estimatedCost;
  applyJobOverride(job, override);
  {
    std::lock_guard lock(mu_);
    // Test and deduction happen under one lock, so two requests cannot both spend the same
    // balance. When no balance is set, nothing is checked or deducted.
    if (settings_.credits) {
      if (*settings_.credits < job.estimatedCost) {
        error(c, 402, "insufficient credits: balance " + std::to_string(*settings_.credits) +
                          " micro-credits, estimated cost " + std::to_string(job.estimatedCost));
        return;
      }
      *settings_.credits -= job.estimatedCost;
    }
  }
  // Built before the job is moved away, because it still reads the job's fields; the id is filled
  // in afterwards. The status is always "pending" here, even for a job that takes no time.
  Json answer = {{"success", true}, {"job_id", ""}, {"status", "pending"}, {"capability", job.capability},
                 {"model", key},    {"estimated_cost_micro_credits", job.estimatedCost}};
  answer["job_id"] = newJob(std::move(job));
  json(c, 200, answer);
}

// Call with mu_ held, and use the pointer only while it is. Settling first means that looking up a
// job is also what delivers finished work to canvases. A job of another workspace gets the same
// 404 as an unknown one, and on null the answer is already written.
Job* Service::findJob(Ctx& c, const std::string& ws, const std::string& id) {
  settle(MonotonicSeconds());
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second.ws == ws) return &it->second;
  error(c, 404, "generation not found");
  return nullptr;
}

void Service::jobStatus(Ctx& c, const std::string& ws, const std::string& id) {
  std::lock_guard lock(mu_);
  if (const Job* j = findJob(c, ws, id)) json(c, 200, jobJson(*j, MonotonicSeconds()));
}

// Finds the file under the lock but serves it after release, so a slow download does not block the
// service. The shared pointer keeps the file alive meanwhile.
void Service::jobAsset(Ctx& c, const std::string& ws, const std::string& id, const std::string& file) {
  std::shared_ptr<StoredFile> f;
  {
    std::lock_guard lock(mu_);
    const Job* found = findJob(c, ws, id);
    if (!found) return;
    const Job& j = *found;
    std::string status = statusOf(j, MonotonicSeconds());
    if (status != "succeeded") {
      error(c, 409, "generation is not complete (status: " + status + ")");
      return;
    }
    // An empty name means the job's first file. Otherwise the name must match a stored key in
    // full, such as "2.png".
    if (file.empty()) {
      if (!j.files.empty()) f = j.files.front();
    } else {
      auto fit = files_.find(ws + "/" + id + "/" + file);
      if (fit != files_.end()) f = fit->second;
    }
  }
  if (!f) {
    error(c, 404, "asset not found");
    return;
  }
  serveFile(c, f);
}

void Service::jobList(Ctx& c, const std::string& ws) {
  // Returns false for text that is not entirely a number. For "12x", stoll reads 2 of 3
  // characters, so the lengths differ; letters alone or a number too large make it throw, which is
  // caught.
  auto intParam = [&](const char* name, long long fallback, long long& out) {
    auto it = c.query.find(name);
    if (it == c.query.end() || it->second.empty()) {
      out = fallback;
      return true;
    }
    try {
      size_t used = 0;
      out = std::stoll(it->second, &used);
      return used == it->second.size();
    } catch (const std::exception&) {
      return false;
    }
  };
  long long limit = 0, offset = 0;
  if (!intParam("limit", 20, limit) || limit < 1) {
    error(c, 400, "limit must be a positive integer");
    return;
  }
  if (!intParam("offset", 0, offset) || offset < 0) {
    error(c, 400, "offset must be a non-negative integer");
    return;
  }
  // Larger limits are lowered instead of refused, and the answer reports the lowered value.
  limit = std::min(limit, 100LL);
  const std::string status = c.query["status"], type = c.query["type"];
  if (!status.empty() && status != "pending" && status != "running" && status != "succeeded" && status != "failed") {
    error(c, 400, "invalid status \"" + status + "\" (valid: pending, running, succeeded, failed)");
    return;
  }
  if (!type.empty() && type != "image" && type != "video") {
    error(c, 400, "invalid type \"" + type + "\" (valid: image, video)");
    return;
  }
  std::lock_guard lock(mu_);
  // One reading of the clock serves settling, filtering and output, so a job picked as running is
  // also listed as running.
  double now = MonotonicSeconds();
  settle(now);
  // These pointers lead into jobs_ and hold only while the lock is kept, which lasts until the
  // answer is written.
  std::vector<const Job*> matching;
  for (const auto& [id, j] : jobs_) {
    if (j.ws != ws) continue;
    if (!status.empty() && statusOf(j, now) != status) continue;
    if (!type.empty() && j.type != type) continue;
    matching.push_back(&j);
  }
  // Newest first.
  std::sort(matching.begin(), matching.end(), [](const Job* a, const Job* b) {
    return a->createdMs != b->createdMs ? a->createdMs > b->createdMs : a->seq > b->seq;
  });
  Json data = Json::array();
  // The total counts all matches before paging. With 25 matches, offset 20 and limit 20, the page
  // has 5 entries and total is 25; an offset past the end gives an empty page, not an error.
  for (size_t i = static_cast<size_t>(offset); i < matching.size() && data.size() < static_cast<size_t>(limit); i++) {
    const Job& j = *matching[i];
    data.push_back({{"id", j.id},
                    {"status", statusOf(j, now)},
                    {"model", j.model},
                    {"type", j.type},
                    {"created_at", Rfc3339(j.createdMs)}});
  }
  json(c, 200, {{"success", true}, {"data", data}, {"total", matching.size()}, {"limit", limit}, {"offset", offset}});
}

}  // namespace standin
