// Media types of files from their names: a built-in table of common web
// types, extended (never overridden) by the system's /etc/mime.types.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

// The media type of a file name, a path or an extension with its dot
// (".png"), from the text after the last "." that follows the last "/",
// matched in lower case; "application/octet-stream" when unknown. The table
// is read once per process.
std::string MimeTypeForPath(std::string_view path);

// The extension table behind MimeTypeForPath: the built-in types, then the
// given mime.types files ("type ext ext ...", "#" starts a comment), whose
// entries never replace one already held; text types without parameters get
// "; charset=utf-8". Missing files are skipped.
struct MimeTable {
  std::map<std::string, std::string> byExt;  // ".png" -> "image/png"
};
std::unique_ptr<MimeTable> LoadMimeTable(const std::vector<std::string>& mimeTypesFiles);
std::string LookupMime(const MimeTable& table, std::string_view path);

}  // namespace quorvel::util
