// The `canvas` commands end to end: the real binary against the stand-in's
// demo canvas and canvases made for each case, the printed download commands
// pasted into a shell, version conflicts injected, and concurrent editors.
#include <filesystem>
#include <mutex>
#include <thread>

#include "e2e/harness.h"
#include "e2e/standin_control.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qvtest::ControlJSON;
using qvtest::FileExists;
using qvtest::ReadFile;
using qvtest::ReceivedRequests;
using qvtest::RunResult;
using qvtest::WriteFile;

namespace {

// Compared as a prefix, because the command appends the cause of the last conflict after the
// colon.
const char* kConflictMessage = "canvas changed during edit (too many concurrent updates); re-inspect and retry: ";

class CanvasTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseStandIn();
    work_ = root_ + "/work";
    fs::create_directories(work_);
  }

  // Runs a command line in a shell inside the work directory, with the
  // binary on PATH as `quorvel` (what an agent does with a printed command).
  RunResult shell(const std::string& line) {
    // A copy, so the changed PATH holds for this call only. The binary's directory goes first and
    // wins over another `quorvel` installed on the machine.
    std::map<std::string, std::string> env = env_;
    env["PATH"] = fs::path(qvtest::BinaryPath()).parent_path().string() + ":" + env_["PATH"];
    // The line is passed on unquoted on purpose: the shell must interpret the quotes and variable
    // assignments in it, as it would for pasted text.
    return qvtest::RunProgram("/bin/sh", {"-c", "cd '" + work_ + "' && " + line}, env);
  }

  json makeCanvas(const std::string& id, const json& objects, json extra = json::object()) {
    extra["id"] = id;
    extra["objects"] = objects;
    if (!extra.contains("version")) extra["version"] = 1;
    return ControlJSON(*standin_, "POST", "/__control/canvases", extra);
  }
  // Reads the stored canvas by the control path, so it does not add to reads() and is not touched
  // by a fault set on the canvas's own path.
  json canvasState(const std::string& id) { return ControlJSON(*standin_, "GET", "/__control/canvases/" + id); }
  // Counts write attempts, refused ones included: a command that meets two version conflicts and
  // then succeeds counts three.
  size_t patches(const std::string& id) {
    return ReceivedRequests(*standin_, "/workspaces/ws-demo/canvas/" + id + "/content", "PATCH").size();
  }
  size_t reads(const std::string& id) {
    return ReceivedRequests(*standin_, "/workspaces/ws-demo/canvas/" + id, "GET").size();
  }
  // The summary of the object with this ID in an inspect document.
  static json summaryOf(const nlohmann::ordered_json& doc, const std::string& id) {
    for (const auto& s : doc["data"]["objects"]) {
      // Parsing the dumped text turns the ordered document into a plain json value, whose
      // comparisons do not depend on member order.
      if (s["id"] == id) return json::parse(s.dump());
    }
    // ADD_FAILURE records the failure without leaving the test, so the caller goes on with a null
    // value.
    ADD_FAILURE() << "no summary for " << id;
    return nullptr;
  }

  std::string work_;
};

// Checks the exit status and the error document together. The message must match in full, so a
// change of wording in the program has to be made here as well.
void expectError(const RunResult& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  auto doc = r.json();
  EXPECT_EQ(doc["success"], false) << r.out;
  EXPECT_EQ(doc["error"]["code"], code) << r.out;
  EXPECT_EQ(doc["error"]["message"], message) << r.out;
}

