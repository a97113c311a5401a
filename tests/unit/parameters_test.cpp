// The typed reading of a model's parameter schema, the command that runs a
// model, and the flag tables checked against the commands' real flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/parameters.h"
#include "cli/command.h"
#include "commands/commands.h"
#include "commands/factory.h"
#include "generation/layers.h"
#include "util/strings.h"

namespace qcat = quorvel::catalog;
using nlohmann::json;

namespace {

// A compact text of what the view read, one member per clause, so that a
// table row shows every member at once.
std::string describe(const qcat::Parameter& p) {
  // A dash marks an absent optional, while a null JSON value prints as null. That keeps
  // "default=-" (no member) apart from "default=null" (a member that is null). The bounds are
  // plain JSON values, so an absent one shows as null.
  std::string s = "type=" + p.type + " required=" + (p.required ? "1" : "0");
  s += " default=" + (p.defaultValue ? p.defaultValue->dump() : std::string("-"));
  s += " enum=" + (p.enumValues ? p.enumValues->dump() : std::string("-"));
  s += " aliases=";
  for (const auto& [k, v] : p.aliases) s += k + ">" + v + ",";
  s += " min=" + p.minimum.dump() + " max=" + p.maximum.dump() + " description=" + p.description;
  s += " defaultString=" + p.defaultString().value_or("-") + " firstEnum=" + p.firstEnumString().value_or("-");
  return s;
}

TEST(ParameterView, ReadsEachMemberAndTreatsWrongTypesAsAbsent) {
  struct Case {
    const char* schema;
    const char* want;
  };
  // Wrong types are dropped one by one: the alias "bad" with value 3 disappears while its
  // neighbours stay. The bounds are the exception, kept as they come, so a minimum of "low"
  // survives. Only the first enum element counts for firstEnum: [4, "x"] gives none instead of
  // moving on to "x".
  const Case cases[] = {
      {R"({})",
       "type= required=0 default=- enum=- aliases= min=null max=null description= defaultString=- firstEnum=-"},
      {R"({"type": "string", "required": true, "default": "1280x720", "enum": ["1280x720", "1920x1080"],
           "alias": {"16:9": "1920x1080", "bad": 3, "9:16": "1080x1920"}, "minimum": 0, "maximum": 10,
           "description": "Frame size"})",
       R"(type=string required=1 default="1280x720" enum=["1280x720","1920x1080"] aliases=16:9>1920x1080,)"
       R"(9:16>1080x1920, )"
       "min=0 max=10 description=Frame size defaultString=1280x720 firstEnum=1280x720"},
      // A null default is still a default member (the duration rule tells them apart).
      {R"({"default": null, "enum": []})",
       "type= required=0 default=null enum=[] aliases= min=null max=null description= defaultString=- firstEnum=-"},
      // Number default and first element: no string forms.
      {R"({"default": 8, "enum": [4, "x"]})",
       "type= required=0 default=8 enum=[4,\"x\"] aliases= min=null max=null description= defaultString=- firstEnum=-"},
      {R"({"enum": ["a", 1]})",
       "type= required=0 default=- enum=[\"a\",1] aliases= min=null max=null description= defaultString=- firstEnum=a"},
      // Wrong types: absent.
      {R"({"type": 3, "required": "yes", "enum": "a", "alias": ["16:9"], "description": 1})",
       "type= required=0 default=- enum=- aliases= min=null max=null description= defaultString=- firstEnum=-"},
      {R"({"required": false, "minimum": "low"})",
       "type= required=0 default=- enum=- aliases= min=\"low\" max=null description= defaultString=- firstEnum=-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(qcat::readParameter("p", json::parse(c.schema))), c.want) << c.schema;
  }

  auto p = qcat::readParameter("dimension", json::parse(R"({"alias": {"16:9": "1344x768", "4:3": 1}})"));
  EXPECT_EQ(p.alias("16:9").value_or("-"), "1344x768");
  // An alias whose value is not a string looks the same to a caller as one that was never listed.
  EXPECT_FALSE(p.alias("4:3"));
  EXPECT_FALSE(p.alias("16:10"));
  // Strings come out without quotes, and a number may take exponent form: 1000000 becomes 1e+06.
  EXPECT_EQ(qcat::readParameter("d", json::parse(R"({"enum": [1000000, 0.5, true, "x"]})")).valueTexts(),
            (std::vector<std::string>{"1e+06", "0.5", "true", "x"}));
}

