// Pure pieces of the generation module: the job vocabulary, answer decoding,
// the polling schedule and file extensions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation/download.h"
#include "generation/job.h"
#include "generation/pictures.h"

using namespace quorvel::generation;
using namespace std::chrono_literals;

namespace {

TEST(JobVocabulary, TerminalAndSuccess) {
  struct Case {
    const char* status;
    bool terminal, success;
  } cases[] = {
      {"pending", false, false}, {"running", false, false}, {"succeeded", true, true},
      {"failed", true, false},   {"", false, false},        {"Succeeded", false, false},
      {"FAILED", false, false},  {"cancelled", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminal(c.status), c.terminal) << c.status;
    EXPECT_EQ(IsSuccess(c.status), c.success) << c.status;
  }
}

TEST(JobVocabulary, MicroCredits) {
  EXPECT_DOUBLE_EQ(MicroCreditsToCredits(1500000), 1.5);
  EXPECT_DOUBLE_EQ(MicroCreditsToCredits(0), 0);
  EXPECT_DOUBLE_EQ(MicroCreditsToCredits(1), 0.000001);
  EXPECT_DOUBLE_EQ(MicroCreditsToCredits(-2500000), -2.5);
}

TEST(JobStatusAnswer, FillsResultInServiceOrder) {
  auto answer = nlohmann::json::parse(R"({
    "status": "succeeded", "unknown": {"x": 1}, "model": "ignored",
    "assets": [
      {"asset_path": "p/1.png", "asset_url": "https://cdn/1.png", "asset_type": "image", "format": "png",
       "size_bytes": 5000000000, "provider": "prov", "model": "m-1", "credential_type": "c"},
      {"asset_path": "p/2.png", "model": "m-2"}
    ],
    "cost": {"cost_micro_credits": 2500000, "currency": "credits"}
  })");
  auto r = ParseJobStatusAnswer("job/1", answer);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.ID, "job/1");
  EXPECT_EQ(r.value.Status, "succeeded");
  EXPECT_EQ(r.value.Model, "");  // not carried by the status answer
  ASSERT_EQ(r.value.Assets.size(), 2u);
  EXPECT_EQ(r.value.Assets[0].asset_url, "https://cdn/1.png");
  EXPECT_EQ(r.value.Assets[0].size_bytes, 5000000000);
  EXPECT_EQ(r.value.Assets[0].credential_type, "c");
  EXPECT_EQ(r.value.Assets[1].model, "m-2");
  EXPECT_TRUE(r.value.HasCost);
  EXPECT_EQ(r.value.CostMicroCredits, 2500000);
}

