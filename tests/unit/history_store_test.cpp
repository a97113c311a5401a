// The history store: file location and names, the line format and reading
// rules, the trim bound, batch updates, and appends from many processes and
// threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "unit/test_env.h"
#include "util/timefmt.h"

namespace {

// A name with a number after it, built by appending (g++ 12 warns falsely on
// "literal" + std::to_string(n) at -O2).
std::string numbered(std::string prefix, long long n) {
  prefix += std::to_string(n);
  return prefix;
}

namespace hist = quorvel::history;
using hist::Entry;

// The clock of the appends: a fixed second, one second later at each reading.
std::chrono::system_clock::time_point tick() {
  // The counter is atomic because the appending threads share it. A forked child counts on in its
  // own copy, so stamps can repeat between processes, and the concurrency checks therefore compare
  // IDs and never times.
  static std::atomic<int64_t> seconds{1'800'000'000};
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds.fetch_add(1)));
}

// Works on a history directory below a temporary home. Tests either place raw text with writeFile
// and read it through the store, or change it through the store and inspect the bytes with
// readFile.
class HistoryStoreTest : public ::testing::Test {
 protected:
  // path_ matches the store's file for "ws1" only while QUORVEL_USER_ID is unset, since a user
  // adds a part to the file name.
  void SetUp() override {
    home_ = tmp_.path();
    vars_.Set("HOME", home_);
    dir_ = home_ + "/.quorvel/history";
    path_ = dir_ + "/ws1.jsonl";
  }

  // Goes around the store to plant content it would not write itself, such as broken lines. Each
  // call replaces the whole file, and binary mode keeps CR and LF as given.
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string readFile() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // created_at stays at its default here, because Add sets the stamp itself. Tests that encode an
  // entry directly see the year 1 instead.
  static Entry entry(const std::string& id, const std::string& type = "image", const std::string& status = "pending") {
    Entry e;
    e.id = id;
    e.type = type;
    e.model = "m1";
    e.prompt = "a cat";
    e.seed = 7;
    e.status = status;
    return e;
  }
  // A line as the store writes it, with a chosen time stamp.
  static std::string line(const std::string& id, const std::string& createdAt, const std::string& type = "image",
                          const std::string& status = "pending") {
    // The values are pasted in without JSON escaping, so IDs and types passed here must not hold
    // quotes, backslashes or control characters.
    return R"({"id":")" + id + R"(","type":")" + type + R"(","model":"m1","prompt":"p","seed":1,"status":")" + status +
           R"(","created_at":")" + createdAt + "\"}\n";
  }
  static std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
  // Uses EXPECT because the fatal ASSERT macros only work in functions returning void. After a
  // failed read the caller still gets whatever value came with the error.
  std::vector<Entry> load() {
    auto r = hist::Load(paths(), "ws1");
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
  }

  // The environment the store's paths come from.
  quorvel::env::Vars vars_;
  // Builds the paths anew at each call, so a change to vars_ takes effect from the next paths()
  // on.
  quorvel::config::Paths paths() const { return quorvel::config::Paths(vars_); }
  qvunit::TempDir tmp_{"qv-history"};
  std::string home_, dir_, path_;
};

