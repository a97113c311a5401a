// The readers of free-form canvas objects, file names, shell quoting, the
// download address and the inspect summaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canvas/fields.h"
#include "canvas/files.h"
#include "canvas/summary.h"
#include "output/json.h"

namespace quorvel::canvas {
namespace {

using nlohmann::json;

// Pins the text form that the other readers build on. Numbers take a shortest-digits form: 120
// stays plain, 2000000 becomes 2e+06, and 12345678901 keeps all eleven digits as 1.2345678901e+10.
// Integer literals follow the same rule as fractions, so an integer ID of seven digits or more may
// not come back digit for digit. A null, an empty string and a missing key all give the same empty
// text, so a caller cannot tell them apart.
TEST(CanvasFields, StringFieldRendersEveryKind) {
  const json obj = json::parse(R"({"s":"text","i":120,"f":0.5,"big":2000000,"small":0.00001,"neg":-3,
      "t":true,"fa":false,"n":null,"e":"","huge":12345678901})");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"s", "text"},    {"i", "120"},    {"f", "0.5"},  {"big", "2e+06"}, {"small", "1e-05"},
               {"neg", "-3"},    {"t", "true"},   {"fa", "false"}, {"n", ""},      {"e", ""},
               {"missing", ""},  {"huge", "1.2345678901e+10"}};
  for (const auto& c : cases) EXPECT_EQ(stringField(obj, c.key), c.want) << c.key;
  // A value that is not an object reads as if every key were missing; it neither throws nor
  // reports an error.
  EXPECT_EQ(stringField(json::array({1}), "s"), "") << "not an object";
}

// Text counts as a number only when the whole string is a finite decimal: "12.5" and "-3e2" pass,
// while a trailing unit, a leading blank, hex digits, the words inf and NaN, and an overflowing
// 1e999 all read as 0. Booleans do not become 0 or 1 by value; true gives 0 as well. Since 0 is
// also a legal value, callers cannot tell a bad field from a real zero.
TEST(CanvasFields, NumberFieldReadsNumbersAndNumericText) {
  const json obj = json::parse(R"({"i":120,"f":-7.25,"s":"12.5","exp":"-3e2","bad":"12px","blank":" 5",
      "inf":"inf","nan":"NaN","hex":"0x10","over":"1e999","t":true,"n":null,"o":{},"u":18446744073709551615})");
  struct Case {
    const char* key;
    double want;
  } cases[] = {{"i", 120},   {"f", -7.25}, {"s", 12.5}, {"exp", -300}, {"bad", 0}, {"blank", 0},  {"inf", 0},
               {"nan", 0},   {"hex", 0},   {"over", 0}, {"t", 0},      {"n", 0},   {"o", 0},      {"missing", 0},
               {"u", 18446744073709551615.0}};
  // EXPECT_EQ compares doubles exactly, which works because the wanted values have exact binary
  // forms. The last row lies above the int64_t range and rounds to 2^64 as a double; a reader
  // going through a signed integer would return -1 for it.
  for (const auto& c : cases) EXPECT_EQ(numberField(obj, c.key), c.want) << c.key;
}

// Truncation is toward zero, so -7.9 gives -7 where rounding down would give -8. Numeric text
// takes the same path: "3.99" gives 3. Clamping has to come before the integer conversion, because
// converting a double outside the range of int64_t is undefined behaviour.
TEST(CanvasFields, WholeNumberTruncatesTowardZeroAndClamps) {
  const json obj = json::parse(R"({"a":7.9,"b":-7.9,"c":"3.99","d":1e300,"e":-1e300})");
  EXPECT_EQ(wholeNumberField(obj, "a"), 7);
  EXPECT_EQ(wholeNumberField(obj, "b"), -7);
  EXPECT_EQ(wholeNumberField(obj, "c"), 3);
  // The bound is 2^53 = 9007199254740992, the limit up to which a double holds every integer
  // exactly. The shift needs the int64_t operand, since a 32-bit int cannot be shifted by 53.
  EXPECT_EQ(wholeNumberField(obj, "d"), int64_t{1} << 53);
  EXPECT_EQ(wholeNumberField(obj, "e"), -(int64_t{1} << 53));
}