TEST(JobStatusAnswer, ErrorMessageAndCostPresence) {
  struct Case {
    const char* json;
    const char* wantError;
    bool hasCost;
  } cases[] = {
      {R"({"status":"failed","error_message":"nsfw","error":"other"})", "nsfw", false},
      {R"({"status":"failed","error_message":"","error":"provider down"})", "provider down", false},
      {R"({"status":"failed","error":"only error","cost":{"cost_micro_credits":0}})", "only error", true},
      {R"({"status":"running","cost":{}})", "", true},
      {R"({"status":"running","cost":null,"assets":null})", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseJobStatusAnswer("j", nlohmann::json::parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.err.text();
    EXPECT_EQ(r.value.ErrorMessage, c.wantError) << c.json;
    EXPECT_EQ(r.value.HasCost, c.hasCost) << c.json;
    EXPECT_EQ(r.value.CostMicroCredits, 0) << c.json;
  }
}

TEST(JobStatusAnswer, WrongTypesFail) {
  for (const char* json : {R"({"status": 3})", R"({"assets": {}})", R"({"assets": [{"size_bytes": "12"}]})",
                           R"({"assets": [{"size_bytes": 1.5}]})", R"({"cost": {"cost_micro_credits": "1"}})",
                           R"({"cost": 5})", R"([1, 2])", R"("text")"}) {
    EXPECT_FALSE(ParseJobStatusAnswer("j", nlohmann::json::parse(json)).ok()) << json;
  }
}

TEST(JobListAnswer, ReadsPageAndItems) {
  auto r = ParseJobListAnswer(nlohmann::json::parse(R"({
    "data": [{"id": "b", "status": "running", "type": "video", "created_at": "2026-01-02T03:04:05Z", "x": 1},
             {"id": "a", "status": "succeeded", "model": "m"}],
    "total": 25, "limit": 10, "offset": 10, "extra": true})"));
  ASSERT_TRUE(r.ok()) << r.err.text();
  ASSERT_EQ(r.value.Jobs.size(), 2u);
  EXPECT_EQ(r.value.Jobs[0].id, "b");
  EXPECT_EQ(r.value.Jobs[0].type, "video");
  EXPECT_EQ(r.value.Jobs[0].created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.value.Jobs[1].model, "m");
  EXPECT_EQ(r.value.Total, 25);
  EXPECT_EQ(r.value.Limit, 10);
  EXPECT_EQ(r.value.Offset, 10);

  EXPECT_FALSE(ParseJobListAnswer(nlohmann::json::parse(R"({"total": "25"})")).ok());
  EXPECT_FALSE(ParseJobListAnswer(nlohmann::json::parse(R"({"data": [{"id": 7}]})")).ok());
}

TEST(PollScheduleTest, FixedRateWithOnePendingTick) {
  using Clock = PollSchedule::Clock;
  const Clock::time_point t0{};
  PollSchedule s(t0, 100ms);
  struct Case {
    std::chrono::milliseconds lastStart, now, want;
  } cases[] = {
      {0ms, 5ms, 100ms},      // quick first check: wait for the first tick
      {0ms, 100ms, 100ms},    // the first tick fell due as the check ended
      {0ms, 250ms, 250ms},    // slow first check: a tick is pending, check at once
      {100ms, 130ms, 200ms},  // on schedule, not a fixed pause after the check
      {103ms, 180ms, 200ms},  // woke late: the schedule does not drift
      {250ms, 260ms, 300ms},  // after a catch-up check: the next tick on the grid
      {250ms, 420ms, 420ms},  // another slow check: at once again, not twice
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.NextCheck(t0 + c.lastStart, t0 + c.now), t0 + c.want)
        << "last check began at " << c.lastStart.count() << "ms, ended at " << c.now.count() << "ms";
  }
}

TEST(Extensions, FromURL) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://cdn.example.com/a/b/out.png?sig=abc.def&x=1", ".png"},
      {"https://cdn.example.com/a/b/out.tar.gz#frag.mp4", ".gz"},
      {"https://cdn.example.com/a.b/out", ""},
      {"https://cdn.example.com/file.bin", ".bin"},
      {"https://cdn.example.com", ""},
      {"https://cdn.example.com/dir.d/", ""},
      {"/workspaces/ws/multimedia/generations/j/asset", ""},
      {"/storage/x/clip.mp4", ".mp4"},
      {"clip.webm", ".webm"},
      {"https://cdn.example.com/name%2Ejpg", ".jpg"},  // decoded path
      {"https://cdn.example.com/bad%zz.png", ""},      // does not parse
      {"https://cdn.example.com/ctl\x01.png", ""},     // does not parse
      {"data:image/png;base64,AAAA.png", ""},          // opaque: no path
      {"", ""},
      // Only a dot and up to 16 letters and digits: control characters and
      // punctuation from a hostile address give no extension at all.
      {"https://cdn.example.com/x.p%0AMEDIA:%20injected", ""},
      {"https://cdn.example.com/x.p%00ng", ""},
      {"https://cdn.example.com/x.p%0Dng", ""},
      {"https://cdn.example.com/x.png%20", ""},
      {"https://cdn.example.com/x.a-b", ""},
      {"https://cdn.example.com/x.", ""},
      {"https://cdn.example.com/x.abcdefghij012345", ".abcdefghij012345"},
      {"https://cdn.example.com/x.abcdefghij0123456", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtFromURL(c.url), c.want) << c.url;
}

