#include "catalogue.h"

#include <algorithm>

namespace standin {

namespace {

// Describes an output size as a string choice. `aliases` maps a ratio such as "16:9" to one of the
// WIDTHxHEIGHT strings. Nothing here checks that `def` and the alias targets occur in `sizes`, so
// a caller that edits one list has to keep the others in step.
Json dimensionParam(const Json& sizes, const std::string& def, const Json& aliases, const std::string& description) {
  return Json{{"type", "string"}, {"default", def}, {"enum", sizes}, {"alias", aliases}, {"description", description}};
}

// No default is published, so a record does not say which seed applies when a request leaves it
// out. The upper bound is the largest signed 32-bit integer.
Json seedParam() {
  return Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}, {"description", "Random seed"}};
}

// The Veo models' clip length: 4, 6 or 8 seconds, 8 by default.
Json veoDurationParam() {
  return Json{{"type", "integer"},
              {"default", 8},
              {"enum", Json::array({4, 6, 8})},
              {"description", "Clip duration in seconds"}};
}

// The required flag is written even when false. The clip models and the layer model pass false,
// since they can also work from a picture.
Json promptParam(bool required) {
  return Json{{"type", "string"}, {"required", required}, {"description", "Text description of the output"}};
}

// Assembles one record. `refs` has three states: true and false are published as the model's
// stated flag, while null leaves the flag out, so that AcceptsReferences has to infer the answer
// from capabilities and parameters. Callers pass nullptr for that third state.
Json model(const std::string& key, const std::string& name, const std::string& description,
           const std::string& company, const std::string& companySlug, const Json& caps, const Json& refs,
           int maxInputs, const Json& params, bool isDefault, int64_t cost, const std::string& unit) {
  Json m;
  m["model_key"] = key;
  m["slug"] = ToLower(key);
  m["name"] = name;
  m["description"] = description;
  m["company_name"] = company;
  m["company_slug"] = companySlug;
  m["capabilities"] = caps;
  // Writing a null here would publish a key without a meaning; leaving it out keeps "not stated"
  // apart from "stated as false".
  if (!refs.is_null()) m["supports_reference_images"] = refs;
  // Zero means that no limit is stated, not that no pictures are allowed, so the key is left out.
  if (maxInputs > 0) m["max_input_images"] = maxInputs;
  m["parameters"] = params;
  m["is_default"] = isDefault;
  // The cost applies to one unit. At 100000 per "second" an eight-second clip comes to 800000
  // micro-credits, while a cost per "image" does not depend on duration.
  m["pricing"] = Json{{"cost_micro_credits", cost}, {"unit", unit}};
  return m;
}

}  // namespace

