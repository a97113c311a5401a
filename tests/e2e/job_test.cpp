// The `job` commands end to end: the real binary against the stand-in
// service, with faults injected where the edge cases need them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <httplib.h>

#include "e2e/harness.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qvtest::FileExists;
using qvtest::FileMode;
using qvtest::ReadFile;
using qvtest::RunResult;
using qvtest::WriteFile;

namespace {

class JobTest : public qvtest::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseStandIn();
    work_ = root_ + "/work";
    fs::create_directories(work_);
  }

  // A control request whose answer matters.
  ordered_json control(const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
    // A new client for each call, so no connection is carried over from one control request to the
    // next.
    httplib::Client c("127.0.0.1", standin_->port());
    std::string text = body.is_null() ? "" : body.dump();
    // Any method other than GET is sent as a POST, and a null body becomes an empty text.
    httplib::Result res = method == "GET" ? c.Get(path) : c.Post(path, text, "application/json");
    EXPECT_TRUE(res) << method << " " << path;
    // With no answer there is no status or body to read, so the failure is recorded above and null
    // goes back to the caller.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << method << " " << path << ": " << res->body;
    // Exceptions are switched off in the parser, so a body that is not JSON comes back as a
    // discarded value instead of throwing here.
    return ordered_json::parse(res->body, nullptr, false);
  }

  // Seeds one job; `extra` holds the stand-in's job settings.
  std::string seedJob(const std::string& id, ordered_json extra = ordered_json::object()) {
    // `extra` is a copy, so the caller's settings stay as they were; an "id" already in it is
    // replaced by the argument.
    extra["id"] = id;
    auto out = control("POST", "/__control/jobs", extra);
    // Reads the ID back from the answer instead of echoing the argument. If the control request
    // failed there is no string here, and the conversion throws, which ends the test at the
    // seeding step.
    return out["ids"][0].get<std::string>();
  }

  // Registers one fault: `path` is a glob, and the other keys say what happens to a matching
  // request. The result is not needed, because control() already records a failed request.
  void fault(ordered_json f) { control("POST", "/__control/faults", f); }

  // The requests the stand-in received whose path matches the glob.
  std::vector<ordered_json> requests(const std::string& pathGlob) {
    // The glob is itself a path with slashes and perhaps a `*`, so it is encoded to travel as the
    // value of a single query parameter.
    auto out = control("GET", "/__control/requests?path=" + httplib::detail::encode_query_param(pathGlob));
    std::vector<ordered_json> list;
    for (auto& r : out["requests"]) list.push_back(r);
    return list;
  }
  // Counts the status checks made for one job. The path has no wildcard, so a request for
  // something below it, such as ".../d-path/asset", is not counted.
  size_t statusRequests(const std::string& id) {
    return requests("/workspaces/ws-demo/multimedia/generations/" + id).size();
  }

  // Runs the binary in the work directory (so relative paths land there).
  RunResult RunIn(const std::string& dir, const std::vector<std::string>& args) {
    // The binary path is made absolute before the shell changes directory, since a relative one
    // would no longer resolve. `exec` replaces the shell, so the exit status is the binary's own.
    // Arguments are put between single quotes as they are, so they must not contain one.
    std::string cmd = "cd '" + dir + "' && exec '" + fs::absolute(qvtest::BinaryPath()).string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return qvtest::RunProgram("/bin/sh", {"-c", cmd}, env_);
  }

  // Names of everything directly in the directory, subdirectories and stray temporary files
  // included, so comparing with an exact list also proves that nothing else was left there.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Looked up at each call, so a test that changes the variable in env_ gets the new path from
  // here on.
  std::string manifest() { return env_["QUORVEL_OUTPUT_MANIFEST"]; }

  std::string work_;
};

// The error stream without the status lines a wait writes when it is no
// terminal ("job <id>: <status>, <elapsed>").
std::string withoutStatusLines(const std::string& err) {
  // Walks the text line by line, keeping each newline with its line so that the rest comes out
  // byte for byte. A line is dropped if it starts with "job ", and a last line without a newline
  // is handled too.
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(start, end - start);
    if (line.rfind("job ", 0) != 0) out += line;
    start = end;
  }
  return out;
}

// Checks a failure by its exit status and its JSON error, with the message compared in full. The
// pairs used in these tests are 1 for NOT_FOUND and INTERNAL, 2 for AUTH_FAILED, 3 for
// VALIDATION_ERROR, 4 for GENERATION_FAILED and 5 for TIMEOUT.
void expectError(const RunResult& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  auto j = r.json();
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["error"]["code"], code) << r.out;
  EXPECT_EQ(j["error"]["message"], message) << r.out;
}

// ---- job status ---------------------------------------------------------------------