// Covers the three helpers that sit on top of the field readers: the choice among several keys,
// access to the metadata object, and the search by ID.
TEST(CanvasFields, FirstStringMetadataAndFind) {
  const json obj = json::parse(R"({"a":"","b":null,"c":42,"d":"later"})");
  // Keys are tried in the order of the list, not of the document, and the first one that renders
  // to non-empty text wins. Here "a" is empty and "b" is null, so "c" supplies "42" and "d" is not
  // used.
  EXPECT_EQ(firstString(obj, {"a", "b", "c", "d"}), "42");
  EXPECT_EQ(firstString(obj, {"a", "b", "zz"}), "");

  EXPECT_EQ(canvasObjectMetadata(json::parse(R"({"metadata":{"k":1}})")), json::parse(R"({"k":1})"));
  // Metadata of the wrong type is replaced by an empty object, so code reading keys from the
  // result needs no type check of its own.
  EXPECT_EQ(canvasObjectMetadata(json::parse(R"({"metadata":"text"})")), json::object());
  EXPECT_EQ(canvasObjectMetadata(json::parse(R"({})")), json::object());

  std::vector<json> objects = {json::parse(R"({"id":"a","n":1})"), json::parse(R"({"id":12345})"),
                               json::parse(R"({"id":"a","n":2})")};
  // An assertion that stops the test is needed here, because the next statement dereferences the
  // returned pointer. A null pointer is how the search says that no object matched.
  ASSERT_NE(findCanvasObject(objects, "a"), nullptr);
  EXPECT_EQ((*findCanvasObject(objects, "a"))["n"], 1) << "the first match wins";
  EXPECT_NE(findCanvasObject(objects, "12345"), nullptr) << "a numeric ID matches its decimal text";
  // IDs are compared exactly, without case folding or trimming; an ID typed with a stray blank
  // finds nothing.
  EXPECT_EQ(findCanvasObject(objects, "A"), nullptr);
  EXPECT_EQ(findCanvasObject(objects, " a"), nullptr);
}

// The first four rows are the same second written in four ways: 12:00 at +02:00 is 10:00 UTC, and
// the form with a space and no zone is taken as UTC. The form with a T must carry a zone, so it is
// refused without one, as is a date without a time.
TEST(CanvasFields, ParseCanvasTimeForms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"2026-06-17T10:00:00Z", true, 1781690400, 0},
      {"2026-06-17T10:00:00.123456789Z", true, 1781690400, 123456789},
      {"2026-06-17T12:00:00+02:00", true, 1781690400, 0},
      {"2026-06-17 10:00:00", true, 1781690400, 0},
      {"", false, 0, 0},
      {"2026-06-17", false, 0, 0},
      {"yesterday", false, 0, 0},
      {"2026-06-17T10:00:00", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseCanvasTime(c.text);
    // Stops before the optional is dereferenced in a row that should have parsed. For refused rows
    // the sec and nsec columns are placeholders and are not compared.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t->sec, c.sec) << c.text;
      EXPECT_EQ(t->nsec, c.nsec) << c.text;
    }
  }
}