TEST(ParameterView, SchemaListsObjectMembersByNameAndDeclaresEveryName) {
  // "mask" and "aspect_ratio" have values that are not objects. They are left out of all() and
  // find(), yet declares() still reports them, because it asks only whether the name is present.
  const qcat::ParameterSchema schema(json::parse(R"({"seed": {}, "dimension": {"type": "string"}, "mask": true,
      "aspect_ratio": null, "creativity": {}})"));
  std::vector<std::string> names;
  for (const auto& p : schema.all()) names.push_back(p.name);
  // Sorted by name, not in the order written: "seed" comes first in the text and last here.
  EXPECT_EQ(names, (std::vector<std::string>{"creativity", "dimension", "seed"}));
  ASSERT_NE(schema.find("dimension"), nullptr);
  EXPECT_EQ(schema.find("dimension")->type, "string");
  // Near misses in case and length, "Seed", "see" and "seeds", show that the lookup needs the
  // exact name.
  for (const char* absent : {"mask", "aspect_ratio", "Seed", "see", "seeds", ""}) {
    EXPECT_EQ(schema.find(absent), nullptr) << absent;
  }
  for (const char* declared : {"mask", "aspect_ratio", "seed", "creativity"}) EXPECT_TRUE(schema.declares(declared));
  for (const char* undeclared : {"Mask", "masks", "zzz", ""}) EXPECT_FALSE(schema.declares(undeclared)) << undeclared;

  // A schema that is null, an array or a string reads as one with no parameters, and so does an
  // empty optional.
  for (const json& none : {json(), json::array({1}), json("x")}) {
    const qcat::ParameterSchema empty(none);
    EXPECT_TRUE(empty.all().empty());
    EXPECT_FALSE(empty.declares("x"));
  }
  EXPECT_TRUE(qcat::ParameterSchema(std::optional<json>()).all().empty());
}

TEST(ParameterView, RunnerIsTheCommandThatAcceptsTheModel) {
  using R = qcat::Runner;
  struct Case {
    const char* key;
    std::vector<std::string> caps;
    R want;
  };
  // Rows to watch: with both image and video capabilities, video wins. Capabilities match
  // case-sensitively, so "Text_To_Image" counts for nothing and "bg" has no runner. The layers
  // runner goes by model key alone: "qwen-image-layered" gets it even with text_to_image, while
  // "other-layered" does not get it despite layer_decomposition.
  const Case cases[] = {
      {"pic", {"text_to_image"}, R::Image},
      {"mix", {"image_mix"}, R::Image},
      {"clip", {"text_to_video"}, R::Video},
      {"anim", {"image_to_video"}, R::Video},
      {"lips", {"video_lip_sync"}, R::Video},
      {"both", {"text_to_image", "image_to_video"}, R::Video},
      // "video" in a capability `video` does not know: `image` runs it.
      {"vup", {"text_to_image", "video_upscale"}, R::Image},
      {"Vid", {"text_to_image", "Video_Editing"}, R::Image},
      {"up", {"image_upscale"}, R::None},
      {"bg", {"background_removal", "Text_To_Image"}, R::None},
      {"none", {}, R::None},
      {"qwen-image-layered", {"layer_decomposition"}, R::Layers},
      {"qwen-image-layered", {"text_to_image"}, R::Layers},
      {"other-layered", {"layer_decomposition"}, R::None},
  };
  for (const auto& c : cases) {
    qcat::modelData m;
    m.model_key = c.key;
    m.capabilities = c.caps;
    EXPECT_EQ(qcat::runnerOf(m), c.want) << c.key;
  }
  // The catalog and generation modules each name this model. EXPECT_STREQ compares the characters,
  // not the pointers, and fails if only one of them is changed.
  EXPECT_STREQ(qcat::kLayersModel, quorvel::generation::kLayersModel);
  EXPECT_EQ(qcat::runnerName(R::Layers), "layers");
  EXPECT_EQ(qcat::runnerName(R::None), "");
  EXPECT_TRUE(qcat::runnerHasSet(R::Video));
  for (R r : {R::Image, R::Layers, R::None}) EXPECT_FALSE(qcat::runnerHasSet(r));
  EXPECT_TRUE(qcat::flagBindings(R::None).empty());
}

