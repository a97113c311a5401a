// The canvas turn context: the context file's validity rules, the token's
// canvas_id claim, the order in which the canvas ID is resolved, the
// generation metadata, the canvas record and its fetch through the fake
// transport.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "api/client.h"
#include "canvas/record.h"
#include "turn/context.h"
#include "unit/fake_transport.h"
#include "unit/test_env.h"
#include "util/base64.h"

namespace quorvel {
namespace {

using namespace canvas;
using namespace turn;

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a token of three dot-separated parts around the payload, which is encoded in the URL-safe
// alphabet. The first and last parts are the same for every payload, so no test here can depend on
// a signature that matches its payload.
std::string jwt(const std::string& payload, bool padded = false) {
  return "eyJhbGciOiJIUzI1NiJ9." + util::Base64Encode(payload, util::Base64Alphabet::URL, padded) + ".c2ln";
}

class CanvasContextTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory, so a configuration under ~/.quorvel is one the test
  // wrote itself. The context file is named here but not created: a test that writes none runs
  // without one. Google Test builds a new fixture for each test, so neither variables nor files
  // carry over.
  void SetUp() override {
    dir_ = tmp_.path();
    vars_.Set("HOME", dir_);
    contextPath_ = dir_ + "/context.json";
    // Never the machine's own /tmp file.
    vars_.Set("QUORVEL_CANVAS_CONTEXT_FILE", contextPath_);
  }
  // Opening truncates, so each call replaces the whole file. The temporary stream closes at the
  // end of the statement, which flushes the text before the next read. The string is written as it
  // is, which lets a test store malformed JSON.
  void writeContext(const std::string& text) { std::ofstream(contextPath_, std::ios::binary) << text; }
  void writeContext(const json& j) { writeContext(j.dump()); }

