// Media types from file names, and absolute paths: the pieces `attach`
// announces files with and that saved files are labelled with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_env.h"
#include "util/mime.h"
#include "util/path.h"

namespace quorvel::util {
namespace {

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(MimeTable, BuiltInTableAndFallback) {
  auto table = LoadMimeTable({});
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b/photo.png", "image/png"},
      {"/a/b/PHOTO.PNG", "image/png"},
      {"/x/shot.JPG", "image/jpeg"},
      {"/x/clip.mp4", "video/mp4"},
      {"/x/notes.txt", "text/plain; charset=utf-8"},
      {"/x/doc.pdf", "application/pdf"},
      {"/x/pic.svg", "image/svg+xml"},
      {"/x/README", "application/octet-stream"},
      {"/x.dir/README", "application/octet-stream"},  // a dot before the last "/" is no extension
      {"/x/archive.unknownext", "application/octet-stream"},
      {"/x/trailingdot.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupMime(*table, c.path), c.want) << c.path;
}

TEST(MimeTable, SystemFileExtendsButNeverReplacesBuiltIns) {
  qvunit::TempDir dir;
  std::string file = dir.path() + "/mime.types";
  writeFile(file,
            "# comment line\n"
            "image/x-test-own\tqvx QVY # trailing comment qvz\n"
            "image/evil png\n"
            "text/x-plain-own qvt\n"
            "text/x-with-set;charset=latin1 qvl\n"
            "application/lonely\n");
  auto table = LoadMimeTable({file, dir.path() + "/missing.types"});
  EXPECT_EQ(LookupMime(*table, "/a.qvx"), "image/x-test-own");
  EXPECT_EQ(LookupMime(*table, "/a.qvy"), "image/x-test-own");  // extensions are matched in lower case
  EXPECT_EQ(LookupMime(*table, "/a.qvz"), "application/octet-stream");
  EXPECT_EQ(LookupMime(*table, "/a.png"), "image/png");
  EXPECT_EQ(LookupMime(*table, "/a.qvt"), "text/x-plain-own; charset=utf-8");
  EXPECT_EQ(LookupMime(*table, "/a.qvl"), "text/x-with-set;charset=latin1");
}

TEST(AbsPath, AbsoluteAndClean) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string base = cwd;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../../..", "/"},
      {"x.png", base == "/" ? "/x.png" : base + "/x.png"},
      {"./d/../x.png", base == "/" ? "/x.png" : base + "/x.png"},
      {".", base},
      {"", base},
  };
  for (const auto& c : cases) {
    auto got = AbsPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got.value, c.want) << c.in;
  }
}

// A name made from an ID is one file name: never a path, never "." or "..".
TEST(FileNameFromID, StaysOneNameInsideItsDirectory) {
  const struct {
    std::string id, want;
  } cases[] = {
      {"gen_1", "gen_1"},
      {"a/b", "a_b"},
      {"../x", ".._x"},
      {"/abs/path/x", "_abs_path_x"},
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "..."},
      {std::string("a\0b", 3), "a_b"},
      {"a\\b c", "a\\b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameFromID(c.id), c.want) << c.id;
}

// The process's table: the built-in types whatever the system file says,
// for paths, bare names and extensions alike.
TEST(MimeTypeForPath, NamesPathsAndExtensions) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/out/layer_1.png", "image/png"}, {"clip.MP4", "video/mp4"}, {".webp", "image/webp"},
      {"notes.txt", "text/plain; charset=utf-8"}, {"png", "application/octet-stream"},
      {"", "application/octet-stream"}, {"/dir.d/README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvel::util
