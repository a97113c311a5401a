// The lenient JSON member readers and the whole-file reader and atomic
// replacement that the configuration, the history, the model cache and the
// turn context share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"
#include "util/fileio.h"
#include "util/jsonread.h"

namespace quorvel {
namespace {

using nlohmann::json;

// One reader applied to obj["m"]; the text of its error, "" on success.
using Reader = std::function<std::string(const json& obj)>;

// Binds one reader function to the variable it fills. The closure keeps the pointer out, not a
// copy, so that variable must outlive the Reader. The key "m" and the record name "Rec" are fixed
// here, which is why the wanted messages all speak of Rec.m.
template <class T, class Fn>
Reader reader(Fn fn, T* out) {
  return [fn, out](const json& obj) { return fn(obj, "m", *out, "Rec").text(); };
}

// Each row runs one reader on one JSON value and compares the error text. Rows of one kind share a
// target variable, so what the variables hold after the loop shows both what a good row stored and
// that the failing rows after it changed nothing.
TEST(JsonRead, MismatchesNameRecordMemberAndWantedType) {
  std::string s;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  // ObjectMember and ArrayMember return a result with err and value instead of filling an out
  // parameter, so they bypass reader() and give their error text directly.
  auto objectMember = [](const json& obj) { return jsonread::ObjectMember(obj, "m", "Rec").err.text(); };
  auto arrayMember = [](const json& obj) { return jsonread::ArrayMember(obj, "m", "Rec").err.text(); };
  Reader str = reader(
      [](const json& o, const char* k, std::string& out, const char* w) { return jsonread::String(o, k, out, w); }, &s);
  Reader int64 = reader(
      [](const json& o, const char* k, int64_t& out, const char* w) { return jsonread::Int(o, k, out, w); }, &i);
  // jsonread::Bool is also called with a std::optional<bool> further down; the bool& parameter of
  // this lambda settles which form is meant.
  Reader boolean = reader(
      [](const json& o, const char* k, bool& out, const char* w) { return jsonread::Bool(o, k, out, w); }, &b);
  Reader dbl = reader(
      [](const json& o, const char* k, double& out, const char* w) { return jsonread::Double(o, k, out, w); }, &d);
  Reader strings = reader([](const json& o, const char* k, std::vector<std::string>& out,
                             const char* w) { return jsonread::StringList(o, k, out, w); },
                          &list);
  Reader stringMap = reader([](const json& o, const char* k, std::map<std::string, std::string>& out,
                               const char* w) { return jsonread::StringMap(o, k, out, w); },
                            &map);
  // The wanted type in a message is that of the value that failed. "[3]" is a proper list with a
  // bad element, so it reports "type string", while "\"a\"" is no list and reports "type
  // []string". 9223372036854775808 is INT64_MAX + 1, the first positive integer an int64 cannot
  // hold.
  const struct {
    const char* name;
    Reader read;
    const char* member;  // the JSON text of obj["m"]
    std::string want;    // "" for success
  } cases[] = {
      {"string", str, "\"x\"", ""},
      {"string from number", str, "1", "cannot decode number into Rec.m of type string"},
      {"string from bool", str, "true", "cannot decode boolean into Rec.m of type string"},
      {"int", int64, "-9223372036854775808", ""},
      {"int max", int64, "9223372036854775807", ""},
      {"int above int64", int64, "9223372036854775808", "cannot decode number into Rec.m of type int64"},
      {"int from fraction", int64, "1.5", "cannot decode number into Rec.m of type int64"},
      {"int from string", int64, "\"7\"", "cannot decode string into Rec.m of type int64"},
      {"bool", boolean, "true", ""},
      {"bool from number", boolean, "0", "cannot decode number into Rec.m of type bool"},
      {"double from integer", dbl, "3", ""},
      {"double from string", dbl, "\"3\"", "cannot decode string into Rec.m of type float64"},
      {"list", strings, "[\"a\",null]", ""},
      {"list from string", strings, "\"a\"", "cannot decode string into Rec.m of type []string"},
      {"list with a number", strings, "[3]", "cannot decode number into Rec.m of type string"},
      {"map", stringMap, "{\"k\":\"v\",\"n\":null}", ""},
      {"map from array", stringMap, "[]", "cannot decode array into Rec.m of type map[string]string"},
      {"map with an object", stringMap, "{\"k\":{}}", "cannot decode object into Rec.m of type string"},
      {"object member", objectMember, "{}", ""},
      {"object member from array", objectMember, "[1]", "cannot decode array into Rec.m of type object"},
      {"array member", arrayMember, "[]", ""},
      {"array member from object", arrayMember, "{}", "cannot decode object into Rec.m of type array"},
  };
  for (const auto& c : cases) {
    // A braced list holding one pair whose first part is a string becomes a JSON object, so obj is
    // {"m": value} and not an array.
    json obj = {{"m", json::parse(c.member)}};
    EXPECT_EQ(c.read(obj), c.want) << c.name;
  }
  // The rows store INT64_MIN, then INT64_MAX; the three int rows after that fail. Finding
  // INT64_MAX here shows that a refused number does not clobber the field.
  EXPECT_EQ(i, INT64_MAX);
  EXPECT_DOUBLE_EQ(d, 3.0);
  // A null element of a list becomes an empty string and keeps its place: ["a",null] gives two
  // entries. The map does the same with a null value and keeps the key "n".
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
}

TEST(JsonRead, AbsentOrNullLeavesTheFieldAsItIs) {
  // Four ways of having no value: the key is missing, the member is null, the whole record is
  // null, and the record is an array, which has no members. The readers treat each as absence and
  // report no error, even for the array; refusing a wrong record is the job of jsonread::Object.
  for (const char* text : {R"({})", R"({"m":null})", R"(null)", R"([1])"}) {
    json obj = json::parse(text);
    // The variables are set afresh for each text, to values other than their types' defaults where
    // the type has a plain value, so a reader that reset its field to empty, zero or false would
    // be noticed.
    std::string s = "kept";
    int64_t i = 7;
    bool b = true;
    std::optional<bool> ob;
    double d = 2.5;
    std::vector<std::string> list{"x"};
    std::map<std::string, std::string> map{{"k", "v"}};
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the read
    // succeeded.
    EXPECT_FALSE(jsonread::String(obj, "m", s, "Rec")) << text;
    EXPECT_FALSE(jsonread::Int(obj, "m", i, "Rec")) << text;
    EXPECT_FALSE(jsonread::Bool(obj, "m", b, "Rec")) << text;
    EXPECT_FALSE(jsonread::Bool(obj, "m", ob, "Rec")) << text;
    EXPECT_FALSE(jsonread::Double(obj, "m", d, "Rec")) << text;
    EXPECT_FALSE(jsonread::StringList(obj, "m", list, "Rec")) << text;
    EXPECT_FALSE(jsonread::StringMap(obj, "m", map, "Rec")) << text;
    auto member = jsonread::ObjectMember(obj, "m", "Rec");
    // Absence is reported as success with a null value, so callers have to check the pointer as
    // well as ok() before they use the member.
    EXPECT_TRUE(member.ok() && member.value == nullptr) << text;
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(i, 7);
    EXPECT_TRUE(b);
    EXPECT_FALSE(ob.has_value());
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(list, std::vector<std::string>{"x"});
    EXPECT_EQ(map.size(), 1u);
  }
  // The optional form tells an unset switch from one set to false, which a plain bool field cannot
  // do.
  std::optional<bool> ob;
  ASSERT_FALSE(jsonread::Bool(json{{"m", false}}, "m", ob, "Rec"));
  EXPECT_EQ(ob, std::optional<bool>(false));  // present and false is not absent
}

TEST(JsonRead, WholeRecordMustBeAnObjectOrNull) {
  EXPECT_FALSE(jsonread::Object(json::object(), "Rec"));
  // A default-constructed json is null, which passes as a record without members.
  EXPECT_FALSE(jsonread::Object(json(), "Rec"));
  // There is no member to name here, so the text stops after the record and gives no wanted type.
  EXPECT_EQ(jsonread::Object(json::array(), "Rec").text(), "cannot decode array into Rec");
  EXPECT_EQ(jsonread::Object(json(2.5), "Rec").text(), "cannot decode number into Rec");
}

TEST(JsonRead, ParseErrorTextDropsTheLibraryPrefix) {
  try {
    // The input is five characters long and breaks off where a value is due, so the parser reports
    // the position after the last one, column 6.
    json parsed = json::parse("{\"a\":");
    FAIL() << "parsed " << parsed.dump();
  } catch (const json::exception& e) {
    std::string text = jsonread::ParseErrorText(e);
    // rfind with position 0 tests for a prefix. What follows "syntax error" is the library's own
    // wording and is left unchecked.
    EXPECT_EQ(text.rfind("parse error at line 1, column 6: syntax error", 0), 0u) << text;
  }
}

// googletest builds a new fixture object for each test, so every test starts with its own
// directory and entries() sees just what that test left there.
class FileIO : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // The stream is a temporary that is closed at the end of the statement, so the data is in the
  // file before the next line runs.
  static void write(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // Drops the error: a failed read can show up here just as a wrong value in the comparison that
  // uses it.
  static std::string read(const std::string& p) { return util::ReadFile(p, util::kNoSizeLimit).value; }
  // The order in which a directory is listed is unspecified, so the names are sorted before they
  // are compared.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  qvunit::TempDir dir_{"qv-fileio"};
};

TEST_F(FileIO, ReadAllReadsARegularFileFromItsStartWithoutMovingTheOffset) {
  std::string p = path("log");
  std::string big(200000, 'x');  // several reads' worth
  write(p, big);
  util::Fd fd(::open(p.c_str(), O_RDWR | O_APPEND));
  ASSERT_TRUE(fd);
  // After this write the offset is 200004. A reader that began at the current offset would find
  // nothing, so getting the whole text below proves that ReadAll starts at byte 0.
  ASSERT_FALSE(util::WriteAll(fd.get(), "tail", p));  // the offset now stands at the end
  auto all = util::ReadAll(fd.get(), p, util::kNoSizeLimit);
  ASSERT_TRUE(all.ok()) << all.err.text();
  EXPECT_EQ(all.value, big + "tail");
  // A seek by 0 from the current position moves nothing and returns the offset: 200000 + 4, the
  // same as before ReadAll.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(big.size() + 4));
}

TEST_F(FileIO, ReadAllHonoursTheLimitAndReadsPipes) {
  std::string p = path("f");
  write(p, "12345");
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4, with an error and
  // not a shortened text.
  EXPECT_EQ(util::ReadFile(p, 5).value, "12345");
  EXPECT_EQ(util::ReadFile(p, 4).err.text(), "read " + p + ": file too large");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  util::Fd in(fds[0]);
  {
    // A pipe reports end of file once no write end is open, so out has to go out of scope before
    // the read below, which would otherwise wait forever. The five bytes fit into the pipe's
    // buffer, so writing before anyone reads does not block.
    util::Fd out(fds[1]);
    ASSERT_FALSE(util::WriteAll(out.get(), "piped", "pipe"));
  }
  // A pipe has no offset and cannot be read from a given position, so ReadAll must take its data
  // in sequence here, unlike with the regular file above.
  auto piped = util::ReadAll(in.get(), "pipe", util::kNoSizeLimit);
  ASSERT_TRUE(piped.ok()) << piped.err.text();
  EXPECT_EQ(piped.value, "piped");
}

// A missing file is told apart from one that cannot be read; anything but a
// regular file (a directory here, a FIFO elsewhere) is refused before a read.
TEST_F(FileIO, ReadFileTellsAMissingFileApart) {
  auto missing = util::ReadFile(path("none"), util::kNoSizeLimit);
  EXPECT_TRUE(missing.err.Is(util::kNotExistKind));
  EXPECT_EQ(missing.err.text(), "open " + path("none") + ": no such file or directory");
  auto directory = util::ReadFile(dir_.path(), util::kNoSizeLimit);
  EXPECT_FALSE(directory.err.Is(util::kNotExistKind));
  EXPECT_EQ(directory.err.text(), "open " + dir_.path() + ": not a regular file");
}

TEST_F(FileIO, ReplaceFileSwapsTheWholeFileAndLeavesNoTemporaryFile) {
  std::string p = path("data.json");
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave a tail behind and fail the comparison.
  write(p, "old contents, longer than the new");
  // The old mode, 0644, differs from the 0600 expected after the first replacement, which shows
  // that without keepModeAndOwner the new file does not take it over.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_FALSE(util::ReplaceFile(p, "new", {.keepModeAndOwner = false, .followSymlink = false, .sync = false}));
  EXPECT_EQ(read(p), "new");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  // 0640 differs from both modes seen so far, so finding it after the second replacement can only
  // come from keepModeAndOwner.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_FALSE(util::ReplaceFile(p, "kept mode", {.keepModeAndOwner = true, .followSymlink = false, .sync = true}));
  EXPECT_EQ(read(p), "kept mode");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all, std::filesystem::perms(0640));
  EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});
}

TEST_F(FileIO, ReplaceFileThatCannotRenameRemovesItsTemporaryFile) {
  // A directory in the way: the rename fails after the data was written.
  std::string p = path("busy");
  // A regular file cannot be renamed over a directory, and the entry inside lets the test see that
  // the directory was left alone.
  std::filesystem::create_directories(p + "/inside");
  Error err = util::ReplaceFile(p, "data", {});
  // The reason after the colon is the system's text, so just the operation and the target path are
  // compared.
  EXPECT_EQ(err.text().rfind("rename " + p + ": ", 0), 0u) << err.text();
  EXPECT_EQ(entries(), std::vector<std::string>{"busy"});
  EXPECT_TRUE(std::filesystem::is_directory(p + "/inside"));
  // No directory to put the temporary file in.
  EXPECT_EQ(util::ReplaceFile(path("no/such/file"), "x", {}).text(),
            "open " + path("no/such/file") + ": no such file or directory");
}

}  // namespace
}  // namespace quorvel
