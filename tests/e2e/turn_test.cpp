// The agent-turn commands end to end: `attach` against the stand-in's
// upload slots, `ask` with its payload file, and the skill installer.
#include <sys/stat.h>

#include <filesystem>
#include <httplib.h>

#include "e2e/harness.h"
#include "e2e/standin_control.h"
#include "util/quote.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::ControlJSON;
using qvtest::FileExists;
using qvtest::ReadFile;
using qvtest::RunResult;
using qvtest::WriteFile;

namespace {

class AttachTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // `attach` refuses to run with a blank turn ID. The value also shows up in the request paths
    // (`/turns/t1/`) and in the name of the record file, so `record` and the path checks depend on
    // it.
    env_["QUORVEL_TURN_ID"] = "t1";
    UseStandIn();
    work_ = root_;
  }

  // Writes a file of exactly `bytes` letters and returns its path. The text depends on the
  // position and the length of the name: "a.PNG" (5 characters) starts with offsets 5, 12, 19, so
  // "fmt". Names of equal length get the same text, so tests tell files apart by name, not by
  // content.
  std::string file(const std::string& name, size_t bytes) {
    std::string path = work_ + "/" + name;
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; i++) data[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
    WriteFile(path, data);
    return path;
  }
  // What is set here outlasts a run of the command, so a test that runs `attach` again has to put
  // back or replace the keys it no longer wants.
  void settings(const nlohmann::json& s) { ControlJSON(*standin_, "POST", "/__control/settings", s); }
  // Without a "count" a fault answers one matching request and is then used up; the tests with two
  // runs rely on the second request getting the normal answer.
  void fault(const nlohmann::json& f) { ControlJSON(*standin_, "POST", "/__control/faults", f); }
  nlohmann::json uploads() { return ControlJSON(*standin_, "GET", "/__control/uploads"); }
  size_t requests(const std::string& glob) { return qvtest::ReceivedRequests(*standin_, glob).size(); }
  std::string record() { return ReadFile(tmp_ + "/.quorvel-attached-t1.txt"); }

  std::string work_;
};

TEST_F(AttachTest, DeliversFilesStreamedWithTheirLengthAndRecordsThemAcrossRuns) {
  // The upper-case extension must still give image/png, and the name without an extension must
  // fall back to application/octet-stream.
  std::string a = file("a.PNG", 3000), b = file("b", 70000);
  RunResult r = Run({"attach", a, b});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = r.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["data"]["delivered"], 2);
  EXPECT_EQ(j["data"]["failed"], 0);
  ASSERT_EQ(j["data"]["files"].size(), 2u);
  EXPECT_EQ(j["data"]["files"][0]["status"], "delivered");
  EXPECT_FALSE(j["data"]["files"][0].contains("error"));

  auto up = uploads();
  ASSERT_EQ(up["uploads"].size(), 2u);
  EXPECT_EQ(up["uploads"][0]["name"], "a.PNG");
  EXPECT_EQ(up["uploads"][0]["mime_type"], "image/png");
  EXPECT_EQ(up["uploads"][0]["content_type"], "image/png");
  EXPECT_EQ(up["uploads"][1]["mime_type"], "application/octet-stream");
  // A known length must be sent as Content-Length rather than as a chunked body, and the bytes
  // that arrive must match the size announced in begin.
  for (const auto& u : up["uploads"]) {
    EXPECT_EQ(u["uploaded"], true);
    EXPECT_EQ(u["method"], "PUT");
    EXPECT_EQ(u["chunked"], false);
    EXPECT_EQ(u["content_length_header"], true);
    EXPECT_EQ(u["received_bytes"], u["announced_bytes"]);
  }
  EXPECT_EQ(up["uploads"][1]["received_bytes"], 70000);
  // Uploads carry no token; begin and finalize do.
  for (const auto& req : qvtest::ReceivedRequests(*standin_, "/uploads/*")) EXPECT_EQ(req["authorization"], "");
  auto begin = qvtest::ReceivedRequests(*standin_, "/workspaces/ws-demo/velder/turns/t1/attachments/begin");
  ASSERT_EQ(begin.size(), 1u);
  // The whole object is compared, so an additional or renamed key in the begin request fails here
  // too.
  EXPECT_EQ(begin[0]["body"]["files"][0],
            (nlohmann::json{{"name", "a.PNG"}, {"mime_type", "image/png"}, {"size_bytes", 3000}}));

  // The record has one path per line, in argument order. The second run appends and does not drop
  // duplicates, so `b` is then listed twice.
  EXPECT_EQ(record(), a + "\n" + b + "\n");
  ASSERT_EQ(Run({"attach", b}).status, 0);
  EXPECT_EQ(record(), a + "\n" + b + "\n" + b + "\n");
}

