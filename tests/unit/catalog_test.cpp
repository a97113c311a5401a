// The pure pieces of the model catalogue and its listing commands: decoding,
// capability sets, the reference rule, parameter flags and the texts.
#include <gtest/gtest.h>

#include <string>

#include "commands/models.h"
#include "catalog/catalog.h"
#include "catalog/parameters.h"
#include "output/json.h"

namespace qc = quorvel::commands;
namespace qcat = quorvel::catalog;
using nlohmann::json;

namespace {

// Builds a model through the real decoder, so fixtures obey the same rules as service data. A
// decoding error is reported with EXPECT because the ASSERT macros work only in functions
// returning void; the test then continues with whatever was decoded.
qcat::modelData model(const json& j) {
  qcat::modelData m;
  auto err = qcat::decodeModelData(j, m);
  EXPECT_FALSE(err) << err.text();
  return m;
}

std::string encode(const quorvel::output::Json& j) { return quorvel::output::EncodeJSON(j, false); }

// A returned error converts to true, so the loop expects a failure for each text. Types are not
// coerced: 2.5 is no integer and 1 is no boolean. Null is treated like a missing key, and an
// unknown key such as "extra" is ignored.
TEST(ModelDecode, WrongTypesFailAndNullsLeaveZeroValues) {
  qcat::modelData m;
  for (const char* bad : {R"({"name": 5})", R"({"capabilities": "text_to_image"})", R"({"capabilities": [1]})",
                          R"({"supports_reference_images": "yes"})", R"({"max_input_images": 2.5})",
                          R"({"parameters": []})", R"({"is_default": 1})", R"([])"}) {
    EXPECT_TRUE(qcat::decodeModelData(json::parse(bad), m)) << bad;
  }
  ASSERT_FALSE(qcat::decodeModelData(
      json::parse(R"({"model_key": "k", "name": null, "supports_reference_images": null, "extra": {"x": 1}})"), m));
  EXPECT_EQ(m.model_key, "k");
  EXPECT_EQ(m.name, "");
  // The flag has three states. Unstated must stay distinct from false, because the reference rule
  // falls back to capabilities and parameters only when nothing is stated.
  EXPECT_FALSE(m.supports_reference_images.has_value());
  EXPECT_TRUE(m.parameters.is_null());

  qcat::modelsAPIResponse list;
  EXPECT_TRUE(qcat::decodeModelsResponse(json::parse(R"({"data": {}})"), list));
  // One bad entry fails the whole list; it is not skipped.
  EXPECT_TRUE(qcat::decodeModelsResponse(json::parse(R"({"data": [{"model_key": 3}]})"), list));
}

// What the cache file holds: declared keys in order, undeclared top-level keys
// dropped, every key inside `parameters` kept with numbers as doubles, and an
// unstated reference flag written as null.
TEST(ModelDecode, CacheRecordKeepsParametersWhole) {
  auto m = model(json::parse(R"({
    "is_default": true, "model_key": "m1", "name": "M", "unknown_top": 1, "capabilities": ["text_to_image"],
    "parameters": {"seed": {"type": "integer", "minimum": 0, "x-ui": {"slider": true, "step": 10}},
                   "big": {"default": 12345678901234567890}, "flag": true}})"));
  const json& seed = m.parameters["seed"];
  // The literals are integers in the source text, so this shows that the decoder converts numbers
  // at every depth, including the nested x-ui object.
  EXPECT_TRUE(seed["minimum"].is_number_float());
  EXPECT_TRUE(seed["x-ui"]["step"].is_number_float());
  EXPECT_TRUE(m.parameters["big"]["default"].is_number_float());

  qcat::modelsAPIResponse resp;
  resp.data.push_back(m);
  // A double cannot hold 12345678901234567890 exactly. The encoder writes the shortest digits that
  // read back as the same double and pads with zeros, giving 12345678901234567000. Whole values
  // print without a fraction, so the minimum is 0 and not 0.0. Inside parameters the keys come out
  // sorted, while the declared members keep a fixed order, with is_default last although the input
  // has it first.
  std::string bytes = encode(qcat::encodeModelsResponse(resp));
  EXPECT_EQ(bytes,
            R"({"data":[{"model_key":"m1","slug":"","name":"M","description":"","company_name":"","company_slug":"",)"
            R"("capabilities":["text_to_image"],"supports_reference_images":null,"max_input_images":0,)"
            R"("parameters":{"big":{"default":12345678901234567000},"flag":true,)"
            R"("seed":{"minimum":0,"type":"integer","x-ui":{"slider":true,"step":10}}},"is_default":true}]})");

  // Reading the cache text back must give equal parameters. This works because the shortened
  // number converts to the same double as before.
  qcat::modelsAPIResponse again;
  ASSERT_FALSE(qcat::decodeModelsResponse(json::parse(bytes), again));
  ASSERT_EQ(again.data.size(), 1u);
  EXPECT_EQ(again.data[0].parameters, m.parameters);
  EXPECT_TRUE(again.data[0].is_default);
}

// Two kinds of check live side by side. The image and video checks want exact capability names,
// while looksLikeVideoModel looks for "video" anywhere, in any case. A model with text_to_image
// and Video_Editing is therefore an image model by the first kind and a video model by the second,
// and the text and JSON listings differ for it.
TEST(ModelCapabilities, ExactCaseSensitiveMembership) {
  struct Case {
    json caps;
    bool image, video, videoBySubstring;
  };
  const Case cases[] = {
      {json::array({"text_to_image"}), true, false, false},
      {json::array({"image_upscale"}), true, false, false},
      {json::array({"background_removal"}), true, false, false},
      {json::array({"text_to_video"}), false, true, true},
      {json::array({"video_editing"}), false, true, true},
      {json::array({"text_to_image", "image_to_video"}), true, true, true},
      {json::array({"Text_To_Image"}), false, false, false},
      {json::array({"text_to_image", "Video_Editing"}), true, false, true},
      {json::array({"character_consistency"}), false, false, false},
      {json::array({"my_VIDEO_thing"}), false, false, true},
      {json::array(), false, false, false},
  };
  for (const auto& c : cases) {
    // The inner braces form one key and value pair, which nlohmann::json reads as an object with a
    // single member.
    auto m = model({{"capabilities", c.caps}});
    EXPECT_EQ(qcat::isImageModel(m), c.image) << c.caps;
    EXPECT_EQ(qcat::isVideoModel(m), c.video) << c.caps;
    EXPECT_EQ(qcat::looksLikeVideoModel(m), c.videoBySubstring) << c.caps;
  }
}

// The rule is applied in steps: a stated value decides, even against the capabilities; otherwise
// image_mix or character_consistency is enough, spelled exactly; otherwise the mere presence of a
// mask or reference_images parameter is. A parameter called only "images" does not count.
TEST(ModelCapabilities, ReferenceImageRule) {
  struct Case {
    const char* model;
    bool want;
  };
  const Case cases[] = {
      {R"({"supports_reference_images": false, "capabilities": ["image_mix"]})", false},  // stated value wins
      {R"({"supports_reference_images": true, "capabilities": ["text_to_image"]})", true},
      {R"({"capabilities": ["image_mix"]})", true},
      {R"({"capabilities": ["character_consistency"]})", true},
      {R"({"capabilities": ["Image_Mix"]})", false},
      {R"({"capabilities": ["text_to_image"], "parameters": {"mask": 7}})", true},  // any value
      {R"({"capabilities": ["text_to_image"], "parameters": {"reference_images": {}}})", true},
      {R"({"capabilities": ["text_to_image"], "parameters": {"images": {}}})", false},
      {R"({"capabilities": ["text_to_image"]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qcat::modelSupportsImageReferences(model(json::parse(c.model))), c.want) << c.model;
  }
}

// The same parameter can map differently for each command: "image" is --image for the image
// command, goes through --set for the video command, and gets a note where no command runs the
// model. Names match with their case, so "Seed" has no flag although "seed" has one. Aliases come
// out sorted by key, so 16:9 precedes 9:16, and entries whose value is not a string are dropped.
TEST(ModelParams, MapsParametersToFlags) {
  using R = qcat::Runner;
  struct Case {
    R runner;
    const char* name;
    const char* schema;
    const char* want;  // compact JSON of the entry
  };
  const Case cases[] = {
      {R::Video, "duration_seconds",
       R"({"type": "integer", "default": 8.0, "enum": [4.0, 6.0, 8.0], "description": "Clip duration in seconds"})",
       R"({"flag":"--duration","parameter":"duration_seconds","type":"integer","default":8,"values":["4","6","8"],)"
       R"("description":"Clip duration in seconds"})"},
      {R::Image, "dimension",
       R"({"enum": ["1280x720", "1920x1080"], "default": "1280x720", "type": "string",
           "alias": {"9:16": "1080x1920", "16:9": "1920x1080", "bad": 3}})",
       R"({"flag":"--aspect, --dimension","parameter":"dimension","short":"-a, -d","type":"string",)"
       R"("default":"1280x720",)"
       R"("values":["1280x720","1920x1080"],"aliases":{"16:9":"1920x1080","9:16":"1080x1920"}})"},
      {R::Video, "dimension", R"({"alias": {"16:9": 1}})",
       R"({"flag":"--aspect, --dimension","parameter":"dimension","short":"-a, -d","type":""})"},
      // Numbers in the %v form.
      {R::Image, "prompt_strength", R"({"enum": [1000000.0, 0.00001, 0.5, 8.0, 123456.0, true, "x"]})",
       R"({"flag":"--prompt-strength","parameter":"prompt_strength","type":"",)"
       R"("values":["1e+06","1e-05","0.5","8","123456","true","x"]})"},
      // required false and null default print nothing; false and 0 print.
      {R::Image, "seed", R"({"required": false, "default": null, "minimum": 0.0, "maximum": null})",
       R"({"flag":"--seed","parameter":"seed","type":"","min":0})"},
      {R::Image, "enhance_prompt", R"({"required": true, "default": false})",
       R"({"flag":"--enhance-prompt","parameter":"enhance_prompt","type":"","required":true,"default":false})"},
      // Members of unexpected types count as absent; aliases only for dimension.
      {R::Image, "image", R"({"type": 3, "required": "yes", "enum": "a", "description": 1, "alias": {"a": "b"}})",
       R"({"flag":"--image","parameter":"image","short":"-i","type":""})"},
      {R::Image, "prompt", R"({})", R"({"flag":"\u003cprompt\u003e","parameter":"prompt","type":""})"},
      {R::Image, "creativity", R"({"enum": ["raw", "high"]})",
       R"({"flag":"--creativity","parameter":"creativity","type":"","values":["raw","high"]})"},
      // A negated flag shows its own default: the parameter's, inverted.
      {R::Video, "generate_audio", R"({"type": "boolean", "default": true})",
       R"({"flag":"--no-audio","parameter":"generate_audio","type":"boolean","default":false})"},
      {R::Video, "generate_audio", R"({"default": false})",
       R"({"flag":"--no-audio","parameter":"generate_audio","type":"","default":true})"},
      {R::Video, "generate_audio", R"({"default": "on"})",
       R"({"flag":"--no-audio","parameter":"generate_audio","type":""})"},
      // Without a flag: the --set form where the command has one, else a note.
      {R::Video, "camera_control", R"({"type": "string", "enum": ["forward_up"]})",
       R"({"flag":"--set '{\"camera_control\": \u003cvalue\u003e}'","parameter":"camera_control","type":"string",)"
       R"("values":["forward_up"]})"},
      {R::Video, "it's", R"({})",
       R"({"flag":"--set '{\"it'\\''s\": \u003cvalue\u003e}'","parameter":"it's","type":""})"},
      {R::Video, "image", R"({})",
       R"({"flag":"--set '{\"image\": \u003cvalue\u003e}'","parameter":"image","type":""})"},
      {R::Image, "num_outputs", R"({"type": "integer"})",
       R"({"flag":"","parameter":"num_outputs","type":"integer",)"
       R"("note":"quorvel image has no flag for this parameter"})"},
      {R::Image, "duration_seconds", R"({})",
       R"({"flag":"","parameter":"duration_seconds","type":"","note":"quorvel image has no flag for this parameter"})"},
      {R::Image, "Seed", R"({})",
       R"({"flag":"","parameter":"Seed","type":"","note":"quorvel image has no flag for this parameter"})"},
      {R::Layers, "num_outputs", R"({"default": 4})",
       R"({"flag":"--count","parameter":"num_outputs","type":"","default":4})"},
      {R::Layers, "images_base64", R"({"required": true})",
       R"({"flag":"\u003cimage\u003e","parameter":"images_base64","type":"","required":true})"},
      {R::Layers, "seed", R"({})",
       R"({"flag":"","parameter":"seed","type":"","note":"quorvel layers has no flag for this parameter"})"},
      {R::None, "image", R"({"required": true})",
       R"({"flag":"","parameter":"image","type":"","required":true,"note":"no quorvel command runs this model"})"},
  };
  for (const auto& c : cases) {
    // The work is split in two: readParameter reduces the raw schema to the members it
    // understands, and mapParameterToFlag adds the flag for the command. Type errors are absorbed
    // in the first step, so the second sees such members as absent.
    qcat::cliFlag f = qcat::mapParameterToFlag(c.runner, qcat::readParameter(c.name, json::parse(c.schema)));
    EXPECT_EQ(encode(f.ToJSON()), c.want) << c.name;
  }
}

