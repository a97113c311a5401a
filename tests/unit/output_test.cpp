// The output module: documents, error codes and exit statuses, and what
// happens when standard output cannot be written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "output/output.h"

namespace quorvel::output {
namespace {

// Returns the whole content from the start, whatever was read before, so a test can call it
// repeatedly. Flushing first pushes buffered writes out. The loop runs to end of file, which also
// lets a later write follow on the same update stream without a seek.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// The streams of one test: temporary files, and the pair the printing
// functions are handed (SetStreams chooses it; nullptr: the temporary files).
class OutputTest : public ::testing::Test {
 protected:
  // A null argument selects the fixture's own temporary file, so a test can swap one stream and
  // keep the other. Out() and Err() go on reading the temporary files even while cur_ or curErr_
  // points elsewhere.
  void SetStreams(std::FILE* out, std::FILE* err) {
    cur_ = out != nullptr ? out : out_;
    curErr_ = err != nullptr ? err : err_;
  }
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    ASSERT_NE(err_, nullptr);
    SetStreams(out_, err_);
  }
  void TearDown() override {
    // Drops a stream the test opened itself. Only out_ and err_ are closed here; a test closes
    // what it opened.
    SetStreams(nullptr, nullptr);
    std::fclose(out_);
    std::fclose(err_);
  }
  std::string Out() { return ReadAll(out_); }
  // Empties both streams.
  void ResetStreams() {
    // Closing and reopening gives new empty files rather than truncating the old ones, and it also
    // undoes an earlier SetStreams.
    TearDown();
    SetUp();
  }
  std::string Err() { return ReadAll(err_); }

  // Runs f, which must end with an exit request, and returns its status.
  template <class F>
  int ExitStatusOf(F f) {
    // The Fail functions take no stream: they throw, and the request carries what PrintExit then
    // writes. A test must therefore go through here before it looks at Out() or Err().
    try {
      f();
    } catch (const ExitRequest& e) {
      // As the run does once the stack has unwound.
      PrintExit(cur_, curErr_, e);
      return e.status;
    }
    // ADD_FAILURE rather than an ASSERT macro, because those return without a value and cannot be
    // used in a function returning int. The -1 matches no status the tests expect.
    ADD_FAILURE() << "no exit request";
    return -1;
  }

  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  // Borrowed pointers: either one of the two files above or a stream the running test owns.
  std::FILE* cur_ = nullptr;
  std::FILE* curErr_ = nullptr;
};

TEST_F(OutputTest, PrintWrapsDataInTheEnvelope) {
  Json data = Json::object();
  // Added before "note" and expected before it, although "note" sorts first: Json keeps insertion
  // order.
  data["version"] = "v1.2.3";
  data["note"] = "a<b>&c";
  Print(cur_, data);
  EXPECT_EQ(Out(), "{\n  \"success\": true,\n  \"data\": {\n    \"version\": \"v1.2.3\",\n"
                   "    \"note\": \"a\\u003cb\\u003e\\u0026c\"\n  }\n}\n");
  EXPECT_EQ(Err(), "");
}

TEST_F(OutputTest, PrintOfAnAllOmittedRecordKeepsAnEmptyObject) {
  Json record = Json::object();
  // An empty string and a zero are both skipped, so the record stays an object with no members. It
  // must still print as {}, unlike the null value in the next test.
  PutOmitEmpty(record, "warning", std::string());
  PutOmitEmpty(record, "max_input_images", 0LL);
  Print(cur_, record);
  EXPECT_EQ(Out(), "{\n  \"success\": true,\n  \"data\": {}\n}\n");
}

TEST_F(OutputTest, PrintLeavesOutAbsentData) {
  // A default Json is null, and for null the "data" member is dropped rather than printed as null.
  Print(cur_, Json());
  EXPECT_EQ(Out(), "{\n  \"success\": true\n}\n");
}

TEST_F(OutputTest, PrintRawWritesTheRecordAsTheWholeDocument) {
  Json record = Json::object();
  // PrintRaw adds no envelope, so "success" appears only because the record holds it.
  record["success"] = true;
  record["job_id"] = "j-1";
  record["assets"] = Json::array();
  PrintRaw(cur_, record);
  EXPECT_EQ(Out(), "{\n  \"success\": true,\n  \"job_id\": \"j-1\",\n  \"assets\": []\n}\n");
}

TEST_F(OutputTest, ErrorDocumentWithoutDetails) {
  EXPECT_EQ(ExitStatusOf([this] { FailValidation("job ID is required"); }), 3);
  EXPECT_EQ(Out(), R"({
  "success": false,
  "error": {
    "code": "VALIDATION_ERROR",
    "message": "job ID is required"
  }
}
)");
  EXPECT_EQ(Err(), "");
}

