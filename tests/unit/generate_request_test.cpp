// The pure parts of the generation commands: the refusal classifier, the
// request body with pictures encoded in place, the history parameters and the
// video command's duration, frame size and --set decisions.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "commands/classify.h"
#include "commands/submit.h"
#include "commands/video.h"
#include "output/output.h"

namespace quorvel::commands {
namespace {

using namespace generation;

using nlohmann::json;

// The stream has just been written to, so it must be flushed and repositioned before C allows
// reading from it. Rewinding also makes the result the whole content and not just what follows the
// last write.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Each row runs the whole way out: handleGenerateError throws an ExitRequest, PrintExit turns it
// into a JSON document, and both the exit status and the document are checked.
TEST(HandleGenerateErrorTest, ClassifiesRefusalsInOrder) {
  // Wrapped so that the first row shows a billing error being recognized beneath added context.
  // The expected message is the billing error's own, without "submit".
  Error wrappedBilling = api::BillingError("concurrency_limit_reached", "Too many generations running").Wrap("submit");
  struct Case {
    Error err;
    const char* code;
    int status;
    const char* message;
  };
  // The first two rows are typed billing errors: the concurrency code gets its own code and status
  // 6, while the other code gets status 4 and, having no message, is reported as "billing:
  // out_of_credits". The remaining rows are plain errors judged by their text, where anything
  // unrecognized ends as INTERNAL with status 1 and its text unchanged.
  const std::vector<Case> cases = {
      {wrappedBilling, "CONCURRENCY_LIMIT_REACHED", 6, "Too many generations running"},
      {api::BillingError("out_of_credits", ""), "GENERATION_FAILED", 4, "billing: out_of_credits"},
      // 401 wins over 402 and 400 in the same text.
      {Error("request failed (401): 402 400"), "AUTH_FAILED", 2, "authentication failed"},
      {Error("token unauthorized"), "AUTH_FAILED", 2, "authentication failed"},
      {Error("request failed (402): pay up"), "GENERATION_FAILED", 4, "insufficient credits"},
      {Error("request failed (403): insufficient credits left"), "GENERATION_FAILED", 4, "insufficient credits"},
      {Error("request failed (400): bad dimension"), "VALIDATION_ERROR", 3, "request failed (400): bad dimension"},
      // Substring tests are case-sensitive.
      {Error("Unauthorized by proxy"), "INTERNAL", 1, "Unauthorized by proxy"},
      {Error("request failed (500)"), "INTERNAL", 1, "request failed (500)"},
  };
  for (const auto& c : cases) {
    // Temporary files take the place of the output streams. Fresh ones for each row leave exactly
    // one document in out to parse.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    // No row expects -1, so it cannot pass for a real status if no ExitRequest is caught.
    int status = -1;
    try {
      handleGenerateError(c.err, std::chrono::system_clock::now());
    } catch (const output::ExitRequest& e) {
      output::PrintExit(out, err, e);
      status = e.status;
    }
    json doc = json::parse(readAll(out));
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(status, c.status) << c.err.text();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["error"]["code"], c.code) << c.err.text();
    EXPECT_EQ(doc["error"]["message"], c.message) << c.err.text();
  }
}

// Unknown members such as "extra" are ignored. A number as job_id, a fractional cost and an array
// in place of the object are refused instead of being converted.
TEST(DecodeGenerateResponseTest, ReadsTheAnswerAndRefusesWrongTypes) {
  auto ok = decodeGenerateResponse(
      json::parse(R"({"job_id":"gen_1","status":"pending","estimated_cost_micro_credits":40000,"extra":[1]})"));
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  EXPECT_EQ(ok.value.job_id, "gen_1");
  EXPECT_EQ(ok.value.estimated_cost_micro_credits, 40000);

  // A null document is accepted and leaves the fields at their defaults.
  auto empty = decodeGenerateResponse(json(nullptr));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value.job_id, "");

  EXPECT_FALSE(decodeGenerateResponse(json::parse(R"({"job_id":7})")).ok());
  EXPECT_FALSE(decodeGenerateResponse(json::parse(R"({"estimated_cost_micro_credits":0.5})")).ok());
  EXPECT_FALSE(decodeGenerateResponse(json::parse(R"(["gen_1"])")).ok());
}