  // The environment of the run under test; nothing of the process's.
  env::Vars vars_;
  // The run's clock reading: a fixed second, far from today.
  static constexpr int64_t kNow = 1'900'000'000;
  // Half a second past kNow, while the expiry in a file is in whole seconds. A file with
  // expires_at equal to kNow must still be valid at this reading, so the comparison has to drop
  // the fraction first; comparing with it would call that file expired.
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(kNow) + 500ms;
  qvunit::TempDir tmp_{"qv-canvas"};
  std::string dir_, contextPath_;
};

// The first part runs a table over the file's text. The second keeps one valid text and changes
// what surrounds it: write permission, owner, and finally the kind of thing found at the path.
TEST_F(CanvasContextTest, ContextFileValidity) {
  const int64_t now = kNow;
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // A file needs at least one identifier that is not blank: a turn token alone is enough, a
  // canvas_id of two spaces is not. The surface may be missing, but if given must be canvas_agent
  // after trimming. An expiry of 0 or below means none, so -5 is valid while 1899999999, one
  // second before kNow, is refused. A null member counts as missing, but a member of the wrong
  // type refuses the whole file.
  const Case cases[] = {
      {"full", json{{"surface", " canvas_agent "}, {"canvas_id", " c1 "}, {"chat_id", "h"}, {"turn_id", "t"},
                    {"turn_token", "k"}, {"expires_at", now + 60}, {"other", json::array({1})}}.dump(), true},
      {"no surface", json{{"canvas_id", "c1"}}.dump(), true},
      {"other surface", json{{"surface", "slack"}, {"canvas_id", "c1"}}.dump(), false},
      {"only a token", json{{"turn_token", "k"}}.dump(), true},
      {"no identifiers", json{{"surface", "canvas_agent"}, {"canvas_id", "  "}}.dump(), false},
      {"expired a second ago", json{{"canvas_id", "c1"}, {"expires_at", now - 1}}.dump(), false},
      {"expires this second", json{{"canvas_id", "c1"}, {"expires_at", now}}.dump(), true},
      {"expires next second", json{{"canvas_id", "c1"}, {"expires_at", now + 1}}.dump(), true},
      {"expiry 0", json{{"canvas_id", "c1"}, {"expires_at", 0}}.dump(), true},
      {"negative expiry", json{{"canvas_id", "c1"}, {"expires_at", -5}}.dump(), true},
      {"fractional expiry", R"({"canvas_id":"c1","expires_at":1.5})", false},
      {"wrong type", R"({"canvas_id":7})", false},
      {"malformed", R"({"canvas_id":"c1")", false},
      {"not an object", R"(["c1"])", false},
      {"null members", R"({"canvas_id":"c1","chat_id":null})", true},
  };
  for (const auto& c : cases) {
    writeContext(c.text);
    auto r = readCanvasContextFile(vars_, now_);
    EXPECT_EQ(r.valid, c.valid) << c.name;
    if (!r.valid) {
      // A refused file must not leak what was read before the refusal. The expired case names c1,
      // yet canvas_id has to come back empty, so a caller that forgets to look at valid still gets
      // no canvas from it.
      EXPECT_TRUE(r.file.canvas_id.empty() && r.file.turn_token.empty()) << c.name;
    }
  }
  // Puts back the text whose surface and canvas_id carry blanks, to show that both are returned
  // trimmed. The permission and owner checks below rely on this valid text, so that a refusal
  // there can come only from the file's attributes.
  writeContext(cases[0].text);
  auto full = readCanvasContextFile(vars_, now_);
  EXPECT_EQ(full.file.surface, "canvas_agent");
  EXPECT_EQ(full.file.canvas_id, "c1");

  // A file anyone may write could have been planted by another local user.
  namespace fs = std::filesystem;
  // Adds one permission bit and leaves the others alone, so taking it away again restores the
  // earlier mode and must make the same file valid.
  fs::permissions(contextPath_, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(readCanvasContextFile(vars_, now_).valid);
  fs::permissions(contextPath_, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_TRUE(readCanvasContextFile(vars_, now_).valid);
  // A file of another user is refused: the default file lies in the shared
  // /tmp. Only root can hand a file to another user, and the suite runs as
  // root where it can; the same file back with its owner is used again.
  if (::geteuid() == 0) {
    // The effective user is 0 here, so the second and the last row both name the running user.
    // Accepting rows alternate with refusing ones, which shows that a refusal is not remembered,
    // and the last row leaves the file with its own user.
    const struct {
      uid_t uid;
      bool valid;
    } owners[] = {{4321, false}, {0, true}, {65534, false}, {::geteuid(), true}};
    for (const auto& o : owners) {
      // Must succeed before the next check, which would otherwise judge the previous owner. Root
      // can read the file whoever owns it, so a refusal cannot be blamed on a failed open.
      ASSERT_EQ(::chown(contextPath_.c_str(), o.uid, 0), 0);
      EXPECT_EQ(readCanvasContextFile(vars_, now_).valid, o.valid) << "owner " << o.uid;
    }
  }
  // Neither a directory nor a missing file counts.
  fs::remove(contextPath_);
  EXPECT_FALSE(readCanvasContextFile(vars_, now_).valid);
  // Takes the same path as the file, which therefore had to be removed first.
  fs::create_directory(contextPath_);
  EXPECT_FALSE(readCanvasContextFile(vars_, now_).valid);
}

TEST_F(CanvasContextTest, CanvasClaimOfTheToken) {
  struct Case {
    const char* name;
    std::string token;
    const char* want;
  };
  // Whatever is wrong with a token, the answer is an empty string and not an error. The two-part
  // and four-part tokens carry a good payload in second place, so only the number of parts can
  // refuse them. The first row has an exp of 1, long past, and still gives its canvas: the expiry
  // is not looked at. In the last row the text >>> makes the standard alphabet produce a '+',
  // which the URL-safe one writes as '-'.
  const Case cases[] = {
      {"unpadded", jwt(R"({"canvas_id":"cv-1","exp":1})"), "cv-1"},
      {"padded", jwt(R"({"canvas_id":"cv-22"})", true), "cv-22"},
      {"blanks around token and claim", "  " + jwt(R"({"canvas_id":"  cv-3 "})") + "\n", "cv-3"},
      {"two parts", "a." + util::Base64Encode(R"({"canvas_id":"x"})", util::Base64Alphabet::URL, false), ""},
      {"four parts", jwt(R"({"canvas_id":"x"})") + ".d", ""},
      {"payload an array", jwt(R"(["canvas_id"])"), ""},
      {"claim a number", jwt(R"({"canvas_id":5})"), ""},
      {"no claim", jwt(R"({"sub":"u"})"), ""},
      {"not base64", "a.!!!.c", ""},
      {"not JSON", jwt("canvas_id"), ""},
      {"standard alphabet is not URL-safe", "a." + util::Base64Encode(R"({"canvas_id":">>>"})") + ".c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasIDFromJWT(c.token), c.want) << c.name;

  vars_.Set("QUORVEL_TOKEN", jwt(R"({"canvas_id":"from-token"})"));
  // No configuration file exists yet, and that is no failure: the token from the variable is
  // enough.
  EXPECT_EQ(canvasIDFromToken(vars_), "from-token");
  // A configuration that cannot be loaded gives nothing.
  std::filesystem::create_directories(dir_ + "/.quorvel");
  // QUORVEL_TOKEN is still set at this point, so the empty result below shows that a broken
  // configuration also discards a token that came from the environment.
  std::ofstream(dir_ + "/.quorvel/config.json") << "{broken";
  EXPECT_EQ(canvasIDFromToken(vars_), "");
}

TEST_F(CanvasContextTest, CanvasIDResolutionOrder) {
  // Every source set; each step removes the winner.
  vars_.Set("QUORVEL_TOKEN", jwt(R"({"canvas_id":"token-canvas"})"));
  writeContext(json{{"canvas_id", "file-canvas"}});
  vars_.Set("QUORVEL_CANVAS_ID", "  env-canvas ");

  // The flag wins over the argument, the variable, the file and the token, all of which are set
  // here.
  EXPECT_EQ(resolveCanvasID(vars_, " flag ", {" arg "}, now_).value, " flag ") << "the flag is used untrimmed";
  // Of several arguments the first is taken, and unlike the flag it is trimmed.
  EXPECT_EQ(resolveCanvasID(vars_, "", {" arg ", "x"}, now_).value, "arg");
  // An argument of blanks counts as not given, so the search goes on to the variable, whose value
  // is trimmed too.
  EXPECT_EQ(resolveCanvasID(vars_, "", {"   "}, now_).value, "env-canvas");
  vars_.Unset("QUORVEL_CANVAS_ID");
  EXPECT_EQ(resolveCanvasID(vars_, "", {}, now_).value, "file-canvas");
  writeContext(json{{"turn_token", "k"}});  // valid, but names no canvas
  EXPECT_EQ(resolveCanvasID(vars_, "", {}, now_).value, "token-canvas");
  vars_.Unset("QUORVEL_TOKEN");
  // Every source of a canvas is gone now, although the context file is still there and valid with
  // its turn token.
  auto none = resolveCanvasID(vars_, "", {}, now_);
  ASSERT_TRUE(none.err);
  // The variable names the file, so the text says why it gave no canvas.
  EXPECT_EQ(none.err.text(), "canvas id required: pass [canvas-id], --canvas, or set QUORVEL_CANVAS_ID; the canvas "
                             "context file " + contextPath_ + " (QUORVEL_CANVAS_CONTEXT_FILE) names no canvas");
}

TEST_F(CanvasContextTest, GenerationMetadata) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Without a value the case runs with no context file at all, which differs from a file that is
    // present but ignored.
    std::optional<json> file;
    json input;
    json want;  // the input afterwards
  };
  const json fileAll = {{"canvas_id", "file-c"}, {"chat_id", "file-h"}, {"turn_id", "file-t"},
                        {"turn_token", "file-k"}};
  // Each field is settled on its own: a variable that is set wins, otherwise the file supplies the
  // value. The surface is added along with a canvas ID even where the file has none, but a lone
  // turn token brings no surface. Metadata that is an object is merged into, and anything else is
  // replaced, though only when there is something to add: in the last case the text stays.
  const Case cases[] = {
      {"outside a turn", {}, std::nullopt, {{"prompt", "p"}}, {{"prompt", "p"}}},
      {"variable canvas, the rest from the file",
       {{"QUORVEL_CANVAS_ID", " env-c "}},
       fileAll,
       {{"prompt", "p"}},
       {{"prompt", "p"},
        {"metadata",
         {{"surface", "canvas_agent"}, {"canvas_id", "env-c"}, {"chat_id", "file-h"}, {"turn_id", "file-t"},
          {"turn_token", "file-k"}}}}},
      {"all four variables beat the file",
       {{"QUORVEL_CANVAS_ID", "c"}, {"QUORVEL_CANVAS_AGENT_CHAT_ID", "h"}, {"QUORVEL_TURN_ID", "t"},
        {"QUORVEL_CANVAS_TURN_TOKEN", "k"}},
       fileAll,
       json::object(),
       {{"metadata", {{"surface", "canvas_agent"}, {"canvas_id", "c"}, {"chat_id", "h"}, {"turn_id", "t"},
                      {"turn_token", "k"}}}}},
      {"only a turn token in the file",
       {},
       json{{"turn_token", "k"}},
       json::object(),
       {{"metadata", {{"turn_token", "k"}}}}},
      {"existing metadata kept, canvas replaced",
       {{"QUORVEL_CANVAS_ID", "c"}},
       std::nullopt,
       {{"metadata", {{"canvas_id", "old"}, {"keep", 1}}}},
       {{"metadata", {{"surface", "canvas_agent"}, {"canvas_id", "c"}, {"keep", 1}}}}},
      {"metadata of another kind replaced",
       {{"QUORVEL_CANVAS_ID", "c"}},
       std::nullopt,
       {{"metadata", "text"}},
       {{"metadata", {{"surface", "canvas_agent"}, {"canvas_id", "c"}}}}},
      {"a file from another surface is ignored",
       {},
       json{{"surface", "slack"}, {"canvas_id", "c"}},
       {{"metadata", "text"}},
       {{"metadata", "text"}}},
  };
  for (const auto& c : cases) {
    // The fixture's variables last through the whole loop. Without this, the chat, turn and token
    // values of the third case would turn up in the later ones.
    for (const char* v : {"QUORVEL_CANVAS_ID", "QUORVEL_CANVAS_AGENT_CHAT_ID", "QUORVEL_TURN_ID",
                          "QUORVEL_CANVAS_TURN_TOKEN"}) {
      vars_.Unset(v);
    }
    for (const auto& [k, v] : c.env) vars_.Set(k, v);
    // The same holds for the file of the previous case. Removing a file that does not exist is not
    // an error, so the first case needs no exception.
    std::filesystem::remove(contextPath_);
    if (c.file) writeContext(*c.file);
    // The function changes its argument in place, so it works on a copy of the constant table
    // entry.
    json input = c.input;
    addCanvasContextMetadata(vars_, input, now_);
    EXPECT_EQ(input, c.want) << c.name << ": " << input.dump();
  }
}

TEST_F(CanvasContextTest, TitleMetadata) {
  json input = {{"prompt", "p"}};
  // A title of blanks adds nothing, not even an empty metadata object.
  attachTitleMetadata(input, "   ");
  // The extra parentheses keep the preprocessor from splitting the braces at their commas into
  // several macro arguments.
  EXPECT_EQ(input, (json{{"prompt", "p"}}));
  attachTitleMetadata(input, "  A red fox ");
  EXPECT_EQ(input, (json{{"prompt", "p"}, {"metadata", {{"title", "A red fox"}}}}));

  json inTurn = {{"metadata", {{"canvas_id", "c"}, {"surface", "canvas_agent"}}}};
  attachTitleMetadata(inTurn, "t");
  EXPECT_EQ(inTurn["metadata"], (json{{"canvas_id", "c"}, {"surface", "canvas_agent"}, {"title", "t"}}));
  // Metadata that is not an object cannot take a member, so it gives way to a new object holding
  // the title alone.
  json odd = {{"metadata", 3}};
  attachTitleMetadata(odd, "t");
  EXPECT_EQ(odd["metadata"], (json{{"title", "t"}}));
}

TEST_F(CanvasContextTest, CanvasRecordDecoding) {
  // The list mixes two objects with a number and a string, and there is a member the record does
  // not know. Neither may make the decoding fail.
  json good = {{"id", "c1"},
               {"workspace_id", "w"},
               {"name", "Board"},
               {"content", {{"version", 3}, {"objects", {{{"id", "o1"}}, 7, "x", {{"id", "o2"}}}}}},
               {"updated_at", "2026-01-01T00:00:00Z"},
               {"asset_urls", {{"files", {{"a1", "https://f/a1"}}}, {"multimedia", {{"w/x.png", "https://m/x"}}}}},
               {"unknown", true}};
  auto r = decodeCanvasAPIResponse(good);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.id, "c1");
  EXPECT_EQ(r.value.name, "Board");
  ASSERT_TRUE(r.value.asset_urls);
  EXPECT_EQ(r.value.asset_urls->files.at("a1"), "https://f/a1");
  EXPECT_EQ(r.value.asset_urls->multimedia.at("w/x.png"), "https://m/x");
  auto objects = canvasObjectMaps(r.value.content);
  // Four elements go in and two come out: 7 and "x" are skipped, so o2 moves from index 3 to index
  // 1.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1]["id"], "o2");
  EXPECT_TRUE(canvasObjectMaps(json{{"objects", "no"}}).empty());
  EXPECT_TRUE(canvasObjectMaps(json()).empty());

  // An ID alone is a complete answer. The missing parts stay recognisable as missing: no
  // asset_urls value, and a content of null instead of an empty object.
  auto bare = decodeCanvasAPIResponse(json{{"id", "c2"}});
  ASSERT_FALSE(bare.err);
  EXPECT_FALSE(bare.value.asset_urls);
  EXPECT_TRUE(bare.value.content.is_null());

  // A wrong type is an error at whatever depth it sits: in a plain member, in the content, in a
  // single asset URL, or in the answer as a whole.
  for (const json& bad : {json{{"name", 5}}, json{{"content", json::array()}},
                          json{{"asset_urls", {{"files", {{"a", 1}}}}}}, json::array()}) {
    EXPECT_TRUE(decodeCanvasAPIResponse(bad).err) << bad.dump();
  }
}

TEST_F(CanvasContextTest, FetchCanvasSendsOneSegmentPerID) {
  auto http = std::make_shared<qvunit::FakeTransport>();
  // The slash in the workspace ID has to arrive as %2F. Sent as it is, it would split the ID into
  // two path segments and address another resource.
  http->Register("GET", "/workspaces/ws%2F1/canvas/c%201",
                 qvunit::JSONAnswer(200, R"({"id":"c 1","name":"Board","content":{"version":2}})"));
  http->Register("GET", "/workspaces/ws/canvas/gone", qvunit::JSONAnswer(404, R"({"error":"canvas not found"})"));

  vars_.Set("QUORVEL_API_URL", "http://127.0.0.1:9");
  vars_.Set("QUORVEL_TOKEN", "tok");
  api::ClientOptions options;
  options.vars = vars_;
  options.transport = http;
  api::Client client = api::Client::New(std::move(options));
  auto r = fetchCanvas(api::Context::Background(), client, "ws/1", "c 1");
  auto gone = fetchCanvas(api::Context::Background(), client, "ws", "gone");
  http->Verify();
  std::vector<std::string> targets;
  std::string auth;
  for (const auto& sent : http->Sent()) {
    targets.push_back(sent.path);
    // Each request overwrites the last value, so the check below sees the header of the second
    // request, the one answered with 404.
    auth = sent.Header("Authorization");
  }

  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.name, "Board");
  EXPECT_EQ(r.value.content["version"], 2);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/workspaces/ws%2F1/canvas/c%201");
  EXPECT_EQ(auth, "Bearer tok");
  ASSERT_TRUE(gone.err);
  // The text joins the status with the error member of the answer's body.
  EXPECT_EQ(gone.err.text(), "request failed (404): canvas not found");
}

// Whether a generation's input was tagged with a turn decides where its
// printed download path lies: only a non-empty canvas or turn ID counts.
TEST(InCanvasTurn, OnlyANonEmptyCanvasOrTurnIDInTheMetadataCounts) {
  // The array holds a properly tagged object and still counts as untagged, because the input
  // itself must be an object. A turn_id of 7 is no string and does not count. Either ID alone is
  // enough.
  const std::vector<std::pair<json, bool>> cases = {
      {json(nullptr), false},
      {json::array({{{"metadata", {{"canvas_id", "c"}}}}}), false},
      {json::object(), false},
      {{{"metadata", "c"}}, false},
      {{{"metadata", {{"canvas_id", ""}, {"turn_id", 7}}}}, false},
      {{{"metadata", {{"canvas_id", "c"}}}}, true},
      {{{"metadata", {{"turn_id", "t"}}}}, true},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(inCanvasTurn(input), want) << input.dump();
}

}  // namespace
}  // namespace quorvel