// The capabilities select the command whose flags are listed. Entries are ordered by parameter
// name, not as the input has them, and a parameter whose schema is not an object is skipped, so
// "seed" does not appear here.
TEST(ModelParams, ListsEveryParameterAndAnEmptyArrayWithout) {
  auto m = model(json::parse(R"({"model_key": "served-key", "capabilities": ["text_to_image"], "parameters": {
      "num_outputs": {"type": "integer"}, "aspect_ratio": {}, "seed": "not an object"}})"));
  // The model member repeats the key exactly as the caller gave it, blank and capitals included,
  // and not the served-key of the record.
  EXPECT_EQ(encode(qc::modelParamsResult(" Typed-Key", m)),
            R"({"model":" Typed-Key","flags":[)"
            R"({"flag":"","parameter":"aspect_ratio","type":"","note":"quorvel image has no flag for this parameter"},)"
            R"({"flag":"","parameter":"num_outputs","type":"integer",)"
            R"("note":"quorvel image has no flag for this parameter"}]})");

  auto v = model(
      json::parse(R"({"capabilities": ["text_to_image"], "parameters": {"seed": {}, "prompt": {"required": true}}})"));
  EXPECT_EQ(encode(qc::modelParamsResult("k", v)),
            R"({"model":"k","flags":[{"flag":"\u003cprompt\u003e","parameter":"prompt","type":"","required":true},)"
            R"({"flag":"--seed","parameter":"seed","type":""}]})");

  // With nothing to list, flags is still an empty array rather than null or missing, both when
  // there are no parameters and when the only one is unusable.
  for (const char* bare : {R"({"capabilities": ["text_to_video"]})", R"({"parameters": {"x": 1}})"}) {
    EXPECT_EQ(encode(qc::modelParamsResult("k", model(json::parse(bare)))), R"({"model":"k","flags":[]})") << bare;
  }
}