TEST_F(HistoryStoreTest, FileNameFollowsWorkspaceAndSanitisedUser) {
  struct Case {
    const char* user;  // nullptr: unset
    const char* name;
  };
  // Surrounding blanks are trimmed first, and a user that is then empty counts as unset. In what
  // remains, letters, digits, "-", "." and "_" stay and other characters become "_": "  a b/c:d  "
  // is trimmed to "a b/c:d" and ends as "a_b_c_d". The last literal is split in two because "b" is
  // a hex digit and would otherwise be read as part of the escape before it.
  const Case cases[] = {
      {nullptr, "ws1.jsonl"},
      {" \t ", "ws1.jsonl"},
      {"  a b/c:d  ", "ws1.user-a_b_c_d.jsonl"},
      {"Ann-1.x_y", "ws1.user-Ann-1.x_y.jsonl"},
      {"j\xC3\xBCrg", "ws1.user-j_rg.jsonl"},     // one multi-byte character, one "_"
      {"a\xFF\xFE" "b", "ws1.user-a__b.jsonl"},   // each invalid byte, one "_"
  };
  for (const auto& c : cases) {
    if (c.user) vars_.Set("QUORVEL_USER_ID", c.user);
    else vars_.Unset("QUORVEL_USER_ID");
    auto p = paths().HistoryFile("ws1");
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.value, dir_ + "/" + c.name) << (c.user ? c.user : "(unset)");
  }

  // The workspace part follows the same rule: an ID never names a file
  // outside the directory.
  vars_.Set("QUORVEL_USER_ID", "u");
  // Dots are kept, so it is the replaced slashes that hold the name inside the directory:
  // "../../../x" becomes the single name ".._.._.._x". The ID with a NUL needs its explicit length
  // of 3, as the plain string constructor would stop after "a".
  const struct {
    std::string workspace, name;
  } workspaces[] = {
      {"ws-demo.1_x", "ws-demo.1_x.user-u.jsonl"},
      {"../../../x", ".._.._.._x.user-u.jsonl"},
      {"/abs/x", "_abs_x.user-u.jsonl"},
      {"..", "...user-u.jsonl"},
      {std::string("a\0b", 3), "a_b.user-u.jsonl"},
  };
  for (const auto& w : workspaces) {
    auto p = paths().HistoryFile(w.workspace);
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.value, dir_ + "/" + w.name) << w.workspace;
  }
  vars_.Unset("QUORVEL_USER_ID");
  EXPECT_EQ(paths().HistoryFile("../x").value, dir_ + "/.._x.jsonl");

  // With no home there is no directory to build on, so the lookup must return an error instead of
  // a relative path.
  vars_.Unset("HOME");
  auto p = paths().HistoryFile("ws1");
  ASSERT_TRUE(p.err);
  // rfind with position 0 can only match at the start, so this is a prefix test. The reason that
  // follows the prefix is left open.
  EXPECT_EQ(p.err.text().rfind("failed to resolve home directory: ", 0), 0u) << p.err.text();
}

