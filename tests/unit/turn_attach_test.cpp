// Pure pieces of `attach`: path validation, the service answers, the upload
// bound, the receipt and the record of delivered files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "output/json.h"
#include "test_env.h"
#include "turn_test_util.h"
#include "config/paths.h"
#include "turn/attach.h"

namespace quorvel::turn {
namespace {

using qvunit::ReadWholeFile;

// Exercises the stages of attach separately, without a network: paths become items, service
// answers become slots and deliveries, uploads run under a bound, and their outcomes form a
// receipt whose delivered names select the paths to record. Position ties the stages together:
// outcome i belongs to slot i, and so does path i. Tests that touch the disk each work in their
// own TempDir, with this helper creating the input files.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(AttachPaths, ValidationStopsAtTheFirstBadPath) {
  qvunit::TempDir dir;
  // The upper-case extension checks that the type lookup ignores case, while the name keeps its
  // spelling.
  std::string a = dir.path() + "/a.PNG";
  writeFile(a, "12345");
  // The link's own .bin name decides the type although its target is a PNG name; only the size
  // comes from the target.
  std::string link = dir.path() + "/link.bin";
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);

  auto ok = ValidateAttachPaths({a, link});
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  ASSERT_EQ(ok.value.size(), 2u);
  EXPECT_EQ(ok.value[0].item.name, "a.PNG");
  EXPECT_EQ(ok.value[0].item.mime_type, "image/png");
  EXPECT_EQ(ok.value[0].item.size_bytes, 5);
  EXPECT_EQ(ok.value[1].item.size_bytes, 5);  // the link is followed
  EXPECT_EQ(ok.value[1].item.mime_type, "application/octet-stream");
  EXPECT_EQ(output::EncodeJSON(ToJson(ok.value[0].item), false),
            R"({"name":"a.PNG","mime_type":"image/png","size_bytes":5})");

  std::string missing = dir.path() + "/missing.png";
  // The directory in third place is invalid too, yet only the missing file is reported, which
  // shows that checking stops there.
  auto bad = ValidateAttachPaths({a, missing, dir.path()});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.text(),
            "cannot read \"" + missing + "\": stat " + missing + ": no such file or directory");

  // The message shows the path without the trailing "/.", so it is normalized before being
  // reported.
  auto isDir = ValidateAttachPaths({a, dir.path() + "/."});
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.err.text(), "\"" + dir.path() + "\" is a directory; pass file paths");
}

// begin's and finalize's answers read leniently: absent and null members
// leave records empty, a member of the wrong type fails with the one wording
// of the JSON readers behind "invalid answer: ".
TEST(AttachAnswers, DecodeSlotsAndDeliveries) {
  struct Case {
    const char* answer;
    std::string want;  // the records as id/name/url/method, or the error
  };
  // A null name reads as empty, so the second row gives "s1|||;" and the empty object "|||;". A
  // null or absent slots member succeeds with no records, which also yields an empty text.
  const Case slotCases[] = {
      {R"({"slots":[{"id":"s1","name":"a.png","upload_url":"http://u/1","method":"PUT","extra":1}]})",
       "s1|a.png|http://u/1|PUT;"},
      {R"({"slots":[{"id":"s1","name":null},{}]})", "s1|||;|||;"},
      {R"({"slots":null})", ""},
      {R"({})", ""},
      {R"([])", "invalid answer: not a JSON object"},
      {R"({"slots":{"id":"s1"}})", "invalid answer: cannot decode object into attachBeginResponse.slots of type array"},
      {R"({"slots":["s1"]})", "invalid answer: cannot decode string into attachSlot"},
      {R"({"slots":[{"id":7}]})", "invalid answer: cannot decode number into attachSlot.id of type string"},
      {R"({"slots":[{"id":"s1","method":false}]})",
       "invalid answer: cannot decode boolean into attachSlot.method of type string"},
  };
  for (const auto& c : slotCases) {
    auto got = decodeAttachSlots(nlohmann::json::parse(c.answer));
    std::string text;
    if (!got.ok()) {
      text = got.err.text();
    } else {
      for (const auto& s : got.value) text += s.id + "|" + s.name + "|" + s.upload_url + "|" + s.method + ";";
    }
    EXPECT_EQ(text, c.want) << c.answer;
  }

  // The second delivery has no name and the first no error; both must still decode.
  auto fin = decodeAttachDeliveries(nlohmann::json::parse(
      R"({"deliveries":[{"id":"s1","name":"a.png","status":"delivered"},{"id":"s2","status":"failed","error":"x"}]})"));
  ASSERT_TRUE(fin.ok()) << fin.err.text();
  ASSERT_EQ(fin.value.size(), 2u);
  EXPECT_EQ(fin.value[0].status, "delivered");
  EXPECT_EQ(fin.value[1].error, "x");
  auto badFin = decodeAttachDeliveries(nlohmann::json::parse(R"({"deliveries":[{"error":[]}]})"));
  ASSERT_FALSE(badFin.ok());
  EXPECT_EQ(badFin.err.text(), "invalid answer: cannot decode array into attachDelivery.error of type string");
}