// A loader that appends a fixed data URL and counts its calls.
generateRequestBody::Loader fixedLoader(std::string dataURL, int* calls) {
  // The URL is captured by value, but calls is a bare pointer, so the counter must outlive the
  // Encode that runs the loader. The text is appended because out may already hold something.
  return [dataURL, calls](std::string& out) -> Error {
    ++*calls;
    out += dataURL;
    return {};
  };
}

// Counts the call before failing and leaves the output untouched, so the counter shows how many
// loaders ran before the encoding stopped.
generateRequestBody::Loader failingLoader(std::string text, int* calls) {
  return [text, calls](std::string&) -> Error {
    ++*calls;
    return Error(text);
  };
}

TEST(GenerateRequestBodyTest, PicturesLandWhereTheirPlaceholdersStand) {
  const std::string source = "data:image/png;base64,iVBORw0KGgo=";
  const std::string ref1 = "data:image/jpeg;base64,/9j/4AAQSkZJRg+/==";
  const std::string ref2 = "data:application/octet-stream;base64,";
  int calls = 0;
  generateRequestBody body;
  // The prompt holds "<", ">", "&" and quotes so that the byte comparison at the end also covers
  // the escaping of ordinary fields.
  json input = {{"prompt", "a <cat> & \"dog\""}, {"seed", 42}, {"dimension", "1344x768"}};
  // addPicture returns a placeholder to store in the input. The loader does not run until Encode,
  // which writes the data URL where the placeholder stands.
  input["image"] = body.addPicture(fixedLoader(source, &calls), "failed to load image: ", source.size());
  json refs = json::array();
  refs.push_back(body.addPicture(fixedLoader(ref1, &calls), "r1: ", 0));
  refs.push_back(body.addPicture(fixedLoader(ref2, &calls), "r2: ", 0));
  // Gives back no placeholder, so this picture has no place in the request, yet its loader still
  // runs.
  body.addDiscarded(fixedLoader("data:image/png;base64,AAAA", &calls), "dropped: ");
  input["images_base64"] = refs;
  input["metadata"] = {{"surface", "canvas_agent"}, {"turn_token", "tt"}};

  auto text = body.Encode("gemini-3.1-flash-image-preview", input);
  ASSERT_TRUE(text.ok()) << text.err.text();
  EXPECT_EQ(calls, 4);  // the dropped picture is loaded too

  // Byte for byte what the JSON writer makes of the whole request.
  json whole = input;
  // Swapping the placeholders for the real URLs builds the request as it would be with the
  // pictures held in it. Comparing text instead of parsed values makes key order and escaping
  // count too.
  whole["image"] = source;
  whole["images_base64"] = json::array({ref1, ref2});
  output::Json request = output::Json::object();
  request["model"] = "gemini-3.1-flash-image-preview";
  request["input"] = output::FromGeneric(whole);
  EXPECT_EQ(text.value, output::EncodeJSON(request, false));
}

TEST(GenerateRequestBodyTest, EscapesATypeThatCameFromAServer) {
  // The quote and the control byte would break a JSON string if copied raw. The \x01 escape ends
  // at the semicolon, which is not a hex digit.
  const std::string odd = "data:image/x\"<&>\x01;base64,QUJD";
  int calls = 0;
  generateRequestBody body;
  json input = {{"prompt", "p"}};
  input["images_base64"] = json::array({body.addPicture(fixedLoader(odd, &calls), "", 0)});
  auto text = body.Encode("m", input);
  ASSERT_TRUE(text.ok()) << text.err.text();
  json parsed = json::parse(text.value);
  EXPECT_EQ(parsed["input"]["images_base64"][0], odd);
  // A raw "<" is valid in JSON and would survive the parse above, so its escaping needs a check of
  // its own.
  EXPECT_EQ(text.value.find('<'), std::string::npos);
}

TEST(GenerateRequestBodyTest, LoadsReplacedAndDroppedPicturesAndStopsAtTheFirstFailure) {
  int calls = 0;
  generateRequestBody body;
  json input = json::object();
  // The loader is tied to the addPicture call, not to the place of its placeholder in the input,
  // which is why overwriting this field below does not cancel it.
  input["first_frame_image"] =
      body.addPicture(failingLoader("cannot read file: gone", &calls), "failed to load image: ", 0);
  input["last_frame_image"] = body.addPicture(failingLoader("second", &calls), "failed to load last image: ", 0);
  // --set replaced the first frame: it is still loaded, in its turn.
  input["first_frame_image"] = "https://example.com/frame.png";
  auto text = body.Encode("veo", input);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.err.Is(kPictureLoadKind));
  // The text is the prefix given to addPicture followed by the loader's own error. One call in
  // total means the last frame's loader was never reached.
  EXPECT_EQ(text.err.text(), "failed to load image: cannot read file: gone");
  EXPECT_EQ(calls, 1);
}