// The limit counts bytes and includes the three dots: text that fits is returned unchanged, and
// longer text is cut to the limit minus 3 before the dots are added. A limit of 80 thus keeps at
// most 77 bytes, and fewer if the cut would split a UTF-8 character.
TEST(ModelTexts, DescriptionsAreCutAtCharacterBoundaries) {
  const std::string a77(77, 'a'), a80(80, 'a'), a81(81, 'a');
  EXPECT_EQ(qc::truncateDescription(a80, 80), a80);
  EXPECT_EQ(qc::truncateDescription(a81, 80), a77 + "...");
  // A two-byte character across byte 77 is dropped whole.
  const std::string e76 = std::string(76, 'a') + "\xc3\xa9" + "bbb";
  // The input is 76 + 2 + 3 = 81 bytes, one over the limit, so the cut applies. The character
  // takes bytes 77 and 78, and dropping it leaves a result of 79 bytes.
  EXPECT_EQ(qc::truncateDescription(e76, 80), std::string(76, 'a') + "...");
  // A three-byte character ending exactly at byte 77 is kept.
  const std::string k74 = std::string(74, 'a') + "\xe2\x82\xac" + "bbbb";
  // Here 74 + 3 + 4 = 81 bytes. The character takes bytes 75 to 77 and fits entirely, so the
  // result uses the full 80 bytes. Stepping back at every multi-byte character would lose it.
  EXPECT_EQ(qc::truncateDescription(k74, 80), std::string(74, 'a') + "\xe2\x82\xac...");
  // The 60-byte limit of `models info` parameters.
  EXPECT_EQ(qc::truncateDescription(std::string(61, 'x'), 60), std::string(57, 'x') + "...");
  EXPECT_EQ(qc::truncateDescription(std::string(60, 'x'), 60), std::string(60, 'x'));
}

