// Files that are whole or absent (util::PendingFile): unique temporary names
// beside the target, installs that replace in one step or never replace, and
// no temporary file left after a failure; and the directories made for them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/fileio.h"
#include "util/pendingfile.h"

namespace fs = std::filesystem;
using namespace quorvel::util;

namespace {

// A private directory for the installer tests.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // Names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  PendingFile pending(const std::string& finalPath, const std::string& data) {
    auto f = PendingFile::Create(finalPath);
    EXPECT_TRUE(f.ok()) << f.err.text();
    EXPECT_FALSE(f.value.Write(data.data(), data.size()));
    return std::move(f.value);
  }

  std::string dir_;
};

TEST_F(InstallTest, TemporaryFileIsUniqueAndRemovedWhenAbandoned) {
  std::string target = dir_ + "/out.png";
  write(target + ".tmp", "planted");
  {
    auto a = pending(target, "first");
    auto b = pending(target, "second");
    EXPECT_NE(a.TempPath(), b.TempPath());
    EXPECT_EQ(a.TempPath().rfind(dir_ + "/.qv-", 0), 0u);
    EXPECT_EQ(a.TempPath().size(), dir_.size() + 17);  // "/.qv-" + 8 random + ".tmp"
    EXPECT_EQ(entries().size(), 3u);
  }
  // Nothing installed, nothing left but the unrelated file.
  EXPECT_EQ(entries(), std::vector<std::string>{"out.png.tmp"});
  EXPECT_EQ(read(target + ".tmp"), "planted");
}

// The temporary name never depends on the final name's length, so the
// longest legal names (NAME_MAX and the one below it) are written whole.
TEST_F(InstallTest, LongestLegalNamesAreWrittenThroughAShortTemporaryName) {
  for (size_t len : {size_t{NAME_MAX}, size_t{NAME_MAX - 1}, size_t{243}}) {
    std::string target = dir_ + "/" + std::string(len - 4, 'n') + ".png";
    auto f = PendingFile::Create(target);
    ASSERT_TRUE(f.ok()) << len << ": " << f.err.text();
    ASSERT_FALSE(f.value.Write("abc", 3));
    ASSERT_FALSE(f.value.Install(true)) << len;
    EXPECT_EQ(read(target), "abc");
    ASSERT_FALSE(quorvel::util::ReplaceFile(target, "replaced", {})) << len;
    EXPECT_EQ(read(target), "replaced");
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
  EXPECT_TRUE(entries().empty());
}

// A direct write names the file it could not create; the download of an
// asset names its temporary file.
TEST_F(InstallTest, CreateFailuresReadAsTheCallerAsks) {
  std::string target = dir_ + "/missing/out.png";
  auto asFile = PendingFile::Create(target, PendingFile::CreateFailure::File);
  ASSERT_FALSE(asFile.ok());
  EXPECT_EQ(asFile.err.text(), "failed to create file: open " + target + ": no such file or directory");
  auto asTemp = PendingFile::Create(target);
  ASSERT_FALSE(asTemp.ok());
  EXPECT_EQ(asTemp.err.text().rfind("failed to create temp file: open " + dir_ + "/missing/.qv-", 0), 0u)
      << asTemp.err.text();
}

TEST_F(InstallTest, ModeFollowsUmask) {
  mode_t old = umask(027);
  auto f = pending(dir_ + "/m.bin", "x");
  umask(old);
  ASSERT_FALSE(f.Install(false));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/m.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(InstallTest, OverwriteReplacesInOneStep) {
  std::string target = dir_ + "/a.mp4";
  write(target, "old contents");
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  auto f = pending(target, "new");
  ASSERT_FALSE(f.Install(true));
  EXPECT_EQ(read(target), "new");
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name; the old one was never rewritten
  EXPECT_EQ(entries(), std::vector<std::string>{"a.mp4"});
}

TEST_F(InstallTest, NoReplaceMethods) {
  for (auto method : {NoReplaceMethod::Auto, NoReplaceMethod::RenameNoReplace, NoReplaceMethod::Link,
                      NoReplaceMethod::ExclusiveCopy}) {
    SCOPED_TRACE(static_cast<int>(method));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::string target = dir_ + "/img.png";

    // Absent: installed whole, temporary name gone.
    std::string big(300000, 'z');
    auto f = pending(target, big);
    ASSERT_FALSE(f.Install(false, method));
    EXPECT_EQ(read(target), big);
    EXPECT_EQ(entries(), std::vector<std::string>{"img.png"});

    // Present (it appeared after the temporary file was made): refused,
    // the existing file untouched, no temporary file left.
    auto g = pending(target, "intruder");
    quorvel::Error e = g.Install(false, method);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "file " + target + " already exists (use --overwrite to replace)");
    EXPECT_EQ(read(target), big);
    EXPECT_EQ(entries(), std::vector<std::string>{"img.png"});

    // A dangling symbolic link at the target counts as taken and is not followed.
    std::string link = dir_ + "/dangling.png";
    fs::create_symlink(dir_ + "/nowhere.png", link);
    auto h = pending(link, "data");
    EXPECT_TRUE(h.Install(false, method));
    EXPECT_FALSE(fs::exists(dir_ + "/nowhere.png"));
  }
}

TEST_F(InstallTest, FailuresLeaveNoTemporaryFile) {
  // Install into a directory that vanished after the download started.
  std::string sub = dir_ + "/sub";
  fs::create_directory(sub);
  {
    auto f = pending(sub + "/x.png", "data");
    fs::remove(f.TempPath());  // simulate the temporary file being lost
    quorvel::Error e = f.Install(true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("failed to rename temp file: ", 0), 0u) << e.text();
  }
  // A directory in the way of the final name.
  fs::create_directory(dir_ + "/taken.png");
  {
    auto f = pending(dir_ + "/taken.png", "data");
    EXPECT_TRUE(f.Install(true));
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"sub", "taken.png"}));
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST(MkdirAllTest, CreatesMissingParents) {
  char tmpl[] = "/tmp/qv-mkdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  mode_t old = umask(022);
  EXPECT_FALSE(quorvel::util::MkdirAll(base + "/a/b/c/", 0755));
  EXPECT_FALSE(quorvel::util::MkdirAll(base + "/a/b/c", 0755));  // existing is fine
  umask(old);
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((base + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  std::ofstream(base + "/file") << "x";
  quorvel::Error e = quorvel::util::MkdirAll(base + "/file/sub", 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "mkdir " + base + "/file: not a directory");
  fs::remove_all(base);
}

}  // namespace