// Builds a fresh array on each call, so a caller may change its copy freely; resetState relies on
// this to restore the list after control requests have edited it. The size tables come first
// because several records share them.
Json BuiltInCatalogue() {
  const Json squareWide = Json::array({"1024x1024", "1344x768", "768x1344", "1184x864", "864x1184", "1536x672"});
  // The ratio labels are approximate: 1344x768 is 1.75, not 1.78, and 1536x672 is 2.29, not 2.33.
  // A size therefore has to be looked up here and can't be computed from its ratio.
  const Json squareWideAlias = {{"1:1", "1024x1024"}, {"16:9", "1344x768"}, {"9:16", "768x1344"},
                                {"4:3", "1184x864"},  {"3:4", "864x1184"},  {"21:9", "1536x672"}};
  const Json proSizes = Json::array({"2048x2048", "2752x1536", "1536x2752", "1024x1024"});
  // 1024x1024 is on offer in proSizes but has no alias, as "1:1" stands for the larger square. It
  // can be chosen by its full size only.
  const Json proAlias = {{"1:1", "2048x2048"}, {"16:9", "2752x1536"}, {"9:16", "1536x2752"}};
  const Json fluxSizes = Json::array({"1024x1024", "1440x816", "816x1440"});
  const Json fluxAlias = {{"1:1", "1024x1024"}, {"16:9", "1440x816"}, {"9:16", "816x1440"}};
  const Json videoSizes = Json::array({"1280x720", "1920x1080", "720x1280", "1080x1920"});
  // The aliases lead to the larger frames, whereas the default passed below is 1280x720. Asking
  // for "16:9" thus gives 1920x1080, not the size used when nothing is asked for.
  const Json videoAlias = {{"16:9", "1920x1080"}, {"9:16", "1080x1920"}};
  const Json refsParam = {{"type", "array"}, {"description", "Reference pictures as data URLs"}};

  // The order of the push_back calls is the published order, so a new record belongs where it
  // should be listed, not simply at the end.
  Json c = Json::array();
  // One of two records marked as default; the other is the first clip model below, which gives one
  // default for each job type. References travel in images_base64 and a single source picture in
  // image. CapabilityFor looks at the former, so a request with just image counts as
  // text_to_image.
  c.push_back(model(
      "gemini-3.1-flash-image-preview", "Nano Banana 2",
      "Fast image generation and compositing with strong prompt adherence; takes several reference pictures.",
      "Google", "google", Json::array({"text_to_image", "image_mix"}), true, 6,
      {{"prompt", promptParam(true)},
       {"dimension", dimensionParam(squareWide, "1024x1024", squareWideAlias, "Output size WIDTHxHEIGHT")},
       {"seed", seedParam()},
       {"images_base64", refsParam},
       {"image", {{"type", "string"}, {"description", "Source picture for image-to-image"}}}},
      true, 39000, "image"));
  c.push_back(model(
      "gemini-3-pro-image-preview", "Nano Banana Pro",
      "Highest-fidelity image model for detailed compositions and legible text; slower and more expensive.",
      "Google", "google", Json::array({"text_to_image", "image_mix"}), true, 14,
      {{"prompt", promptParam(true)},
       {"dimension", dimensionParam(proSizes, "2048x2048", proAlias, "Output size WIDTHxHEIGHT")},
       {"seed", seedParam()},
       {"images_base64", refsParam}},
      false, 134000, "image"));
  // States false outright, so AcceptsReferences answers no without looking at capabilities or
  // parameters.
  c.push_back(model(
      "krea-2", "Krea 2", "Photographic text-to-image model with a tunable creativity level.", "Krea", "krea",
      Json::array({"text_to_image"}), false, 0,
      {{"prompt", promptParam(true)},
       {"dimension", dimensionParam(squareWide, "1024x1024", squareWideAlias, "Output size WIDTHxHEIGHT")},
       {"creativity",
        {{"type", "string"}, {"default", "medium"}, {"enum", Json::array({"raw", "low", "medium", "high"})},
         {"description", "How far the model may stray from the prompt"}}},
       {"negative_prompt", {{"type", "string"}, {"description", "What to avoid"}}},
       {"seed", seedParam()}},
      false, 30000, "image"));
  // Leaves the reference flag unstated. AcceptsReferences still answers yes, because image_mix is
  // among the reference capabilities it tries next.
  c.push_back(model("flux-2-pro", "FLUX.2 [pro]", "Versatile image model for editing and multi-reference compositing.",
                    "Black Forest Labs", "black-forest-labs", Json::array({"text_to_image", "image_mix"}), nullptr, 4,
                    {{"prompt", promptParam(true)},
                     {"dimension", dimensionParam(fluxSizes, "1024x1024", fluxAlias, "Output size WIDTHxHEIGHT")},
                     {"seed", seedParam()},
                     {"prompt_strength",
                      {{"type", "number"},
                       {"default", 0.8},
                       {"minimum", 0},
                       {"maximum", 1},
                       {"description", "How much to transform the input picture"}}},
                     {"image", {{"type", "string"}, {"description", "Source picture for image-to-image"}}},
                     {"safety_filter_level",
                      {{"type", "string"},
                       {"enum", Json::array({"block_none", "block_some", "block_most"})},
                       {"default", "block_some"}}}},
                    false, 50000, "image"));
  // Also leaves the flag unstated, but has neither a reference capability nor a reference
  // parameter, so the inferred answer is no. Its wide sizes differ from the shared tables and are
  // therefore written in place.
  c.push_back(model("imagen-4.0-generate-001", "Imagen 4",
                    "Text-to-image model with prompt rewriting and safety controls.", "Google", "google",
                    Json::array({"text_to_image"}), nullptr, 0,
                    {{"prompt", promptParam(true)},
                     {"dimension", dimensionParam(Json::array({"1024x1024", "1408x768", "768x1408"}), "1024x1024",
                                                  {{"1:1", "1024x1024"}, {"16:9", "1408x768"}, {"9:16", "768x1408"}},
                                                  "Output size WIDTHxHEIGHT")},
                     {"negative_prompt", {{"type", "string"}, {"description", "What to avoid"}}},
                     {"seed", seedParam()},
                     {"enhance_prompt",
                      {{"type", "boolean"}, {"default", true}, {"description", "Let the model rewrite the prompt"}}},
                     {"safety_filter_level",
                      {{"type", "string"},
                       {"enum", Json::array({"block_none", "block_some", "block_most"})},
                       {"default", "block_some"}}}},
                    false, 40000, "image"));
  // Here the inference gets as far as the parameters: text_to_image says nothing about references,
  // but reference_images does, so the answer is yes. Size is a label such as "2K" instead of a
  // dimension with aliases.
  c.push_back(model(
      "seedream-4.0", "Seedream 4.0", "Image model that keeps characters consistent across reference pictures.",
      "ByteDance", "bytedance", Json::array({"text_to_image"}), nullptr, 0,
      {{"prompt", promptParam(true)},
       {"size", {{"type", "string"}, {"enum", Json::array({"1K", "2K", "4K"})}, {"default", "2K"}}},
       {"reference_images", {{"type", "array"}, {"description", "Character references"}}},
       {"seed", seedParam()}},
      false, 30000, "image"));
  // With image_upscale as its sole capability this record is of kind Upscale. Adding text_to_image
  // or image_mix would turn it into an ordinary Image model.
  c.push_back(model("recraft-crisp-upscale", "Crisp Upscale",
                    "Doubles the resolution of a picture while keeping edges crisp.", "Recraft", "recraft",
                    Json::array({"image_upscale"}), false, 0,
                    {{"image", {{"type", "string"}, {"required", true}, {"description", "Picture to upscale"}}}},
                    false, 10000, "image"));
  // Takes one picture and returns several: num_outputs counts the layers, from 2 to 10. The layer
  // capability decides the kind before any other is tried.
  c.push_back(model(
      "qwen-image-layered", "Qwen Image Layered",
      "Splits one picture into separate transparent RGBA layers (background, subject, elements).", "Alibaba",
      "alibaba", Json::array({"layer_decomposition"}), nullptr, 1,
      {{"images_base64", {{"type", "array"}, {"required", true}, {"description", "The picture to decompose"}}},
       {"num_outputs",
        {{"type", "integer"}, {"default", 4}, {"minimum", 2}, {"maximum", 10}, {"description", "Number of layers"}}},
       {"prompt", promptParam(false)}},
      false, 60000, "image"));
  // The prompt is optional because a first frame can start a clip too. Sending first_frame_image
  // moves a request from text_to_video to image_to_video in CapabilityFor; last_frame_image has no
  // such effect.
  c.push_back(model("veo-3.1-fast-generate-preview", "Veo 3.1 Fast", "Fast video generation with native audio.",
                    "Google", "google", Json::array({"text_to_video", "image_to_video"}), nullptr, 0,
                    {{"prompt", promptParam(false)},
                     {"duration_seconds", veoDurationParam()},
                     {"dimension", dimensionParam(videoSizes, "1280x720", videoAlias, "Frame size WIDTHxHEIGHT")},
                     {"negative_prompt", {{"type", "string"}}},
                     {"seed", seedParam()},
                     {"generate_audio", {{"type", "boolean"}, {"default", true}}},
                     {"enhance_prompt", {{"type", "boolean"}, {"default", false}}},
                     {"person_generation", {{"type", "string"}, {"enum", Json::array({"allow_adult", "block_all"})}}},
                     {"first_frame_image", {{"type", "string"}, {"description", "First frame (image-to-video)"}}},
                     {"last_frame_image", {{"type", "string"}, {"description", "Last frame"}}}},
                    true, 100000, "second"));
  // Costs four times as much per second as the record above: eight seconds come to 3200000
  // micro-credits against 800000.
  c.push_back(model("veo-3.1-generate-preview", "Veo 3.1", "Highest-quality video generation with native audio.",
                    "Google", "google", Json::array({"text_to_video", "image_to_video"}), nullptr, 0,
                    {{"prompt", promptParam(false)},
                     {"duration_seconds", veoDurationParam()},
                     {"dimension", dimensionParam(videoSizes, "1280x720", videoAlias, "Frame size WIDTHxHEIGHT")},
                     {"seed", seedParam()},
                     {"generate_audio", {{"type", "boolean"}, {"default", true}}},
                     {"first_frame_image", {{"type", "string"}}},
                     {"last_frame_image", {{"type", "string"}}}},
                    false, 400000, "second"));
  // Has its own durations, 5 or 10 seconds, so veoDurationParam does not fit. The frame is chosen
  // by aspect_ratio, with no dimension parameter.
  c.push_back(model(
      "kling-v2.5-turbo", "Kling 2.5 Turbo", "Video model with camera templates (pass them with --set).", "Kuaishou",
      "kuaishou", Json::array({"text_to_video", "image_to_video"}), nullptr, 0,
      {{"prompt", promptParam(false)},
       {"duration_seconds", {{"type", "integer"}, {"default", 5}, {"enum", Json::array({5, 10})}}},
       {"aspect_ratio", {{"type", "string"}, {"enum", Json::array({"16:9", "9:16", "1:1"})}, {"default", "16:9"}}},
       {"camera_control",
        {{"type", "string"},
         {"enum", Json::array({"forward_up", "down_back", "right_turn_forward", "left_turn_forward"})}}},
       {"first_frame_image", {{"type", "string"}}}},
      false, 70000, "second"));
  // Just video_url is marked as required. The record can't express that the new speech comes from
  // either a track or a script, so both stay optional.
  c.push_back(model("sync-lipsync-2", "Lipsync 2", "Re-times the lips of a video to an audio track or a script.",
                    "Sync Labs", "sync-labs", Json::array({"video_lip_sync"}), false, 0,
                    {{"video_url", {{"type", "string"}, {"required", true}}},
                     {"audio_url", {{"type", "string"}}},
                     {"text", {{"type", "string"}}},
                     {"voice_id", {{"type", "string"}}}},
                    false, 50000, "second"));
  return c;
}