TEST_F(HistoryStoreTest, AddWritesOneCompactLineWithPrivateModes) {
  Entry e = entry("j1");
  e.prompt = "a <b> & \"c\"";
  e.parameters = {{"seed", 7}, {"dimension", "1024x1024"}, {"strength", 0.5}};
  e.created_at = quorvel::util::FromUnix(1000);  // replaced by Add
  e.workspace_id = "never-written";
  // The quarter second shows that the stored stamp keeps fractions: 250 ms must come back below as
  // 250'000'000 ns.
  const auto addedAt = std::chrono::system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(250);
  ASSERT_FALSE(hist::Add(paths(), "ws1", e, addedAt));
  EXPECT_EQ(e.created_at, quorvel::util::FromUnix(1000)) << "the caller's record must not change";

  std::string text = readFile();
  ASSERT_EQ(text.back(), '\n');
  // If the first line feed is also the last byte, the entry takes exactly one line, which the
  // reader relies on because it decodes line by line.
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
  // The expected text ends at the opening quote of the time stamp. The stamp is checked by value
  // after reading back, so its written form does not matter here.
  const std::string prefix =
      R"({"id":"j1","type":"image","model":"m1","prompt":"a \u003cb\u003e \u0026 \"c\"","seed":7,)"
      R"("parameters":{"dimension":"1024x1024","seed":7,"strength":0.5},"status":"pending","created_at":")";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.find("never-written"), std::string::npos);

  auto entries = load();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].created_at, quorvel::util::FromUnix(1'700'000'000, 250'000'000))
      << "created_at is the time of the Add";
  EXPECT_EQ(entries[0].parameters["strength"], 0.5);

  // Masking with perms::all leaves out the file type. Both directory levels must be closed to
  // group and others, since the history holds the user's prompts.
  EXPECT_EQ(std::filesystem::status(dir_).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(home_ + "/.quorvel").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
}

TEST_F(HistoryStoreTest, AddNeverStoresPicturesOrTheTurnToken) {
  const std::string picture = "data:image/png;base64,iVBORw0KGgo=";
  Entry e = entry("j1");
  // The two strings under "images_base64" form a JSON array, as nlohmann::json builds an object
  // only from a list of key and value pairs. The token sits one level down, inside "metadata",
  // next to members that must survive.
  e.parameters = {{"prompt", "p"},
                  {"image", picture},
                  {"images_base64", {picture, picture}},
                  {"first_frame_image", picture},
                  {"last_frame_image", picture},
                  {"metadata", {{"canvas_id", "c1"}, {"turn_token", "secret"}, {"title", "T"}}}};
  // A copy taken before the call, so that any change Add made to the caller's parameters would
  // show in the comparison.
  const nlohmann::json given = e.parameters;
  ASSERT_FALSE(hist::Add(paths(), "ws1", e, tick()));
  EXPECT_EQ(e.parameters, given) << "the caller's input is not changed";
  std::string text = readFile();
  // One search covers both the key "images_base64" and every planted picture, because each data
  // URL holds the same word.
  EXPECT_EQ(text.find("base64"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(load().at(0).parameters,
            (nlohmann::json{{"prompt", "p"}, {"metadata", {{"canvas_id", "c1"}, {"title", "T"}}}}));
  // Parameters are kept only as an object. Another JSON kind turns into null instead of being
  // stored.
  EXPECT_TRUE(hist::SanitizeParameters(nlohmann::json::array()).is_null());
}

TEST_F(HistoryStoreTest, OptionalMembersRoundTripAndEmptyOnesAreOmitted) {
  Entry full = entry("j1", "video", "succeeded");
  full.seed = 0;
  full.file = "/tmp/out.mp4";
  full.url = "https://cdn.example/x.mp4";
  full.error = "boom";
  full.duration_ms = 1234;
  // The offset is part of the value: +02:00 is kept as 7200 seconds and not converted to UTC. The
  // fraction .120 is written without its trailing zero, as .12.
  full.created_at = quorvel::util::ParseRFC3339("2026-06-17T16:29:48.120+02:00").value;
  std::string encoded = hist::encodeEntry(full);
  EXPECT_EQ(encoded,
            R"({"id":"j1","type":"video","model":"m1","prompt":"a cat","seed":0,"status":"succeeded",)"
            R"("file":"/tmp/out.mp4","url":"https://cdn.example/x.mp4","error":"boom","duration_ms":1234,)"
            R"("created_at":"2026-06-17T16:29:48.12+02:00"})");
  Entry back;
  ASSERT_TRUE(hist::decodeEntry(encoded, back));
  // Encoding the decoded entry again must give the same text, which checks the written members
  // together, including their order.
  EXPECT_EQ(hist::encodeEntry(back), encoded);
  EXPECT_EQ(back.created_at.offset, 7200);

  Entry bare = entry("j2");
  // An empty parameters object is left out just like a null one, while the unset time stamp is
  // still written, as the first second of year 1 in UTC.
  bare.parameters = nlohmann::json::object();
  EXPECT_EQ(hist::encodeEntry(bare),
            R"({"id":"j2","type":"image","model":"m1","prompt":"a cat","seed":7,"status":"pending",)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(HistoryStoreTest, ReadingSkipsWhatDoesNotDecode) {
  // Each line that does not decode must be dropped alone, without failing the read or taking its
  // neighbours along. Entry "f" shows what is tolerated: an unknown key, a CRLF ending and missing
  // members. For "g" the last byte is cut off, so the file ends without a line feed.
  writeFile(line("a", "2026-01-01T00:00:00Z") +                                    // good
            "\n" +                                                                 // empty
            "\r\n" +                                                               // empty after the CR
            "{not json\n" +                                                        // malformed
            R"({"id":"b","seed":"seven","created_at":"2026-01-01T00:00:00Z"})" "\n"  // wrong type
            R"({"id":"c","created_at":"yesterday"})" "\n"                          // bad time stamp
            R"({"id":"d","parameters":[1],"created_at":"2026-01-01T00:00:00Z"})" "\n"  // parameters not an object
            R"({"id":"e","seed":1.5})" "\n"                                        // seed not an integer
            "[1,2]\n"                                                              // not an object
            R"({"id":"f","extra":{"x":1},"status":"pending"})" "\r\n"              // unknown key, CRLF, no time
            + line("g", "2026-01-02T00:00:00Z").substr(0, line("g", "2026-01-02T00:00:00Z").size() - 1));  // no LF
  auto entries = load();
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"a", "f", "g"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[1].created_at.IsZero()) << "a missing time stamp reads as the first second of year 1";
  EXPECT_EQ(entries[1].status, "pending");
}

TEST_F(HistoryStoreTest, LinesUpToTheLimitAreReadAndLongerOnesFailTheRead) {
  const std::string head = R"({"id":"long","prompt":")";
  const std::string tail = R"(","status":"pending"})";
  // The filler is the limit less the fixed parts, so the line without its line feed is exactly
  // kMaxLineBytes long.
  std::string atLimit = head + std::string(hist::kMaxLineBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atLimit.size(), hist::kMaxLineBytes);

  writeFile(line("a", "2026-01-01T00:00:00Z") + atLimit + "\n");
  EXPECT_EQ(ids(load()), (std::vector<std::string>{"a", "long"}));

  // One byte more, with or without a line feed after it.
  std::string over = head + "y" + atLimit.substr(head.size());
  // The second content has no entry "a" and no line feed, so the length check must also work on a
  // last line that is ended by the end of the file.
  for (const std::string& content : {line("a", "2026-01-01T00:00:00Z") + over + "\n", over}) {
    writeFile(content);
    auto loaded = hist::Load(paths(), "ws1");
    ASSERT_TRUE(loaded.err);
    EXPECT_EQ(loaded.err.text(), "failed to read history: line longer than 65535 bytes");
    // A line that is too long is not skipped like a malformed one. Every kind of read fails with
    // it, so nobody takes a partial list for the whole history.
    EXPECT_TRUE(hist::List(paths(), "ws1", "", 0).err);
    EXPECT_TRUE(hist::ListPending(paths(), "ws1").err);
    // Get must report the read error even though "a" stands before the long line in the first
    // content, and must not answer "not found" in the second.
    EXPECT_EQ(hist::Get(paths(), "ws1", "a").err.text(), loaded.err.text());
  }
}

