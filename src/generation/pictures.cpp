/*
 * Turns pictures into "data:<mime>;base64,<data>" text, from a local file or an http(s) download,
 * appended to a string the caller owns. Both paths work alike: bytes arrive in pieces and are
 * counted against a cap, the first ones choose the media type, the prefix is written once, and a
 * Base64Appender adds the rest. The prefix has to be in the string before the first Write, and
 * Finish has to follow the last one, or the text is out of order or cut short. The functions that
 * return a string wrap the appending ones.
 */
#include "generation/pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "api/client.h"
#include "api/transport.h"
#include "api/url.h"
#include "util/base64.h"
#include "util/localfile.h"
#include "util/fileio.h"
#include "util/path.h"
#include "util/strings.h"

namespace quorvel::generation {

namespace {

// Pieces are a multiple of 3 bytes, so each encodes without padding.
constexpr size_t kPieceBytes = 3 * 65536;

constexpr const char* kUserAgentHeader = "User-Agent: quorvel-cli/1.0";
// Skips the 12 characters of "User-Agent: ", so the build stops if the header text and the
// constant in pictures.h drift apart.
static_assert(std::string_view(kUserAgentHeader).substr(12) == kImageURLUserAgent);

std::string dataURLPrefix(std::string_view mime) { return "data:" + std::string(mime) + ";base64,"; }

}  // namespace

std::string sniffImageType(std::string_view head) {
  if (util::HasPrefix(head, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (util::HasPrefix(head, "\xff\xd8\xff")) return "image/jpeg";
  if (util::HasPrefix(head, "GIF87a") || util::HasPrefix(head, "GIF89a")) return "image/gif";
  // The size test comes first because substr(8, 4) throws on a view shorter than 8 bytes. Bytes 4
  // to 7 differ from file to file and are not compared.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

Error AppendImageAsDataURL(const std::string& path, std::string& out) {
  auto abs = util::AbsPath(path);
  if (!abs.ok()) return abs.err.Wrap("invalid path");
  // Only a regular file: a FIFO would block and /dev/zero never ends.
  util::LocalFile file = util::OpenRegularFile(abs.value, O_RDONLY);
  if (file.err) return file.err.Wrap("cannot read file");
  const int fd = file.fd.get();
  const Error tooBig("image exceeds " + std::to_string(kMaxImageFileBytes) + " byte cap");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("fstat", abs.value, errno).Wrap("cannot read file");
  // A file of exactly 26214400 bytes passes. This early test spares reading a file already known
  // to be too big; the count in the loop covers one that grows afterwards.
  if (st.st_size > kMaxImageFileBytes) return tooBig;
  size_t expected = static_cast<size_t>(st.st_size);

  // The media type comes from the first bytes (a PNG named .jpg is sent as
  // PNG), the name only when they are no known picture; the prefix is
  // written once the first piece is read.
  const size_t start = out.size();
  bool prefixed = false;
  auto writePrefix = [&](std::string_view head) {
    std::string mime = sniffImageType(head);
    if (mime.empty()) mime = imageMIMEType(path);
    const std::string prefix = dataURLPrefix(mime);
    // For a 10-byte PNG this is start + 22 for the prefix + 16 for the base64 text. The size is
    // only a hint: the string still grows if more bytes arrive.
    out.reserve(start + prefix.size() + Base64Len(expected));
    out += prefix;
    prefixed = true;
  };
  Base64Appender enc(out);
  std::vector<char> buf(kPieceBytes);
  // The file may grow while we read it: at most one byte past the cap is
  // read, enough to tell that it is too big.
  int64_t received = 0;
  for (;;) {
    // With 26214400 bytes received, left is 1: the next read gives either end of file or the one
    // byte that proves the excess. It cannot reach 0, which would make read return 0 and pass for
    // end of file.
    const int64_t left = kMaxImageFileBytes + 1 - received;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", abs.value, errno).Wrap("cannot read file");
    }
    if (n == 0) break;
    received += n;
    if (received > kMaxImageFileBytes) return tooBig;
    if (!prefixed) writePrefix(std::string_view(buf.data(), static_cast<size_t>(n)));
    enc.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // An empty file never enters the body of the loop past the break, so its type comes from the
  // name and the data URL has no data.
  if (!prefixed) writePrefix("");
  enc.Finish();
  return {};
}

void Base64Appender::Write(std::string_view data) {
  // Completes a group left open by the previous call. After "abcd", "abc" is encoded and "d"
  // carried; a following "ef" makes "def".
  while (carried_ > 0 && carried_ < 3 && !data.empty()) {
    carry_[carried_++] = data.front();
    data.remove_prefix(1);
  }
  if (carried_ == 3) {
    out_ += util::Base64Encode(std::string_view(carry_, 3));
    carried_ = 0;
  }
  while (data.size() >= 3) {
    // Both operands are multiples of 3, so no padding lands mid-stream. 200000 bytes go out as
    // 196608, then 3390, and 2 are carried.
    size_t n = std::min(kPieceBytes, data.size() / 3 * 3);
    out_ += util::Base64Encode(data.substr(0, n));
    data.remove_prefix(n);
  }
  // At most 2 bytes are left here, and carry_ is empty whenever there are some, so the 3-byte
  // array cannot overflow.
  for (char c : data) carry_[carried_++] = c;
}

void Base64Appender::Finish() {
  if (carried_ > 0) out_ += util::Base64Encode(std::string_view(carry_, carried_));
  carried_ = 0;
}

std::string imageMIMEType(std::string_view path) {
  // The dot is looked for after the last slash only, so "a.b/pic" has no extension and gives
  // "application/octet-stream".
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  std::string ext = dot == std::string_view::npos ? std::string() : util::ToLower(name.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

namespace {

Result<std::string> loadFileAsDataURL(const std::string& path) {
  std::string out;
  // On failure the partly filled string is dropped, so callers of the returning form see just the
  // error.
  if (Error e = AppendImageAsDataURL(path, out)) return e;
  return out;
}

}  // namespace

Result<std::string> loadImageAsBase64ForImage(const std::string& path) { return loadFileAsDataURL(path); }

Result<std::string> loadImageAsBase64(const std::string& path) { return loadFileAsDataURL(path); }

Result<std::string> loadImageURLAsBase64(const api::Context& ctx, const api::Transport& transport,
                                         const std::string& url) {
  std::string out;
  if (Error e = AppendImageURLAsDataURL(ctx, transport, url, out)) return e;
  return out;
}

Error AppendImageURLAsDataURL(const api::Context& ctx, const api::Transport& transport, const std::string& url,
                              std::string& out) {
  auto parsed = api::URL::Parse(url);
  if (!parsed.ok() || (parsed.value.scheme != "http" && parsed.value.scheme != "https")) {
    return Error("must be an http(s) URL");
  }

  api::Request req;
  req.method = "GET";
  req.url = parsed.value.String();
  req.headers.emplace_back(kUserAgentHeader);
  req.limits.overall = std::chrono::milliseconds(kImageURLTimeLimitMs);

  const Error tooBig("image exceeds " + std::to_string(kMaxImageURLBytes) + " byte cap");
  const size_t start = out.size();
  Base64Appender enc(out);
  int64_t received = 0;
  // The longest signature, WebP's, needs 12 bytes.
  constexpr size_t kSniffBytes = 12;
  std::string declared = "image/png";
  int64_t length = 0;
  std::string first;
  bool prefixed = false;
  auto writePrefix = [&]() {
    std::string mime = sniffImageType(first);
    if (mime.empty()) mime = declared;
    const std::string prefix = dataURLPrefix(mime);
    // Only a positive length is used: a negative one cast to size_t would ask for an enormous
    // reservation.
    if (length > 0) out.reserve(start + prefix.size() + Base64Len(static_cast<size_t>(length)));
    out += prefix;
    prefixed = true;
    // The held bytes follow the prefix into the encoder, which carries any unfinished group over
    // to the next chunk.
    enc.Write(first);
    first.clear();
  };
  api::CallbackSink sink(
      [&](const api::ResponseHead& head) -> Error {
        if (head.status >= 400) return Error("fetch failed (HTTP " + std::to_string(head.status) + ")");
        // A declared length over the cap fails before any byte is read.
        if (head.contentLength > kMaxImageURLBytes) return tooBig;
        // "image/jpeg; q=1" becomes "image/jpeg"; without a semicolon the whole value is taken.
        declared = std::string(util::TrimSpace(head.contentType.substr(0, head.contentType.find(';'))));
        if (!util::HasPrefix(declared, "image/")) declared = "image/png";
        length = head.contentLength;
        out.resize(start);
        return {};
      },
      [&](std::string_view chunk) -> Error {
        // Counts what really arrives, since the length in the head may be missing or too low.
        received += static_cast<int64_t>(chunk.size());
        if (received > kMaxImageURLBytes) return tooBig;
        // The first bytes decide the media type (the declared one when they
        // are no known picture); they are held until there are enough.
        if (!prefixed) {
          first.append(chunk);
          // Chunks of 5, 5 and 5 bytes are held until 15 are there. The current chunk is already
          // in `first`, so this branch returns without writing it again.
          if (first.size() < kSniffBytes) return {};
          writePrefix();
          return {};
        }
        enc.Write(chunk);
        return {};
      });
  auto res = transport.Send(ctx, req, sink);
  if (!res.ok()) return res.err;
  // A body under 12 bytes, or an empty one, ends before the sink writes the prefix, so it is
  // written here from whatever was held.
  if (!prefixed) writePrefix();
  enc.Finish();
  return {};
}

}  // namespace quorvel::generation
