// The three edit functions, --set parsing, and the versioned write protocol
// with injected reads and writes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "canvas/edit.h"
#include "output/json.h"

namespace quorvel::canvas {
namespace {

using nlohmann::json;

// Malformed text makes the parser throw, which fails the test at once instead of giving it a
// shorter list.
Objects objs(const char* text) {
  Objects out;
  for (const auto& o : json::parse(text)) out.push_back(o);
  return out;
}

// An ID that is not a string is given as its JSON text, so the number 12 reads "12". Every object
// passed in must have an id: looking up a missing key in a constant object is undefined.
std::vector<std::string> ids(const Objects& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o["id"].is_string() ? o["id"].get<std::string>() : o["id"].dump());
  return out;
}

TEST(CanvasEdit, UpdateMergesOneLevel) {
  // Two objects share the ID t, and the members of the first cover the ways old and new can meet:
  // object with object, string with object, and object with string.
  Objects list = objs(R"([{"id":"a","x":1},{"id":"t","x":2,"name":"old","textProperties":{"text":"old","fontSize":48},
                          "style":"plain","other":{"k":1}},{"id":"t","x":3}])");
  json patch = json::parse(R"({"x":0,"name":"New","textProperties":{"text":"new"},"style":{"bold":true},
                               "other":"flat","locked":true})");
  auto r = applyObjectUpdate(list, "t", patch);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_FALSE(r.value.confirmDelete);
  // Only where both sides are objects are the members merged: textProperties takes the new text
  // and keeps fontSize 48. The string style and the object other are replaced outright, and locked
  // is added. An x of 0 is a value like any other and overwrites the 2.
  EXPECT_EQ(r.value.objects[1],
            json::parse(R"({"id":"t","x":0,"name":"New","textProperties":{"text":"new","fontSize":48},
                                               "style":{"bold":true},"other":"flat","locked":true})"));
  EXPECT_EQ(r.value.objects[0], list[0]);
  EXPECT_EQ(r.value.objects[2], list[2]) << "only the first object with the ID changes";

  // IDs are compared with regard to case, so T does not find t.
  auto missing = applyObjectUpdate(list, "T", patch);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.text(), "canvas object \"T\" not found");
}

TEST(CanvasEdit, DeleteKeepsOrderAndConfirmsOnlyWhenEmpty) {
  // The last ID is a number. It is matched by its JSON text, so asking for "12" removes it.
  Objects list = objs(R"([{"id":"a"},{"id":"b"},{"id":"c"},{"id":12}])");
  // The delete is all or nothing: with a and zz requested, a stays too, because zz is unknown.
  // Unknown IDs are listed in the order of the set, so yy comes before zz however they were given.
  // Confirmation is asked for only when the list ends up empty, as when all four are removed. In
  // the cases with an error, left is not looked at.
  struct Case {
    std::set<std::string> remove;
    std::vector<std::string> left;
    bool confirm;
    const char* error;
  } cases[] = {
      {{"b"}, {"a", "c", "12"}, false, nullptr},
      // An ID that names no object deletes nothing, and is named.
      {{"a", "zz"}, {}, false, "canvas object \"zz\" not found"},
      {{"a", "zz", "yy"}, {}, false, "canvas objects \"yy\", \"zz\" not found"},
      {{"12"}, {"a", "b", "c"}, false, nullptr},
      {{"a", "b", "c", "12"}, {}, true, nullptr},
      {{"zz"}, {}, false, "canvas object \"zz\" not found"},
  };
  for (const auto& c : cases) {
    auto r = applyObjectDelete(list, c.remove);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err.text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(ids(r.value.objects), c.left);
    EXPECT_EQ(r.value.confirmDelete, c.confirm);
  }
}

TEST(CanvasEdit, Reorder) {
  const Objects list = objs(R"([{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}])");
  // The front is the end of the list: b sent to the front of a, b, c, d gives a, c, d, b. Forward
  // and backward swap an object with its neighbour towards the end or the start. A move past
  // either end leaves the order as it is and still succeeds, so d forward is no error.
  struct Case {
    const char* id;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"b", "front", {"a", "c", "d", "b"}},   {"c", "back", {"c", "a", "b", "d"}},
      {"b", "forward", {"a", "c", "b", "d"}}, {"c", "backward", {"a", "c", "b", "d"}},
      {"d", "forward", {"a", "b", "c", "d"}}, {"a", "backward", {"a", "b", "c", "d"}},
      {"d", "front", {"a", "b", "c", "d"}},   {"a", "back", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    auto r = reorderObjects(list, c.id, c.to);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(ids(r.value.objects), c.want) << c.id << " " << c.to;
  }
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c", "d"})) << "the input is not modified";
  EXPECT_EQ(ids(reorderObjects(objs(R"([{"id":"x"}])"), "x", "forward").value.objects), std::vector<std::string>{"x"});

  // Both the ID and the direction are wrong here, which shows which of the two is reported.
  EXPECT_EQ(reorderObjects(list, "zz", "sideways").err.text(), "canvas object \"zz\" not found")
      << "lookup comes first";
  EXPECT_EQ(reorderObjects(list, "a", "sideways").err.text(),
            "invalid --to \"sideways\" (use front, back, forward, or backward)");
}

