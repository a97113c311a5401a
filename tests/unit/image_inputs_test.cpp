// Pictures as data URLs: the MIME table, local files of every length class,
// piecewise base64, and downloads through the fake transport (cap, types,
// status, the answer of a redirect, headers sent).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "generation/pictures.h"
#include "unit/fake_transport.h"
#include "unit/test_env.h"
#include "util/base64.h"

namespace quorvel::generation {
namespace {

using namespace std::chrono_literals;

// Tests that pictures from disk and from HTTP end up as the same kind of base64 data URL. The
// local tests write files into a temporary directory, load them back and compare the result with a
// URL that dataURL builds from the whole contents at once. The download tests send requests to a
// picture server that registers fixed answers on a fake transport and notes the headers it
// receives. Each test gets a fresh fixture, so recorded headers do not carry over. Random contents
// come from a seeded generator and are the same on each run.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Reference value for the loaders, encoded in a single call: image/png with "abc" gives
// "data:image/png;base64,YWJj".
std::string dataURL(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + util::Base64Encode(bytes);
}

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  // Creates missing parent directories, so rel may contain slashes as in "sub.d/frame". The stream
  // is a temporary that closes at the end of its statement, so the bytes are flushed before the
  // path is returned.
  std::string write(const std::string& rel, const std::string& bytes) {
    std::string p = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  qvunit::TempDir tmp_{"qv-images"};
  std::string dir_;
};

// Case is ignored and only the text after the last dot of the last path element counts:
// "x.png.txt" is not a PNG, and the dot in "dir.png/file" belongs to a directory. A name that is
// all extension, ".png", still counts as one.
TEST(ImageMIMEType, ByLastExtensionOfTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},          {"PHOTO.JPG", "image/jpeg"},     {"x.jpeg", "image/jpeg"},
      {"x.Gif", "image/gif"},          {"x.webp", "image/webp"},        {"archive.tar.png", "image/png"},
      {"x.png.txt", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"}, {"./rel/.png", "image/png"},
      {"x.", "application/octet-stream"}, {"x.svg", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(imageMIMEType(path), mime) << path;
}

TEST(Base64Appender, AnySplitGivesTheWholeEncoding) {
  std::string data = randomBytes(1000, 1);
  // 1000 is 3 * 333 + 1, so the encoding ends in "==". Most pieces are not multiples of three,
  // which forces the appender to carry leftover bytes from one Write to the next; 999 leaves a
  // single byte for the last Write.
  for (size_t piece : {1, 2, 4, 5, 7, 999, 1000}) {
    std::string out = "prefix,";
    Base64Appender enc(out);
    for (size_t i = 0; i < data.size(); i += piece) enc.Write(std::string_view(data).substr(i, piece));
    enc.Finish();
    EXPECT_EQ(out, "prefix," + util::Base64Encode(data)) << "piece " << piece;
  }
}

// 196607 and 196609 bytes lie on either side of 3 * 65536 and leave remainders of 2 and 1 when
// divided by three, so padding is tested past a piece boundary too. The upper-case ".PNG" must
// still give image/png.
TEST_F(ImageFileTest, FilesOfEveryLengthBecomeDataURLs) {
  // Lengths around the padding cases and across the reader's piece size.
  for (size_t n : {0, 1, 2, 3, 4, 3 * 65536 - 1, 3 * 65536 + 1, 700001}) {
    std::string bytes = randomBytes(n, static_cast<unsigned>(n));
    std::string path = write("img" + std::to_string(n) + ".PNG", bytes);
    auto r = loadImageAsBase64ForImage(path);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, dataURL("image/png", bytes)) << n;
    auto v = loadImageAsBase64(path);
    ASSERT_FALSE(v.err);
    EXPECT_EQ(v.value, r.value);
  }
  // Compared with a literal, so this check does not depend on Base64Encode.
  auto empty = loadImageAsBase64ForImage(write("empty.png", ""));
  EXPECT_EQ(empty.value, "data:image/png;base64,");
}

TEST_F(ImageFileTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  write("sub.d/frame", "abc");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto r = loadImageAsBase64("./sub.d/../sub.d/frame");
  auto missing = loadImageAsBase64("sub.d//./nope.png");
  // The working directory belongs to the whole process. It is restored before the results are
  // checked, because a failing ASSERT returns at once and would leave later tests in the temporary
  // directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, dataURL("application/octet-stream", "abc"));
  ASSERT_TRUE(missing.err);
  // The error names an absolute, cleaned path: "sub.d//./nope.png" becomes "sub.d/nope.png" below
  // the working directory. The canonical form is needed in case the temporary path contains a
  // symbolic link.
  std::string real = std::filesystem::canonical(dir_).string();
  EXPECT_EQ(missing.err.text(), "cannot read file: open " + real + "/sub.d/nope.png: no such file or directory");
}

TEST_F(ImageFileTest, UnreadablePathsFail) {
  auto missing = loadImageAsBase64ForImage(dir_ + "/none.png");
  EXPECT_EQ(missing.err.text(), "cannot read file: open " + dir_ + "/none.png: no such file or directory");
  // A plain read-only open of a directory succeeds on POSIX, so this message has to come from a
  // check of the file type.
  auto directory = loadImageAsBase64ForImage(dir_);
  EXPECT_EQ(directory.err.text(), "cannot read file: open " + dir_ + ": not a regular file");
  // Root ignores permission bits and could read the file despite mode 0.
  if (geteuid() != 0) {
    std::string p = write("locked.png", "x");
    chmod(p.c_str(), 0);
    EXPECT_EQ(loadImageAsBase64(p).err.text(), "cannot read file: open " + p + ": permission denied");
  }
}

// A picture host on the fake transport that records the headers it was sent.
class PictureServer {
 public:
  // Each handler holds its own copy of the answer but a raw pointer to this object, so the server
  // must outlive any request sent through its transport.
  PictureServer() {
    auto add = [this](const std::string& path, qvunit::Answer a) {
      http_->Register(
          "GET", path,
          [this, a](const qvunit::SentRequest& r) {
            std::lock_guard<std::mutex> lock(mu_);
            // Overwritten by each request; the accessors report the latest one only.
            userAgent_ = r.Header("User-Agent");
            sawAuthorization_ = r.HasHeader("Authorization");
            return a;
          },
          qvunit::FakeTransport::kEvery);
    };
    add("/exact", qvunit::TextAnswer(200, std::string(static_cast<size_t>(kMaxImageURLBytes), 'a'), "image/jpeg"));
    add("/over", qvunit::TextAnswer(200, std::string(static_cast<size_t>(kMaxImageURLBytes) + 1, 'a'), "image/jpeg"));
    // No Content-Length: the cap must hold while the body streams in.
    qvunit::Answer chunked =
        qvunit::TextAnswer(200, std::string(static_cast<size_t>(kMaxImageURLBytes) + (1 << 20), 'b'), "image/png");
    chunked.unknownLength = true;
    // The body is 26 chunks of 1 MiB. The first 25 add up to exactly 26214400 bytes, the cap, and
    // the last one exceeds it.
    chunked.chunkSize = 1 << 20;
    add("/over-chunked", chunked);
    add("/webp", qvunit::TextAnswer(200, "RIFFwebp", "image/webp ; q=1"));
    add("/html", qvunit::TextAnswer(200, "<p>", "text/html"));
    add("/upper", qvunit::TextAnswer(200, "x", "Image/PNG"));
    add("/missing", qvunit::TextAnswer(404, "not here", "text/plain"));
    // A redirect as the transport reports it: the answer of the URL it led to.
    qvunit::Answer moved = qvunit::TextAnswer(200, "RIFFwebp", "image/webp ; q=1");
    moved.url = url("/webp");
    add("/moved", moved);
  }
  // A copy would share the transport, whose handlers would still write to the original object.
  PictureServer(const PictureServer&) = delete;
  PictureServer& operator=(const PictureServer&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:9" + path; }
  std::string userAgent() {
    std::lock_guard<std::mutex> lock(mu_);
    return userAgent_;
  }
  bool sawAuthorization() {
    std::lock_guard<std::mutex> lock(mu_);
    return sawAuthorization_;
  }
  std::shared_ptr<qvunit::FakeTransport> transport() const { return http_; }

 private:
  std::shared_ptr<qvunit::FakeTransport> http_ = std::make_shared<qvunit::FakeTransport>();
  std::mutex mu_;
  std::string userAgent_;
  bool sawAuthorization_ = false;
};

class ImageURLTest : public ::testing::Test {
 protected:
  // A picture host never gets an Authorization header.
  Result<std::string> load(const std::string& url) {
    return loadImageURLAsBase64(api::Context::Background(), *transport_, url);
  }
  // Must be declared before transport_, whose initializer calls it.
  PictureServer server_;
  std::shared_ptr<const api::Transport> transport_ = server_.transport();
};

TEST_F(ImageURLTest, DownloadUpToTheCapSucceedsAndOneByteMoreFails) {
  auto exact = load(server_.url("/exact"));
  ASSERT_FALSE(exact.err) << exact.err.text();
  const std::string prefix = "data:image/jpeg;base64,";
  // 26214400 bytes are 8738133 groups of three plus one byte, so the text has 8738134 * 4 =
  // 34952536 characters.
  ASSERT_EQ(exact.value.size(), prefix.size() + Base64Len(static_cast<size_t>(kMaxImageURLBytes)));
  EXPECT_EQ(exact.value.substr(0, prefix.size() + 8), prefix + "YWFhYWFh");
  // Checked before the next load replaces the recorded headers.
  EXPECT_EQ(server_.userAgent(), "quorvel-cli/1.0");
  EXPECT_FALSE(server_.sawAuthorization());

  for (const char* path : {"/over", "/over-chunked"}) {
    auto over = load(server_.url(path));
    ASSERT_TRUE(over.err) << path;
    EXPECT_EQ(over.err.text(), "image exceeds 26214400 byte cap") << path;
  }
}

TEST_F(ImageURLTest, ContentTypeDecidesTheMIMEType) {
  struct Case {
    const char* path;
    std::string want;
  };
  // Parameters and the space before them are dropped from "image/webp ; q=1". A type that does not
  // start with "image/" is no error here: the bytes are still encoded, labelled image/png.
  const Case cases[] = {
      {"/webp", dataURL("image/webp", "RIFFwebp")},
      {"/moved", dataURL("image/webp", "RIFFwebp")},  // redirects are followed
      {"/html", dataURL("image/png", "<p>")},
      {"/upper", dataURL("image/png", "x")},  // the "image/" test is case-sensitive
  };
  for (const auto& c : cases) {
    auto r = load(server_.url(c.path));
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want) << c.path;
  }
}

TEST_F(ImageURLTest, BadSchemesAndErrorStatusesFail) {
  // The message carries the status only, not the body "not here".
  EXPECT_EQ(load(server_.url("/missing")).err.text(), "fetch failed (HTTP 404)");
  for (const char* bad : {"ftp://127.0.0.1/x.png", "file:///etc/passwd", "not a url", "", "://x"}) {
    auto r = load(bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err.text(), "must be an http(s) URL") << bad;
  }
  // Whether this load succeeds is left open; it only must not be refused for its scheme.
  EXPECT_FALSE(load("HTTP://127.0.0.1:1/x").err.text() == "must be an http(s) URL")
      << "the scheme is compared in lower case";
}

}  // namespace
}  // namespace quorvel::generation
