// File extensions of downloaded assets, from the URL or the content type.
#include <string_view>

#include "generation/download.h"

namespace quorvel::generation {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The decoded path of a URL reference, or false when the reference does not
// parse (control characters, a broken percent escape, a relative reference
// whose first segment holds a colon). Opaque forms ("mailto:x", "data:...")
// have no path.
bool urlPath(std::string_view url, std::string& path) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);

  std::string_view rest = url;
  size_t i = 0;
  while (i < url.size() && isSchemeChar(url[i], i == 0)) i++;
  if (i > 0 && i < url.size() && url[i] == ':') {
    rest = url.substr(i + 1);
    if (rest.substr(0, 2) == "//") {
      rest = rest.substr(2);
      auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (rest.empty() || rest[0] != '/') {
      rest = {};  // opaque
    }
  } else if (url.substr(0, 2) == "//") {
    rest = url.substr(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    auto firstSeg = url.substr(0, url.find('/'));
    if (firstSeg.find(':') != std::string_view::npos) return false;
  }

  path.clear();
  for (size_t k = 0; k < rest.size(); k++) {
    if (rest[k] != '%') {
      path += rest[k];
      continue;
    }
    if (k + 2 >= rest.size()) return false;
    int hi = hexValue(rest[k + 1]), lo = hexValue(rest[k + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    k += 2;
  }
  return true;
}

}  // namespace

std::string ExtFromURL(const std::string& url) {
  std::string path;
  if (!urlPath(url, path)) return "";
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot));
}

std::string ExtFromContentType(const std::string& contentType) {
  std::string_view v = contentType;
  v = v.substr(0, v.find(';'));
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  std::string t(v);
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", ".png"},  {"image/jpeg", ".jpg"},  {"image/webp", ".webp"},     {"image/gif", ".gif"},
      {"video/mp4", ".mp4"},  {"video/webm", ".webm"}, {"video/quicktime", ".mov"},
  };
  for (const auto& [type, ext] : kTable) {
    if (t == type) return std::string(ext);
  }
  return "";
}

std::string FinalDownloadPath(const std::string& outputPath, const std::string& assetURL,
                              const std::string& contentType) {
  auto slash = outputPath.rfind('/');
  auto dot = outputPath.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return outputPath;
  std::string ext = ExtFromURL(assetURL);
  if (ext.empty()) ext = ExtFromContentType(contentType);
  return outputPath + ext;
}

}  // namespace quorvel::generation
