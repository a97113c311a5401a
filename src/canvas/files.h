// File names, shell commands and download addresses for canvas objects.
//
// Names and IDs come from the canvas document, which other people and tools
// write, so everything here treats them as hostile: a name never leads outside
// the directory it is written into, and a printed command line runs exactly
// one `quorvel canvas download` however the ID and name are spelled.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/quote.h"

namespace quorvel::canvas {

// The text quoted for a POSIX shell (util::ShellQuote).
inline std::string shellQuote(std::string_view s) { return util::ShellQuote(s); }

// A plain file name from a name found on the canvas: its last path element
// (trailing slashes ignored), trimmed, with "/" and "\" replaced by "_" and
// NUL bytes removed. Nothing usable (empty, ".", "..", only slashes) gives
// "canvas-object".
std::string sanitizeCanvasFilename(std::string_view name);

// The extension for a media type (lower-cased first), dot included, or "":
// image/png .png, video/mp4 .mp4, audio/mpeg .mp3, image/jpeg .jpg,
// image/webp .webp.
std::string extensionForMediaType(std::string_view mediaType);

// The object's extension: by the metadata's media type (mimeType, mime_type);
// else the extension of the last element of `src` (query cut off); else by
// its `type` (image .png, video .mp4, audio .mp3); else ".bin".
std::string extensionForCanvasObject(const nlohmann::json& obj);

// The file name an object is saved under: the metadata's fileName or name,
// sanitised, with the object's extension added when it has none and the
// type is known (withExtension); otherwise
// the object's ID (or "canvas-object"), sanitised, plus its extension.
std::string inferCanvasObjectFilename(const nlohmann::json& obj);

// The key of an asset path in the canvas's `multimedia` URL table:
// "<workspace>/<element>" from ".../workspaces/<workspace>/multimedia/
// generations/<element>/...", or "" when the path has no such part.
std::string multimediaAssetKey(std::string_view assetPath);

// The command line that downloads an object: "" without an ID;
// "quorvel canvas download <id>" without a name; otherwise with
// " -o ./<sanitised name>" added. ID and path are shell-quoted. An ID that
// begins with "-" goes after "--" so the parser cannot read it as a flag.
std::string downloadCommandForObject(std::string_view id, std::string_view name);

// Whether an object has anything to download: an asset ID or asset path in
// its metadata, or a `src` (a text or shape object has none).
bool hasDownloadableAsset(const nlohmann::json& obj);

// name with ext appended when name has no extension of its own (no "." after
// its first character) and ext is not the ".bin" of an unknown type.
std::string withExtension(const std::string& name, const std::string& ext);

// Where an object's asset is fetched from (an absolute URL, or a path on the
// service), in this order: the `files` URL of the metadata's assetId/asset_id;
// the `multimedia` URL of the multimediaAssetKey of assetRelativePath/
// asset_path; that asset path itself; the object's `src`; otherwise "". The
// tables are consulted only when the canvas record carries them (non-null).
std::string resolveCanvasObjectDownloadURL(const std::map<std::string, std::string>* files,
                                           const std::map<std::string, std::string>* multimedia,
                                           const nlohmann::json& obj);

}  // namespace quorvel::canvas