TEST(CanvasEdit, ParseSetPair) {
  // The argument is split at its first equals sign, so expr=a=b keeps a=b as the value, and both
  // halves are trimmed. Numbers, true, false and null are recognised, the words in any case, and a
  // value opening like an array, object or quoted string is tried as JSON. What does not parse
  // stays text: [1, is kept as those three characters. An empty value is fine, an empty key is
  // not.
  struct Case {
    const char* arg;
    bool ok;
    const char* key;
    json value;
  } cases[] = {
      {"opacity=0.5", true, "opacity", 0.5},
      {" x = 12 ", true, "x", 12.0},
      {"n=-1.5e3", true, "n", -1500.0},
      {"locked=TRUE", true, "locked", true},
      {"locked=False", true, "locked", false},
      {"gone=null", true, "gone", nullptr},
      {"gone=NULL", true, "gone", nullptr},
      {"tags=[1,\"a\"]", true, "tags", json::parse(R"([1,"a"])")},
      {"style={\"bold\":true}", true, "style", json::parse(R"({"bold":true})")},
      {"title=\"quoted text\"", true, "title", "quoted text"},
      {"title=\"unterminated", true, "title", "\"unterminated"},
      {"arr=[1,", true, "arr", "[1,"},
      {"name=two words", true, "name", "two words"},
      {"expr=a=b", true, "expr", "a=b"},
      {"empty=", true, "empty", ""},
      {"w=inf", true, "w", "inf"},
      {"w=-Infinity", true, "w", "-Infinity"},
      {"w=NaN", true, "w", "NaN"},
      {"w=1e999", true, "w", "1e999"},
      {"w=0x10", true, "w", "0x10"},
      {"=value", false, "", nullptr},
      {"novalue", false, "", nullptr},
      {"  =x", false, "", nullptr},
  };
  for (const auto& c : cases) {
    SetPair p = parseSetPair(c.arg);
    ASSERT_EQ(p.ok, c.ok) << c.arg;
    // For a refused argument only the refusal is promised, so key and value are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(p.key, c.key) << c.arg;
    // Numbers compare by value across integer and floating types, so this does not settle which of
    // the two the parser chose.
    EXPECT_EQ(p.value, c.value) << c.arg;
    // JSON has no way to write an infinity or a NaN. That is why inf, NaN and 1e999, which is too
    // large for a double, have to stay strings: as numbers they could not be put into a request.
    EXPECT_NO_THROW(output::EncodeJSON(output::FromGeneric(p.value), false)) << "every value can be written: " << c.arg;
  }
}

TEST(CanvasEdit, PatchBody) {
  Objects list = objs(R"([{"id":"b","z":1,"a":2}])");
  // The flag is left out when it is false, not written as false. The members come in a fixed
  // order, version before objects, while those inside an object are sorted by name.
  EXPECT_EQ(output::EncodeJSON(patchCanvasContentRequest(0, list, false), false),
            R"({"version":0,"objects":[{"a":2,"id":"b","z":1}]})");
  // An empty list is still sent as an empty array, together with the confirmation.
  EXPECT_EQ(output::EncodeJSON(patchCanvasContentRequest(9, {}, true), false),
            R"({"version":9,"objects":[],"confirmDelete":true})");
}

// A scripted service: every read returns the current document; every write
// answers with the next scripted error, or stores the body.
struct FakeCanvas {
  // The document as the service holds it now. An accepted write replaces its objects and version,
  // a refused one leaves it alone.
  json content;
  std::vector<std::string> writeErrors;  // consumed in order; "" means accept
  int reads = 0;
  std::vector<output::Json> writes;

