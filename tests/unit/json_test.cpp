// The JSON writer: escaping, numbers, key order, indentation and the
// omitted-when-empty helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "output/json.h"

namespace quorvel::output {
namespace {

// Pins down the exact text the JSON writer produces. Most tests build a Json document, pass it to
// EncodeJSON in compact or indented form and compare the whole output. Strings and numbers are
// also sent through AppendJSONString and FormatJSONNumber directly, so the pieces and the document
// writer must agree. Decoded nlohmann values enter through FromGeneric, which is where sorted keys
// meet the insertion order of records. Values that cannot be written raise EncodeError.
struct StringCase {
  const char* name;
  std::string input;
  std::string expected;  // the JSON string literal
};

TEST(JsonWriter, EscapesStrings) {
  const StringCase cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"html characters", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"quote and backslash", "\"\\/", R"("\"\\/")"},
      {"named controls", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"DEL kept", "\x7f", "\"\x7f\""},
      {"invalid bytes", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"truncated sequence after a valid one", "\xc3\xa9\xe2\x82", "\"\xc3\xa9\\ufffd\\ufffd\""},
      {"surrogate encoding", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"multi-byte characters kept", "\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    // The writer uses the same rules for strings in documents and keys.
    EXPECT_EQ(EncodeJSON(Json(c.input), false), c.expected) << c.name;
  }
}

TEST(JsonWriter, EscapesKeysLikeStrings) {
  Json obj = Json::object();
  // A key with both HTML characters and an invalid byte.
  obj["<k>&\xff"] = 1;
  EXPECT_EQ(EncodeJSON(obj, false), R"({"\u003ck\u003e\u0026\ufffd":1})");
}

TEST(JsonWriter, FormatsDoublesInShortestForm) {
  // Plain digits are used from 1e-6 up to below 1e21 and an exponent outside that range, so 1e20
  // is written out and 1e21 becomes "1e+21". Exponents are not zero-padded: "1e-7", not "1e-07".
  // Negative zero keeps its sign, and 0.1 + 0.2 needs 17 digits to read back as the same double.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {8.0, "8"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e23, "1e+23"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {0.00012345, "0.00012345"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJSONNumber(c.value), c.expected) << c.expected;
    EXPECT_EQ(EncodeJSON(Json(c.value), true), c.expected) << c.expected;
  }
}

TEST(JsonWriter, RejectsNonFiniteNumbers) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(FormatJSONNumber(v), EncodeError);
    Json doc = Json::object();
    doc["ok"] = 1;
    // The bad number sits inside a list within an object, so the error must reach the caller from
    // a nested value.
    doc["list"] = Json::array({1, v});
    EXPECT_THROW(EncodeJSON(doc, true), EncodeError);
  }
}

TEST(JsonWriter, PrintsIntegersAsIntegers) {
  // The extremes do not survive a trip through double: 18446744073709551615 would round to
  // 18446744073709551616. The same holds for 12345678901234567890 below, which is above the int64
  // maximum and has to stay unsigned. In the parsed list 8.0 and 1e2 are doubles, yet print
  // without a fraction.
  Json doc = Json::array({int64_t{0}, int64_t{-42}, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<uint64_t>::max(), 2147483646});
  EXPECT_EQ(EncodeJSON(doc, false), "[0,-42,-9223372036854775808,18446744073709551615,2147483646]");
  // Integers read from text stay integers; non-integral numbers stay doubles.
  EXPECT_EQ(EncodeJSON(FromGeneric(nlohmann::json::parse("[8, 8.0, 1e2, 12345678901234567890]")), false),
            "[8,8,100,12345678901234567890]");
}

TEST(JsonWriter, KeepsRecordOrderAndSortsGenericMaps) {
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  record["Mid"] = 3;
  EXPECT_EQ(EncodeJSON(record, false), R"({"zeta":1,"alpha":2,"Mid":3})");

  // A decoded service object keeps its keys in ascending byte order, at
  // every level, whatever the order of the text it came from.
  const auto generic = nlohmann::json::parse(
      R"({"zeta": {"b": 1, "a": 2}, "alpha": [{"y": 1, "x": 2}], "Mid": 3, "\u00e9": 4, "_": 5})");
  EXPECT_EQ(EncodeJSON(FromGeneric(generic), false),
            "{\"Mid\":3,\"_\":5,\"alpha\":[{\"x\":2,\"y\":1}],\"zeta\":{\"a\":2,\"b\":1},\"\xc3\xa9\":4}");

  // A generic map placed inside a record keeps both orders.
  Json outer = Json::object();
  outer["second"] = FromGeneric(nlohmann::json::parse(R"({"b": true, "a": false})"));
  outer["first"] = "x";
  EXPECT_EQ(EncodeJSON(outer, false), R"({"second":{"a":false,"b":true},"first":"x"})");
}

