/*
 * Turns the free-form members of a canvas object into a file name, a shell command line and a
 * download address. Names pass through sanitizeCanvasFilename, and their extension comes from
 * extensionForCanvasObject, which tries the media type, then `src`, then the object's type. The
 * address is looked up separately, in URL tables the caller passes in. Failed lookups are reported
 * as "" instead of an error, which lets each caller fall through to its next source.
 */
#include "canvas/files.h"

#include "canvas/fields.h"
#include "util/strings.h"

namespace quorvel::canvas {

namespace {

// A null table, an empty key and a missing entry all give "", and so does an entry stored with an
// empty URL, so the resolver moves on to its next source in each case.
std::string lookup(const std::map<std::string, std::string>* table, const std::string& key) {
  if (table == nullptr || key.empty()) return "";
  auto it = table->find(key);
  return it == table->end() ? "" : it->second;
}

}  // namespace

std::string sanitizeCanvasFilename(std::string_view name) {
  std::string_view base = util::TrimRight(name, "/");
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  base = util::TrimSpace(base);
  if (base.empty() || base == "." || base == "..") return "canvas-object";
  std::string out;
  out.reserve(base.size());
  for (char c : base) {
    if (c == '\0') continue;
    out += (c == '/' || c == '\\') ? '_' : c;
  }
  // Dropping NUL bytes can create a name the first check would have refused: a dot, a NUL and a
  // dot pass it, then shrink to "..". Hence the second check on the result.
  if (out.empty() || out == "." || out == "..") return "canvas-object";
  return out;
}

std::string extensionForMediaType(std::string_view mediaType) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", ".png"},  {"video/mp4", ".mp4"},   {"audio/mpeg", ".mp3"},
      {"image/jpeg", ".jpg"}, {"image/webp", ".webp"},
  };
  // The whole type must match, so "image/png; q=1" gives "" while "IMAGE/PNG" gives ".png".
  std::string lower = util::ToLower(mediaType);
  for (const auto& [type, ext] : kTable) {
    if (lower == type) return std::string(ext);
  }
  return "";
}

std::string extensionForCanvasObject(const nlohmann::json& obj) {
  std::string ext = extensionForMediaType(firstString(canvasObjectMetadata(obj), {"mimeType", "mime_type"}));
  if (!ext.empty()) return ext;
  std::string src = stringField(obj, "src");
  std::string_view path = src;
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot counts only in the last path element: "/v1.2/clip?f=a.png" is cut to "/v1.2/clip", whose
  // dot at 3 lies before the slash at 5, so the object's type decides.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    return std::string(path.substr(dot));
  const std::string type = util::ToLower(stringField(obj, "type"));
  if (type == "image") return ".png";
  if (type == "video") return ".mp4";
  if (type == "audio") return ".mp3";
  return ".bin";
}

std::string withExtension(const std::string& name, const std::string& ext) {
  if (ext == ".bin") return name;  // nothing known of its type
  const size_t dot = name.rfind('.');
  // A leading or a final dot is no extension: ".clip" with ".png" becomes ".clip.png". A name that
  // has one keeps it even when ext differs.
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return name;
  return name + ext;
}

bool hasDownloadableAsset(const nlohmann::json& obj) {
  // Tests the same members resolveCanvasObjectDownloadURL reads, so the two must change together.
  // True does not promise an address: a lone asset ID missing from `files` still resolves to "".
  const nlohmann::json& meta = canvasObjectMetadata(obj);
  return !firstString(meta, {"assetId", "asset_id"}).empty() ||
         !firstString(meta, {"assetRelativePath", "asset_path"}).empty() || !stringField(obj, "src").empty();
}

std::string inferCanvasObjectFilename(const nlohmann::json& obj) {
  std::string named = firstString(canvasObjectMetadata(obj), {"fileName", "name"});
  // The inner call comes first so that withExtension sees only the last path element; in
  // "v1.2/clip" the directory's dot would otherwise pass for an extension and no ".png" would be
  // added.
  if (!named.empty())
    return sanitizeCanvasFilename(withExtension(sanitizeCanvasFilename(named), extensionForCanvasObject(obj)));
  std::string id = stringField(obj, "id");
  // The ID is sanitised on its own so an ID full of slashes keeps its
  // extension; the whole name once more so the extension (taken from `src`)
  // cannot bring a backslash or a NUL byte.
  std::string base = id.empty() ? "canvas-object" : sanitizeCanvasFilename(id);
  return sanitizeCanvasFilename(base + extensionForCanvasObject(obj));
}

std::string multimediaAssetKey(std::string_view assetPath) {
  std::vector<std::string> parts = util::Split(util::Trim(assetPath, "/"), "/");
  for (size_t i = 0; i + 3 < parts.size(); i++) {
    // The path is matched by whole elements at any offset, and the first match wins:
    // "/a/workspaces/w1/multimedia/generations/c.png" gives "w1/c.png".
    if (parts[i] == "workspaces" && parts[i + 2] == "multimedia" && parts[i + 3] == "generations" &&
        i + 4 < parts.size()) {
      return parts[i + 1] + "/" + parts[i + 4];
    }
  }
  return "";
}

std::string downloadCommandForObject(std::string_view id, std::string_view name) {
  if (id.empty()) return "";
  std::string out = "quorvel canvas download";
  std::string target = name.empty() ? "" : " -o " + shellQuote("./" + sanitizeCanvasFilename(name));
  // The -o option has to stand before "--", since what follows "--" is no longer read as flags.
  if (id.front() == '-') return out + target + " -- " + shellQuote(id);
  return out + " " + shellQuote(id) + target;
}

std::string resolveCanvasObjectDownloadURL(const std::map<std::string, std::string>* files,
                                           const std::map<std::string, std::string>* multimedia,
                                           const nlohmann::json& obj) {
  const nlohmann::json& meta = canvasObjectMetadata(obj);
  if (std::string url = lookup(files, firstString(meta, {"assetId", "asset_id"})); !url.empty()) return url;
  std::string assetPath = firstString(meta, {"assetRelativePath", "asset_path"});
  if (std::string url = lookup(multimedia, multimediaAssetKey(assetPath)); !url.empty()) return url;
  if (!assetPath.empty()) return assetPath;
  return stringField(obj, "src");
}

}  // namespace quorvel::canvas