TEST(HistoryParametersTest, DropsPicturesAndTheTurnToken) {
  const json input = {{"prompt", "p"},
                      {"seed", 7},
                      {"image", "data:..."},
                      {"images_base64", json::array({"data:..."})},
                      {"video_url", "https://v"},
                      {"metadata", {{"canvas_id", "cv"}, {"turn_token", "secret"}}}};
  // Kept to show that historyParameters works on a copy: the same input must still hold its
  // pictures and token afterwards.
  const json before = input;
  // Only the fields named here are dropped, so video_url stays. The turn_token inside metadata
  // goes without being named, while its neighbour canvas_id is kept.
  json params = historyParameters(input, {"image", "images_base64"});
  EXPECT_EQ(params, (json{{"prompt", "p"},
                          {"seed", 7},
                          {"video_url", "https://v"},
                          {"metadata", {{"canvas_id", "cv"}}}}));
  EXPECT_EQ(input, before);
  // A metadata value that is not an object is kept as it is.
  EXPECT_EQ(historyParameters(json{{"metadata", "note"}}, {}), (json{{"metadata", "note"}}));
}

// Empty text and a literal null, with or without spaces around it, both give a null value without
// an error.
TEST(ParseSetInputTest, AcceptsObjectsAndNull) {
  EXPECT_TRUE(parseSetInput("").value.is_null());
  EXPECT_TRUE(parseSetInput("  null ").value.is_null());
  EXPECT_EQ(parseSetInput(R"( {"seed": 7} )").value, (json{{"seed", 7}}));
  EXPECT_TRUE(parseSetInput("{}").value.empty());
  const std::string prefix = "--set must be a JSON object, e.g. --set '{\"camera_control\":\"forward_up\"}': ";
  // The first three are valid JSON but not objects; the last two are a cut-off object and an
  // object with text after it. All must give the same opening hint.
  for (const char* bad : {"[1,2]", "\"text\"", "3", "{\"a\":", "{} x"}) {
    auto r = parseSetInput(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // With position 0, rfind can match only at the very start, so a result of 0 means the text
    // begins with the prefix.
    EXPECT_EQ(r.err.text().rfind(prefix, 0), 0u) << r.err.text();
    // Something must follow the prefix, so that the message also says what was wrong with this
    // value.
    EXPECT_GT(r.err.text().size(), prefix.size()) << bad;
  }
}

TEST(ResolveVideoDurationTest, FollowsTheSchema) {
  // The default, 8, differs from the first enum element, 4, so the first row shows that the
  // default is preferred.
  const json veo = {{"duration_seconds", {{"type", "integer"}, {"default", 8}, {"enum", {4, 6, 8}}}}};
  struct Case {
    // nullopt stands for a model without a schema; given tells whether the flag was on the command
    // line, whatever its number.
    std::optional<json> params;
    int64_t flag;
    bool given;
    int64_t want;
  };
  // A flag of 0 or less falls back to the schema: its default, else the first enum element, else
  // 0. Fractions are truncated, so 5.9 gives 5, and 1e300 is clamped to INT64_MAX because it does
  // not fit the integer. A positive flag is checked against an enum only, which is why 9 passes a
  // maximum of 4.
  const std::vector<Case> cases = {
      {veo, 0, false, 8},
      {veo, 6, true, 6},
      {veo, 0, true, 8},    // --duration 0 behaves like no flag
      {veo, -2, true, 8},
      {std::nullopt, 7, true, 7},
      {std::nullopt, 0, false, 0},
      {json{{"duration_seconds", {{"enum", {5.9, 10}}}}}, 0, false, 5},        // truncated
      {json{{"duration_seconds", {{"enum", {5, 10}}}}}, 10, true, 10},
      {json{{"duration_seconds", {{"minimum", 2}, {"maximum", 4}}}}, 9, true, 9},  // bounds not consulted
      {json{{"duration_seconds", {{"type", "integer"}}}}, 0, false, 0},
      {json{{"duration_seconds", "8"}}, 0, false, 0},                           // not an object
      // A default or first enum element that is not a number: no schema.
      {json{{"duration_seconds", {{"default", "8s"}, {"enum", {4, 8}}}}}, 0, false, 0},
      {json{{"duration_seconds", {{"default", "8s"}, {"enum", {4, 8}}}}}, 5, true, 5},
      {json{{"duration_seconds", {{"enum", {"short", 8}}}}}, 0, false, 0},
      {json{{"duration_seconds", {{"default", 1e300}}}}, 0, false, INT64_MAX},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto r = resolveVideoDuration(c.flag, c.params, c.given);
    ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want) << "case " << i;
  }

  auto bad = resolveVideoDuration(5, veo, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.text(), "duration 5 is invalid; valid values: 4, 6, 8");
  // An empty enum still counts as a restriction and refuses 5, unlike a missing one; the list in
  // the message is then empty.
  auto none = resolveVideoDuration(5, json{{"duration_seconds", {{"enum", json::array()}}}}, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.text(), "duration 5 is invalid; valid values: ");
  // The message lists just the numeric elements, truncated: "x" is left out and 8.7 appears as 8.
  auto mixed = resolveVideoDuration(5, json{{"duration_seconds", {{"enum", {4, "x", 8.7}}}}}, true);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.err.text(), "duration 5 is invalid; valid values: 4, 8");
}