// Every flag a table names is a flag of that command, boolean exactly when
// the command's flag is, so the usage line and `models params` never name
// a flag the command refuses.
TEST(ParameterView, FlagTablesMatchTheCommandsFlags) {
  using R = qcat::Runner;
  quorvel::commands::Factory f = quorvel::commands::SystemFactory();
  auto root = quorvel::commands::BuildTree(f);
  // Runner::None is left out, having neither a command nor bindings.
  for (R r : {R::Image, R::Video, R::Layers}) {
    const std::string name(qcat::runnerName(r));
    quorvel::cli::Command* cmd = root->Find(name);
    ASSERT_NE(cmd, nullptr) << name;
    // Checked in both directions: a command that gains or loses --set must have runnerHasSet
    // changed with it.
    EXPECT_EQ(cmd->LookupFlag("set") != nullptr, qcat::runnerHasSet(r)) << name;
    ASSERT_FALSE(qcat::flagBindings(r).empty());
    for (const auto& b : qcat::flagBindings(r)) {
      const std::string where = name + " " + std::string(b.parameter);
      // Compares addresses, so flagFor must return this very table entry. Two entries for the same
      // parameter under one runner would fail here, since the lookup can return only one of them.
      EXPECT_EQ(qcat::flagFor(r, b.parameter), &b) << where;
      if (b.usageFlag.empty()) {
        EXPECT_EQ(b.flag.front(), '<') << where;  // a positional argument
        continue;
      }
      ASSERT_EQ(b.usageFlag.substr(0, 2), "--") << where;
      // LookupFlag takes the name without its dashes, so the "--" asserted above is cut off first.
      const quorvel::cli::Flag* flag = cmd->LookupFlag(std::string(b.usageFlag.substr(2)));
      ASSERT_NE(flag, nullptr) << where;
      EXPECT_EQ(flag->type == quorvel::cli::FlagType::Bool, b.boolean) << where;
      // An implication: a negated binding must be boolean, but a boolean one need not be negated.
      EXPECT_TRUE(!b.negated || b.boolean) << where;
      // Every flag of the listed text exists too, and on `image` each
      // listed shorthand is that flag's own.
      const auto listed = quorvel::util::Split(std::string(b.flag), ", ");
      // The two lists run in parallel, the shorthand at position i belonging to the flag at
      // position i. The size assertion below keeps shorts[i] in range, and it is skipped when no
      // shorthands are listed.
      const auto shorts = quorvel::util::Split(std::string(b.shortFlag), ", ");
      if (!b.shortFlag.empty()) {
        ASSERT_EQ(shorts.size(), listed.size()) << where;
      }
      for (size_t i = 0; i < listed.size(); i++) {
        const quorvel::cli::Flag* each = cmd->LookupFlag(listed[i].substr(2));
        ASSERT_NE(each, nullptr) << where << ": " << listed[i];
        if (r == R::Image) {
          // A shorthand is a single character, zero when the flag has none, so 'x' would be
          // compared as "-x". With an empty shortFlag the expected text is empty, and a listed
          // flag that does have a shorthand fails the row.
          EXPECT_EQ(b.shortFlag.empty() ? std::string() : shorts[i],
                    each->shorthand ? std::string("-") + each->shorthand : std::string())
              << where << ": " << listed[i];
        }
      }
    }
  }
  // Lookup is case-sensitive and limited to one runner: a parameter bound for one command returns
  // null for a command that does not take it.
  EXPECT_EQ(qcat::flagFor(R::Image, "Seed"), nullptr);
  EXPECT_EQ(qcat::flagFor(R::Image, "duration_seconds"), nullptr);
  EXPECT_EQ(qcat::flagFor(R::Video, "image"), nullptr);
  EXPECT_EQ(qcat::flagFor(R::Layers, "seed"), nullptr);
}

TEST(ParameterView, SetFlagTextIsOneShellWord) {
  EXPECT_EQ(qcat::setFlagText({"camera_control"}), R"(--set '{"camera_control": <value>}')");
  EXPECT_EQ(qcat::setFlagText({"a", "b"}), R"(--set '{"a": <value>, "b": <value>}')");
  // Two layers of quoting. JSON escaping comes first and turns the double quotes and the newline
  // into backslash sequences, which keeps the text on one line. Then each single quote becomes
  // '\'' for the shell: close the quoted part, add a literal quote, open it again.
  EXPECT_EQ(qcat::setFlagText({"it's \"x\"\n"}), R"(--set '{"it'\''s \"x\"\n": <value>}')");
}

}  // namespace