// The shared fixture for the list tests. Its order matters, since some tests take entries by
// position and the lists keep that order within a section. The last model is the one whose
// capabilities put it among the video models in the text lists and among the image models in the
// JSON ones.
std::vector<qcat::modelData> catalogue() {
  return {
      model(json::parse(R"({"model_key": "img-a", "name": "Image A", "company_name": "Acme",
        "description": "Fast pictures", "capabilities": ["text_to_image", "image_mix"], "max_input_images": 4})")),
      model(json::parse(R"({"model_key": "vid-long-key", "name": "Video B", "company_name": "Beta",
        "capabilities": ["text_to_video", "image_to_video"]})")),
      model(json::parse(R"({"model_key": "up", "name": "Upscaler", "company_name": "Acme",
        "capabilities": ["image_upscale"], "supports_reference_images": false})")),
      model(json::parse(R"({"model_key": "edit", "name": "Editor", "company_name": "Gamma",
        "capabilities": ["text_to_image", "Video_Editing"]})")),
  };
}

// Each model appears in one section only, so "edit" is listed under video despite its
// text_to_image capability. Empty descriptions and a zero image limit have no line, whereas
// reference_images is always printed as the computed answer: img-a states nothing and still shows
// true because of image_mix. Values start 19 columns after the start of the label, two blanks past
// the longest one.
TEST(ModelTexts, FullListAlignsEachSection) {
  EXPECT_EQ(qc::formatModelList(catalogue(), "", false),
            "image_models:\n"
            "  - key:               img-a\n"
            "    name:              Image A\n"
            "    provider:          Acme\n"
            "    description:       Fast pictures\n"
            "    capabilities:      [text_to_image, image_mix]\n"
            "    reference_images:  true\n"
            "    max_input_images:  4\n"
            "  - key:               up\n"
            "    name:              Upscaler\n"
            "    provider:          Acme\n"
            "    capabilities:      [image_upscale]\n"
            "    reference_images:  false\n"
            "\n"
            "video_models:\n"
            "  - key:               vid-long-key\n"
            "    name:              Video B\n"
            "    provider:          Beta\n"
            "    capabilities:      [text_to_video, image_to_video]\n"
            "    reference_images:  false\n"
            "  - key:               edit\n"
            "    name:              Editor\n"
            "    provider:          Gamma\n"
            "    capabilities:      [text_to_image, Video_Editing]\n"
            "    reference_images:  false\n");
}

