// The pure pieces that keep hostile input out: the nesting check of caller
// JSON, the cut of service error texts, the regular-file rule for local
// inputs and the picture size cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/client.h"
#include "canvas/edit.h"
#include "commands/video.h"
#include "generation/pictures.h"
#include "output/json.h"
#include "unit/test_env.h"
#include "util/jsonread.h"
#include "util/localfile.h"

namespace quorvel {
namespace {

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(InputDepth, CountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  } cases[] = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {nested(3), 3, false},
      {nested(4), 3, true},
      {"{\"a\":{\"b\":[1]}}", 3, false},
      {"{\"a\":{\"b\":[{}]}}", 3, true},
      {"[[],[],[]]", 2, false},                 // siblings do not add up
      {"\"[[[[\"", 1, false},                   // brackets in a string
      {"[\"\\\"[[[[\"]", 1, false},             // an escaped quote does not end the string
      {"[\"\\\\\",[[1]]]", 2, true},            // an escaped backslash does
      {"]]]][[", 1, true},                      // stray closers do not go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(jsonread::NestedDeeperThan(c.text, c.limit), c.deeper) << c.text;
  // The writer's own limit leaves room for the request around the value.
  EXPECT_LT(output::kMaxInputDepth, output::kMaxDepth);
}

TEST(InputDepth, CallerJSONDeeperThanTheLimitIsRefused) {
  const std::string ok = "{\"a\":" + nested(output::kMaxInputDepth - 1) + "}";
  const std::string deep = "{\"a\":" + nested(output::kMaxInputDepth) + "}";
  EXPECT_TRUE(commands::parseSetInput(ok).ok());
  auto video = commands::parseSetInput(deep);
  ASSERT_FALSE(video.ok());
  EXPECT_NE(video.err.text().find("nested more than 9900 levels deep"), std::string::npos) << video.err.text();

  canvas::updateFlags json;
  json.json = deep;
  auto patch = canvas::buildUpdatePatch(json);
  ASSERT_FALSE(patch.ok());
  EXPECT_EQ(patch.err.text(), "invalid --json: nested more than 9900 levels deep");

  canvas::updateFlags set;
  set.set = {"a=" + nested(output::kMaxInputDepth + 1)};
  patch = canvas::buildUpdatePatch(set);
  ASSERT_FALSE(patch.ok());
  EXPECT_EQ(patch.err.text(), "invalid --set: nested more than 9900 levels deep");
  set.set = {"a=" + nested(output::kMaxInputDepth - 1)};
  EXPECT_TRUE(canvas::buildUpdatePatch(set).ok());
}

TEST(ServiceErrors, LongTextsAreCutWithANote) {
  const size_t limit = api::kMaxErrorText;
  // Joined by appending: g++ 12 misreports chains of `string + literal` on
  // long strings under -Warray-bounds.
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
  };
  const std::string a(limit, 'a'), a1(limit - 1, 'a'), b(limit, 'b');
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {a, cat({"request failed (500): ", a})},
      {std::string(limit + 10, 'a'), cat({"request failed (500): ", a, " ... [10 more bytes cut]"})},
      // The cut does not split a UTF-8 sequence: "é" straddles the limit.
      {cat({a1, "\xc3\xa9", "zz"}), cat({"request failed (500): ", a1, " ... [4 more bytes cut]"})},
      // The "error" member of a JSON body is cut the same way.
      {cat({"{\"error\":\"", std::string(limit + 1, 'b'), "\"}"}),
       cat({"request failed (500): ", b, " ... [1 more bytes cut]"})},
  };
  for (const auto& c : cases) EXPECT_EQ(api::decodeError(500, c.body).text(), c.want);
}

TEST(LocalFiles, OnlyRegularFilesAreOpened) {
  qvunit::TempDir dir;
  const std::string file = dir.path() + "/f", fifo = dir.path() + "/p", missing = dir.path() + "/none";
  std::ofstream(file) << "x";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  util::LocalFile f = util::OpenRegularFile(file, O_RDONLY);
  EXPECT_FALSE(f.err);
  ASSERT_TRUE(f.fd);
  EXPECT_EQ(::fcntl(f.fd.get(), F_GETFL) & O_NONBLOCK, 0);  // blocking again for the reader

  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    util::LocalFile r = util::OpenRegularFile(path, O_RDONLY);
    EXPECT_FALSE(r.fd) << path;
    EXPECT_FALSE(r.missing) << path;
    EXPECT_EQ(r.err.text(), "open " + path + ": not a regular file");
  }
  util::LocalFile none = util::OpenRegularFile(missing, O_RDONLY);
  EXPECT_TRUE(none.missing);
  EXPECT_EQ(none.err.text(), "open " + missing + ": no such file or directory");
}

TEST(LocalFiles, PictureSizeCap) {
  qvunit::TempDir dir;
  const std::string path = dir.path() + "/p.png";
  std::ofstream(path).put('x');
  std::filesystem::resize_file(path, generation::kMaxImageFileBytes);
  std::string out;
  EXPECT_FALSE(generation::AppendImageAsDataURL(path, out));
  EXPECT_EQ(out.size(), std::string("data:image/png;base64,").size() + 34952536);

  std::filesystem::resize_file(path, generation::kMaxImageFileBytes + 1);
  out.clear();
  Error err = generation::AppendImageAsDataURL(path, out);
  EXPECT_EQ(err.text(), "image exceeds 26214400 byte cap");
}

}  // namespace
}  // namespace quorvel