TEST(Extensions, FromContentType) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {"image/png", ".png"},       {"image/jpeg; charset=binary", ".jpg"}, {" IMAGE/WEBP ", ".webp"},
      {"image/gif", ".gif"},       {"video/mp4", ".mp4"},                  {"video/webm;codecs=vp9", ".webm"},
      {"video/quicktime", ".mov"}, {"image/jpg", ""},                      {"application/octet-stream", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtFromContentType(c.type), c.want) << c.type;
}

TEST(Extensions, FinalPath) {
  struct Case {
    const char* out;
    const char* url;
    const char* type;
    const char* want;
  } cases[] = {
      {"out", "https://x/y/a.png?q=1", "image/jpeg", "out.png"},
      {"dir/out", "https://x/y/a", "image/jpeg; charset=utf-8", "dir/out.jpg"},
      {"out", "https://x/y/a", "text/plain", "out"},
      {"clip.mov", "https://x/y/a.mp4", "video/mp4", "clip.mov"},
      {"my.dir/out", "/p/a.webp", "", "my.dir/out.webp"},  // a dot in a directory is no extension
      {"/abs/out", "", "video/webm", "/abs/out.webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(FinalDownloadPath(c.out, c.url, c.type), c.want) << c.out << " " << c.url;
}

TEST(Extensions, KeptNameNotice) {
  struct Case {
    const char* path;  // as the caller gave it
    const char* type;  // the answer's Content-Type
    const char* want;  // "" for no notice
  } cases[] = {
      // The same extension, in any case.
      {"lh.png", "image/png", ""},
      {"lh.PNG", "image/png", ""},
      {"a.mp4", "video/mp4; codecs=avc1", ""},
      // .jpg and .jpeg are one type, either way round and in any case.
      {"lh.jpeg", "image/jpeg", ""},
      {"lh.JPG", "image/jpeg", ""},
      {"lh.Jpeg", "image/jpeg", ""},
      // A different extension: the notice names the type and its extension.
      {"lh.jpg", "image/png", "\"lh.jpg\" holds image/png data (.png); the name was kept as given"},
      {"lh.jpeg", "image/png", "\"lh.jpeg\" holds image/png data (.png); the name was kept as given"},
      {"lh.png", " IMAGE/JPEG; charset=binary", "\"lh.png\" holds image/jpeg data (.jpg); the name was kept as given"},
      {"clip.mov", "video/mp4", "\"clip.mov\" holds video/mp4 data (.mp4); the name was kept as given"},
      {"out/lh.pn", "image/png", "\"out/lh.pn\" holds image/png data (.png); the name was kept as given"},
      {"lh.", "image/png", "\"lh.\" holds image/png data (.png); the name was kept as given"},
      // The path is quoted, so a line feed in it cannot start a second line.
      {"a\nb.jpg", "image/png", "\"a\\nb.jpg\" holds image/png data (.png); the name was kept as given"},
      // No extension of its own: one is appended, nothing to say.
      {"lh", "image/png", ""},
      {"my.dir/lh", "image/png", ""},
      // A content type without a known extension says nothing about the bytes.
      {"lh.jpg", "application/octet-stream", ""},
      {"lh.jpg", "image/jpg", ""},
      {"lh.jpg", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeptNameNotice(c.path, c.type), c.want) << c.path << " " << c.type;
}

}  // namespace

// The media type of a picture from its first bytes: each signature, one byte
// short of it, and what is no picture.
TEST(SniffImageType, Signatures) {
  using quorvel::generation::sniffImageType;
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::string head;
    std::string want;
  } cases[] = {
      {png, "image/png"},
      {png.substr(0, 7), ""},
      {"\xff\xd8\xff", "image/jpeg"},
      {"\xff\xd8", ""},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", ""},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), ""},
      {std::string("RIFF\0\0\0\0WAVE", 12), ""},
      {"", ""},
      {"<svg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageType(c.head), c.want) << c.head;
}