TEST(JsonWriter, IndentsWithTwoSpacesAndPrintsEmptyContainersInline) {
  Json doc = Json::object();
  doc["success"] = true;
  doc["data"] = Json::object();
  // Mixes a scalar, an object and an array in one list, with empty containers at the deepest
  // level, so indentation is checked through both kinds of nesting.
  doc["data"]["items"] = Json::array({1, Json::object({{"a", Json::array()}}), Json::array({Json::object()})});
  doc["data"]["empty_object"] = Json::object();
  doc["data"]["empty_list"] = Json::array();
  doc["data"]["none"] = nullptr;
  doc["text"] = "a\nb";
  // In the raw literal the \n of "text" is a backslash and an n, as the writer must emit it. The
  // output has no newline after the last brace.
  const std::string expected = R"({
  "success": true,
  "data": {
    "items": [
      1,
      {
        "a": []
      },
      [
        {}
      ]
    ],
    "empty_object": {},
    "empty_list": [],
    "none": null
  },
  "text": "a\nb"
})";
  EXPECT_EQ(EncodeJSON(doc, true), expected);
  EXPECT_EQ(EncodeJSON(doc, false),
            R"({"success":true,"data":{"items":[1,{"a":[]},[{}]],"empty_object":{},"empty_list":[],"none":null},)"
            R"("text":"a\nb"})");
  EXPECT_EQ(EncodeJSON(Json::object(), true), "{}");
  EXPECT_EQ(EncodeJSON(Json::array(), true), "[]");
  // A default-constructed Json is null.
  EXPECT_EQ(EncodeJSON(Json(), true), "null");
}

TEST(JsonWriter, RefusesNestingBeyondTheLimit) {
  // The innermost array is a level itself, so the loop ends with kMaxDepth + 2 levels: a limit of
  // 3 would give 4 wraps and 5 levels.
  Json deep = Json::array();
  for (int i = 0; i < kMaxDepth + 1; ++i) {
    Json wrapper = Json::array();
    // Moving hands over the nest built so far; copying it on every pass would make the work grow
    // with the square of the depth.
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  EXPECT_THROW(EncodeJSON(deep, false), EncodeError);
}

TEST(JsonWriter, OmitsEmptyMembers) {
  Json obj = Json::object();
  PutOmitEmpty(obj, "empty_string", std::string());
  PutOmitEmpty(obj, "empty_literal", "");
  PutOmitEmpty(obj, "zero", 0LL);
  PutOmitEmpty(obj, "zero_int", 0);
  PutOmitEmpty(obj, "zero_int64", int64_t{0});
  PutOmitEmpty(obj, "zero_double", 0.0);
  PutOmitEmpty(obj, "false", false);
  // Json values are judged by their content, so null, empty containers, "", zero and false are
  // dropped just like the plain C++ values above.
  for (const Json& empty : {Json(), Json::array(), Json::object(), Json(""), Json(0), Json(0.0), Json(false)}) {
    PutOmitEmpty(obj, "json", empty);
  }
  // Nothing may have been added so far, since the second half goes on filling the same object and
  // compares its full text.
  EXPECT_EQ(EncodeJSON(obj, true), "{}");

  PutOmitEmpty(obj, "s", std::string("x"));
  PutOmitEmpty(obj, "literal", "lit");
  PutOmitEmpty(obj, "n", -1LL);
  PutOmitEmpty(obj, "i", 7);
  PutOmitEmpty(obj, "u", uint32_t{9});
  PutOmitEmpty(obj, "d", 0.25);
  PutOmitEmpty(obj, "b", true);
  // Only the value itself is tested for emptiness, not what it holds: a list with a single 0 and a
  // map with a null member are both kept.
  PutOmitEmpty(obj, "list", Json::array({0}));
  PutOmitEmpty(obj, "map", Json::object({{"k", nullptr}}));
  EXPECT_EQ(EncodeJSON(obj, false),
            R"({"s":"x","literal":"lit","n":-1,"i":7,"u":9,"d":0.25,"b":true,"list":[0],"map":{"k":null}})");
}

TEST(JsonWriter, DistinguishesEmptyListFromNull) {
  Json obj = Json::object();
  // Plain assignment stores the member even when it is empty, unlike PutOmitEmpty, so the output
  // can tell an empty list from null.
  obj["always_list"] = Json::array();
  obj["nil_list"] = nullptr;
  EXPECT_EQ(EncodeJSON(obj, false), R"({"always_list":[],"nil_list":null})");
}

}  // namespace
}  // namespace quorvel::output