// In the compact form the comment column is set by the longest key of the section: "up" is padded
// to the width of "img-a", and "edit" to that of "vid-long-key". The filter removes the other
// section together with its heading and the separating empty line.
TEST(ModelTexts, CompactListAndTypeFilter) {
  EXPECT_EQ(qc::formatModelList(catalogue(), "image", true),
            "image_models:\n"
            "  - img-a  # Image A; refs=yes,max=4; caps=[text_to_image,image_mix]\n"
            "  - up     # Upscaler; refs=no; caps=[image_upscale]\n");
  EXPECT_EQ(qc::formatModelList(catalogue(), "video", true),
            "video_models:\n"
            "  - vid-long-key  # Video B; refs=no; caps=[text_to_video,image_to_video]\n"
            "  - edit          # Editor; refs=no; caps=[text_to_image,Video_Editing]\n");
  auto refsNoLimit = model(json::parse(R"({"model_key": "r", "name": "R", "capabilities": ["image_mix"]})"));
  // Without an input limit the ",max=" part is left out, rather than printed as zero.
  EXPECT_EQ(qc::formatModelList({refsNoLimit}, "", true), "image_models:\n  - r  # R; refs=yes; caps=[image_mix]\n");
  // When the filter leaves no model the result is empty text, with no bare heading; a caller that
  // wants a message has to test for that.
  EXPECT_EQ(qc::formatModelList({catalogue()[0]}, "video", false), "");
  EXPECT_EQ(qc::formatModelList({}, "", false), "");
  // Only video models: no leading empty line.
  EXPECT_EQ(qc::formatModelList({catalogue()[1]}, "", true),
            "video_models:\n  - vid-long-key  # Video B; refs=no; caps=[text_to_video,image_to_video]\n");
}