TEST_F(JobTest, StatusReportsProgressModelAndCost) {
  // Four jobs in four states, to show which keys appear when: a pending job has no progress, and
  // model or credits are missing until the job has ended. The cost is seeded in millionths, so
  // 1500000 must be reported as 1.5.
  seedJob("st-pending", {{"status", "pending"}});
  seedJob("st-running", {{"status", "running"}});
  seedJob("st-done", {{"cost_micro_credits", 1500000}});
  seedJob("st-failed", {{"final_status", "failed"}, {"error", "provider refused"}});
  struct Case {
    const char* id;
    const char* want;  // the whole data record
  } cases[] = {
      {"st-pending", R"({"id":"st-pending","status":"pending"})"},
      {"st-running", R"({"id":"st-running","status":"running","progress":0.5})"},
      {"st-done",
       R"({"id":"st-done","status":"succeeded","progress":1,"model":"gemini-3.1-flash-image-preview",)"
           R"("credits_used":1.5})"},
      // a failed job costs 0, which is still reported
      {"st-failed", R"({"id":"st-failed","status":"failed","error_message":"provider refused","credits_used":0})"},
  };
  for (const auto& c : cases) {
    // The spaces around the ID must be trimmed by the command: the record expected below carries
    // the bare ID.
    auto r = Run({"job", "status", std::string("  ") + c.id + " "});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto j = r.json();
    EXPECT_EQ(j["success"], true);
    // The whole record is compared, so a key that should be absent fails the test just as a wrong
    // value does.
    EXPECT_EQ(j["data"], ordered_json::parse(c.want)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(JobTest, StatusFailures) {
  expectError(Run({"job", "status", "a/b"}), 1, "NOT_FOUND", "job a/b not found");
  // The ID stayed one path segment.
  EXPECT_EQ(requests("/workspaces/ws-demo/multimedia/generations/a%2Fb").size(), 1u);

  // An ID of blanks is empty after trimming and is refused as bad input, with status 3 and not the
  // 1 of an unknown job.
  expectError(Run({"job", "status", "   "}), 3, "VALIDATION_ERROR", "job ID is required");

  // The service's JSON error body is unpacked: the message ends in the text of its "error" key,
  // not in the raw JSON. The 500 case further down sends plain text, which is quoted as it is.
  fault({{"path", "/workspaces/*/generations/st-x"}, {"status", 400}, {"body", R"({"error":"bad id"})"}});
  expectError(Run({"job", "status", "st-x"}), 3, "VALIDATION_ERROR",
              "failed to get job status: request failed (400): bad id");

  // A connection closed without an answer, for an ID holding "404".
  seedJob("st-404");
  fault({{"path", "/workspaces/*/generations/st-404"}, {"drop_after_bytes", 0}, {"count", -1}});
  auto dropped = Run({"job", "status", "st-404"});
  EXPECT_EQ(dropped.status, 1) << dropped.out;
  // Were the error class guessed by looking for digits in the error text, the "404" of this ID
  // would turn a lost connection into NOT_FOUND.
  EXPECT_EQ(dropped.json()["error"]["code"], "INTERNAL");

  fault({{"path", "/workspaces/*/generations/st-x"}, {"status", 500}, {"body", "boom"}});
  expectError(Run({"job", "status", "st-x"}), 1, "INTERNAL", "failed to get job status: request failed (500): boom");

  // Works on a copy, so env_ keeps its valid token and workspace.
  auto env = env_;
  env["QUORVEL_TOKEN"] = "not-a-valid-token";
  // The job exists, so the failures that follow come from the credentials and not from an unknown
  // ID.
  seedJob("st-auth");
  auto r = qvtest::RunProgram(qvtest::BinaryPath(), {"job", "status", "st-auth"}, env);
  expectError(r, 2, "AUTH_FAILED", "authentication failed");

  // Starts again from the good environment, so that the missing workspace is the one thing wrong
  // in this run.
  env = env_;
  env.erase("QUORVEL_WORKSPACE");
  r = qvtest::RunProgram(qvtest::BinaryPath(), {"job", "status", "st-auth"}, env);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.json()["error"]["code"], "AUTH_FAILED");
}

// ---- job wait -------------------------------------------------------------------------

TEST_F(JobTest, WaitPollsUntilDone) {
  // The job's clock starts when it is seeded, before the client starts (which
  // is slow under sanitizers), so only lower bounds that hold for any start
  // delay below the job time are asserted.
  seedJob("w-slow", {{"job_seconds", 0.8}});
  // The limit of 5 s is far above the 0.8 s the job takes, so a slow machine does not turn this
  // into a timeout.
  auto r = Run({"job", "wait", "w-slow", "--poll-interval", "100ms", "--timeout", "5s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto d = r.json()["data"];
  EXPECT_EQ(d["id"], "w-slow");
  EXPECT_EQ(d["job_id"], "w-slow");
  EXPECT_EQ(d["status"], "succeeded");
  EXPECT_EQ(d["model"], "gemini-3.1-flash-image-preview");
  EXPECT_NE(d["asset_url"].get<std::string>().find("/storage/ws-demo/w-slow/1.png"), std::string::npos);
  // One check at once, then one per 100 ms tick: at least two checks (so at
  // least one tick waited), at most about eight in 800 ms, never a burst.
  size_t n = statusRequests("w-slow");
  // Upper bound: the first check plus 800 / 100 = 8 ticks makes 9, and 11 leaves room for two
  // more.
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 11u);
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 100);
  // stderr is no terminal: no progress line, but one line at each change of
  // status, the last one the final status.
  std::vector<std::string> statuses;
  // Splits stderr by hand and insists that each line ends in a newline and starts with the job's
  // prefix, so any other output on stderr fails the test.
  for (size_t at = 0; at < r.err.size();) {
    size_t end = r.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << r.err;
    std::string line = r.err.substr(at, end - at);
    ASSERT_EQ(line.rfind("job w-slow: ", 0), 0u) << r.err;
    // "job w-slow: " is 12 characters long, so the status runs from position 12 up to the comma.
    // For "job w-slow: running, 0s" that gives "running".
    statuses.push_back(line.substr(12, line.find(',') - 12));
    at = end + 1;
  }
  // Must stop the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "succeeded") << r.err;
  // Two equal neighbours would mean a line was written for a check that found no change.
  for (size_t i = 1; i < statuses.size(); i++) EXPECT_NE(statuses[i], statuses[i - 1]) << r.err;
  // Keys in their declared order.
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "model", "asset_url", "duration_ms", "credits_used",
                                            "job_id"}));
}