TEST_F(HistoryStoreTest, AddRefusesAnEntryTooLongToReadBack) {
  ASSERT_FALSE(hist::Add(paths(), "ws1", entry("small"), tick()));
  Entry big = entry("big");
  // The prompt alone fills the limit, so the keys around it push the encoded line over. Were it
  // written, each later read of this file would fail, as the test above shows.
  big.prompt = std::string(hist::kMaxLineBytes, 'x');
  quorvel::Error err = hist::Add(paths(), "ws1", big, tick());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to encode entry: ", 0), 0u) << err.text();
  EXPECT_EQ(ids(load()), std::vector<std::string>{"small"}) << "the file stays readable";
}

TEST_F(HistoryStoreTest, AddAfterACutShortLastLineStartsItsOwnLine) {
  // The last line breaks off inside a key and has no line feed. An entry appended straight after
  // it would become part of the broken line and be lost with it.
  writeFile(line("a", "2026-01-01T00:00:00Z") + R"({"id":"half","ty)");
  ASSERT_FALSE(hist::Add(paths(), "ws1", entry("b"), tick()));
  EXPECT_EQ(ids(load()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryStoreTest, TrimKeepsTheNewestHundredOnceMoreThanTwoHundred) {
  // Pre-filled lines stand in for earlier appends; the Add under test is the
  // last one. A blank and a broken line do not count as entries.
  struct Case {
    int before;       // decodable entries already in the file
    size_t expected;  // entries after one more Add
  };
  // One more entry makes 200 in the first case, which is still within the bound. In the second it
  // makes 201, and the trim leaves the newest 100.
  for (const Case c : {Case{199, 200}, Case{200, 100}}) {
    // If these two lines counted, the first case would reach 202 and be trimmed.
    std::string text = "\n{broken\n";
    // The planted stamps are all equal, so only the position in the file tells which entries are
    // newest.
    for (int i = 1; i <= c.before; ++i) text += line(numbered("e", i), "2026-01-01T00:00:00Z");
    writeFile(text);
    ASSERT_FALSE(hist::Add(paths(), "ws1", entry(numbered("e", c.before + 1)), tick()));
    auto entries = load();
    ASSERT_EQ(entries.size(), c.expected) << "before=" << c.before;
    // First surviving number: 199 + 2 - 200 = 1 without a trim, and 200 + 2 - 100 = 102 with one,
    // which leaves e102 to e201.
    int first = c.before + 2 - static_cast<int>(c.expected);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].id, numbered("e", first + static_cast<int>(i)));
    std::string after = readFile();
    if (c.expected == 100) {
      EXPECT_EQ(after.find("{broken"), std::string::npos) << "a trim rewrites only decodable entries";
      // The file began with a blank line, so a leading brace shows that the rewrite dropped it as
      // well.
      EXPECT_EQ(after.substr(0, 1), "{");
      // A trim replaces the content, and the result must have the same private mode as a file that
      // Add creates.
      EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0600));
      size_t files = 0;
      // Adds one for each regular file, so anything left beside the history file raises the count.
      for (const auto& f : std::filesystem::directory_iterator(dir_)) files += f.is_regular_file();
      EXPECT_EQ(files, 1u) << "no temporary file is left behind";
    } else {
      EXPECT_NE(after.find("{broken"), std::string::npos) << "no rewrite below the bound";
    }
  }
}