// Shows the whole text of a model with many parameters. They are sorted by name, "notes" is
// skipped because it is no object, and aspect_ratio prints only its name because its null default,
// empty enum and empty description count as nothing. Numbers use the exponent form at seven digits
// or more, so the maximum 2147483647 is shown as 2.147483647e+09. The model's own description is
// left whole, but that of a parameter is cut to 60 bytes.
TEST(ModelTexts, InfoListsParametersByNameAndUsage) {
  auto m = model(json::parse(R"({
    "model_key": "vid", "name": "Video", "company_name": "Beta",
    "description": "A long description that is never cut by models info because info shows it whole",
    "capabilities": ["text_to_video"], "max_input_images": 2,
    "parameters": {
      "seed": {"type": "integer", "minimum": 0, "maximum": 2147483647},
      "duration_seconds": {"type": "integer", "required": true, "default": 8, "enum": [4, 6, 8],
                           "description": "Clip duration in seconds, chosen from the values the model supports"},
      "aspect_ratio": {"default": null, "enum": [], "description": ""},
      "prompt": {"type": "string", "required": true},
      "strength": {"default": 1000000, "minimum": 0.00001},
      "notes": "not an object"}})"));
  // In the usage line the prompt parameter turns into the quoted text, parameters with a flag
  // follow, and those without one are gathered into a single --set object at the end.
  EXPECT_EQ(qc::formatModelInfo(m),
            "key: vid\n"
            "name: Video\n"
            "type: video\n"
            "provider: Beta\n"
            "description: A long description that is never cut by models info because info shows it whole\n"
            "capabilities: [text_to_video]\n"
            "reference_images: false\n"
            "max_input_images: 2\n"
            "parameters:\n"
            "  aspect_ratio:\n"
            "  duration_seconds:\n"
            "    type: integer\n"
            "    required: true\n"
            "    default: 8\n"
            "    values: [4, 6, 8]\n"
            "    description: Clip duration in seconds, chosen from the values the mode...\n"
            "  prompt:\n"
            "    type: string\n"
            "    required: true\n"
            "  seed:\n"
            "    type: integer\n"
            "    min: 0\n"
            "    max: 2.147483647e+09\n"
            "  strength:\n"
            "    default: 1e+06\n"
            "    min: 1e-05\n"
            "\n"
            "usage:\n"
            "  quorvel video \"your prompt\" --model vid --duration <value> --seed <value> "
            "--set '{\"aspect_ratio\": <value>, \"strength\": <value>}'\n");

  // A minimal model shows which lines are fixed: the provider is printed even when empty, while
  // the description, image limit and parameters vanish when there is nothing to say.
  auto bare = model(json::parse(R"({"model_key": "b", "name": "B", "capabilities": ["text_to_image"]})"));
  EXPECT_EQ(qc::formatModelInfo(bare),
            "key: b\nname: B\ntype: image\nprovider: \ncapabilities: [text_to_image]\nreference_images: false\n"
            "\nusage:\n  quorvel image \"your prompt\" --model b\n");
}