// The long interval is what gives this test its force: with 5 s between checks, a quick result is
// possible only if the first check happens at once.
TEST_F(JobTest, WaitOnFinishedJobMakesOneRequest) {
  seedJob("w-done");
  auto r = Run({"job", "wait", "w-done", "--poll-interval", "5s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["data"]["status"], "succeeded");
  // A first check made only after one interval would take 5 s.
  EXPECT_LT(r.json()["data"]["duration_ms"].get<int64_t>(), 3000);
  EXPECT_EQ(statusRequests("w-done"), 1u);
}

// The same failed job gives two outcomes. A plain wait has done its work once the job has ended,
// so it exits 0 and reports "failed" as data; with --download there is no file to deliver, so it
// becomes an error with status 4.
TEST_F(JobTest, WaitOnFailedJob) {
  seedJob("w-fail", {{"final_status", "failed"}, {"error_message", "unsafe prompt"}});
  auto r = Run({"job", "wait", "w-fail", "--poll-interval", "100ms", "--timeout", "1s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto d = r.json()["data"];
  EXPECT_EQ(d["status"], "failed");
  EXPECT_FALSE(d.contains("asset_url"));
  EXPECT_EQ(d["credits_used"], 0);

  r = Run({"job", "wait", "w-fail", "--download", "-o", work_ + "/x.png"});
  expectError(r, 4, "GENERATION_FAILED", "job w-fail failed");
  // The provider's reason goes into "details", apart from the fixed message.
  EXPECT_EQ(r.json()["error"]["details"], "unsafe prompt");
  // The refused download must not leave even an empty x.png behind.
  EXPECT_TRUE(entries(work_).empty());
}

TEST_F(JobTest, WaitTimeouts) {
  // A job seeded with a fixed unfinished status stays in it, so the time limit is what ends the
  // wait.
  seedJob("w-stuck", {{"status", "pending"}});
  auto start = std::chrono::steady_clock::now();
  auto r = Run({"job", "wait", "w-stuck", "--poll-interval", "100ms", "--timeout", "1s"});
  auto took = std::chrono::steady_clock::now() - start;
  expectError(r, 5, "TIMEOUT", "timeout waiting for job w-stuck");
  // A wait that ignored its limit would never end: the bound only has to be
  // far from one second, so a loaded machine cannot cross it.
  EXPECT_LT(took, std::chrono::seconds(10));
  // About ten checks at 100 ms in one second; a loaded machine fits fewer,
  // but more than the first alone, and never more than the schedule holds.
  EXPECT_GE(statusRequests("w-stuck"), 2u);
  // The first check plus 1000 / 100 = 10 ticks makes 11, with one to spare.
  EXPECT_LE(statusRequests("w-stuck"), 12u);

  // A time limit shorter than the interval: the first check, then no other.
  seedJob("w-short", {{"status", "running"}});
  // The first tick would come at 5 s, long after the limit of 300 ms. The wait must wake at the
  // limit instead of sleeping out the interval.
  r = Run({"job", "wait", "w-short", "--poll-interval", "5s", "--timeout", "300ms"});
  expectError(r, 5, "TIMEOUT", "timeout waiting for job w-short");
  EXPECT_EQ(statusRequests("w-short"), 1u);

  // The time limit also cuts a status request under way.
  seedJob("w-hang");
  fault({{"path", "/workspaces/*/generations/w-hang"}, {"delay_ms", 8000}});
  start = std::chrono::steady_clock::now();
  r = Run({"job", "wait", "w-hang", "--poll-interval", "100ms", "--timeout", "300ms"});
  took = std::chrono::steady_clock::now() - start;
  expectError(r, 5, "TIMEOUT", "timeout waiting for job w-hang");
  // Well under the 8 s the answer is held back: the limit cut the request.
  EXPECT_LT(took, std::chrono::seconds(6));
}

// The fault skips one request, so the first check sees "running" and the second gets the 404.
// Exactly two requests show that the wait neither tried again nor went on polling until its time
// limit.
TEST_F(JobTest, WaitFailureOfOneCheckEndsTheWait) {
  seedJob("w-gone", {{"status", "running"}});
  fault({{"path", "/workspaces/*/generations/w-gone"}, {"skip", 1}, {"status", 404}, {"body", R"({"error":"gone"})"}});
  auto r = Run({"job", "wait", "w-gone", "--poll-interval", "100ms", "--timeout", "1s"});
  expectError(r, 1, "NOT_FOUND", "job w-gone not found");
  EXPECT_EQ(statusRequests("w-gone"), 2u);
}

// The output path is checked before the job is asked about, so a long wait cannot end in an error
// that was known from the start. The two refusals here are a missing -o and a file that already
// exists.
TEST_F(JobTest, WaitDownloadChecksOutputFirst) {
  seedJob("w-dl");
  expectError(Run({"job", "wait", "w-dl", "--download"}), 3, "VALIDATION_ERROR",
              "output path is required (use -o or --output)");
  WriteFile(work_ + "/taken.png", "mine");
  expectError(Run({"job", "wait", "w-dl", "--download", "-o", work_ + "/taken.png"}), 3, "VALIDATION_ERROR",
              "file " + work_ + "/taken.png already exists (use --overwrite to replace)");
  EXPECT_EQ(statusRequests("w-dl"), 0u);  // refused before any request

  // The name has no extension, so the saved file becomes out.png, and the JSON, the MEDIA line and
  // the disk must agree on that final name.
  auto r = Run({"job", "wait", "w-dl", "--download", "-o", work_ + "/out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto d = r.json()["data"];
  EXPECT_EQ(d["downloaded"], true);
  EXPECT_EQ(d["file"], work_ + "/out.png");
  EXPECT_EQ(d["size_bytes"].get<int64_t>(), static_cast<int64_t>(fs::file_size(work_ + "/out.png")));
  EXPECT_EQ(withoutStatusLines(r.err), "\nMEDIA: " + work_ + "/out.png\n");
  // A PNG file begins with one non-text byte followed by the letters "PNG", hence the offset of 1.
  EXPECT_EQ(ReadFile(work_ + "/out.png").substr(1, 3), "PNG");
}

// ---- job wait-many ----------------------------------------------------------------------

TEST_F(JobTest, WaitManyCollectsEveryJob) {
  // One job succeeds and one fails. The command still exits 0 with an outer "success" of true,
  // because every wait ended normally; the inner "success" and the "failed" count carry the result
  // of the jobs. Entries follow the order of the arguments.
  seedJob("m-ok");
  seedJob("m-bad", {{"final_status", "failed"}});
  auto r = Run({"job", "wait-many", "m-ok", " m-bad ", "--poll-interval", "100ms", "--timeout", "1s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = r.json();
  EXPECT_EQ(j["success"], true);
  auto d = j["data"];
  EXPECT_EQ(d["success"], false);
  EXPECT_EQ(d["failed"], 1);
  ASSERT_EQ(d["jobs"].size(), 2u);
  EXPECT_EQ(d["jobs"][0]["id"], "m-ok");
  EXPECT_EQ(d["jobs"][0]["job_id"], "m-ok");
  EXPECT_EQ(d["jobs"][1]["id"], "m-bad");
  EXPECT_EQ(d["jobs"][1]["job_id"], "m-bad");
  EXPECT_EQ(d["jobs"][1]["status"], "failed");

  r = Run({"job", "wait-many", "m-ok", "--poll-interval", "100ms"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.json()["data"]["success"], true);
  // The count is left out when it would be zero.
  EXPECT_FALSE(r.json()["data"].contains("failed"));
}

// A timeout differs from a failed job: it is counted under "errors" and sets exit status 5. The
// document still lists both jobs, so the result of the finished one is not lost.
TEST_F(JobTest, WaitManyTimeoutIsThatJobsEntry) {
  seedJob("m-first");
  seedJob("m-stuck", {{"status", "running"}});
  auto r = Run({"job", "wait-many", "m-first", "m-stuck", "--poll-interval", "100ms", "--timeout", "300ms"});
  EXPECT_EQ(r.status, 5) << r.out;
  auto d = r.json()["data"];
  EXPECT_EQ(d["success"], false);
  EXPECT_EQ(d["errors"], 1);
  ASSERT_EQ(d["jobs"].size(), 2u) << r.out;
  EXPECT_EQ(d["jobs"][0]["status"], "succeeded");
  EXPECT_FALSE(d["jobs"][0].contains("error"));
  EXPECT_EQ(d["jobs"][1]["id"], "m-stuck");
  EXPECT_EQ(d["jobs"][1]["status"], "running") << "the last status seen";
  EXPECT_EQ(d["jobs"][1]["error"]["code"], "TIMEOUT");
  EXPECT_EQ(d["jobs"][1]["error"]["message"], "timeout waiting for job m-stuck");
}

TEST_F(JobTest, WaitManyDownloads) {
  seedJob("m-a");
  seedJob("m-f", {{"final_status", "failed"}});
  // A blank directory name is treated as missing.
  expectError(Run({"job", "wait-many", "m-a", "--download", "--download-dir", "  "}), 3, "VALIDATION_ERROR",
              "--download-dir is required with --download");

  // Neither "new" nor "new/dir" exists yet, so the command has to create both levels.
  std::string dir = work_ + "/new/dir";
  auto r = Run({"job", "wait-many", "m-a", "m-f", "--download", "--download-dir", dir, "--poll-interval", "100ms"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto jobs = r.json()["data"]["jobs"];
  EXPECT_EQ(jobs[0]["file"], dir + "/m-a.png");
  EXPECT_EQ(jobs[0]["downloaded"], true);
  // The failed job does not stop the other's download, and its entry gets no download keys, nor
  // does it get a MEDIA line.
  EXPECT_FALSE(jobs[1].contains("downloaded"));
  EXPECT_EQ(entries(dir), std::vector<std::string>{"m-a.png"});
  // The mask keeps the nine permission bits and drops the file type.
  EXPECT_EQ(FileMode(work_ + "/new") & 0777, 0755u);
  EXPECT_EQ(withoutStatusLines(r.err), "\nMEDIA: " + dir + "/m-a.png\n");
}

// ---- job download -------------------------------------------------------------------------

TEST_F(JobTest, DownloadAddsExtensionAndRecordsManifest) {
  // Output goes through a symbolic link, with a relative path, so that three spellings of one file
  // can be told apart: the JSON and the MEDIA line repeat the path as typed plus the extension,
  // "file" in the manifest is absolute but keeps the link, and "real_path" has the link resolved.
  seedJob("d-1");
  fs::create_directories(work_ + "/real");
  fs::create_symlink(work_ + "/real", work_ + "/link");
  // Two levels of directories above the manifest do not exist, so recording the download must
  // create them.
  env_["QUORVEL_OUTPUT_MANIFEST"] = tmp_ + "/missing/dir/manifest.jsonl";
  auto r = RunIn(work_, {"job", "download", "d-1", "-o", "link/out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = r.json();
  // The size is taken from the file on disk, reached by its real path, and the document is
  // compared whole: `job download` puts its keys at the top level, with no "data" around them.
  EXPECT_EQ(j, ordered_json::parse(R"({"success":true,"job_id":"d-1","file":"link/out.png","size_bytes":)" +
                                   std::to_string(fs::file_size(work_ + "/real/out.png")) + "}"));
  EXPECT_EQ(r.err, "\nMEDIA: link/out.png\n");

  std::string text = ReadFile(manifest());
  // Guards the back() call that follows.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  auto line = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "file", "real_path", "created_at"}));
  EXPECT_EQ(line["job_id"], "d-1");
  EXPECT_EQ(line["file"], work_ + "/link/out.png");
  EXPECT_EQ(line["real_path"], fs::canonical(work_ + "/real/out.png").string());
  EXPECT_EQ(line["created_at"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(line["created_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(FileMode(manifest()), 0600u);

  // A second download appends a second line.
  r = RunIn(work_, {"job", "download", "d-1", "-o", "second.png"});
  ASSERT_EQ(r.status, 0) << r.out;
  text = ReadFile(manifest());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Searches the raw text, because two JSON lines together are no longer one JSON document.
  EXPECT_NE(text.find("\"file\":\"" + work_ + "/second.png\""), std::string::npos);
}

TEST_F(JobTest, NameGivenWithAnotherExtensionIsKeptWithANotice) {
  seedJob("k-1");  // a PNG at a storage address ending in .png
  // The notice names the full path, so it can be built only after SetUp has set work_. It is
  // expected for the first case and again for the wait at the end.
  const std::string notice =
      "quorvel: note: \"" + work_ + "/lh.jpg\" holds image/png data (.png); the name was kept as given\n";
  struct Case {
    std::vector<std::string> args;  // after the job ID
    std::string file;               // what the document names, under work_
    std::string contentType;        // of the asset answer; "" as the stand-in serves it
    std::string note;               // the whole notice line, "" for none
  };
  // The name's extension is compared with the type of the answer, ignoring case: "upper.PNG" fits
  // image/png, and both .jpeg and .jpg fit image/jpeg. A generic application/octet-stream says
  // nothing about the format, so "blob.jpg" brings no notice, although the storage address ends in
  // .png.
  const std::vector<Case> cases = {
      {{"-o", "lh.jpg"}, "lh.jpg", "", notice},
      {{"-o", "same.png"}, "same.png", "", ""},
      {{"-o", "upper.PNG"}, "upper.PNG", "", ""},
      {{"-o", "bare"}, "bare.png", "", ""},  // the asset's extension is appended
      {{"-o", "photo.jpeg"}, "photo.jpeg", "image/jpeg", ""},
      {{"-o", "photo.jpg"}, "photo.jpg", "image/jpeg", ""},
      {{"-o", "blob.jpg"}, "blob.jpg", "application/octet-stream", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.contentType.empty()) {
      // Set right before the run it is meant for. The body is the same for each type, so what
      // differs between these cases is the content type and the name.
      fault({{"path", "/storage/*"}, {"status", 200}, {"body", "bytes"}, {"content_type", c.contentType}});
    }
    std::vector<std::string> args{"job", "download", "k-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The cases end in a bare file name, which is made absolute here; this works only while the
    // name is the last argument.
    args.back() = work_ + "/" + args.back();
    RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.json()["file"], work_ + "/" + c.file);
    EXPECT_TRUE(FileExists(work_ + "/" + c.file));
    EXPECT_EQ(r.err, c.note + "\nMEDIA: " + work_ + "/" + c.file + "\n");
  }
  // `job wait --download` saves through the same door.
  fs::remove(work_ + "/lh.jpg");
  RunResult r = Run({"job", "wait", "k-1", "--download", "-o", work_ + "/lh.jpg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(FileExists(work_ + "/lh.jpg"));
  const std::string err = withoutStatusLines(r.err);
  EXPECT_EQ(err.substr(0, notice.size()), notice) << r.err;
  // Searching from behind the first notice shows that it was not written twice.
  EXPECT_EQ(err.find("quorvel: note:", notice.size()), std::string::npos) << r.err;
}

TEST_F(JobTest, DownloadRefusesToReplaceUnlessAsked) {
  seedJob("d-2");
  std::string out = work_ + "/pic.png";
  ASSERT_EQ(Run({"job", "download", "d-2", "-o", out}).status, 0);
  std::string first = ReadFile(out);
  // Changing the content makes a silent replacement visible: the fresh download would differ from
  // this text.
  WriteFile(out, "edited by hand");

  // The command-line path exists.
  expectError(Run({"job", "download", "d-2", "-o", out}), 3, "VALIDATION_ERROR",
              "file " + out + " already exists (use --overwrite to replace)");
  // The final path (extension added) exists: found after the answer arrived.
  expectError(Run({"job", "download", "d-2", "-o", work_ + "/pic"}), 3, "VALIDATION_ERROR",
              "file " + out + " already exists (use --overwrite to replace)");
  EXPECT_EQ(ReadFile(out), "edited by hand");
  // The second refusal comes after the transfer has begun, so this also checks that no temporary
  // file remains.
  EXPECT_EQ(entries(work_), std::vector<std::string>{"pic.png"});

  // With --overwrite the edited text gives way to the same bytes the first download delivered.
  auto r = Run({"job", "download", "d-2", "-o", out, "--overwrite"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(out), first);
  EXPECT_EQ(entries(work_), std::vector<std::string>{"pic.png"});
}

TEST_F(JobTest, BrokenTransferLeavesNothingBehind) {
  // The job ID holds "401" and "400": a cut connection is still INTERNAL.
  seedJob("d-drop-401-400", {{"asset_bytes", 3 << 20}});
  // The asset has 3 << 20 = 3145728 bytes and the connection is cut at 100000, so a part of the
  // file has already arrived. The fault is set once and is needed for both passes of the loop.
  fault({{"path", "/storage/*"}, {"drop_after_bytes", 100000}, {"count", -1}});
  std::string existing = work_ + "/keep.bin";
  WriteFile(existing, "previous version");
  // The first pass writes a new file, the second replaces one. In the second, the old file may be
  // touched only when the new one is complete, or the cut would destroy it.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    std::vector<std::string> args{"job", "download", "d-drop-401-400", "-o", overwrite ? existing : work_ + "/new.bin"};
    if (overwrite) args.push_back("--overwrite");
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto j = r.json();
    EXPECT_EQ(j["error"]["code"], "INTERNAL");
    // Only the start of the message is fixed; the rest is the cause of the broken transfer.
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("failed to write file: ", 0), 0u) << r.out;
    EXPECT_EQ(entries(work_), std::vector<std::string>{"keep.bin"});  // no partial file, no temporary file
    EXPECT_EQ(ReadFile(existing), "previous version");
  }
  // The manifest lists finished downloads, so two failures must not even create it.
  EXPECT_FALSE(FileExists(manifest()));
}

TEST_F(JobTest, DownloadOfUnfinishedOrEmptyJobs) {
  // The reasons a job has nothing to download are kept apart: still running is a usage error (3),
  // no assets or a failed job is a generation error (4), and an unknown ID is NOT_FOUND (1).
  seedJob("d-run", {{"status", "running"}});
  expectError(Run({"job", "download", "d-run", "-o", work_ + "/a.png"}), 3, "VALIDATION_ERROR",
              "job d-run is not complete (status: running)");
  seedJob("d-none", {{"assets", ordered_json::array()}});
  expectError(Run({"job", "download", "d-none", "-o", work_ + "/a.png"}), 4, "GENERATION_FAILED",
              "job has no assets to download");
  seedJob("d-fail", {{"final_status", "failed"}, {"error_message", "nope"}});
  auto r = Run({"job", "download", "d-fail", "-o", work_ + "/a.png"});
  expectError(r, 4, "GENERATION_FAILED", "job d-fail failed");
  EXPECT_EQ(r.json()["error"]["details"], "nope");
  expectError(Run({"job", "download", "nope", "-o", work_ + "/a.png"}), 1, "NOT_FOUND", "job nope not found");
  EXPECT_TRUE(entries(work_).empty());

  // A missing flag is caught while the command line is parsed, so it gives plain text on stderr,
  // an empty stdout and status 1. An empty value for -o passes the parser and gets the JSON error
  // with status 3.
  r = Run({"job", "download", "d-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("required flag(s) \"output\" not set"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  expectError(Run({"job", "download", "d-run", "-o", ""}), 3, "VALIDATION_ERROR",
              "output path is required (use -o or --output)");
}

TEST_F(JobTest, DownloadURLChoiceAndStorageErrors) {
  // No absolute URL: the asset path on the service, fetched with the token,
  // and the extension from the content type.
  std::string id = seedJob("d-path");
  std::string servicePath = "/workspaces/ws-demo/multimedia/generations/d-path/asset";
  // Replaces the job's assets with a single one that has an empty URL, leaving the service path as
  // the one place to fetch from. The inner braces make "assets" an array holding one object.
  control("POST", "/__control/jobs/" + id,
          {{"assets", {{{"asset_path", servicePath}, {"asset_url", ""}, {"asset_type", "image"}, {"format", "png"},
                        {"size_bytes", 1}, {"provider", "p"}, {"model", "m"}, {"credential_type", "c"}}}}});
  auto r = Run({"job", "download", "d-path", "-o", work_ + "/p"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["file"], work_ + "/p.png");
  // Exactly one request on the service path, carrying the token, proves that the asset came from
  // there and not from storage.
  auto reqs = requests(servicePath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer qv-demo-token");

  // Storage answers with errors.
  seedJob("d-err");
  // A refused storage address is asked for once more through the service,
  // which refuses too here.
  fault({{"path", "/storage/*"}, {"status", 403}, {"body", "  <Error><Code>AccessDenied</Code></Error>\n"}});
  fault({{"path", "/workspaces/*/generations/d-err/asset"}, {"status", 403},
         {"body", "  <Error><Code>AccessDenied</Code></Error>\n"}});
  // The body's leading blanks and its trailing newline are trimmed before it is quoted in the
  // message.
  expectError(Run({"job", "download", "d-err", "-o", work_ + "/e"}), 1, "INTERNAL",
              "download failed (403): <Error><Code>AccessDenied</Code></Error>");
  fault({{"path", "/storage/*"}, {"status", 404}});
  expectError(Run({"job", "download", "d-err", "-o", work_ + "/e"}), 1, "NOT_FOUND", "job d-err not found");
  // What remains is the file of the first, successful download; the refused ones added nothing.
  EXPECT_EQ(entries(work_), std::vector<std::string>{"p.png"});
}

// ---- job list ------------------------------------------------------------------------------

TEST_F(JobTest, ListPagesCarryTheFilters) {
  control("POST", "/__control/jobs", {{"count", 25}, {"model", "veo-3.1-fast-generate-preview"}});
  // The filters are typed in mixed case and must come out in lower case, both in the request and
  // in next_command.
  auto r = Run({"job", "list", "--type", "VIDEO", "--status", "Succeeded", "--limit", "10", "--offset", "10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = r.json();
  EXPECT_FALSE(j.contains("success"));
  EXPECT_EQ(j["jobs"].size(), 10u);
  EXPECT_EQ(j["jobs"][0]["type"], "video");
  EXPECT_EQ(j["has_more"], true);
  // The next offset is 10 + 10 = 20, and the filters are repeated: without them the next page
  // would come from a different listing.
  EXPECT_EQ(j["next_command"], "quorvel job list --offset 20 --limit 10 --status succeeded --type video");
  auto reqs = requests("/workspaces/ws-demo/multimedia/generations");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"], "limit=10&offset=10&status=succeeded&type=video");

  // Following next_command walks the same listing to its end (the 25 jobs
  // and the stand-in's finished demo video).
  r = Run({"job", "list", "--offset", "20", "--limit", "10", "--status", "succeeded", "--type", "video"});
  ASSERT_EQ(r.status, 0) << r.out;
  j = r.json();
  // 25 seeded jobs plus the demo video make 26, so 6 are left from offset 20 on.
  EXPECT_EQ(j["jobs"].size(), 6u);
  EXPECT_EQ(j["total"], 26);
  EXPECT_EQ(j["has_more"], false);
  EXPECT_FALSE(j.contains("next_command"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"jobs", "total", "limit", "offset", "has_more"}));
}

TEST_F(JobTest, ListArgumentsAndEmptyWorkspace) {
  auto r = Run({"job", "list", "--limit", "0"});
  ASSERT_EQ(r.status, 0) << r.out;
  // A limit of 0 is not sent as such but replaced by 10.
  EXPECT_EQ(requests("/workspaces/ws-demo/multimedia/generations")[0]["query"], "limit=10&offset=0");
  EXPECT_EQ(r.json()["next_command"], nullptr);  // two seeded demo jobs: one page

  // The line break in the value must appear escaped in the message, as a backslash and an "n", so
  // the error stays on one line.
  expectError(Run({"job", "list", "--status", "Done\n"}), 3, "VALIDATION_ERROR",
              "invalid status \"Done\\n\" (valid: pending, running, succeeded, failed)");
  expectError(Run({"job", "list", "--type", "audio"}), 3, "VALIDATION_ERROR",
              "invalid type \"audio\" (valid: image, video)");

  r = Run({"job", "list", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown command \"extra\" for \"quorvel job list\""), std::string::npos) << r.err;

  // An empty workspace needs its own token, because the default one already holds demo jobs.
  auto token = control("POST", "/__control/tokens", {{"workspace_id", "ws-empty"}})["token"].get<std::string>();
  r = Run({"job", "list"}, {{"QUORVEL_TOKEN", token}, {"QUORVEL_WORKSPACE", "ws-empty"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Checks the raw text, to make sure that an empty result is printed as an empty array and not as
  // null.
  EXPECT_NE(r.out.find("\"jobs\": []"), std::string::npos) << r.out;
  EXPECT_EQ(r.json()["total"], 0);

  fault({{"path", "/workspaces/*/generations"}, {"status", 401}, {"count", -1}});
  expectError(Run({"job", "list"}), 2, "AUTH_FAILED", "authentication failed");
}

// ---- -o naming a directory; SIGINT and SIGTERM ------------------------------------------

TEST_F(JobTest, OutputNamingADirectoryGetsTheJobsOwnName) {
  seedJob("dir-1");
  seedJob("dir-2");
  fs::create_directories(work_ + "/renders");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the file written
  } cases[] = {
      {{"job", "download", "dir-1", "-o", work_ + "/renders"}, work_ + "/renders/dir-1.png"},
      {{"job", "download", "dir-2", "-o", work_ + "/renders/"}, work_ + "/renders/dir-2.png"},
      // A path ending in "/" that does not exist yet is a directory to create.
      {{"job", "download", "dir-1", "-o", work_ + "/new/"}, work_ + "/new/dir-1.png"},
      {{"job", "wait", "dir-2", "--download", "-o", work_ + "/new"}, work_ + "/new/dir-2.png"},
  };
  // The order of the cases matters: the third creates "new" from a path ending in a slash, and the
  // fourth then names it without the slash, where it counts as a directory because it exists by
  // now.
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto j = r.json();
    // `job wait` puts its result under "data", while `job download` has it at the top level.
    const auto& file = j.contains("data") ? j["data"]["file"] : j["file"];
    EXPECT_EQ(file, c.want) << r.out;
    EXPECT_EQ(ReadFile(c.want).substr(1, 3), "PNG");
  }
  EXPECT_EQ(entries(work_ + "/renders"), (std::vector<std::string>{"dir-1.png", "dir-2.png"}));
  EXPECT_EQ(entries(work_ + "/new"), (std::vector<std::string>{"dir-1.png", "dir-2.png"}));

  // The file inside the directory is still never replaced unasked.
  expectError(Run({"job", "download", "dir-1", "-o", work_ + "/renders"}), 3, "VALIDATION_ERROR",
              "file " + work_ + "/renders/dir-1.png already exists (use --overwrite to replace)");
  // With --overwrite the file inside the directory is replaced; the listing after it shows that no
  // second copy appeared.
  EXPECT_EQ(Run({"job", "download", "dir-1", "-o", work_ + "/renders", "--overwrite"}).status, 0);
  EXPECT_EQ(entries(work_ + "/renders"), (std::vector<std::string>{"dir-1.png", "dir-2.png"}));
}

TEST_F(JobTest, SignalDuringADownloadLeavesNoPartialFile) {
  // Exit status follows the shell custom of 128 plus the signal number: SIGINT is 2 and gives 130,
  // SIGTERM is 15 and gives 143. Each signal is paired with a different command, so both ways of
  // downloading are covered.
  struct Case {
    int sig;
    int status;
    const char* message;
    std::vector<std::string> command;  // before "-o <dir>/out"
  } cases[] = {
      {SIGINT, 130, "interrupted by SIGINT", {"job", "download", "sig-dl"}},
      {SIGTERM, 143, "interrupted by SIGTERM", {"job", "wait", "sig-dl", "--download"}},
  };
  seedJob("sig-dl", {{"asset_bytes", 3 << 20}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The asset stops after 100000 bytes and the connection stays open.
    fault({{"path", "/storage/*"}, {"drop_after_bytes", 100000}, {"stall_ms", 60000}});
    // A separate directory per signal, named by its number, keeps the passes from seeing each
    // other's files.
    const std::string dir = work_ + "/" + std::to_string(c.sig);
    fs::create_directories(dir);
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"-o", dir + "/out"});
    // Runs in the background, because the test has to act while the transfer is stalled; the
    // output is read from files under root_ afterwards.
    pid_t pid = qvtest::StartInBackground(env_, root_, args);
    // The partial download is on disk (under a temporary name).
    bool partial = qvtest::Eventually([&] {
      // Waits for a file with some bytes in it. A signal sent earlier could arrive before there is
      // a partial file to clean up, and the test would prove nothing.
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && e.file_size() > 0) return true;
      }
      return false;
    });
    // Does not end the test on failure, so that the process is still signalled and collected
    // below.
    EXPECT_TRUE(partial);
    kill(pid, c.sig);
    EXPECT_EQ(qvtest::FinishStatus(pid), c.status);
    EXPECT_EQ(entries(dir), std::vector<std::string>{});  // whole or absent
    // Even when interrupted, the command must print a complete JSON error. Parsing without
    // exceptions lets the next check show the raw output if it did not.
    auto j = nlohmann::ordered_json::parse(ReadFile(root_ + "/stdout"), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << ReadFile(root_ + "/stdout");
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["error"]["code"], "INTERNAL");
    EXPECT_EQ(j["error"]["message"], c.message);
    EXPECT_EQ(ReadFile(root_ + "/stderr").find("MEDIA:"), std::string::npos);
  }
}

TEST_F(JobTest, SignalDuringAWaitEndsIt) {
  // The job never finishes, so the signal is what ends the wait, and since nothing is downloaded
  // the work directory must stay empty.
  seedJob("sig-wait", {{"status", "running"}});
  pid_t pid = qvtest::StartInBackground(
      env_, root_, {"job", "wait", "sig-wait", "--poll-interval", "100ms", "--download", "-o", work_ + "/x.png"});
  // Waiting: the status has been asked for at least once.
  EXPECT_TRUE(qvtest::Eventually(
      [&] { return !statusRequests("sig-wait") == 0; }));
  // Sent only after a status request has been logged, so the client is known to be running. The
  // condition above reads oddly but means "not zero": for a count of 1, `!1` is 0, which equals 0,
  // and for a count of 0 the result is false.
  kill(pid, SIGINT);
  EXPECT_EQ(qvtest::FinishStatus(pid), 130);
  auto j = nlohmann::ordered_json::parse(ReadFile(root_ + "/stdout"), nullptr, false);
  EXPECT_EQ(j["error"]["message"], "interrupted by SIGINT") << ReadFile(root_ + "/stdout");
  EXPECT_EQ(entries(work_), std::vector<std::string>{});
}

}  // namespace