// Plain words pass through unchanged so that printed commands stay readable; other words are
// wrapped in single quotes, inside which a POSIX shell expands nothing. A single quote cannot be
// escaped within such quotes, so it closes them, adds \' and reopens them: it's becomes 'it'\''s'.
// An empty word must still print as '' or the argument would vanish from the command line.
TEST(CanvasFiles, ShellQuote) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"obj-hero_1.png", "obj-hero_1.png"},
      {"./hero shot.png", "'./hero shot.png'"},
      {"it's", "'it'\\''s'"},
      {"a\"b", "'a\"b'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"a;touch x", "'a;touch x'"},
      {"a|b", "'a|b'"},
      {"a&b", "'a&b'"},
      {"*", "'*'"},
      {"~root", "'~root'"},
      {"a\nb", "'a\nb'"},
      {"back\\slash", "'back\\slash'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

// The result is one path component that can be used as a file name. Trailing slashes go first,
// then the part after the last slash is kept and trimmed: "a/ " leaves only a blank, so the
// fallback canvas-object is used rather than "a". NUL bytes must be dropped before the check for
// dot names, otherwise a dot, a NUL and a dot would pass that check and turn into "..".
TEST(CanvasFiles, SanitizeFilename) {
  struct Case {
    // This is a std::string rather than a char pointer because two rows contain a NUL byte, where
    // a C string would end. Their lengths, 12 and 3, are given explicitly and must follow any edit
    // of the text.
    std::string in;
    const char* want;
  } cases[] = {
      {"hero.png", "hero.png"},
      {"renders/final/hero shot.png", "hero shot.png"},
      {"dir/name.png///", "name.png"},
      {"  padded.png  ", "padded.png"},
      {"", "canvas-object"},
      {"/", "canvas-object"},
      {"////", "canvas-object"},
      {".", "canvas-object"},
      {"..", "canvas-object"},
      {"../..", "canvas-object"},
      {"a/ ", "canvas-object"},
      {"win\\dows\\file.png", "win_dows_file.png"},
      {std::string("nul\0byte.png", 12), "nulbyte.png"},
      {std::string(".\0.", 3), "canvas-object"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCanvasFilename(c.in), c.want) << c.in;
}

// The extension comes from the MIME type first, compared without case, then from the path of src
// with its query cut off, and is .bin otherwise. The name comes from the metadata if it has one,
// else from the ID plus the extension. The ID is cleaned before the two are joined: with "..",
// joining first would give "...png" instead of canvas-object.png. The row with ID 42 shows that a
// backslash in the extension is replaced in the name too.
TEST(CanvasFiles, ExtensionsAndInferredNames) {
  struct Case {
    const char* object;
    const char* ext;
    const char* name;
  } cases[] = {
      {R"({"id":"o1","metadata":{"mimeType":"IMAGE/PNG"}})", ".png", "o1.png"},
      {R"({"id":"o1","metadata":{"mime_type":"video/mp4"}})", ".mp4", "o1.mp4"},
      {R"({"id":"o1","metadata":{"mimeType":"audio/mpeg"}})", ".mp3", "o1.mp3"},
      {R"({"id":"o1","metadata":{"mimeType":"image/jpeg"}})", ".jpg", "o1.jpg"},
      {R"({"id":"o1","metadata":{"mimeType":"image/webp"}})", ".webp", "o1.webp"},
      {R"({"id":"o1","metadata":{"mimeType":"image/gif"},"src":"https://cdn/x/pic.gif?sig=a.b"})", ".gif", "o1.gif"},
      {R"({"id":"o1","src":"https://cdn/x/pic.webp?sig=a.b/c"})", ".webp", "o1.webp"},
      {R"({"id":"o1","src":"https://cdn.example/x/blob"})", ".bin", "o1.bin"},
      {R"({"id":"o1"})", ".bin", "o1.bin"},
      {R"({"metadata":{"mimeType":"image/png"}})", ".png", "canvas-object.png"},
      {R"({"id":"o1","metadata":{"fileName":"shots/hero shot.png","mimeType":"video/mp4"}})", ".mp4", "hero shot.png"},
      {R"({"id":"o1","metadata":{"name":"plain"}})", ".bin", "plain"},
      // fileName is read before name: with both present, fileName names the file.
      {R"({"id":"o1","metadata":{"fileName":"chosen.png","name":"other.png"}})", ".bin", "chosen.png"},
      {R"({"id":"o1","metadata":{"name":"other.png","fileName":"chosen.png"}})", ".bin", "chosen.png"},
      {R"({"id":"o1","metadata":{"fileName":"","name":"plain"}})", ".bin", "plain"},
      {R"({"id":"../../x","metadata":{"mimeType":"image/png"}})", ".png", "x.png"},
      {R"({"id":"..","metadata":{"mimeType":"image/png"}})", ".png", "canvas-object.png"},
      {R"({"id":"a/","src":"https://h/p.png"})", ".png", "a.png"},
      {R"({"id":42,"src":"https://h/p.b\\..\\x"})", ".\\x", "42._x"},
      {R"({"id":"o1","metadata":{"fileName":"../../etc/passwd"}})", ".bin", "passwd"},
  };
  for (const auto& c : cases) {
    json obj = json::parse(c.object);
    // The two results may disagree on purpose. A file name from the metadata is kept as it is, so
    // "hero shot.png" with a video/mp4 type reports .mp4 but is still called "hero shot.png", and
    // "plain" gets no suffix.
    EXPECT_EQ(extensionForCanvasObject(obj), c.ext) << c.object;
    EXPECT_EQ(inferCanvasObjectFilename(obj), c.name) << c.object;
  }
}

// The key is the workspace and the generation joined by a slash, the form used by the multimedia
// table in the download address test. The workspaces segment may follow a prefix such as /api/v1,
// and whatever comes after the generation is ignored. A path with no generation segment, or with
// another word in place of multimedia, gives empty text, which means there is no key.
TEST(CanvasFiles, MultimediaAssetKey) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/workspaces/ws1/multimedia/generations/gen_1/assets/1.png", "ws1/gen_1"},
      {"workspaces/ws1/multimedia/generations/gen_1", "ws1/gen_1"},
      {"/api/v1/workspaces/ws2/multimedia/generations/hero.png/", "ws2/hero.png"},
      {"/workspaces/ws1/multimedia/generations", ""},
      {"/workspaces/ws1/multimedia/generations/", ""},
      {"/workspaces/ws1/canvas/generations/x", ""},
      {"", ""},
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(multimediaAssetKey(c.path), c.want) << c.path;
}

// The file name is sanitized, given a ./ prefix and only then quoted, so it cannot start with a
// dash and be read as an option. An ID that starts with a dash is placed after --, and -o has to
// move in front of that marker because everything behind it is positional. Without an ID there is
// nothing to download and the command is empty.
TEST(CanvasFiles, DownloadCommand) {
  struct Case {
    const char* id;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "x.png", ""},
      {"obj-1", "", "quorvel canvas download obj-1"},
      {"obj-1", "renders/hero shot.png", "quorvel canvas download obj-1 -o './hero shot.png'"},
      {"obj-1", "it's.png", "quorvel canvas download obj-1 -o './it'\\''s.png'"},
      {"obj 1", "a.png", "quorvel canvas download 'obj 1' -o ./a.png"},
      {"x;touch pwned", "", "quorvel canvas download 'x;touch pwned'"},
      {"--out=/etc/x", "a.png", "quorvel canvas download -o ./a.png -- --out=/etc/x"},
      {"-o", "", "quorvel canvas download -- -o"},
      {"obj-1", "..", "quorvel canvas download obj-1 -o ./canvas-object"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadCommandForObject(c.id, c.name), c.want) << c.id;
}

// Sources are tried in a fixed order: the files table by asset ID, the multimedia table by the key
// derived from the asset path, the asset path itself, and src last. An empty table entry counts as
// no entry, so asset-empty moves on to the multimedia address. A path that is present beats src
// even when no table knows it.
TEST(CanvasFiles, DownloadURLPrecedence) {
  const std::map<std::string, std::string> files = {{"asset-1", "https://store/files/1"}, {"asset-empty", ""}};
  const std::map<std::string, std::string> multimedia = {{"ws1/gen_1", "https://store/gen/1"}};
  const char* path = "/workspaces/ws1/multimedia/generations/gen_1/assets/1.png";
  struct Case {
    const char* what;
    // nlohmann::json turns a braced list into an object only when every element is a pair that
    // starts with a string; this is why the rows need their doubled braces.
    json obj;
    bool tables;
    std::string want;
  } cases[] = {
      {"asset id in files",
       {{"src", "s"}, {"metadata", {{"assetId", "asset-1"}, {"assetRelativePath", path}}}},
       true,
       "https://store/files/1"},
      {"snake asset id", {{"metadata", {{"asset_id", "asset-1"}}}}, true, "https://store/files/1"},
      {"empty files entry falls through",
       {{"src", "s"}, {"metadata", {{"assetId", "asset-empty"}, {"asset_path", path}}}},
       true,
       "https://store/gen/1"},
      {"multimedia key", {{"src", "s"}, {"metadata", {{"assetRelativePath", path}}}}, true, "https://store/gen/1"},
      {"without tables the path itself",
       {{"src", "s"}, {"metadata", {{"assetId", "asset-1"}, {"assetRelativePath", path}}}},
       false,
       path},
      {"unknown key: the path",
       {{"src", "s"}, {"metadata", {{"asset_path", "/workspaces/ws9/multimedia/generations/g"}}}},
       true,
       "/workspaces/ws9/multimedia/generations/g"},
      {"src last", {{"src", "https://cdn/x.png"}, {"metadata", {{"assetId", "nope"}}}}, true, "https://cdn/x.png"},
      {"nothing", {{"id", "x"}}, true, ""},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an answer that carried no tables, which differs from a table
    // without the key only in what the function may dereference.
    EXPECT_EQ(resolveCanvasObjectDownloadURL(c.tables ? &files : nullptr, c.tables ? &multimedia : nullptr, c.obj),
              c.want)
        << c.what;
  }
}

// Comparing the encoded text fixes both the key order and which members are left out. Zero
// coordinates and sizes disappear, even as the text "0", while "12.5" is printed as a number. The
// name keeps its directory, but the download command uses the sanitized form.
TEST(CanvasSummary, ReadsCamelAndSnakeCaseAndOmitsEmpty) {
  json camel = json::parse(R"({"id":"o1","type":"image","status":"ready","name":"Obj name","x":"12.5","y":0,
      "width":512,"height":"0","src":"https://cdn/o1.png","extra":"kept out",
      "metadata":{"fileName":"dir/hero shot.png","mimeType":"image/png","source":"generation",
      "modelId":"m1","provider":"google","generationRequestId":"gen_1","createdAt":"2026-06-17T10:00:00Z",
      "assetRelativePath":"/a/b"}})");
  output::Json got = summarizeCanvasObject(3, camel).ToJSON();
  EXPECT_EQ(output::EncodeJSON(got, false),
            R"({"index":3,"id":"o1","type":"image","status":"ready","name":"dir/hero shot.png",)"
                R"("mime_type":"image/png",)"
            R"("source":"generation","model":"m1","provider":"google","generation_request_id":"gen_1",)"
            R"("created_at":"2026-06-17T10:00:00Z","x":12.5,"width":512,"src":"https://cdn/o1.png",)"
                R"("asset_path":"/a/b",)"
            R"("download_command":"quorvel canvas download o1 -o './hero shot.png'"})");

  json snake = json::parse(R"({"id":7,"label":"Label","metadata":{"mime_type":"video/mp4","model_key":"k",
      "jobId":"job_9","created_at":"2026-06-17 09:00:00","asset_path":"/p"}})");
  // The second spelling of each key feeds the same member: model_key gives model, and jobId gives
  // generation_request_id. The label serves as the name, and since it is not a file name from the
  // metadata, the command adds the extension: Label becomes ./Label.mp4.
  EXPECT_EQ(output::EncodeJSON(summarizeCanvasObject(0, snake).ToJSON(), false),
            R"({"index":0,"id":"7","name":"Label","mime_type":"video/mp4","model":"k","generation_request_id":"job_9",)"
            R"("created_at":"2026-06-17 09:00:00","asset_path":"/p",)"
                R"("download_command":"quorvel canvas download 7 -o ./Label.mp4"})");

  EXPECT_EQ(output::EncodeJSON(summarizeCanvasObject(1, json::object()).ToJSON(), false), R"({"index":1,"id":""})")
      << "an object without an ID has no download command";
  // A name in the metadata outranks the one on the object itself.
  EXPECT_EQ(summarizeCanvasObject(0, json::parse(R"({"id":"a","name":"n","metadata":{"name":"meta"}})")).name, "meta");
}

// An object counts as a generation when its metadata names a model, a request or a job, so "plain"
// is left out. The order is by instant, earliest first. The two ten o'clock entries are the same
// instant and keep their document order, and entries whose time is missing or unreadable follow at
// the end, also in document order.
TEST(CanvasSummary, InspectResultShapesAndRecentOrder) {
  json content = json::parse(R"({"version":7.9,"agentChatId":"chat-1","generationSelections":{"sel":[1]},
    "objects":[
      {"id":"untimed","metadata":{"modelId":"m"}},
      "not an object",
      {"id":"ten-utc","metadata":{"generationRequestId":"g1","createdAt":"2026-06-17T10:00:00Z"}},
      {"id":"plain"},
      {"id":"nine-zoneless","metadata":{"model":"m","created_at":"2026-06-17 09:00:00"}},
      {"id":"ten-offset","metadata":{"jobId":"g3","createdAt":"2026-06-17T12:00:00+02:00"}},
      {"id":"bad-time","metadata":{"modelId":"m","createdAt":"soon"}}
    ]})");
  canvasInspectResult r = buildCanvasInspectResult("cv1", "ws1", "Board", "2026-06-17T11:00:00Z", content);
  EXPECT_EQ(r.version, 7);
  // Seven elements go in and the string is skipped, leaving six. The assertion must stop the test
  // here, because the lines below index into the vector.
  ASSERT_EQ(r.objects.size(), 6u);
  EXPECT_EQ(r.objects[1].id, "ten-utc");
  EXPECT_EQ(r.objects[1].index, 1) << "a non-object element takes no index";
  std::vector<std::string> order;
  // The entries are positions in r.objects, not copies, so reordering or erasing objects after the
  // build would make them point at the wrong ones.
  for (size_t i : r.recent_generations) order.push_back(r.objects[i].id);
  EXPECT_EQ(order, (std::vector<std::string>{"nine-zoneless", "ten-utc", "ten-offset", "untimed", "bad-time"}));

  output::Json j = r.ToJSON();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"canvas_id", "workspace_id", "name", "updated_at", "version", "agent_chat_id",
                                      "generation_selections", "object_count", "objects", "recent_generations"}));
  EXPECT_EQ(j["object_count"], 6);
  EXPECT_EQ(j["generation_selections"], output::Json::parse(R"({"sel":[1]})"));
  // The JSON form replaces each position with the full summary of that object.
  EXPECT_EQ(j["recent_generations"][0]["id"], "nine-zoneless");

  // Content that is empty, null or of the wrong types gives one and the same output. The version,
  // chat ID and selections are dropped, while the names, the count and both arrays stay, so a
  // consumer can rely on those keys.
  for (const char* doc : {R"({})", R"({"objects":"x","version":0,"generationSelections":null})", "null"}) {
    output::Json empty = buildCanvasInspectResult("c", "w", "", "", json::parse(doc)).ToJSON();
    EXPECT_EQ(output::EncodeJSON(empty, false),
              R"({"canvas_id":"c","workspace_id":"w","name":"","updated_at":"","object_count":0,"objects":[],)"
                  R"("recent_generations":[]})")
        << doc;
  }
}

}  // namespace
}  // namespace quorvel::canvas