  // Both functions hold a pointer to this object, so it must outlive the EditIO and must not be
  // moved while that is in use.
  EditIO io() {
    EditIO io;
    io.fetch = [this]() -> Result<canvasAPIResponse> {
      reads++;
      canvasAPIResponse r;
      r.id = "cv";
      r.content = content;
      return r;
    };
    io.write = [this](const output::Json& body) -> Result<canvasAPIResponse> {
      // Recorded before the script is consulted, so refused writes count as well and the index
      // below is that of the current write.
      writes.push_back(body);
      size_t n = writes.size() - 1;
      // Once the script has run out, writes are accepted. The version in the body is never
      // compared with the stored one: a conflict arises only where the script has one.
      if (n < writeErrors.size() && !writeErrors[n].empty()) return Error(writeErrors[n]);
      // The body is of the writer's JSON type and content is of the parser's, so it crosses over
      // as text.
      content["objects"] = json::parse(body["objects"].dump());
      // An accepted write moves the version on by one, so a body with version 3 leaves version 4.
      content["version"] = body["version"].get<int64_t>() + 1;
      canvasAPIResponse r;
      r.content = content;
      return r;
    };
    return io;
  }
};

// An error made from this text carries nothing but the text, so the text alone must be enough for
// the protocol to recognise a version conflict.
const char* kConflict = "request failed (409): version_conflict: the canvas is at version 4";

TEST(CanvasEdit, ProtocolRetriesOnlyVersionConflicts) {
  // There are at most three attempts. In the case of three conflicts a fourth write would have
  // been accepted, so its failure shows that none is made. The last conflict is then reported
  // behind an explanation. Any other error ends the edit with its own text unchanged, also after a
  // conflict.
  struct Case {
    const char* what;
    std::vector<std::string> errors;
    int reads;
    int writes;
    const char* error;  // nullptr: success
  } cases[] = {
      {"first write succeeds", {}, 1, 1, nullptr},
      {"two conflicts then success", {kConflict, kConflict, ""}, 3, 3, nullptr},
      {"three conflicts give up", {kConflict, kConflict, kConflict, ""}, 3, 3,
       "canvas changed during edit (too many concurrent updates); re-inspect and retry: "
       "request failed (409): version_conflict: the canvas is at version 4"},
      {"other errors end at once", {"request failed (500): boom", ""}, 1, 1, "request failed (500): boom"},
      {"conflict then other error", {kConflict, "request failed (404): canvas not found"}, 2, 2,
       "request failed (404): canvas not found"},
  };
  for (const auto& c : cases) {
    FakeCanvas fake;
    // The version is a fraction and one element is no object. The edit must cope with both: it
    // sends 3 and leaves the 7 out.
    fake.content = json::parse(R"({"version":3.7,"objects":[{"id":"a","x":1},7,{"id":"b"}]})");
    fake.writeErrors = c.errors;
    int edits = 0;
    // The function receives the list anew on each attempt, so it must not depend on having run
    // only once.
    auto r = editCanvasObjects(fake.io(), [&](Objects list) {
      edits++;
      return applyObjectUpdate(std::move(list), "a", json{{"x", 9}});
    });
    EXPECT_EQ(fake.reads, c.reads) << c.what;
    EXPECT_EQ(static_cast<int>(fake.writes.size()), c.writes) << c.what;
    EXPECT_EQ(edits, c.reads) << c.what << ": the edit is applied to every fresh read";
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.err.text(), c.error) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.err.text();
      EXPECT_EQ(r.value.content["objects"], json::parse(R"([{"id":"a","x":9},{"id":"b"}])"))
          << c.what << ": the non-object element is dropped";
    }
    // Guards the access to the first element below.
    ASSERT_FALSE(fake.writes.empty());
    EXPECT_EQ(fake.writes[0]["version"], 3) << "the version read, truncated";
  }
}

TEST(CanvasEdit, ProtocolRereadsBetweenConflicts) {
  // Another editor moves object b between our read and our write: the retry
  // must start from its document, not from ours.
  FakeCanvas fake;
  fake.content = json::parse(R"({"version":1,"objects":[{"id":"a"},{"id":"b","x":0}]})");
  // Only the first write is refused. The second finds the script used up and is accepted.
  fake.writeErrors = {kConflict};
  EditIO io = fake.io();
  // A copy that differs in its write alone: it still reads from the same fake, so a change made
  // there shows up in the next read.
  EditIO racing = io;
  racing.write = [&](const output::Json& body) {
    // True only while the first write is on its way, since the fake records it afterwards. The
    // other editor's document is thus in place before the conflict is answered, and the second
    // write does not put it back again.
    if (fake.writes.empty())
      fake.content = json::parse(R"({"version":2,"objects":[{"id":"a"},{"id":"b","x":50},{"id":"c"}]})");
    return io.write(body);
  };
  auto r = editCanvasObjects(racing, [](Objects list) { return reorderObjects(list, "a", "front"); });
  ASSERT_TRUE(r.ok()) << r.err.text();
  // The second write carries version 2, which it can know only from a second read. Built on the
  // first read, the result would have x at 0 and would lack c.
  EXPECT_EQ(fake.writes[1]["version"], 2);
  EXPECT_EQ(r.value.content["objects"], json::parse(R"([{"id":"b","x":50},{"id":"c"},{"id":"a"}])"));
}