// The dispatcher never runs more than the bound at once, and the upload
// after the first four starts only once one of them has ended.
TEST(AttachUploads, AtMostFourInFlightAndTheFifthWaitsForOne) {
  // Guards the counters and flags below, which the upload calls and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, finished = 0;
  bool releaseFirst = false;
  // Stays -1 until the upload with index 4 starts, then holds how many had finished by that
  // moment.
  int finishedWhenFifthStarted = -1;
  std::thread runner;
  std::vector<Error> outcomes;
  auto upload = [&](size_t i) -> Error {
    std::unique_lock lock(mu);
    inFlight++;
    maxInFlight = std::max(maxInFlight, inFlight);
    if (i == 4) finishedWhenFifthStarted = finished;
    // Both the test thread and the held uploads wait on this one variable, so notify_one could
    // wake the wrong waiter.
    cv.notify_all();
    // Waiting releases the mutex, which lets the other uploads enter and be counted. Indexes 4 and
    // 5 pass straight through.
    if (i < 4) cv.wait(lock, [&] { return releaseFirst; });
    inFlight--;
    finished++;
    cv.notify_all();
    // One failure among six checks that the rest still run and that the error lands at its own
    // index.
    return i == 3 ? Error("boom") : Error();
  };
  // RunUploads returns only after the held uploads end, so it needs its own thread while this one
  // releases them. outcomes is read only after the join.
  runner = std::thread([&] { outcomes = RunUploads(6, kMaxUploadsInFlight, upload); });
  {
    std::unique_lock lock(mu);
    // Returns once four uploads are held; a smaller bound would leave it waiting forever.
    cv.wait(lock, [&] { return inFlight == 4; });
    // Four are held; the fifth cannot have started.
    EXPECT_EQ(finishedWhenFifthStarted, -1);
    releaseFirst = true;
    cv.notify_all();
  }
  runner.join();
  EXPECT_EQ(maxInFlight, 4);
  // Several held uploads may finish before the fifth starts, so only the lower limit is certain.
  EXPECT_GE(finishedWhenFifthStarted, 1);
  ASSERT_EQ(outcomes.size(), 6u);
  for (size_t i = 0; i < outcomes.size(); i++) EXPECT_EQ(static_cast<bool>(outcomes[i]), i == 3) << i;
}

TEST(AttachUploads, AThrowingUploadBecomesItsOwnError) {
  // The exception's text must end up in slot 1 behind "upload failed: ", with both neighbours
  // unaffected.
  auto outcomes = RunUploads(3, 2, [](size_t i) -> Error {
    if (i == 1) throw std::runtime_error("bad");
    return {};
  });
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_EQ(outcomes[1].text(), "upload failed: bad");
  EXPECT_FALSE(outcomes[2]);
}

TEST(AttachReceipt, FailedUploadsFirstThenFinalizeOrder) {
  std::vector<AttachSlot> slots = {{"s1", "a.png", "http://h/1", ""},
                                   {"s2", "b.png", "http://h/2", "PUT"},
                                   {"s3", "c.png", "http://h/3", ""}};
  std::vector<Error> outcomes = {Error(), Error("upload b.png: 403 no"), Error()};
  EXPECT_EQ(SuccessfulSlotIDs(slots, outcomes), (std::vector<std::string>{"s1", "s3"}));
  // Given in reverse slot order to show that the receipt keeps this order. The failed upload of s2
  // plus the rejected s1 make failed 2, and s3 alone counts as delivered.
  std::vector<AttachDelivery> finalized = {{"s3", "c.png", "delivered", ""}, {"s1", "a.png", "rejected", "why"}};
  AttachReceipt r = BuildReceipt(slots, outcomes, finalized);
  EXPECT_EQ(r.delivered, 1);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(output::EncodeJSON(ToJson(r), false),
            R"({"delivered":1,"failed":2,"files":[{"id":"s2","name":"b.png","status":"failed",)"
                R"("error":"upload b.png: 403 no"},)"
            R"({"id":"s3","name":"c.png","status":"delivered"},{"id":"s1","name":"a.png","status":"rejected",)"
                R"("error":"why"}]})");
  EXPECT_EQ(DeliveredNames(r), (std::set<std::string>{"c.png"}));
  // An empty receipt still writes files as an empty array, not null.
  EXPECT_EQ(output::EncodeJSON(ToJson(AttachReceipt{}), false), R"({"delivered":0,"failed":0,"files":[]})");
}