// A record without a capability array has no capabilities, and entries that aren't strings are
// skipped. The comparison is exact, including case.
static bool hasCap(const Json& model, const char* cap) {
  const auto it = model.find("capabilities");
  if (it == model.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const Json& c) { return c.is_string() && c.get<std::string>() == cap; });
}

// The first match wins, so the order of the tests is the rule for records with several
// capabilities: layers, then lip sync, video, upscaling. A record that matches none, even one
// without capabilities, is an Image model.
ModelKind KindOf(const Json& model) {
  if (hasCap(model, "layer_decomposition")) return ModelKind::Layers;
  if (hasCap(model, "video_lip_sync")) return ModelKind::LipSync;
  for (const char* v : {"text_to_video", "image_to_video", "image_audio_to_video", "video_editing"}) {
    if (hasCap(model, v)) return ModelKind::Video;
  }
  // Many image models can upscale as well, so the capability counts only when the record can't
  // also generate or mix. ["image_upscale", "text_to_image"] gives Image.
  if (hasCap(model, "image_upscale") && !hasCap(model, "text_to_image") && !hasCap(model, "image_mix")) {
    return ModelKind::Upscale;
  }
  return ModelKind::Image;
}

std::string JobTypeOf(ModelKind kind) {
  return (kind == ModelKind::Video || kind == ModelKind::LipSync) ? "video" : "image";
}