#include <cstdio>

#include "canvas/inspect.h"
#include "canvas/record.h"
#include "output/output.h"

namespace quorvel::canvas {
namespace {

// The stream the printing under test writes to.
std::FILE* printedTo = nullptr;

// Runs the callback with printedTo set to a temporary file and returns everything written to it.
// Calls must not nest, because the inner one would set printedTo back to null while the outer
// callback is still printing.
std::string captured(const std::function<void()>& print) {
  std::FILE* f = std::tmpfile();
  printedTo = f;
  print();
  printedTo = nullptr;
  // Switching a stream from writing to reading needs a repositioning call in between; this one
  // also flushes what is still buffered.
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// AddressSanitizer's larger frames overflow the stack in a recursive copy of
// a value nested a few thousand levels; the release suite runs the rows that
// copy values nested as deeply as the limit allows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kDeepCopiesFit = false;
#else
constexpr bool kDeepCopiesFit = true;
#endif

// A canvas answer nested `depth` levels (arrays and objects) in total, the
// deepest part at `where`: inside an object, in the generation selections,
// or in a member of the record nobody reads.
enum class DeepAt { Object, Selections, Unknown };
// The document's own levels count toward the depth, so each case subtracts them from the run of
// arrays. With depth 200 in the selections, the root and content take two levels and 198 nested
// arrays make up the rest.
std::string nestedAnswer(int depth, DeepAt where) {
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  switch (where) {
    case DeepAt::Object:  // root, content, objects, the object
      return R"({"id":"cv","content":{"version":2,"objects":[{"id":"a"},{"id":"deep","children":)" + nest(depth - 4) +
             "}]}}";
    case DeepAt::Selections:  // root, content
      return R"({"id":"cv","content":{"objects":[{"id":"a"}],"generationSelections":)" + nest(depth - 2) + "}}";
    case DeepAt::Unknown:  // root
      return R"({"id":"cv","extra":)" + nest(depth - 1) + "}";
  }
  return "";
}

// The streamed answer must be the document Print writes for the whole
// result, byte for byte, whatever the shape of the canvas.
TEST(CanvasInspect, StreamedParseAndPrintMatchTheWholeDocument) {
  // The shapes aim at places where a streaming reader could go wrong: an objects list at another
  // path, an objects member that is not an array, keys that merely start the same, and a repeated
  // content key, where the document parser keeps the last value and the stream must do likewise.
  const std::vector<std::string> answers = {
      R"({"id":"cv","workspace_id":"ws","name":"N <&>","updated_at":"t","content":{"version":4,"agentChatId":"c",
          "generationSelections":{"a":[1,{"b":null}]},"objects":[{"id":"a",
          "metadata":{"modelId":"m","createdAt":"2026-06-17 09:00:00"},
          "nested":{"objects":[{"id":"inner"}]}},"skip",[{"id":"in-array"}],{"id":7,"x":"1.5","metadata":{"jobId":"j",
          "createdAt":"2026-06-17T08:00:00Z"}},{"id":"t","name":"it's"}]},"asset_urls":{"files":{},"multimedia":{}}})",
      R"({"id":"cv","content":{"objects":[]}})",
      R"({"id":"cv","content":{"objects":{"a":{"id":"not an element"}}}})",
      R"({"id":"cv","content":null})",
      R"({"id":"cv"})",
      R"({"other":{"content":{"objects":[{"id":"deeper"}]}},"content":{"objects":[{"id":"x"}],)"
      R"("objects2":[{"id":"y"}]}})",
      R"({"content":{"objects":[{"id":"first"}]},"content":{"objects":[{"id":"second"}]}})",
      // Nested exactly as deeply as an answer may be (deep selections would be
      // printed, indented, as hundreds of megabytes).
      nestedAnswer(kMaxCanvasDepth, DeepAt::Object),
      nestedAnswer(kMaxCanvasDepth, DeepAt::Unknown),
      nestedAnswer(200, DeepAt::Selections),
  };
  for (const std::string& answer : answers) {
    // Only the two rows at the full depth limit are this long, with nearly 20000 brackets each;
    // the 200-level row still runs under the sanitizer.
    if (!kDeepCopiesFit && answer.size() > 10000) continue;
    auto streamed = inspectCanvasAnswer(answer);
    ASSERT_TRUE(streamed.ok()) << answer.substr(0, 200) << ": " << streamed.err.text();
    auto record = decodeCanvasAPIResponse(json::parse(answer));
    ASSERT_TRUE(record.ok());
    const auto& c = record.value;
    // This is the reference path: the whole answer is parsed, decoded and summarized in memory.
    // The streamed result is measured against its printed bytes.
    canvasInspectResult whole = buildCanvasInspectResult(c.id, c.workspace_id, c.name, c.updated_at, c.content);
    std::string want = captured([&] { output::Print(printedTo, whole.ToJSON()); });
    const canvasInspectResult& r = streamed.value;
    // The head holds the members before the arrays, and each array is given as a name, a length
    // and a callback that makes one element at a time. Recent generations go through the stored
    // position, so their summaries are built again from r.objects.
    std::string got = captured([&] {
      output::PrintStreamed(printedTo, r.HeadJSON(),
                            {{"objects", r.objects.size(), [&](size_t i) { return r.objects[i].ToJSON(); }},
                             {"recent_generations", r.recent_generations.size(),
                              [&](size_t i) { return r.objects[r.recent_generations[i]].ToJSON(); }}});
    });
    EXPECT_EQ(got, want) << answer.substr(0, 200);
  }
  // With no head members and no arrays, the streamed form must still match the way an empty object
  // is printed.
  EXPECT_EQ(captured([] { output::PrintStreamed(printedTo, output::Json::object(), {}); }),
            captured([] { output::Print(printedTo, output::Json::object()); }));
}