TEST_F(CanvasTest, InspectDemoCanvas) {
  RunResult r = Run({"canvas", "inspect", "cv-demo"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto doc = r.json();
  ASSERT_EQ(doc["success"], true);
  const auto& d = doc["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The expected order is not alphabetical, so this comparison relies on a document type that
  // keeps members as they were printed.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"canvas_id", "workspace_id", "name", "updated_at", "version", "agent_chat_id",
                                      "generation_selections", "object_count", "objects", "recent_generations"}));
  EXPECT_EQ(d["canvas_id"], "cv-demo");
  EXPECT_EQ(d["version"], 3);
  EXPECT_EQ(d["object_count"], 6);
  std::vector<std::string> order, recent;
  for (const auto& s : d["objects"]) order.push_back(s["id"]);
  for (const auto& s : d["recent_generations"]) recent.push_back(s["id"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"obj-background", "obj-hero", "obj-title", "obj-teaser", "4242", "obj-logo"}));
  EXPECT_EQ(recent, (std::vector<std::string>{"obj-hero", "obj-teaser", "4242"}))
      << "oldest first, zone-less time included";

  // The canvas stores this ID as the number 4242, but the summary gives it as a string, which is
  // why the lookup by string finds it.
  json older = summaryOf(doc, "4242");
  EXPECT_EQ(older["x"], 640);
  EXPECT_EQ(older["y"], 360.5);
  EXPECT_EQ(older["name"], "Teaser cut-down");
  EXPECT_EQ(older["model"], "veo-3.1-fast-generate-preview");
  // The canvas name has no extension, so the command adds .mp4, and the space in the name makes
  // the quotes necessary.
  EXPECT_EQ(older["download_command"], "quorvel canvas download 4242 -o './Teaser cut-down.mp4'");
  EXPECT_EQ(summaryOf(doc, "obj-hero")["download_command"], "quorvel canvas download obj-hero -o './hero shot.png'");
  EXPECT_EQ(summaryOf(doc, "obj-logo")["download_command"], "quorvel canvas download obj-logo -o './logo mark.png'");
  EXPECT_FALSE(summaryOf(doc, "obj-title").contains("mime_type"));

  // The same canvas from the turn's variable, and without any source.
  EXPECT_EQ(Run({"canvas", "inspect"}, {{"QUORVEL_CANVAS_ID", "cv-demo"}}).json()["data"]["canvas_id"], "cv-demo");
  // With no argument, flag or variable, the context file is the last source; the message names its
  // full path, which lies in this test's own temporary directory.
  expectError(Run({"canvas", "inspect"}), 3, "VALIDATION_ERROR",
              "canvas id required: pass [canvas-id], --canvas, or set QUORVEL_CANVAS_ID; the canvas context file " +
                  tmp_ + "/no-canvas-context.json (QUORVEL_CANVAS_CONTEXT_FILE) does not exist");
  expectError(Run({"canvas", "inspect", "cv-missing"}), 1, "INTERNAL", "request failed (404): canvas not found");
  EXPECT_EQ(Run({"canvas", "inspect", "a", "b"}).status, 1) << "at most one canvas ID";
}