// An answer nested as deeply as allowed goes through every edit and is
// written back whole; one level more is refused before any edit or write.
TEST(CanvasEdit, AnswersAtTheDepthLimitAreEditedOneMoreIsRefused) {
  // root, content, objects, the object: four levels before the children.
  auto answer = [](int depth) {
    // Subtracts the four outer levels, so a depth of 10000, the limit named in the error text
    // below, makes 9996 nested arrays. The depth must not be less than 4, as a negative count
    // would turn into a huge size.
    std::string nest =
        std::string(static_cast<size_t>(depth - 4), '[') + std::string(static_cast<size_t>(depth - 4), ']');
    return json::parse(R"({"id":"cv","content":{"version":1,"objects":[{"id":"a"},{"id":"deep","children":)" + nest +
                       "}]}}");
  };
  // Each edit leaves the deep object in the list, because the check on the body looks for it
  // there. Deleting removes a, and arranging moves the deep object itself.
  const std::vector<std::pair<const char*, EditFunc>> edits = {
      {"update", [](Objects l) { return applyObjectUpdate(std::move(l), "a", json{{"x", 1}}); }},
      {"delete", [](Objects l) { return applyObjectDelete(std::move(l), {"a"}); }},
      {"arrange", [](Objects l) { return reorderObjects(l, "deep", "back"); }},
  };
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's larger frames overflow the stack in a recursive copy
  // nested a few thousand levels: only the refusal, which copies nothing.
  const std::vector<int> depths = {kMaxCanvasDepth + 1};
#else
  // The last allowed depth and the first refused one, so a limit that is off by one fails in one
  // of the two.
  const std::vector<int> depths = {kMaxCanvasDepth, kMaxCanvasDepth + 1};
#endif
  for (const auto& entry : edits) {
    // Named apart, not bound: the lambda below captures edit, and clang
    // before 16 cannot capture a structured binding.
    const char* what = entry.first;
    const EditFunc& edit = entry.second;
    for (int depth : depths) {
      SCOPED_TRACE(std::string(what) + " at depth " + std::to_string(depth));
      const json doc = answer(depth);
      std::vector<std::string> bodies;
      int edited = 0;
      EditIO io;
      // Runs the real decoder on the document, so the answer takes the same way as one from the
      // service.
      io.fetch = [&] { return decodeCanvasAPIResponse(doc); };
      io.write = [&](const output::Json& body) -> Result<canvasAPIResponse> {
        bodies.push_back(output::EncodeJSON(body, false));  // the writer's own depth limit must hold
        return decodeCanvasAPIResponse(doc);
      };
      auto r = editCanvasObjects(io, [&](Objects l) {
        edited++;
        return edit(std::move(l));
      });
      if (depth > kMaxCanvasDepth) {
        EXPECT_EQ(r.err.text(), "invalid canvas answer: nested more than 10000 levels deep");
        EXPECT_EQ(edited, 0);
        EXPECT_TRUE(bodies.empty());
        // There is nothing more to check after a refusal: no edit ran and no body was written.
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.err.text();
      ASSERT_EQ(bodies.size(), 1u);
      const size_t deepest = static_cast<size_t>(depth - 4);
      // As many opening as closing brackets must stand together in the body. A nest cut short
      // anywhere could not contain this text.
      EXPECT_NE(bodies[0].find(std::string(deepest, '[') + std::string(deepest, ']')), std::string::npos)
          << "the deep object is written back as it was";
    }
  }
}

TEST(CanvasEdit, ProtocolStopsOnReadAndEditErrors) {
  FakeCanvas fake;
  // The content has no version. The last edit below succeeds all the same, and since the fake
  // reads a number from the body, a version is sent even then.
  fake.content = json::parse(R"({"objects":[{"id":"a"}]})");
  EditIO io = fake.io();
  // Only the read is replaced. The write still goes to the fake, so one sent after the failed read
  // would be recorded there.
  io.fetch = []() -> Result<canvasAPIResponse> { return Error("request failed (404): canvas not found"); };
  EXPECT_EQ(editCanvasObjects(io, [](Objects l) { return EditOutcome{l, false}; }).err.text(),
            "request failed (404): canvas not found");
  EXPECT_TRUE(fake.writes.empty());

  auto r = editCanvasObjects(fake.io(), [](Objects l) { return applyObjectDelete(l, {"zz"}); });
  EXPECT_EQ(r.err.text(), "canvas object \"zz\" not found");
  EXPECT_TRUE(fake.writes.empty()) << "a failed edit sends no write";

  // Removing the only object empties the canvas. The confirmation set by the delete has to travel
  // through the protocol into the body.
  auto all = editCanvasObjects(fake.io(), [](Objects l) { return applyObjectDelete(l, {"a"}); });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(fake.writes.back()["confirmDelete"], true);
}

}  // namespace
}  // namespace quorvel::canvas