TEST_F(OutputTest, ErrorDocumentWithDetailsAndEscapedMessage) {
  EXPECT_EQ(ExitStatusOf([this] { FailGeneration("job <j> failed & stopped", "model said \"no\""); }), 4);
  EXPECT_EQ(Out(), R"({
  "success": false,
  "error": {
    "code": "GENERATION_FAILED",
    "message": "job \u003cj\u003e failed \u0026 stopped",
    "details": "model said \"no\""
  }
}
)");
}

TEST_F(OutputTest, ExitStatusFollowsTheCode) {
  const struct {
    const char* code;
    int status;
  } cases[] = {
      {kAuthFailed, 2}, {kValidationError, 3}, {kGenerationFailed, 4}, {kTimeout, 5},
      {kConcurrencyLimitReached, 6}, {kNotFound, 1}, {kInternal, 1},
      {"timeout", 1},  // codes match case-sensitively
      {"SOMETHING_ELSE", 1}, {"", 1},
  };
  for (const auto& c : cases) {
    // Each code is checked twice, through the mapping function and through a thrown request, so
    // the two cannot drift apart. Unlisted codes, the empty one included, give 1.
    EXPECT_EQ(exitCodeForErrorCode(c.code), c.status) << c.code;
    EXPECT_EQ(ExitStatusOf([&] { PrintError(c.code, "m"); }), c.status) << c.code;
  }
}

TEST_F(OutputTest, ShortcutsUseTheirCodes) {
  // The codes are spelled out here instead of using the constants, which pins the text that
  // callers see. The last row shows an explicit status, 9, winning over the 1 that NOT_FOUND maps
  // to.
  const struct {
    void (*fail)();
    const char* code;
    int status;
  } cases[] = {
      {[] { FailAuth("authentication failed"); }, "AUTH_FAILED", 2},
      {[] { FailTimeout("timeout waiting for job j"); }, "TIMEOUT", 5},
      {[] { Fail(Error("failed to get job status: boom")); }, "INTERNAL", 1},
      {[] { PrintErrorWithExit(kNotFound, "job j not found", "", 9); }, "NOT_FOUND", 9},
  };
  for (const auto& c : cases) {
    // A new file for each row, since the parser accepts exactly one document.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    SetStreams(out, err_);
    EXPECT_EQ(ExitStatusOf(c.fail), c.status) << c.code;
    const auto doc = nlohmann::json::parse(ReadAll(out));
    EXPECT_EQ(doc["error"]["code"], c.code);
    EXPECT_FALSE(doc["error"].contains("details")) << c.code;
    EXPECT_FALSE(doc.contains("data")) << c.code;
    std::fclose(out);
  }
}

TEST_F(OutputTest, FailWithoutAnErrorReturnsSilently) {
  // Called outside ExitStatusOf on purpose: an exit request thrown here would escape and fail the
  // test.
  Fail(Error());
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "");
}