TEST_F(HistoryStoreTest, ListFiltersSortsNewestFirstAndLimits) {
  writeFile(line("old", "2026-01-01T00:00:00Z") + line("vid", "2026-01-03T00:00:00Z", "video") +
            line("new", "2026-01-04T09:00:00+08:00") +  // 01:00 UTC: newer than "mid" although written earlier
            line("mid", "2026-01-03T12:00:00Z") + line("zero", "0001-01-01T00:00:00Z"));
  struct Case {
    std::string type;
    int64_t limit;
    std::vector<std::string> want;
  };
  // A limit of zero or below means no limit, and one above the number of entries is harmless. The
  // limit applies after sorting: 2 gives "new" and "mid", not the first two lines of the file.
  // Types match exactly, so "IMAGE" finds nothing.
  const Case cases[] = {
      {"", 0, {"new", "mid", "vid", "old", "zero"}},
      {"", -1, {"new", "mid", "vid", "old", "zero"}},
      {"", 2, {"new", "mid"}},
      {"", 99, {"new", "mid", "vid", "old", "zero"}},
      {"image", 0, {"new", "mid", "old", "zero"}},
      {"video", 5, {"vid"}},
      {"IMAGE", 0, {}},
  };
  for (const auto& c : cases) {
    auto r = hist::List(paths(), "ws1", c.type, c.limit);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(ids(r.value), c.want) << "type=" << c.type << " limit=" << c.limit;
  }
}

TEST_F(HistoryStoreTest, GetAndListPendingFollowFileOrder) {
  // The two entries named "dup" differ in status, which tells which of them a call returned.
  // "Pending" with a capital must not count as pending.
  writeFile(line("dup", "2026-01-02T00:00:00Z", "image", "running") + line("p1", "2026-01-01T00:00:00Z") +
            line("dup", "2026-01-03T00:00:00Z", "image", "pending") +
            line("x", "2026-01-01T00:00:00Z", "image", "Pending"));
  auto g = hist::Get(paths(), "ws1", "dup");
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.value.status, "running") << "the earlier of two entries with one ID";

  auto missing = hist::Get(paths(), "ws1", "no \"such\"\n");
  ASSERT_TRUE(missing.err);
  // The ID is quoted and escaped in the message, so a line feed in it cannot break the message
  // into two lines.
  EXPECT_EQ(missing.err.text(), "entry \"no \\\"such\\\"\\n\" not found");

  auto p = hist::ListPending(paths(), "ws1");
  ASSERT_FALSE(p.err);
  // File order, oldest first here: sorting by time as List does would put "dup" before "p1".
  EXPECT_EQ(ids(p.value), (std::vector<std::string>{"p1", "dup"}));
}