TEST(AttachRecord, PathKeepsTheTurnIDInsideTheTemporaryDirectory) {
  EXPECT_EQ(attachedSentinelPath("t1", "/tmp"), "/tmp/.quorvel-attached-t1.txt");
  // Slashes become underscores while dots stay, so the ID cannot add a directory level.
  EXPECT_EQ(attachedSentinelPath("../../etc/x", "/tmp"), "/tmp/.quorvel-attached-.._.._etc_x.txt");
  // The explicit length keeps the NUL in the string; without it the ID would end at "a".
  EXPECT_EQ(attachedSentinelPath(std::string("a\0b", 3), "/d"), "/d/.quorvel-attached-a_b.txt");
  EXPECT_EQ(quorvel::config::Paths(quorvel::env::Vars{}).TmpDir(), "/tmp");
  // An empty TMPDIR counts as unset.
  EXPECT_EQ(quorvel::config::Paths(quorvel::env::Vars{{"TMPDIR", ""}}).TmpDir(), "/tmp");
  EXPECT_EQ(quorvel::config::Paths(quorvel::env::Vars{{"TMPDIR", "/var/t"}}).TmpDir(), "/var/t");
}

TEST(AttachRecord, AppendsDeliveredPathsRunAfterRun) {
  qvunit::TempDir dir;
  std::vector<AttachSlot> slots = {{"s1", "a.png", "", ""}, {"s2", "b.png", "", ""}};
  recordAttached("t1", {"/w/a.png", "/w/b.png"}, slots, {"b.png"}, dir.path());
  // Appending keeps repeats: b.png from the first run, then a.png and b.png from this one, make
  // three lines.
  recordAttached("t1", {"/w/a.png", "/w/b.png"}, slots, {"a.png", "b.png"}, dir.path());
  std::string rec = dir.path() + "/.quorvel-attached-t1.txt";
  EXPECT_EQ(ReadWholeFile(rec), "/w/b.png\n/w/a.png\n/w/b.png\n");
  struct stat st {};
  ASSERT_EQ(stat(rec.c_str(), &st), 0);
  // The mask works out to 0033, so group and others may have read permission but neither write nor
  // execute.
  EXPECT_EQ(st.st_mode & 0077 & ~0044u, 0u);  // 0644 at most

  // Nothing happens without a turn, without paths, or with mismatched counts.
  recordAttached("", {"/w/a.png", "/w/b.png"}, slots, {"a.png"}, dir.path());
  // One path against two slots cannot be paired by position, so no record is created.
  recordAttached("t2", {"/w/a.png"}, slots, {"a.png"}, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.quorvel-attached-.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.quorvel-attached-t2.txt"));
}

TEST(AttachRecord, NeverWritesThroughAPlantedLinkOrIntoAFifo) {
  qvunit::TempDir dir;
  std::string victim = dir.path() + "/victim";
  writeFile(victim, "precious\n");
  std::string rec = attachedSentinelPath("t1", dir.path());
  // The link sits exactly where the record would go, so an open that followed it would append to
  // victim.
  ASSERT_EQ(symlink(victim.c_str(), rec.c_str()), 0);
  std::vector<AttachSlot> slots = {{"s1", "a.png", "", ""}};
  recordAttached("t1", {"/w/a.png"}, slots, {"a.png"}, dir.path());
  EXPECT_EQ(ReadWholeFile(victim), "precious\n");

  std::string fifo = attachedSentinelPath("t2", dir.path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO without a reader would block an ordinary open for writing.
  recordAttached("t2", {"/w/a.png"}, slots, {"a.png"}, dir.path());
  struct stat st {};
  // lstat looks at the entry itself, confirming that the FIFO was not replaced by a regular file.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace quorvel::turn