TEST_F(OutputTest, WriteFailureFallsBackToStandardError) {
  // Linux accepts the open but fails writes to this device with "no space left". With buffering,
  // the error may surface only at the flush.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  SetStreams(full, err_);
  EXPECT_EQ(ExitStatusOf([this] { Print(cur_, Json::object({{"k", "v"}})); }), 1);
  EXPECT_EQ(Err(), R"({"success":false,"error":{"code":"INTERNAL","message":"failed to encode response"}})");
  std::fclose(full);
}

// A document the encoder cannot write (NaN, nesting past the writer's
// limit) still leaves one document on standard output: the error in its
// place. Only once part of a streamed document is out does the error go to
// standard error.
TEST_F(OutputTest, EncodeFailureLeavesTheErrorDocumentOnStandardOutput) {
  const std::string errorDoc =
      "{\n  \"success\": false,\n  \"error\": {\n    \"code\": \"INTERNAL\",\n"
      "    \"message\": \"failed to encode response\"\n  }\n}\n";
  // The bad value sits in a raw record, inside wrapped data, in the head of a streamed document
  // and in a streamed element. In all four nothing has been written yet when encoding fails.
  const std::function<void()> failing[] = {
      [this] { PrintRaw(cur_, Json::object({{"ratio", std::nan("")}})); },
      [this] { Print(cur_, Json::object({{"schema", Json::array({std::nan("")})}})); },
      [this] { PrintStreamed(cur_, Json::object({{"n", std::nan("")}}), {}); },
      [this] { PrintStreamed(cur_, Json::object(), {{"items", 3, [](std::size_t) { return Json(std::nan("")); }}}); },
  };
  for (const auto& run : failing) {
    ResetStreams();
    EXPECT_EQ(ExitStatusOf(run), 1);
    EXPECT_EQ(Out(), errorDoc);
    EXPECT_EQ(Err(), "");
  }
  // The first 64 KiB of elements are written before the bad one.
  ResetStreams();
  // Elements 0 to 4998 hold 100 characters each, about 500,000 in all, so output has passed 64 KiB
  // well before index 4999 yields the NaN.
  EXPECT_EQ(ExitStatusOf([this] {
              PrintStreamed(cur_, Json::object(), {{"items", 5000, [](std::size_t i) {
                                                return i < 4999 ? Json(std::string(100, 'x')) : Json(std::nan(""));
                                              }}});
            }),
            1);
  // The partial document stays as it is, with no error text appended to it.
  EXPECT_NE(Out(), "");
  EXPECT_EQ(Out().find("failed to encode response"), std::string::npos);
  EXPECT_EQ(Err(), R"({"success":false,"error":{"code":"INTERNAL","message":"failed to encode response"}})");
}

TEST_F(OutputTest, ErrorDocumentWriteFailureIsIgnored) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  SetStreams(full, err_);
  // The status remains 5, and standard error stays empty, unlike a failed write of a success
  // document, which ends with 1 and a fallback line.
  EXPECT_EQ(ExitStatusOf([this] { FailTimeout("t"); }), 5);
  EXPECT_EQ(Err(), "");
  std::fclose(full);
}

TEST(ErrorInfoTest, RendersAsJsonAndText) {
  const ErrorInfo with{kGenerationFailed, "job failed", "out of memory"};
  const ErrorInfo without{kNotFound, "model not found", ""};
  // Details go in parentheses after the message; when empty, both the text and the JSON form leave
  // them out.
  EXPECT_EQ(with.String(), "GENERATION_FAILED: job failed (out of memory)");
  EXPECT_EQ(without.String(), "NOT_FOUND: model not found");
  EXPECT_EQ(EncodeJSON(with.ToJSON(), false),
            R"({"code":"GENERATION_FAILED","message":"job failed","details":"out of memory"})");
  EXPECT_EQ(EncodeJSON(without.ToJSON(), false), R"({"code":"NOT_FOUND","message":"model not found"})");
}

}  // namespace
}  // namespace quorvel::output