TEST_F(HistoryStoreTest, WithoutAFileReadsAreEmptyAndChangesCreateNothing) {
  EXPECT_TRUE(load().empty());
  auto l = hist::List(paths(), "ws1", "", 0);
  EXPECT_FALSE(l.err);
  EXPECT_TRUE(l.value.empty());
  auto p = hist::ListPending(paths(), "ws1");
  EXPECT_FALSE(p.err);
  EXPECT_TRUE(p.value.empty());
  // Get is the one read here that reports an error without a file, because a single entry was
  // asked for. The list reads just come back empty.
  EXPECT_EQ(hist::Get(paths(), "ws1", "x").err.text(), "entry \"x\" not found");
  EXPECT_FALSE(hist::Clear(paths(), "ws1"));
  // No entry can match, so the change has nothing to act on and must not create a file either.
  EXPECT_FALSE(hist::UpdateBatch(paths(), "ws1", {{"x", [](Entry& e) { e.status = "failed"; }}}));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(HistoryStoreTest, UpdateBatchChangesEveryMatchAndRewritesOnce) {
  // Holds two entries with one ID, lines that do not decode, and a number written as 1e2, so that
  // a rewrite leaves visible traces.
  std::string original = line("a", "2026-01-01T00:00:00Z") + "\n{junk\n" + line("b", "2026-01-02T00:00:00Z") +
                         line("a", "2026-01-03T00:00:00Z") +
                         R"({"id":"c","parameters":{"n":1e2,"k":"v"},"status":"pending",)"
                             R"("created_at":"2026-01-04T00:00:00Z"})"
                         "\n";
  writeFile(original);

  // An empty map leaves the file byte for byte.
  ASSERT_FALSE(hist::UpdateBatch(paths(), "ws1", {}));
  // Even the junk line is still there, so a call without changes does not tidy the file.
  EXPECT_EQ(readFile(), original);

  // Each function edits the entries with its ID in place. An ID that no entry has, such as
  // "nobody", is not an error and adds nothing.
  ASSERT_FALSE(hist::UpdateBatch(paths(), "ws1", {{"a",
                                          [](Entry& e) {
                                            e.status = "succeeded";
                                            e.url = "https://cdn.example/a.png";
                                          }},
                                         {"nobody", [](Entry& e) { e.status = "failed"; }}}));
  auto entries = load();
  // The rewrite keeps the order of the lines, on which Get and ListPending depend.
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(entries[0].status, "succeeded");
  EXPECT_EQ(entries[2].url, "https://cdn.example/a.png");
  EXPECT_EQ(entries[1].status, "pending");
  std::string text = readFile();
  EXPECT_EQ(text.find("junk"), std::string::npos);
  // Parameters pass through decoding and encoding, so untouched entries may change their spelling
  // but not their value: 1e2 comes back as 100 and the keys are sorted.
  EXPECT_NE(text.find(R"("parameters":{"k":"v","n":100})"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
}

TEST_F(HistoryStoreTest, ClearRemovesOnlyThisFile) {
  ASSERT_FALSE(hist::Add(paths(), "ws1", entry("a"), tick()));
  // The second workspace has its own file in the same directory, so a clear that removed the
  // directory would lose it.
  ASSERT_FALSE(hist::Add(paths(), "ws2", entry("b"), tick()));
  ASSERT_FALSE(hist::Clear(paths(), "ws1"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_EQ(hist::Load(paths(), "ws2").value.size(), 1u);
  EXPECT_FALSE(hist::Clear(paths(), "ws1")) << "clearing twice is fine";

  // Add after a clear starts a new file.
  ASSERT_FALSE(hist::Add(paths(), "ws1", entry("c"), tick()));
  EXPECT_EQ(ids(load()), std::vector<std::string>{"c"});
}

// Each writer appends its own numbered entries; the file must end up with
// whole lines only, and every writer's surviving entries must be the newest
// of its own, in its own order.
void checkConcurrentResult(const std::vector<Entry>& entries, const std::string& text, int writers, int perWriter) {
  // Without losses the count is exact: each trim happens at the append that
  // reaches kTrimAbove + 1 entries and leaves kTrimKeep.
  size_t total = static_cast<size_t>(writers * perWriter);
  // Number of appends from one trim to the next: with the bound at 200 and 100 kept, 101 appends
  // bring the file from 100 back to 201 entries.
  size_t cycle = hist::kTrimAbove + 1 - hist::kTrimKeep;
  // Worked through for the two sizes used: 192 appends stay below the bound and give 192. For 640
  // the first trim comes at append 201, and (640 - 201) % 101 = 35 more follow the last trim,
  // which gives 135.
  size_t want = total <= hist::kTrimAbove ? total : hist::kTrimKeep + (total - hist::kTrimAbove - 1) % cycle;
  EXPECT_EQ(entries.size(), want) << "no entry lost";
  // Two entries run together on one line, or one torn in two, would make the number of lines
  // differ from the number of decoded entries.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines, entries.size()) << "every line decodes";
  std::vector<std::vector<int>> seen(static_cast<size_t>(writers));
  for (const auto& e : entries) {
    int w = -1, n = -1;
    ASSERT_EQ(std::sscanf(e.id.c_str(), "w%d-%d", &w, &n), 2) << e.id;
    ASSERT_TRUE(w >= 0 && w < writers && n >= 0 && n < perWriter) << e.id;
    // The prompt length depends on the writer, so an entry that mixes the ID of one writer with
    // the text of another is caught.
    EXPECT_EQ(e.prompt, std::string(static_cast<size_t>(100 + w), 'p')) << "entry intact";
    seen[static_cast<size_t>(w)].push_back(n);
  }
  for (int w = 0; w < writers; ++w) {
    const auto& s = seen[static_cast<size_t>(w)];
    // The survivors are a suffix of the writer's sequence, in order.
    for (size_t i = 0; i < s.size(); ++i) {
      // A trim cuts from the front of the file, so a writer can only lose its earliest entries.
      // With 40 entries and 3 survivors these must be 37, 38 and 39.
      EXPECT_EQ(s[i], perWriter - static_cast<int>(s.size()) + static_cast<int>(i)) << "writer " << w;
    }
  }
}

void appendMany(const quorvel::config::Paths& paths, int w, int perWriter) {
  for (int n = 0; n < perWriter; ++n) {
    Entry e;
    e.id = numbered(numbered("w", w) + "-", n);
    e.type = "image";
    e.prompt = std::string(static_cast<size_t>(100 + w), 'p');
    e.status = "pending";
    e.parameters = {{"n", n}};
    // A failed EXPECT in a forked child would not reach the parent's test result. Aborting ends
    // the child by a signal, which the parent sees in the wait status.
    if (hist::Add(paths, "ws1", e, tick())) std::abort();
  }
}

TEST_F(HistoryStoreTest, SixteenProcessesAppendingAtOnceLoseNothing) {
  // 16 x 12 = 192 appends: no trim, so every entry must be there.
  // 16 x 40 = 640 appends: many trims race with the appends and with a
  // reader that takes no lock, which must never see a cut-down file.
  struct Case {
    int perWriter;
  };
  for (const Case c : {Case{12}, Case{40}}) {
    // Each case starts without a file, because the expected count assumes that the first append
    // meets an empty history.
    std::filesystem::remove_all(dir_);
    constexpr int kWriters = 16;
    // The writers start together once the parent closes the pipe.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    for (int w = 0; w < kWriters; ++w) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The read below ends only when every write end of the pipe is closed, so a child that
        // kept its own copy open would wait forever.
        close(gate[1]);
        char b;
        // Nothing is ever written to the pipe. The read returns 0 once the parent closes its end,
        // and only an interrupted call is repeated.
        while (read(gate[0], &b, 1) < 0 && errno == EINTR) {
        }
        appendMany(paths(), w, c.perWriter);
        // Leaves at once, without destructors or exit handlers, so the child neither goes on with
        // the test nor runs the fixture's cleanup on the directory it shares with the parent.
        _exit(0);
      }
    }
    close(gate[0]);
    // Closing the last write end releases all the writers together.
    close(gate[1]);
    // Watch the file while the writers run: once it held 100 entries, a
    // reader must never find fewer (a rewrite in place would show it empty
    // or half-written).
    size_t most = 0;
    bool shrankBelowKeep = false;
    int running = kWriters;
    while (running > 0) {
      auto r = hist::Load(paths(), "ws1");
      ASSERT_FALSE(r.err) << r.err.text();
      // The check counts only after some read has seen 100 entries, as smaller files are normal
      // while the history first fills up.
      if (most >= hist::kTrimKeep && r.value.size() < hist::kTrimKeep) shrankBelowKeep = true;
      most = std::max(most, r.value.size());
      int status = 0;
      // WNOHANG returns at once when no child has ended, so the loop keeps reading the file while
      // the writers run.
      pid_t done = waitpid(-1, &status, WNOHANG);
      if (done > 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        --running;
      }
    }
    EXPECT_FALSE(shrankBelowKeep);
    checkConcurrentResult(load(), readFile(), kWriters, c.perWriter);
  }
}

// A lock that belongs to the process as a whole, such as a POSIX fcntl record lock, would not keep
// these threads apart. The exact count at the end needs exclusion between separate opens within
// one process.
TEST_F(HistoryStoreTest, SeparateOpensInOneProcessExcludeEachOther) {
  constexpr int kWriters = 16, kPerWriter = 40;  // enough for several trims
  std::vector<std::thread> threads;
  // std::thread stores its own copy of the temporary Paths, so the reference that appendMany takes
  // stays valid while the thread runs.
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(appendMany, paths(), w, kPerWriter);
  for (auto& t : threads) t.join();
  // The file is read only after every thread has joined. The 640 appends must leave 135 entries,
  // as with the processes.
  checkConcurrentResult(load(), readFile(), kWriters, kPerWriter);
}

}  // namespace