// Each case includes the readable file `a`, so an empty request log shows that one bad argument or
// a blank turn ID stops the whole run, not just the file concerned. In the third case the missing
// file stands before the directory and is the one reported: arguments are checked in order.
TEST_F(AttachTest, RefusalsBeforeBeginSendNothing) {
  std::string a = file("a.png", 10);
  // A FIFO would block the upload for ever and /dev/zero never ends: both
  // are refused before anything is announced.
  std::string fifo = work_ + "/pipe.png";
  // Mode 0600 lets the owner open the pipe, so the refusal has to come from the file type and not
  // from its permissions.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  } cases[] = {
      {{"attach", a}, {{"QUORVEL_TURN_ID", "  "}}, 3,
       "QUORVEL_TURN_ID not set \xe2\x80\x94 `quorvel attach` only works inside a velder turn"},
      {{"attach", a, work_}, {}, 3, "\"" + work_ + "\" is a directory; pass file paths"},
      {{"attach", a, work_ + "/missing.png", work_}, {}, 3,
       "cannot read \"" + work_ + "/missing.png\": stat " + work_ + "/missing.png: no such file or directory"},
      {{"attach", a, fifo}, {}, 3, "cannot read \"" + fifo + "\": open " + fifo + ": not a regular file"},
      {{"attach", "/dev/zero", a}, {}, 3, "cannot read \"/dev/zero\": open /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    // The case's environment applies on top of the fixture's for this run alone; that is how the
    // blank turn ID replaces "t1".
    RunResult r = Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto j = r.json();
    EXPECT_EQ(j["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(j["error"]["message"], c.message);
  }
  // Asked once after the loop, so it covers all the cases together.
  EXPECT_EQ(requests("/workspaces/*"), 0u);
  EXPECT_FALSE(FileExists(tmp_ + "/.quorvel-attached-t1.txt"));

  // Having no arguments at all is a usage error: exit 1 with plain text on stderr, unlike the JSON
  // error and exit 3 of the cases above.
  RunResult none = Run({"attach"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("requires at least 1 arg(s), only received 0"), std::string::npos) << none.err;
}

// The count is compared before the first upload starts, so even the file that did get a slot is
// not sent.
TEST_F(AttachTest, SlotCountMismatchUploadsNothing) {
  // The additional pair of braces around the slot makes "slots" an array with one object instead
  // of the object itself.
  fault({{"method", "POST"},
         {"path", "/workspaces/*/attachments/begin"},
         {"status", 200},
         {"body", {{"slots", {{{"id", "s1"}, {"name", "a.png"}, {"upload_url", standin_->url() + "/uploads/s1"}}}}}}});
  RunResult r = Run({"attach", file("a.png", 5), file("b.png", 5)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"]["code"], "INTERNAL");
  EXPECT_EQ(r.json()["error"]["message"], "attach begin returned 1 slots for 2 files");
  EXPECT_EQ(requests("/uploads/*"), 0u);
}

// The first run ends at begin. That fault is spent by then, so the second run gets through begin
// and the upload and ends at finalize.
TEST_F(AttachTest, BeginAndFinalizeFailuresEndTheRun) {
  fault({{"method", "POST"}, {"path", "/workspaces/*/attachments/begin"}, {"status", 500}, {"body", "down"}});
  RunResult r = Run({"attach", file("a.png", 5)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"]["message"], "attach begin: request failed (500): down");

  fault({{"method", "POST"}, {"path", "/workspaces/*/attachments/finalize"}, {"status", 502}, {"body", "bad gateway"}});
  r = Run({"attach", file("b.png", 5)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"]["message"], "attach finalize: request failed (502): bad gateway");
  // In the second run the file was uploaded, yet no record exists: the record is opened only once
  // finalize has succeeded.
  EXPECT_FALSE(FileExists(tmp_ + "/.quorvel-attached-t1.txt"));
}

// Failed files are listed ahead of the delivered ones, which keep their argument order: a, b, c
// with b refused gives b, a, c.
TEST_F(AttachTest, OneRefusedUploadIsListedFirstWithItsBody) {
  std::string a = file("a.png", 100), b = file("b.png", 100), c = file("c.png", 100);
  std::string longBody = "  denied: " + std::string(5000, 'x') + "  ";
  settings({{"upload_status_by_name", {{"b.png", 403}}}});
  RunResult r = Run({"attach", a, b, c});
  // One delivered file is enough for exit 0; the failure shows only in the counts and in the
  // file's entry.
  ASSERT_EQ(r.status, 0) << r.out;
  auto d = r.json()["data"];
  EXPECT_EQ(d["delivered"], 2);
  EXPECT_EQ(d["failed"], 1);
  EXPECT_EQ(d["files"][0]["name"], "b.png");
  EXPECT_EQ(d["files"][0]["status"], "failed");
  std::string err = d["files"][0]["error"];
  // `rfind(text, 0) == 0` tests for a prefix: the search may match at position 0 only.
  EXPECT_EQ(err.rfind("upload b.png: 403 ", 0), 0u) << err;
  EXPECT_NE(err.find("upload of b.png refused"), std::string::npos) << err;
  EXPECT_EQ(d["files"][1]["name"], "a.png");
  EXPECT_EQ(d["files"][2]["name"], "c.png");
  EXPECT_EQ(record(), a + "\n" + c + "\n");
  auto fin = qvtest::ReceivedRequests(*standin_, "/workspaces/*/attachments/finalize");
  ASSERT_EQ(fin.size(), 1u);
  // Only the slots of `a` and `c` are finalized; the refused upload's ID is left out.
  EXPECT_EQ(fin[0]["body"]["ids"].size(), 2u);

  // The error text keeps at most 4096 bytes of the answer, trimmed.
  ControlJSON(*standin_, "POST", "/__control/settings", {{"upload_status_by_name", nlohmann::json::object()}});
  fault({{"path", "/uploads/*"}, {"status", 403}, {"body", longBody}});
  r = Run({"attach", a});
  EXPECT_EQ(r.status, 1);
  auto first = r.json()["data"]["files"][0];
  // The answer is cut first and trimmed afterwards. Its first 4096 bytes are the 10 of "  denied:
  // " and 4086 x's; trimming then takes the two leading spaces. Trimming before the cut would
  // leave 4088 x's.
  EXPECT_EQ(first["error"], "upload a.png: 403 denied: " + std::string(4096 - 10, 'x'));
}

// "success" stays true because the run itself completed; the exit status of 1 is what tells a
// caller that nothing was delivered. With no finished upload there are no IDs to finalize, so that
// request is not made.
TEST_F(AttachTest, AllUploadsFailingSkipsFinalizeAndExitsOne) {
  settings({{"upload_status_by_name", {{"a.png", 500}, {"b.png", 300}}}});
  RunResult r = Run({"attach", file("a.png", 5), file("b.png", 5)});
  EXPECT_EQ(r.status, 1);
  auto j = r.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["data"]["delivered"], 0);
  EXPECT_EQ(j["data"]["failed"], 2);
  EXPECT_EQ(requests("/workspaces/*/attachments/finalize"), 0u);
  EXPECT_EQ(record(), "");  // the completed run opened the record and added nothing
}

// Checks both sides of the limit between a finished and a failed upload, 299 and 300, and that the
// turn's own verdict on a file overrides a successful upload.
TEST_F(AttachTest, StatusBoundaryMethodsAndUndeliveredNames) {
  std::string a = file("a.png", 5), c = file("c.png", 5);
  // 299 counts as a finished upload: its slot goes to finalize (which then
  // finds nothing stored for it). An empty slot method uploads with POST.
  settings({{"upload_method", ""}, {"upload_status_by_name", {{"a.png", 299}}}});
  RunResult r = Run({"attach", a, c});
  ASSERT_EQ(r.status, 0) << r.out;
  auto fin = qvtest::ReceivedRequests(*standin_, "/workspaces/*/attachments/finalize");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0]["body"]["ids"].size(), 2u);
  auto d = r.json()["data"];
  EXPECT_EQ(d["files"][0]["name"], "a.png");
  EXPECT_EQ(d["files"][0]["error"], "no upload received for this slot");
  EXPECT_EQ(d["files"][1]["status"], "delivered");
  // Index 1 is `c.png`, the upload that was stored.
  EXPECT_EQ(uploads()["uploads"][1]["method"], "POST");
  EXPECT_EQ(record(), c + "\n");

  // 300 is a failed upload; a name the turn reports as not delivered is
  // counted as failed and not recorded.
  settings({{"upload_method", "PUT"},
            {"upload_status_by_name", {{"a.png", 300}}},
            {"delivery_status_by_name", {{"c.png", "rejected"}}}});
  r = Run({"attach", a, c});
  EXPECT_EQ(r.status, 1);
  d = r.json()["data"];
  EXPECT_EQ(d["files"][0]["error"].get<std::string>().rfind("upload a.png: 300 ", 0), 0u) << d;
  // The status the turn gives is passed on as it stands, not turned into "failed", though the file
  // counts as failed.
  EXPECT_EQ(d["files"][1]["status"], "rejected");
  EXPECT_EQ(d["delivered"], 0);
  EXPECT_EQ(d["failed"], 2);
  // Still the single line from the first run: the second run delivered nothing and left the
  // earlier entry alone.
  EXPECT_EQ(record(), c + "\n");
}

// Equality checks two things: uploads do run in parallel, and the fifth waits until one of the
// first four is done.
TEST_F(AttachTest, FiveFilesNeverMoreThanFourInFlight) {
  std::vector<std::string> args = {"attach"};
  for (int i = 0; i < 5; i++) args.push_back(file("f" + std::to_string(i) + ".png", 1000));
  // Each upload is held so that all that can run at once do overlap.
  fault({{"path", "/uploads/*"}, {"count", 5}, {"delay_ms", 1000}});
  RunResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.json()["data"]["delivered"], 5);
  EXPECT_EQ(uploads()["max_in_flight"], 4);
}

// The slot's method becomes the request line, so only the two upload
// methods are used, exactly as named; anything else fails that upload alone.
TEST_F(AttachTest, UploadMethodsOtherThanPostAndPutAreRefused) {
  std::string a = file("a.png", 5);
  // The first value would add a path and a header of its own if it were written into the request
  // line unchanged. "put" shows that the comparison is case-sensitive.
  for (const std::string method : {"PUT /smuggled HTTP/1.1\r\nX-Injected: 1", "GET", "put", "PATCH"}) {
    settings({{"upload_method", method}});
    RunResult r = Run({"attach", a});
    EXPECT_EQ(r.status, 1) << method << r.out;
    auto f = r.json()["data"]["files"][0];
    EXPECT_EQ(f["status"], "failed");
    EXPECT_EQ(f["error"], "upload a.png: unsupported upload method " + quorvel::util::Quote(method));
  }
  EXPECT_EQ(requests("/uploads/*"), 0u);
  // The path embedded in the first method must not turn up as a request either.
  EXPECT_EQ(requests("/smuggled"), 0u);
}

// Begin itself succeeds here, so the bad address is reported as the failure of that one file, and
// the run exits 1 because no other file was delivered.
TEST_F(AttachTest, UploadURLsOtherThanHTTPAreRefused) {
  fault({{"method", "POST"},
         {"path", "/workspaces/*/attachments/begin"},
         {"status", 200},
         {"body", {{"slots", {{{"id", "s1"}, {"name", "a.png"}, {"upload_url", "file:///etc/passwd"}}}}}}});
  RunResult r = Run({"attach", file("a.png", 5)});
  EXPECT_EQ(r.status, 1);
  auto f = r.json()["data"]["files"][0];
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["error"], "upload a.png: upload URL \"file:///etc/passwd\" is not http or https");
}

// ---- ask ----------------------------------------------------------------------------------

class AskTest : public qvtest::E2ETest {};

// `|` parts an option's label from its description; an option without it gets no "description"
// key.
TEST_F(AskTest, FlagsWriteAPayloadFileAndPrintOneMarkerLine) {
  RunResult r = Run({"ask", "-q", "Which look?", "--option", "Photo|True to life", "--option", "Paint"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  auto m = nlohmann::json::parse(r.out);
  EXPECT_EQ(m["success"], true);
  std::string path = m["quorvel_question_file"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp_));
  // Only the owner may read or write the question file.
  EXPECT_EQ(qvtest::FileMode(path), 0600u);
  // Compared as text, so the key order counts as well. "Question" is the header used when none is
  // given.
  EXPECT_EQ(ReadFile(path),
            R"({"questions":[{"header":"Question","question":"Which look?","options":[{"label":"Photo",)"
                R"("description":"True to life"},{"label":"Paint"}]}]})");
}

// Blank parts are handled in two ways. An option with a description but no label is an error,
// quoted after trimming ("  |d" becomes "|d"); an entirely blank option is dropped, which leaves
// only "B" and so too few. The last case shows that `--json` is used even when `-q` is given as
// well.
TEST_F(AskTest, ValidationMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"ask"}, "provide --question (with --option ...) or --json"},
      {{"ask", "-q", "Q", "--option", "  |d", "--option", "B"}, "option \"|d\" has an empty label"},
      {{"ask", "-q", "Q", "--option", "   ", "--option", "B"},
       "questions[0] needs at least 2 options (use a plain reply for open-ended questions)"},
      {{"ask", "--json", R"({"questions":[]})", "-q", "ignored"}, "at least one question is required"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.json()["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(r.json()["error"]["message"], c.message);
  }
  RunResult bad = Run({"ask", "--json", "{"});
  EXPECT_EQ(bad.status, 3);
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(bad.json()["error"]["message"].get<std::string>().rfind("invalid --json: ", 0), 0u);
}

// A temporary directory that does not exist is no error: the question goes into the output line in
// place of the file's path, and the command still exits 0.
TEST_F(AskTest, UnwritableTemporaryDirectoryEmbedsTheQuestion) {
  RunResult r = Run({"ask", "--json",
                     R"({"tool_call_id":"tc1","questions":[{"header":"H","question":"Q","multiple":true,)"
                         R"("options":[{"label":"A"},{"label":"B"}]}]})"},
                    {{"TMPDIR", root_ + "/no-such-dir"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The question is written in the command's own key order, not the input's: "tool_call_id" came
  // first and "multiple" before "options", and both now come later.
  EXPECT_EQ(r.out,
            "{\"message\":\"Question delivered to the user. Stop here and end your turn \xe2\x80\x94 the user's answer "
            "will arrive as your next message.\",\"quorvel_question\":{\"questions\":[{\"header\":\"H\",\"question\":"
            "\"Q\",\"options\":[{\"label\":\"A\"},{\"label\":\"B\"}],\"multiple\":true}],\"tool_call_id\":\"tc1\"},"
            "\"success\":true}\n");
}

// The second check keeps the first one meaningful: it shows that listed commands do appear in the
// form "newline, two spaces, name, space".
TEST_F(AskTest, HiddenFromTheHelpListing) {
  RunResult r = Run({"--help"});
  EXPECT_EQ(r.out.find("\n  ask "), std::string::npos);
  EXPECT_NE(r.out.find("\n  attach "), std::string::npos);
}

// ---- skills -------------------------------------------------------------------------------------

class SkillTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    // Stands in for the user's project; the project scope is resolved against the current
    // directory, so `RunIn` starts the command there.
    project_ = root_ + "/project";
    fs::create_directories(project_);
  }
  // Runs the binary with `project_` as its current directory. The shell takes the first argument
  // after the script as `$0`, here the directory, and the rest as `$@`, here the binary and
  // `args`; the quotes keep arguments with spaces whole. A failing `cd` stops before the command,
  // and `exec` makes the exit status the command's own.
  RunResult RunIn(const std::vector<std::string>& args) {
    std::vector<std::string> sh = {"-c", "cd \"$0\" && exec \"$@\"", project_, qvtest::BinaryPath()};
    sh.insert(sh.end(), args.begin(), args.end());
    return qvtest::RunProgram("/bin/sh", sh, env_);
  }
  std::string project_;
};

// The runs build on each other: the first fills the home directory, the second finds all four
// skills there, and the third overwrites them.
TEST_F(SkillTest, InstallAgainForceAndInvalidScope) {
  RunResult r = RunIn({"skill", "install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto d = r.json()["data"];
  EXPECT_EQ(d["scope"], "user");
  EXPECT_EQ(d["target_dir"], home_ + "/.claude/skills");
  ASSERT_EQ(d["installed"].size(), 4u);
  EXPECT_EQ(d["installed"][3]["path"], home_ + "/.claude/skills/quorvel-jobs/SKILL.md");
  EXPECT_FALSE(d.contains("skipped"));
  EXPECT_EQ(d["message"], "Installed 4 skills. Claude Code integration is ready.");
  EXPECT_EQ(qvtest::FileMode(home_ + "/.claude/skills/quorvel/SKILL.md"), 0644u);

  d = RunIn({"skill", "install"}).json()["data"];
  // `is_null` would fail on an empty array, so a run that installs nothing must not report `[]`.
  EXPECT_TRUE(d["installed"].is_null());
  EXPECT_EQ(d["skipped"].size(), 4u);
  EXPECT_EQ(d["message"], "All skills already exist. Use --force to overwrite.");
  d = RunIn({"skill", "install", "-f"}).json()["data"];
  EXPECT_EQ(d["installed"].size(), 4u);

  // The copies in the home directory do not matter here, as each scope has its own target.
  d = RunIn({"skill", "install", "--scope", "project"}).json()["data"];
  EXPECT_EQ(d["target_dir"], project_ + "/.claude/skills");

  // Scope names are case-sensitive, and a wrong one exits 1 as INTERNAL, not 3 as
  // VALIDATION_ERROR.
  r = RunIn({"skill", "install", "--scope", "Project"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"]["code"], "INTERNAL");
  EXPECT_EQ(r.json()["error"]["message"], "invalid scope \"Project\": must be 'user' or 'project'");
}

TEST_F(SkillTest, ListUninstallAndLegacy) {
  ASSERT_EQ(RunIn({"skill", "install"}).status, 0);
  ASSERT_EQ(RunIn({"skill", "install", "-s", "project"}).status, 0);
  fs::create_directories(project_ + "/.claude/commands");
  WriteFile(project_ + "/.claude/commands/jobs-quorvel.md", "old");
  auto d = RunIn({"skill", "list"}).json()["data"];
  // Four skills from each scope, the user's first, so index 4 is the first project entry. User
  // paths are absolute, project paths relative to the current directory.
  ASSERT_EQ(d["skills"].size(), 8u);
  EXPECT_EQ(d["skills"][0]["path"], home_ + "/.claude/skills/quorvel/SKILL.md");
  EXPECT_EQ(d["skills"][4]["scope"], "project");
  EXPECT_EQ(d["skills"][4]["path"], ".claude/skills/quorvel/SKILL.md");
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(d["legacy"], (ordered_json::array({{{"name", "jobs-quorvel"}, {"scope", "project (legacy)"},
                                                 {"path", ".claude/commands/jobs-quorvel.md"}}})));
  EXPECT_EQ(d["message"], "Found 8 skills. 1 legacy commands found (consider migrating with 'quorvel skill install').");

  // Uninstalling removes the whole skill directory, along with files the user has added to it.
  WriteFile(home_ + "/.claude/skills/quorvel-jobs/extra.txt", "mine");
  d = RunIn({"skill", "uninstall"}).json()["data"];
  EXPECT_EQ(d["removed"].size(), 4u);
  EXPECT_EQ(d["removed"][3]["path"], home_ + "/.claude/skills/quorvel-jobs");
  EXPECT_FALSE(fs::exists(home_ + "/.claude/skills/quorvel-jobs"));
  // The project copies from the start of the test do not count: without a scope, `uninstall` looks
  // in the home directory.
  d = RunIn({"skill", "uninstall"}).json()["data"];
  EXPECT_TRUE(d["removed"].is_null());
  EXPECT_EQ(d["not_found"].size(), 4u);
  EXPECT_EQ(d["message"], "No Quorvel skills found to remove.");
}

// The second run finds the files of the first and skips all three, but still prints the
// deprecation warning.
TEST_F(SkillTest, InitClaudeCodeTwice) {
  auto d = RunIn({"init", "claude-code"}).json()["data"];
  EXPECT_EQ(d["target_dir"], project_ + "/.claude/commands");
  EXPECT_EQ(d["copied"],
            (ordered_json::array({"generate-image-quorvel.md", "jobs-quorvel.md", "models-quorvel.md"})));
  EXPECT_TRUE(FileExists(project_ + "/.claude/commands/models-quorvel.md"));
  d = RunIn({"init", "claude-code"}).json()["data"];
  EXPECT_TRUE(d["copied"].is_null());
  EXPECT_EQ(d["skipped"].size(), 3u);
  EXPECT_EQ(d["message"], "All files already exist. Use --force to overwrite.");
  EXPECT_EQ(d["warning"], "DEPRECATED: Use 'quorvel skill install --scope project' for the new skill format.");
}

// The model tables of the quorvel-models skill list exactly the models the
// service's catalogue has, with their names and reference limits.
TEST_F(SkillTest, ModelTablesAgreeWithTheCatalogue) {
  qvtest::StandIn& s = UseStandIn();
  httplib::Client c("127.0.0.1", s.port());
  auto res = c.Get("/multimedia/models", {{"Authorization", std::string("Bearer ") + qvtest::StandIn::kToken}});
  ASSERT_TRUE(res);
  auto cat = nlohmann::json::parse(res->body);
  // Accepts the list bare or under "data" or "models".
  const auto& models = cat.is_array() ? cat : (cat.contains("data") ? cat["data"] : cat["models"]);
  std::map<std::string, std::pair<std::string, std::string>> want;
  for (const auto& m : models) {
    // The text expected in the table's last column: a "max_input_images" of 4 gives "4"; without
    // that key, support for reference images gives "any"; with neither it stays "0".
    std::string refs = "0";
    if (m.contains("max_input_images")) refs = std::to_string(m["max_input_images"].get<int>());
    else if (m.value("supports_reference_images", false) || (m["parameters"].contains("reference_images")))
      refs = "any";
    want[m["model_key"]] = {m["name"], refs};
  }
  // Read from the source tree, so no skill has to be installed first.
  std::string doc =
      ReadFile(qvtest::SourceDir() + "/src/skills/agent_setup/claude-code/skills/quorvel-models/SKILL.md");
  std::map<std::string, std::pair<std::string, std::string>> got;
  std::istringstream in(doc);
  std::string line;
  while (std::getline(in, line)) {
    // Model rows start with a pipe, a space and a backtick; headings, separator rows and prose do
    // not, and are passed over.
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Starting at 1 skips the row's opening pipe. Each turn takes the text up to the next pipe, so
    // "| `m` | M | x | 4 |" gives "`m`", "M", "x" and "4", and the loop ends after the closing
    // pipe. A cell needs at least one character that is not a space, because `substr` throws when
    // `find_first_not_of` finds none.
    size_t p = 1;
    while (p < line.size()) {
      size_t q = line.find('|', p);
      if (q == std::string::npos) break;
      std::string cell = line.substr(p, q - p);
      cell = cell.substr(cell.find_first_not_of(' '));
      cell = cell.substr(0, cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      p = q + 1;
    }
    ASSERT_EQ(cells.size(), 4u) << line;
    // Drops the backticks around the key. The third column is not compared.
    got[cells[0].substr(1, cells[0].size() - 2)] = {cells[1], cells[3]};
  }
  // Comparing whole maps catches differences both ways: a model missing from the tables and a row
  // the catalogue does not have.
  EXPECT_EQ(got, want);
}

}  // namespace