// Both readers have to refuse the same answers with the same words, so a user sees one message
// whichever path ran. No row is skipped under the sanitizer, so the depth check has to come before
// any recursive copy.
TEST(CanvasInspect, WrongTypesFailAsTheRecordDecoderDoes) {
  const std::vector<std::string> answers = {
      R"({"id":5,"content":{"objects":[{"id":"a"}]}})", R"({"content":"x"})",
      R"({"content":{"objects":[]},"asset_urls":{"files":{"a":1}}})",
      // One level deeper than an answer may be, wherever the depth is.
      nestedAnswer(kMaxCanvasDepth + 1, DeepAt::Object),
      nestedAnswer(kMaxCanvasDepth + 1, DeepAt::Selections),
      nestedAnswer(kMaxCanvasDepth + 1, DeepAt::Unknown),
      // Deep enough to overflow the stack of any recursive copy.
      nestedAnswer(100000, DeepAt::Object),
  };
  for (const std::string& answer : answers) {
    auto streamed = inspectCanvasAnswer(answer);
    auto record = decodeCanvasAPIResponse(json::parse(answer));
    ASSERT_FALSE(record.ok()) << answer.substr(0, 200);
    ASSERT_FALSE(streamed.ok()) << answer.substr(0, 200);
    EXPECT_EQ(streamed.err.text(), record.err.text()) << answer.substr(0, 200);
  }
  // The loop only compares the two readers with each other; this fixes the wording itself, for an
  // answer one level over the limit.
  EXPECT_EQ(decodeCanvasAPIResponse(json::parse(nestedAnswer(kMaxCanvasDepth + 1, DeepAt::Object))).err.text(),
            "invalid canvas answer: nested more than 10000 levels deep");
  // The first object is complete before the text ends, yet the result is an error: objects already
  // collected do not count as success. These texts cannot join the loop above, because json::parse
  // would throw on them.
  EXPECT_FALSE(inspectCanvasAnswer(R"({"content":{"objects":[{"id":"a"})").ok()) << "cut short";
  EXPECT_FALSE(inspectCanvasAnswer("").ok());
  // A number no double holds is an error, not an exception (found by fuzzing).
  auto huge = inspectCanvasAnswer(R"({"content":{"objects":[{"id":"a","x":1e999}]}})");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.err.text(), "invalid JSON in the canvas answer: number overflow parsing '1e999'");
}

}  // namespace
}  // namespace quorvel::canvas