bool AcceptsReferences(const Json& model) {
  auto it = model.find("supports_reference_images");
  // A stated flag ends the search even when it is false, which lets a record overrule what its
  // capabilities suggest. A flag that isn't a boolean is treated as missing.
  if (it != model.end() && it->is_boolean()) return it->get<bool>();
  for (const char* cap : {"image_mix", "image_erase", "image_inpaint", "image_outpaint", "image_style_transfer",
                          "character_consistency"}) {
    if (hasCap(model, cap)) return true;
  }
  // Last resort: the mere presence of one of these parameter names counts, whatever its schema
  // says. A plain `image` parameter is not among them, because it holds a source picture and not a
  // reference.
  auto params = model.find("parameters");
  if (params != model.end() && params->is_object()) {
    for (const char* p : {"images_base64", "image_urls", "input_images", "reference_images", "mask"}) {
      if (params->contains(p)) return true;
    }
  }
  return false;
}

// Returns 0 when the price is missing or isn't an integer, so a cost written as 39000.0 reads as
// 0.
int64_t UnitCost(const Json& model) {
  auto p = model.find("pricing");
  if (p == model.end() || !p->is_object()) return 0;
  auto c = p->find("cost_micro_credits");
  return (c != p->end() && c->is_number_integer()) ? c->get<int64_t>() : 0;
}

// A missing price or unit gives false, so such a model is treated as priced per item.
bool PricedPerSecond(const Json& model) {
  auto p = model.find("pricing");
  return p != model.end() && p->is_object() && p->value("unit", "") == "second";
}

// The input is judged by which keys it has, not by their values: an empty images_base64 array
// still counts as references. A key changes the answer only when the model lists the matching
// capability.
std::string CapabilityFor(const Json& model, const Json& input) {
  std::vector<std::string> caps;
  if (model.contains("capabilities") && model["capabilities"].is_array()) {
    for (const auto& c : model["capabilities"]) {
      if (c.is_string()) caps.push_back(c);
    }
  }
  auto has = [&](const char* c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
  ModelKind kind = KindOf(model);
  if (kind == ModelKind::Video) {
    if (input.contains("first_frame_image") && has("image_to_video")) return "image_to_video";
    if (has("text_to_video")) return "text_to_video";
  }
  if (kind == ModelKind::Image) {
    // With images_base64 a model that lists image_mix gives "image_mix"; one that lists
    // text_to_image alone gives "text_to_image" for the same input.
    if (input.contains("images_base64") && has("image_mix")) return "image_mix";
    if (has("text_to_image")) return "text_to_image";
  }
  // Reached by the upscale, layer and lip-sync kinds, and by video or image models without the
  // capabilities tried above. They report the first one they list, or an empty string if there is
  // none.
  return caps.empty() ? "" : caps.front();
}

}  // namespace standin