// Required parameters come before optional ones, and each group is sorted by name: creativity
// precedes dimension in the first row, and video_url precedes audio_url in the --set object. Where
// a parameter has two long flags, the one named after it is used, so dimension gives --dimension.
// The layers command takes its image as a positional value and does not name the model, so only a
// key it is tied to gets a line.
TEST(ModelTexts, UsageLineNamesTheFlagsOfTheCommandThatRunsTheModel) {
  struct Case {
    const char* model;
    const char* want;  // "" for no usage line
  };
  const Case cases[] = {
      // Flags of `image`, booleans without a value; `image` has no --set, so
      // a parameter without a flag is left out.
      {R"({"model_key": "pic", "capabilities": ["text_to_image"], "parameters": {
          "prompt": {"required": true}, "negative_prompt": {}, "enhance_prompt": {"type": "boolean"},
          "creativity": {"required": true}, "dimension": {}, "size": {}, "images_base64": {}}})",
       R"(quorvel image "your prompt" --model pic --creativity <value> --dimension <value> --enhance-prompt )"
       R"(--ref <value> --negative-prompt <value>)"},
      {R"({"model_key": "mix", "capabilities": ["image_mix"]})", R"(quorvel image "your prompt" --model mix)"},
      // Both commands take it: `models info` calls it a video model.
      {R"({"model_key": "both", "capabilities": ["text_to_image", "image_to_video"],
          "parameters": {"generate_audio": {"type": "boolean"}, "first_frame_image": {}, "image": {}}})",
       R"(quorvel video --model both --image <value> --no-audio --set '{"image": <value>}')"},
      // A video capability that `video` does not know, beside an image one.
      {R"({"model_key": "vx", "capabilities": ["text_to_image", "video_upscale"], "parameters": {"seed": {}}})",
       R"(quorvel image "your prompt" --model vx --seed <value>)"},
      // No prompt parameter and a --set object: no prompt (the service takes none).
      {R"({"model_key": "lips", "capabilities": ["video_lip_sync"], "parameters": {
          "video_url": {"required": true}, "audio_url": {}}})",
       R"(quorvel video --model lips --set '{"video_url": <value>, "audio_url": <value>}')"},
      // Without either, `video` would only print its help: the prompt stays.
      {R"({"model_key": "clip", "capabilities": ["text_to_video"]})", R"(quorvel video "your prompt" --model clip)"},
      {R"({"model_key": "qwen-image-layered", "capabilities": ["layer_decomposition"], "parameters": {
          "images_base64": {"required": true}, "num_outputs": {}, "prompt": {}, "mask": {}}})",
       "quorvel layers <value> --count <value> --prompt <value>"},
      {R"({"model_key": "other-layers", "capabilities": ["layer_decomposition"]})", ""},
      {R"({"model_key": "up", "capabilities": ["image_upscale"], "parameters": {"image": {"required": true}}})", ""},
      // A key and names from the service stay single shell words.
      {R"({"model_key": "k; rm -rf ~", "capabilities": ["text_to_video"], "parameters": {"a'b": {}}})",
       R"(quorvel video --model 'k; rm -rf ~' --set '{"a'\''b": <value>}')"},
  };
  for (const auto& c : cases) {
    // The result is optional: no value means that no command runs the model, which is not the same
    // as a line with no flags.
    auto line = qc::modelUsageLine(model(json::parse(c.model)));
    if (*c.want == '\0') {
      EXPECT_FALSE(line) << c.model << "\n" << line.value_or("");
    } else {
      EXPECT_EQ(line.value_or("(none)"), c.want) << c.model;
    }
  }
  auto up = model(json::parse(R"({"model_key": "up", "name": "Up", "capabilities": ["image_upscale"]})"));
  // With no usage line the whole usage block is gone, including its heading and the empty line
  // before it.
  EXPECT_EQ(qc::formatModelInfo(up),
            "key: up\nname: Up\ntype: image\nprovider: \ncapabilities: [image_upscale]\nreference_images: false\n");
}

