// Input pictures as data URLs ("data:<mime>;base64,<data>") for the
// generation requests: source and reference images of `image` and `layers`,
// first and last frames of `video`.
//
// The loaders never hold a picture's raw bytes whole: the file (or the
// download) is read in pieces and each piece is base64-encoded straight into
// the result, which is allocated once at its final size when the size is
// known. A 25 MiB picture thus costs about 33 MiB of memory, once.
//
// They print nothing; callers word their own message around the error text
// ("failed to load image: %v", "failed to load reference image %s: %v", ...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/context.h"
#include "api/transport.h"
#include "util/error.h"

namespace quorvel::generation {

// Most bytes a --ref-url download may have.
inline constexpr int64_t kMaxImageURLBytes = 26214400;  // 25 MiB
// Most bytes a local picture may have: the same cap, so that a device such as
// /dev/zero or a huge file cannot exhaust memory.
inline constexpr int64_t kMaxImageFileBytes = kMaxImageURLBytes;
// The whole download, redirects included.
inline constexpr int64_t kImageURLTimeLimitMs = 60000;
inline constexpr const char* kImageURLUserAgent = "quorvel-cli/1.0";

// A local file as a data URL; the MIME type comes from the extension of
// `path` as given (.png, .jpg/.jpeg, .gif, .webp, otherwise
// "application/octet-stream"). Only a regular file of at most
// kMaxImageFileBytes is read. Errors: "invalid path: %w", "cannot read file:
// %w" (also "open <path>: not a regular file"), "image exceeds 26214400 byte cap".
Result<std::string> loadImageAsBase64ForImage(const std::string& path);
// The same, for the video command's frames.
Result<std::string> loadImageAsBase64(const std::string& path);

// Downloads an http(s) picture (GET with User-Agent "quorvel-cli/1.0", no
// token, 60-second overall limit, redirects followed) as a data URL; the MIME
// type is the answer's Content-Type when it begins with "image/", else
// "image/png". Errors: "must be an http(s) URL", "fetch failed (HTTP %d)"
// (the body is not read), "image exceeds 26214400 byte cap", and transport
// errors unchanged.
Result<std::string> loadImageURLAsBase64(const api::Context& ctx, const api::Transport& transport,
                                         const std::string& url);

// The same two loads, appending the data URL to the end of `out` instead of
// returning it, so a request body can take a picture without a second copy
// of it. After an error `out` may hold part of the data URL.
Error AppendImageAsDataURL(const std::string& path, std::string& out);
Error AppendImageURLAsDataURL(const api::Context& ctx, const api::Transport& transport, const std::string& url,
                              std::string& out);

// The MIME type for a path's extension (lower-cased), as above.
std::string imageMIMEType(std::string_view path);

// The media type the first bytes of a picture show: "image/png",
// "image/jpeg", "image/gif" (GIF87a, GIF89a) or "image/webp" (RIFF....WEBP);
// "" for anything else.
std::string sniffImageType(std::string_view head);

// Encodes a byte stream into base64 text appended to `out`, piece by piece:
// every piece but the bytes of an unfinished 3-byte group is encoded at once.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}
  void Write(std::string_view data);
  // Encodes the last bytes with padding; call once at the end.
  void Finish();

 private:
  std::string& out_;
  char carry_[3] = {0, 0, 0};
  size_t carried_ = 0;
};

// Length of the standard padded base64 form of n bytes.
inline constexpr size_t Base64Len(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace quorvel::generation