// Takes each command from the inspect output and runs it unchanged in a shell, so quoting, the
// chosen file name and the download itself are tested together.
TEST_F(CanvasTest, PrintedDownloadCommandsWorkWhenPasted) {
  auto doc = Run({"canvas", "inspect"}, {{"QUORVEL_CANVAS_ID", "cv-demo"}}).json();
  std::map<std::string, std::string> want = {{"obj-background", "background.png"},
                                             {"obj-hero", "hero shot.png"},
                                             {"obj-teaser", "obj-teaser.mp4"},
                                             {"4242", "Teaser cut-down.mp4"},
                                             {"obj-logo", "logo mark.png"}};
  for (const auto& s : doc["data"]["objects"]) {
    std::string id = s["id"];
    // obj-title is text without an asset and therefore absent from the table; its refusal is
    // checked after the loop.
    if (!want.count(id)) continue;
    std::string cmd = s["download_command"];
    // The printed command names no canvas, so the variable must supply it, as it does for the
    // inspect call above.
    RunResult r = shell("QUORVEL_CANVAS_ID=cv-demo " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
    auto out = r.json();
    std::string path = work_ + "/" + want[id];
    // Without a name on the canvas the command has no -o: the inferred name.
    EXPECT_EQ(out["file"], (cmd.find(" -o ") != std::string::npos ? "./" : "") + want[id]) << cmd;
    EXPECT_EQ(out["object_id"], id);
    EXPECT_EQ(out["success"], true);
    // Stops the test here if the file is missing, since the checks below read it.
    ASSERT_TRUE(FileExists(path)) << cmd;
    std::string data = ReadFile(path);
    EXPECT_EQ(out["size"], data.size());
    EXPECT_GT(data.size(), 0u);
    if (want[id].find(".png") != std::string::npos) {
      // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of
      // 1.
      EXPECT_EQ(data.substr(1, 3), "PNG") << id;
    }
  }
  // The numeric-ID object came by its path on the service, with the token.
  auto assetReads =
      ReceivedRequests(*standin_, "/workspaces/ws-demo/multimedia/generations/gen_seed_teaser/assets/1.mp4");
  // Exactly one read for the whole test: the download made it, and inspecting the canvas fetched
  // no asset.
  EXPECT_EQ(assetReads.size(), 1u);
  expectError(Run({"canvas", "download", "obj-title", "--canvas", "cv-demo"}), 3, "VALIDATION_ERROR",
              "canvas object \"obj-title\" has no downloadable asset URL");
  // The demo canvas has obj-hero, so this shows that IDs are matched with regard to case.
  expectError(Run({"canvas", "download", "obj-HERO", "--canvas", "cv-demo"}), 1, "NOT_FOUND",
              "canvas object \"obj-HERO\" not found");
}

// Object IDs and file names come from the canvas and may hold path parts. With a directory as the
// target, the file must land directly in it whatever they say.
TEST_F(CanvasTest, DownloadTargetsStayInsideTheirDirectory) {
  auto demo = Run({"canvas", "inspect", "cv-demo"}).json();
  // Borrowing the source of a demo object makes the downloads succeed, so that only the IDs and
  // names differ between the cases.
  std::string url = summaryOf(demo, "obj-background")["src"];
  makeCanvas("cv-hostile", json::array({
                               {{"id", "../../escape"}, {"src", url}, {"metadata", {{"mimeType", "image/png"}}}},
                               {{"id", "named"}, {"src", url}, {"metadata", {{"fileName", "../../evil.png"}}}},
                               {{"id", "dotdot"}, {"src", url}, {"metadata", {{"fileName", ".."}}}},
                           }));
  // Two levels deep, so that "../../escape" taken literally would end in work_/a, a directory that
  // exists. Without it a wrong write might fail for lack of a directory and go unnoticed.
  fs::create_directories(work_ + "/a/b/out");
  // Leading directories are dropped from an ID or name, which leaves "escape" and "evil.png". A
  // name of ".." leaves nothing usable, so the file gets the fallback name canvas-object.png.
  struct Case {
    const char* id;
    const char* file;
  } cases[] = {{"../../escape", "escape.png"}, {"named", "evil.png"}, {"dotdot", "canvas-object.png"}};
  for (const auto& c : cases) {
    RunResult r = Run({"canvas", "download", c.id, "--canvas", "cv-hostile", "-o", work_ + "/a/b/out"});
    ASSERT_EQ(r.status, 0) << c.id << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.id;
    EXPECT_EQ(r.json()["file"], work_ + "/a/b/out/" + c.file) << c.id;
    EXPECT_TRUE(FileExists(work_ + "/a/b/out/" + c.file)) << c.id;
  }
  EXPECT_FALSE(FileExists(work_ + "/a/escape.png"));
  EXPECT_FALSE(FileExists(work_ + "/a/evil.png"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(work_ + "/a/b/out")) entries.push_back(e.path().filename());
  // Directory iteration has no fixed order. Comparing the full sorted list also shows that no
  // temporary file stays behind.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"canvas-object.png", "escape.png", "evil.png"}));

  // A file path is written exactly, whatever the type; an extension that
  // says otherwise than the bytes gets one notice, a matching one none.
  struct Named {
    // The given name and the exact standard error expected for it. "plain.PNG" shows that the
    // extension is compared without regard to case, and "plain" that a name without one brings no
    // notice and gets none appended.
    std::string file;
    std::string err;
  };
  for (const Named& n :
       std::vector<Named>{{"plain.dat", "quorvel: note: \"" + work_ +
                                            "/plain.dat\" holds image/png data (.png); the name was kept as given\n"},
                          {"plain.PNG", ""},
                          {"plain", ""}}) {
    RunResult exact = Run({"canvas", "download", "named", "--canvas", "cv-hostile", "-o", work_ + "/" + n.file});
    ASSERT_EQ(exact.status, 0) << exact.out;
    EXPECT_EQ(exact.json()["file"], work_ + "/" + n.file);
    EXPECT_TRUE(FileExists(work_ + "/" + n.file));
    EXPECT_EQ(exact.err, n.err) << n.file;
  }
}

TEST_F(CanvasTest, FailedDownloadLeavesNoPartialFile) {
  // An existing file at the target shows whether a failed download truncates or replaces it before
  // the new content is complete.
  WriteFile(work_ + "/hero.png", "previous content");
  struct Case {
    // The two faults hit different stages: the first refuses the request before any content
    // arrives, the second breaks off after 100 bytes, when writing may already have begun.
    const char* what;
    json fault;
    const char* message;  // prefix of the error message
  } cases[] = {
      // Every answer fails: a single failure would be retried away.
      {"service refusal",
       {{"path", "/storage/*"}, {"status", 503}, {"body", R"({"error":"storage offline"})"}, {"count", -1}},
       "request failed (503): storage offline"},
      {"connection cut in the body", {{"path", "/storage/*"}, {"drop_after_bytes", 100}, {"count", -1}},
       "failed to write file: "},
  };
  for (const auto& c : cases) {
    // Faults with a count of -1 do not run out, so the previous case's fault has to be removed
    // before the next is set.
    ControlJSON(*standin_, "DELETE", "/__control/faults");
    ControlJSON(*standin_, "POST", "/__control/faults", c.fault);
    RunResult r = Run({"canvas", "download", "obj-hero", "--canvas", "cv-demo", "-o", work_ + "/hero.png"});
    EXPECT_EQ(r.status, 1) << c.what << r.out;
    EXPECT_EQ(r.json()["error"]["code"], "INTERNAL") << c.what;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the expected text.
    EXPECT_EQ(r.json()["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << c.what << ": " << r.out;
    EXPECT_EQ(ReadFile(work_ + "/hero.png"), "previous content") << c.what;
    // The work directory held only hero.png before the command, so a count of 1 means that nothing
    // was left next to it.
    size_t files = std::distance(fs::directory_iterator(work_), fs::directory_iterator());
    EXPECT_EQ(files, 1u) << c.what << ": no temporary file remains";
  }
  ControlJSON(*standin_, "DELETE", "/__control/faults");
  RunResult ok = Run({"canvas", "download", "obj-hero", "--canvas", "cv-demo", "-o", work_ + "/hero.png"});
  ASSERT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ReadFile(work_ + "/hero.png").substr(1, 3), "PNG") << "success replaces the file";
}

// Each way of passing a field is used at once. --x 0 wins over the x of 5 in --json, while y comes
// from --json alone; TRUE is read as a boolean and ["a"] as an array. The output is compared as
// text, which fixes its layout too.
TEST_F(CanvasTest, UpdateMergesAndReports) {
  RunResult r = Run({"canvas", "update", "obj-title", "--canvas", "cv-demo", "--x", "0", "--text", "Big Sale", "--set",
                     "opacity=0.5", "--set", "locked=TRUE", "--set", "tags=[\"a\"]", "--json", R"({"x":5,"y":9})"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, R"({
  "applied": {
    "locked": true,
    "opacity": 0.5,
    "tags": [
      "a"
    ],
    "textProperties": {
      "text": "Big Sale"
    },
    "x": 0,
    "y": 9
  },
  "canvas_id": "cv-demo",
  "object_id": "obj-title",
  "success": true,
  "version": 4
}
)");
  json objects = canvasState("cv-demo")["content"]["objects"];
  // obj-title is third in the demo canvas, as the inspect test lists it, and the object with the
  // numeric ID is fifth.
  json title = objects[2];
  // --text sets one member inside textProperties; the font members next to it must survive, so the
  // merge has to go into nested objects.
  EXPECT_EQ(title["textProperties"], json::parse(R"({"text":"Big Sale","fontSize":48,"fontFamily":"Inter"})"));
  EXPECT_EQ(title["x"], 0);
  EXPECT_EQ(title["name"], "Headline") << "members the patch does not name stay";
  EXPECT_EQ(objects[4]["id"], 4242) << "other objects are written back as they were";
}

// Runs invalid commands one after another against the same canvas, then checks once at the end
// that none of them sent a write.
TEST_F(CanvasTest, RefusalsNeverTouchTheCanvas) {
  const std::string nothing =
      "nothing to update: pass --x/--y/--width/--height/--rotation/--name/--text, --set key=value, or --json";
  // `args` leaves out the leading "canvas" and the --canvas flag, which the loop adds. Setting
  // only the ID, or passing null as JSON, counts as nothing to update, and blank IDs count as none
  // given. Several missing IDs are reported in sorted order, obj-gone before obj-nope, and the
  // existing obj-hero beside them is not deleted.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* code;
    std::string message;
  } cases[] = {
      {{"update", "obj-hero"}, 3, "VALIDATION_ERROR", nothing},
      {{"update", "obj-hero", "--set", "id=x"}, 3, "VALIDATION_ERROR", nothing},
      {{"update", "obj-hero", "--json", "null"}, 3, "VALIDATION_ERROR", nothing},
      {{"update", "obj-hero", "--set", "=1"}, 3, "VALIDATION_ERROR", "invalid --set \"=1\" (expected key=value)"},
      {{"update", "obj-hero", "--json", "[1]"},
       3,
       "VALIDATION_ERROR",
       "invalid --json: cannot use a JSON array as an object of fields"},
      {{"delete", " ", ""}, 3, "VALIDATION_ERROR", "at least one object id is required"},
      {{"arrange", "obj-hero", "--to", "top"},
       3,
       "VALIDATION_ERROR",
       "--to must be one of: front, back, forward, backward"},
      {{"update", "obj-nope", "--x", "1"}, 1, "NOT_FOUND", "canvas object \"obj-nope\" not found"},
      {{"arrange", "obj-nope", "--to", "back"}, 1, "NOT_FOUND", "canvas object \"obj-nope\" not found"},
      {{"delete", "obj-nope"}, 1, "NOT_FOUND", "canvas object \"obj-nope\" not found"},
      {{"delete", "obj-hero", "obj-nope", "obj-gone"},
       1,
       "NOT_FOUND",
       "canvas objects \"obj-gone\", \"obj-nope\" not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"canvas"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--canvas", "cv-demo"});
    expectError(Run(args), c.status, c.code, c.message);
  }
  // A missing --to is caught while the command line is parsed, before an error document is made,
  // so expectError cannot be used here.
  RunResult noTo = Run({"canvas", "arrange", "obj-hero", "--canvas", "cv-demo"});
  EXPECT_EQ(noTo.status, 1);
  EXPECT_EQ(noTo.out, "") << "the parser's refusal goes to standard error";
  EXPECT_EQ(patches("cv-demo"), 0u);
  EXPECT_EQ(canvasState("cv-demo")["content"]["version"], 3);
}

TEST_F(CanvasTest, DeleteAndArrange) {
  // The string among the objects has no ID; it is there to show what a write does with elements
  // that are not objects.
  makeCanvas("cv-edit", json::array({{{"id", "a"}}, "stray", {{"id", "b"}}, {{"id", "c"}}}));
  // An ID that names no object deletes nothing.
  RunResult typo = Run({"canvas", "delete", "a", " zz ", "--canvas", "cv-edit"});
  EXPECT_EQ(typo.status, 1) << typo.out;
  // IDs are trimmed before the lookup, so the message names "zz" without its spaces. The valid "a"
  // in the same command is kept as well.
  EXPECT_EQ(typo.json()["error"]["message"], "canvas object \"zz\" not found");
  EXPECT_EQ(patches("cv-edit"), 0u);
  // After trimming, both arguments are the same ID; it counts once and is not reported as missing
  // the second time.
  RunResult del = Run({"canvas", "delete", "a", " a ", "--canvas", "cv-edit"});
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  auto d = json::parse(del.out);
  EXPECT_EQ(d["deleted"], json::parse(R"(["a"])"));
  EXPECT_EQ(d["remaining"], 2);
  EXPECT_EQ(d["version"], 2);
  EXPECT_EQ(canvasState("cv-edit")["content"]["objects"], json::parse(R"([{"id":"b"},{"id":"c"}])"))
      << "the stray element is dropped";

  // The position is accepted with spaces and capitals and reported in its plain form. The front is
  // the end of the array, so b moves behind c.
  RunResult arr = Run({"canvas", "arrange", "b", "--to", " Front ", "--canvas", "cv-edit"});
  ASSERT_EQ(arr.status, 0) << arr.out;
  EXPECT_EQ(json::parse(arr.out)["moved_to"], "front");
  EXPECT_EQ(canvasState("cv-edit")["content"]["objects"], json::parse(R"([{"id":"c"},{"id":"b"}])"));

  // Looks at the log anew on each call, so it returns the body of the latest write at that moment.
  auto lastPatch = [&] {
    return ReceivedRequests(*standin_, "/workspaces/ws-demo/canvas/cv-edit/content", "PATCH").back()["body"];
  };
  EXPECT_FALSE(lastPatch().contains("confirmDelete"));
  // Deleting the last objects leaves the canvas empty, and only then does the write carry
  // confirmDelete; the arrange before it, which kept both objects, did not.
  RunResult all = Run({"canvas", "delete", "b", "c", "--canvas", "cv-edit"});
  ASSERT_EQ(all.status, 0) << all.out;
  EXPECT_EQ(json::parse(all.out)["remaining"], 0);
  EXPECT_EQ(lastPatch()["confirmDelete"], true);
}

// Objects come from other editors and may nest without bound. A canvas answer
// nested deeper than the writer's limit (10000 levels) is refused whole by
// every command, with an error document and never a crash or a write; one at
// the limit is served as usual. The stand-in's deep_canvas_object fault adds
// an object of that many levels, which sits three levels into the answer.
TEST_F(CanvasTest, DeeplyNestedObjectsAreRefusedNotACrash) {
  const std::string tooDeep = "invalid canvas answer: nested more than 10000 levels deep";
  // The cases sit on both sides of the limit: 9998 + 3 = 10001 levels are refused, 9997 + 3 =
  // 10000 are served. The level of 100000 goes far past it, for each command that reads a canvas.
  struct Case {
    int levels;  // of the planted object; the answer is 3 levels deeper
    std::vector<std::string> args;
    int status;
    const char* code;  // "" for success
  } cases[] = {
      {100000, {"download", "obj-hero"}, 1, "INTERNAL"},
      {100000, {"update", "obj-hero", "--x", "1"}, 1, "INTERNAL"},
      {100000, {"delete", "obj-hero"}, 1, "INTERNAL"},
      {100000, {"arrange", "obj-hero", "--to", "front"}, 1, "INTERNAL"},
      {100000, {"inspect"}, 1, "INTERNAL"},
      {9998, {"download", "obj-hero"}, 1, "INTERNAL"},
      {9998, {"inspect"}, 1, "INTERNAL"},
      {9997, {"download", "obj-hero"}, 0, ""},
      {9997, {"inspect"}, 0, ""},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // A sanitized client's larger frames overflow the stack when it copies an
    // object nested thousands of levels; only refusals copy nothing.
    if (*c.code == '\0') continue;
#endif
    std::string what = std::to_string(c.levels) + " levels: canvas " + c.args[0];
    ControlJSON(*standin_, "DELETE", "/__control/faults");
    ControlJSON(*standin_, "POST", "/__control/faults",
                {{"method", "GET"}, {"path", "/workspaces/ws-demo/canvas/cv-demo"}, {"count", -1},
                 {"deep_canvas_object", c.levels}});
    std::vector<std::string> args = {"canvas"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--canvas", "cv-demo"});
    // Without a target the file would go to the directory the test runs in.
    if (c.args[0] == "download") args.insert(args.end(), {"-o", work_ + "/hero.png"});
    RunResult r = Run(args);
    if (*c.code == '\0') {
      // The output may hold thousands of nested levels, so a failure prints only its first 500
      // characters.
      EXPECT_EQ(r.status, 0) << what << ": " << r.out.substr(0, 500) << r.err;
      continue;
    }
    // expectError does not know the case, so the trace adds it to the failures reported from
    // there.
    SCOPED_TRACE(what);
    expectError(r, c.status, c.code, tooDeep);
  }
  // The fault changes only the answers to GET, so the stored canvas must still have its first
  // version, 3.
  EXPECT_EQ(patches("cv-demo"), 0u);
  EXPECT_EQ(canvasState("cv-demo")["content"]["version"], 3);
}

TEST_F(CanvasTest, VersionConflictsAreRetriedThreeWritesAtMost) {
  makeCanvas("cv-busy", json::array({{{"id", "a"}, {"x", 1}}}), {{"concurrent_writes", 2}});
  RunResult ok = Run({"canvas", "update", "a", "--x", "7", "--canvas", "cv-busy"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(reads("cv-busy"), 3u);
  EXPECT_EQ(patches("cv-busy"), 3u);
  EXPECT_EQ(json::parse(ok.out)["version"], 4) << "two other writes came first";
  EXPECT_EQ(canvasState("cv-busy")["content"]["objects"][0]["x"], 7);

  // Three conflicts use up all the attempts, so the command gives up and reports the service's own
  // reason behind the general message.
  ControlJSON(*standin_, "POST", "/__control/canvases/cv-busy", {{"concurrent_writes", 3}});
  RunResult gaveUp = Run({"canvas", "arrange", "a", "--to", "back", "--canvas", "cv-busy"});
  EXPECT_EQ(gaveUp.status, 1);
  auto doc = gaveUp.json();
  EXPECT_EQ(doc["error"]["code"], "INTERNAL");
  std::string message = doc["error"]["message"];
  EXPECT_EQ(message.rfind(kConflictMessage, 0), 0u) << message;
  EXPECT_NE(message.find("version_conflict"), std::string::npos) << message;
  // The request log covers the whole test: three writes from the update and three from the
  // arrange.
  EXPECT_EQ(patches("cv-busy"), 6u);
}

// Several processes edit one canvas at once, each changing objects of its own. They still compete
// for the canvas version, so an editor that wrote back an outdated copy would wipe out another's
// mark.
TEST_F(CanvasTest, ConcurrentEditorsLoseNoUpdate) {
  constexpr int kProcesses = 4, kUpdates = 5;
  json objects = json::array();
  for (int i = 0; i < kProcesses * kUpdates; i++) objects.push_back({{"id", "o" + std::to_string(i)}});
  makeCanvas("cv-shared", objects);

  std::mutex mu;
  std::vector<std::string> succeeded;
  std::vector<std::string> failures;
  std::vector<std::thread> editors;
  for (int p = 0; p < kProcesses; p++) {
    // `p` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, since they are joined below.
    editors.emplace_back([&, p] {
      for (int k = 0; k < kUpdates; k++) {
        // Gives each process its own range: process 2 at step 3 edits o13. No ID is used twice, so
        // each mark belongs to one command.
        std::string id = "o" + std::to_string(p * kUpdates + k);
        RunResult r = Run({"canvas", "update", id, "--set", "mark=" + id, "--canvas", "cv-shared"});
        // Locked only after the command has finished. Taking the lock earlier would run the
        // commands one by one, and no conflict could arise.
        std::lock_guard lock(mu);
        if (r.status == 0) succeeded.push_back(id);
        else failures.push_back(r.out);
      }
    });
  }
  // The results and the canvas are read only after all editors have ended, so no lock is needed
  // from here on.
  for (auto& t : editors) t.join();

  json final = canvasState("cv-shared")["content"]["objects"];
  ASSERT_EQ(final.size(), objects.size());
  std::set<std::string> marked;
  for (const auto& o : final) {
    if (o.contains("mark")) {
      EXPECT_EQ(o["mark"], o["id"]);
      marked.insert(o["mark"]);
    }
  }
  // The two checks belong together: each reported success has its mark, and equal counts then rule
  // out a mark from a command that reported failure.
  for (const auto& id : succeeded) EXPECT_TRUE(marked.count(id)) << id << " reported success but is lost";
  EXPECT_EQ(marked.size(), succeeded.size()) << "nothing is marked that did not report success";
  // Giving up under load is allowed, but only with the conflict message; another error fails the
  // test.
  for (const auto& out : failures) {
    // With exceptions turned off, text that is not JSON yields a discarded value, which the next
    // line reports together with the output.
    auto doc = json::parse(out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << out;
    EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind(kConflictMessage, 0), 0u) << out;
  }
}

}  // namespace