// These results choose models by the exact capability names, so "edit" is listed with the image
// models and is missing from the video ones, the reverse of the text lists. The reference flag is
// written only when true: "up" states false and "edit" works out to false, and neither shows the
// member.
TEST(ModelTexts, JsonListingsUseExactCapabilitySets) {
  EXPECT_EQ(
      encode(qc::imageModelsResult(catalogue())),
      R"({"models":[{"key":"img-a","name":"Image A","provider":"Acme","capabilities":["text_to_image","image_mix"],)"
      R"("supports_reference_images":true,"max_input_images":4},)"
      R"({"key":"up","name":"Upscaler","provider":"Acme","capabilities":["image_upscale"]},)"
      R"({"key":"edit","name":"Editor","provider":"Gamma","capabilities":["text_to_image","Video_Editing"]}]})");
  EXPECT_EQ(encode(qc::videoModelsResult(catalogue())),
            R"({"models":[{"key":"vid-long-key","name":"Video B","provider":"Beta",)"
            R"("capabilities":["text_to_video","image_to_video"]}]})");
  // An empty result is written as null, not as an empty array, unlike the flags of
  // modelParamsResult. Consumers of the listing have to accept both null and an array.
  EXPECT_EQ(encode(qc::videoModelsResult({})), R"({"models":null})");
}

// The limit is inclusive: an age of exactly 86400 seconds is still fresh, and one nanosecond more
// is not.
TEST(ModelCache, FreshForExactlyTwentyFourHours) {
  // The half second lets the cases below cover both directions: taking off 1 nanosecond needs no
  // borrow, while taking off 999999999 does.
  const timespec now{1'700'000'000, 500'000'000};
  auto ago = [&](long secs, long nanos) {
    timespec t{now.tv_sec - secs, now.tv_nsec - nanos};
    // A timespec needs its nanoseconds between 0 and 999999999, so a negative difference borrows
    // one second. For 999999999 the subtraction gives -499999999, which becomes 500000001 with the
    // seconds lowered by one.
    if (t.tv_nsec < 0) {
      t.tv_sec -= 1;
      t.tv_nsec += 1'000'000'000;
    }
    return t;
  };
  EXPECT_TRUE(qcat::cacheIsFresh(ago(0, 0), now));
  EXPECT_TRUE(qcat::cacheIsFresh(ago(86400, 0), now));
  // The whole seconds differ by exactly 86400 here, so a comparison that ignored nanoseconds would
  // wrongly call the cache fresh.
  EXPECT_FALSE(qcat::cacheIsFresh(ago(86400, 1), now));
  EXPECT_FALSE(qcat::cacheIsFresh(ago(86401, 0), now));
  // After the borrow the seconds again differ by 86400, but the true age is one nanosecond short
  // of the limit. A check on seconds alone with a strict bound would fail here.
  EXPECT_TRUE(qcat::cacheIsFresh(ago(86399, 999'999'999), now));
  EXPECT_TRUE(qcat::cacheIsFresh(ago(-3600, 0), now));  // modified in the future
}

}  // namespace
