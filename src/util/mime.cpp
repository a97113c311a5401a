/*
 * Maps a path to a media type through its lower-cased extension. Built-in pairs enter the table
 * first and mime.types entries are added after them with emplace, so insertion order alone decides
 * which type an extension keeps. A lookup cuts the extension from the path and searches the
 * finished table, falling back to a generic binary type. The shared table is built on the first
 * lookup that needs it and is only read afterwards.
 */
#include "util/mime.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "util/strings.h"

namespace quorvel::util {

namespace {

// Common web types; text types carry their character set.
constexpr std::pair<const char*, const char*> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

constexpr const char* kSystemMimeTypes = "/etc/mime.types";
constexpr const char* kOctetStream = "application/octet-stream";

// Reads "type ext ext ..." lines ("#" starts a comment) into the table
// without replacing what it holds.
void addMimeTypesFile(MimeTable& t, const std::string& file) {
  // A file that cannot be opened makes the first getline fail, so the table stays as it was and
  // nothing is reported.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || type[0] == '#') continue;
    // Types read here get the same form as the built-in text entries: "text/x-foo" is stored as
    // "text/x-foo; charset=utf-8".
    if (HasPrefix(type, "text/") && !Contains(type, "charset")) type += "; charset=utf-8";
    std::string ext;
    while (words >> ext) {
      if (ext[0] == '#') break;
      t.byExt.emplace("." + ToLower(ext), type);
    }
  }
}

std::string extensionOf(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "a.d/file" the dot is at 1 and the
  // slash at 3, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  // The dot stays in the result because the table keys carry it: "x.tar.GZ" gives ".gz".
  return ToLower(path.substr(dot));
}

const MimeTable& systemTable() {
  // Initialisation of a function-local static is thread-safe and happens once, so later edits to
  // the system file are not seen by a running process.
  static const std::unique_ptr<MimeTable> table = LoadMimeTable({kSystemMimeTypes});
  return *table;
}

}  // namespace

std::unique_ptr<MimeTable> LoadMimeTable(const std::vector<std::string>& mimeTypesFiles) {
  auto t = std::make_unique<MimeTable>();
  for (const auto& [ext, type] : kBuiltinTypes) t->byExt.emplace(ext, type);
  for (const auto& f : mimeTypesFiles) addMimeTypesFile(*t, f);
  return t;
}

std::string LookupMime(const MimeTable& table, std::string_view path) {
  std::string ext = extensionOf(path);
  if (ext.empty()) return kOctetStream;
  auto it = table.byExt.find(ext);
  return it == table.byExt.end() ? std::string(kOctetStream) : it->second;
}

std::string MimeTypeForPath(std::string_view path) { return LookupMime(systemTable(), path); }

}  // namespace quorvel::util