namespace quorvel::canvas {
namespace {

TEST(CanvasEdit, UpdatePatchPrecedence) {
  // Flags as the command line gives them: only those set are present.
  auto flags = [](const std::function<void(updateFlags&)>& set) {
    updateFlags f;
    set(f);
    return f;
  };
  const std::string nothing =
      "!nothing to update: pass --x/--y/--width/--height/--rotation/--name/--text, --set key=value, or --json";
  // The patch is built in layers: --json first, then the single flags, then each --set in turn, a
  // later layer overwriting an earlier one. With x as 5, 7 and 9 the 9 remains, while y from
  // --json survives. The id and type are taken out after that, and only then is the patch checked
  // for being empty, so id=other alone is nothing to update. A JSON null counts as an empty start.
  // One bad --set refuses the whole update, even beside a valid x.
  struct Case {
    const char* what;
    updateFlags flags;
    std::string want;  // the patch, or the error text after "!"
  } cases[] = {
      {"x 0 is sent", flags([](auto& f) { f.x = 0; }), R"({"x":0})"},
      {"json then flag then set", flags([](auto& f) { f.json = R"({"x":5,"y":1})", f.x = 7, f.set = {"x=9"}; }),
       R"({"x":9,"y":1})"},
      {"flag beats json", flags([](auto& f) { f.json = R"({"x":5})", f.x = 7; }), R"({"x":7})"},
      {"empty name is sent", flags([](auto& f) { f.name = ""; }), R"({"name":""})"},
      {"text keeps other text properties",
       flags([](auto& f) { f.json = R"({"textProperties":{"fontSize":48,"text":"old"}})", f.text = "new"; }),
       R"({"textProperties":{"fontSize":48,"text":"new"}})"},
      {"text replaces a non-object", flags([](auto& f) { f.json = R"({"textProperties":"x"})", f.text = "t"; }),
       R"({"textProperties":{"text":"t"}})"},
      {"later set wins", flags([](auto& f) {
         f.set = {"a=1", "a=two"};
       }),
       R"({"a":"two"})"},
      {"id and type removed", flags([](auto& f) { f.json = R"({"id":"x","type":"t","w":1})"; }), R"({"w":1})"},
      {"only id: nothing to update", flags([](auto& f) { f.set = {"id=other"}; }), nothing},
      {"no flags", updateFlags{}, nothing},
      {"json null alone", flags([](auto& f) { f.json = "null"; }), nothing},
      {"json null starts the patch", flags([](auto& f) { f.json = "null", f.rotation = 15; }), R"({"rotation":15})"},
      {"json array", flags([](auto& f) { f.json = "[1]"; }),
       "!invalid --json: cannot use a JSON array as an object of fields"},
      {"json syntax", flags([](auto& f) { f.json = "{\"x\":"; }), "!invalid --json: syntax error at byte 6"},
      {"json number overflow", flags([](auto& f) { f.json = R"({"x":-1e999})"; }),
       "!invalid --json: number overflow parsing '-1e999'"},
      {"bad set", flags([](auto& f) { f.x = 1, f.set = {"noequals"}; }),
       "!invalid --set \"noequals\" (expected key=value)"},
  };
  for (const auto& c : cases) {
    auto r = buildUpdatePatch(c.flags);
    // The patches in the table are JSON objects and start with a brace, so the mark cannot be
    // mistaken for one.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.err.text(), c.want.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.err.text();
      // Compared as parsed values, so the order of the members does not matter.
      EXPECT_EQ(r.value, json::parse(c.want)) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::canvas
