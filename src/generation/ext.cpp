// File extensions of downloaded assets, from the URL or the content type.
#include <string_view>

#include "api/url.h"
#include "generation/download.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::generation {

namespace {

constexpr size_t kMaxExtLetters = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a URL reference, or false when it does not parse.
// Opaque forms ("mailto:x", "data:...") have no path.
bool urlPath(const std::string& raw, std::string& path) {
  auto u = api::URL::Parse(raw);
  if (!u.ok()) return false;
  std::string_view rest = u.value.path;
  if (!u.value.scheme.empty() && !u.value.hasAuthority && (rest.empty() || rest[0] != '/')) rest = {};
  path.clear();
  for (size_t k = 0; k < rest.size(); k++) {
    if (rest[k] == '%' && k + 2 < rest.size() && hexValue(rest[k + 1]) >= 0 && hexValue(rest[k + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[k + 1]) * 16 + hexValue(rest[k + 2]));
      k += 2;
    } else {
      path += rest[k];
    }
  }
  return true;
}

// The extension of the path's last element, dot included; false when the
// element has no dot (the rule FinalDownloadPath appends by).
bool ownExt(const std::string& path, std::string& ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  ext = path.substr(dot);
  return true;
}

// The media type without parameters, blanks or case: "image/png".
std::string mediaType(const std::string& contentType) {
  std::string_view v = contentType;
  return util::ToLower(util::TrimSpace(v.substr(0, v.find(';'))));
}

}  // namespace

std::string ExtFromURL(const std::string& url) {
  std::string path;
  if (!urlPath(url, path)) return "";
  auto slash = path.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  // The extension becomes part of a file name, a manifest line and a MEDIA:
  // line: only a dot and up to 16 letters and digits are taken from the
  // service's address, anything else (a line feed, a NUL, a slash) gives none.
  std::string_view ext = last.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtLetters) return "";
  for (char c : ext) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return "";
  }
  return "." + std::string(ext);
}

std::string ExtFromContentType(const std::string& contentType) {
  const std::string t = mediaType(contentType);
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", ".png"},  {"image/jpeg", ".jpg"},  {"image/webp", ".webp"},     {"image/gif", ".gif"},
      {"video/mp4", ".mp4"},  {"video/webm", ".webm"}, {"video/quicktime", ".mov"},
  };
  for (const auto& [type, ext] : kTable) {
    if (t == type) return std::string(ext);
  }
  return "";
}

std::string KeptNameNotice(const std::string& path, const std::string& contentType) {
  std::string given;
  if (!ownExt(path, given)) return "";
  const std::string wanted = ExtFromContentType(contentType);
  if (wanted.empty()) return "";
  given = util::ToLower(given);
  if (given == ".jpeg") given = ".jpg";
  if (given == wanted) return "";
  return util::Quote(path) + " holds " + mediaType(contentType) + " data (" + wanted + "); the name was kept as given";
}

std::string FinalDownloadPath(const std::string& outputPath, const std::string& assetURL,
                              const std::string& contentType) {
  std::string ext;
  if (ownExt(outputPath, ext)) return outputPath;
  ext = ExtFromURL(assetURL);
  if (ext.empty()) ext = ExtFromContentType(contentType);
  return outputPath + ext;
}

}  // namespace quorvel::generation