TEST(ResolveVideoDimensionTest, FollowsTheSchemaAndTheAspectTable) {
  // The alias points at the second enum element, so its result cannot be confused with the
  // fallback to the first.
  const json sized = {{"dimension", {{"enum", {"1280x720", "1920x1080"}}, {"alias", {{"16:9", "1920x1080"}}}}}};
  const json withDefault = {{"dimension", {{"default", "1920x1080"}, {"enum", {"1280x720", "1920x1080"}}}}};
  struct Case {
    std::optional<json> params;
    std::string aspect, dimension, want;
  };
  // An explicit dimension wins unchecked, so "999x1" passes although the enum lacks it. Otherwise
  // the aspect is looked up among the aliases and enum values, and with no aspect the default or
  // first enum element is used. Without an enum a small table applies: "9:16" gives 1080x1920,
  // "1:1" gives 1280x720, and an aspect it does not know, such as "21:9", is passed through. A
  // first enum element that is not a string gives "".
  const std::vector<Case> cases = {
      {sized, "16:9", "", "1920x1080"},
      {sized, "1280x720", "", "1280x720"},
      {sized, "", "", "1280x720"},
      {withDefault, "", "", "1920x1080"},
      {sized, "4:3", "999x1", "999x1"},
      {std::nullopt, "9:16", "", "1080x1920"},
      {std::nullopt, "16:9", "", "1920x1080"},
      {std::nullopt, "1:1", "", "1280x720"},
      {std::nullopt, "21:9", "", "21:9"},
      {std::nullopt, "", "", ""},
      {json{{"dimension", {{"enum", {1280, "1920x1080"}}}}}, "", "", ""},
      // An alias map without an enum: the aspect table applies.
      {json{{"dimension", {{"alias", {{"16:9", "1344x768"}}}}}}, "4:3", "", "4:3"},
      {json{{"dimension", {{"alias", {{"16:9", "1344x768"}}}}}}, "16:9", "", "1344x768"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto r = resolveVideoDimension(c.aspect, c.dimension, c.params);
    ASSERT_TRUE(r.ok()) << "case " << i << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want) << "case " << i;
  }

  auto bad = resolveVideoDimension("4:3", "", sized);
  ASSERT_FALSE(bad.ok());
  // Alias names are accepted input as well, so the message lists them after the enum values.
  EXPECT_EQ(bad.err.text(), "aspect \"4:3\" is invalid; valid values: 1280x720, 1920x1080, 16:9");
  // A non-string element never matches, even when its text would.
  auto numeric = resolveVideoDimension("1280", "", json{{"dimension", {{"enum", {1280}}}}});
  ASSERT_FALSE(numeric.ok());
  // The number is still shown as a valid value, though the string "1280" does not match it.
  EXPECT_EQ(numeric.err.text(), "aspect \"1280\" is invalid; valid values: 1280");
}

}  // namespace
}  // namespace quorvel::commands
