/*
 * Asks the service to scrape a page, decodes what it answers, shapes that for output and saves the
 * page's images. Scrape chains the request builder, the post and the decoder into one scrapeData
 * value. The record and summary builders work from that value alone, while DownloadScrapedImages
 * takes an image list and writes numbered files to a directory. Failures travel back as Result
 * errors, and the first one stops the work.
 */
#include "scrape/scrape.h"

#include <cerrno>
#include <cstdio>

#include "api/client.h"
#include "api/constants.h"
#include "util/jsonread.h"
#include "generation/download.h"
#include "util/fileio.h"
#include "util/path.h"
#include "util/strings.h"

namespace quorvel::scrape {

namespace {

constexpr const char* kDataWhere = "scrapeData";

}  // namespace

output::Json scrapeRequest(const std::string& url, int64_t maxImages) {
  output::Json body = output::Json::object();
  body["url"] = url;
  body["max_images"] = maxImages;
  return body;
}

// Missing or null `data` is not an error: it gives a scrapeData with default fields. A member that
// fails its read ends the decoding, and nothing read so far is returned.
Result<scrapeData> decodeScrapeResponse(const nlohmann::json& answer) {
  if (Error e = jsonread::Object(answer, "scrapeResponse")) return e;
  scrapeData d;
  if (!answer.is_object()) return d;
  bool success = false;  // checked for its type only
  if (Error e = jsonread::Bool(answer, "success", success, "scrapeResponse")) return e;
  auto it = answer.find("data");
  if (it == answer.end() || it->is_null()) return d;
  const nlohmann::json& data = *it;
  if (Error e = jsonread::Object(data, kDataWhere)) return e;
  struct field {
    const char* key;
    std::string* out;
  };
  // Pairs each key with the address of its member in the local `d`, so one loop reads them all. A
  // new text member needs an entry here and a line in scrapeDataRecord.
  for (const field& f : {field{"url", &d.url}, field{"title", &d.title}, field{"description", &d.description},
                         field{"price", &d.price}, field{"currency", &d.currency}, field{"markdown", &d.markdown},
                         field{"provider", &d.provider}}) {
    if (Error e = jsonread::String(data, f.key, *f.out, kDataWhere)) return e;
  }
  if (Error e = jsonread::StringList(data, "images", d.images, kDataWhere)) return e;
  return d;
}

// Writes every key even when its value is empty, unlike scrapeSummary, which drops an empty price
// or provider.
output::Json scrapeDataRecord(const scrapeData& d) {
  output::Json r = output::Json::object();
  r["url"] = d.url;
  r["title"] = d.title;
  r["description"] = d.description;
  r["price"] = d.price;
  r["currency"] = d.currency;
  r["images"] = d.images;  // [] when there are none
  r["markdown"] = d.markdown;
  r["provider"] = d.provider;
  return r;
}

// Counts decoded characters, not bytes, so the cut falls between them. "héllo" with a limit of 2
// advances 1 + 2 bytes and gives "hé..."; "hé" ends exactly there and is returned whole. The dots
// come on top of the limit.
std::string truncateRunes(std::string_view s, size_t maxRunes) {
  size_t bytes = 0;
  for (size_t n = 0; n < maxRunes && bytes < s.size(); n++) bytes += util::DecodeRune(s.substr(bytes)).width;
  if (bytes >= s.size()) return std::string(s);
  return std::string(s.substr(0, bytes)) + "...";
}

// Trimming removes the joining space when one part is empty: "10" with no currency gives "10". Two
// empty parts give "", which the summary then omits.
std::string scrapePriceText(const std::string& price, const std::string& currency) {
  return std::string(util::TrimSpace(price + " " + currency));
}

output::Json scrapeSummary(const scrapeData& d, bool download, const std::vector<std::string>& downloaded) {
  output::Json r = output::Json::object();
  r["success"] = true;
  r["url"] = d.url;
  r["title"] = d.title;
  output::PutOmitEmpty(r, "price", scrapePriceText(d.price, d.currency));
  r["description"] = truncateRunes(d.description, kScrapeDescriptionLimit);
  // Counts the images listed in the answer, not the files saved.
  r["image_count"] = d.images.size();
  output::PutOmitEmpty(r, "provider", d.provider);
  if (download && !downloaded.empty()) r["downloaded_images"] = downloaded;
  return r;
}

// A value of only blanks counts as unset. The environment directory gets just "scrape" added, the
// home directory "output/scrape", and with neither the path is relative to the working directory.
std::string defaultScrapeOutputDir(std::string_view outputDirEnv, std::string_view home) {
  std::string_view base = util::TrimSpace(outputDirEnv);
  if (!base.empty()) return util::JoinPath(base, "scrape");
  std::string_view h = util::TrimSpace(home);
  if (h.empty()) return "output/scrape";
  return util::JoinPath(h, "output/scrape");
}

// The number keeps names distinct even when addresses share a file name. Image 2 with no extension
// in its address becomes img_2.jpg.
std::string scrapeImageFileName(int n, const std::string& imageURL) {
  std::string ext = generation::ExtFromURL(imageURL);
  if (ext.empty()) ext = ".jpg";
  return "img_" + std::to_string(n) + ext;
}

Result<scrapeData> Scrape(const api::Context& ctx, const api::Client& client, const std::string& workspaceID,
                          const std::string& url, int64_t maxImages) {
  output::Json body = scrapeRequest(url, maxImages);
  nlohmann::json answer;
  if (Error e = client.Post(ctx, api::ScrapePath(workspaceID), &body, &answer)) {
    return e;
  }
  Result<scrapeData> d = decodeScrapeResponse(answer);
  // Only decoding failures gain this prefix; an error from the post is returned as it came.
  if (!d.ok()) return d.err.Wrap("failed to decode scrape response");
  return d;
}

// Saves the images one after another, so entry i of the result belongs to images[i]. A failure
// returns only the error, and files saved before it stay on disk.
Result<std::vector<std::string>> DownloadScrapedImages(const api::Context& ctx, api::Client& client,
                                                       const std::string& dir, const std::vector<std::string>& images) {
  if (Error e = util::MkdirAll(dir, 0755)) return e.Wrap("failed to create output dir");
  std::vector<std::string> saved;
  saved.reserve(images.size());
  for (size_t i = 0; i < images.size(); i++) {
    const int n = static_cast<int>(i) + 1;
    std::string path = util::JoinPath(dir, scrapeImageFileName(n, images[i]));
    generation::DownloadOptions opts;
    // Names restart at img_1 on each call, so a second run into the same directory meets its
    // earlier files.
    opts.Overwrite = true;
    Result<generation::DownloadResult> r = generation::DownloadAssetWithInfoOptions(ctx, client, images[i], path, opts);
    if (!r.ok()) return r.err.Wrap("failed to download image " + std::to_string(n));
    // The file is named after what the server says it is (a PNG is never
    // img_1.jpg); an unknown type keeps the name from the address.
    std::string savedPath = r.value.Path;
    const std::string wanted = generation::ExtFromContentType(r.value.ContentType);
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is taken as
    // the name.
    const std::string base = savedPath.substr(savedPath.rfind('/') + 1);
    std::string have = base.rfind('.') == std::string::npos ? "" : util::ToLower(base.substr(base.rfind('.')));
    // Treats both spellings as one type, so img_1.jpeg is not renamed when .jpg is wanted.
    if (have == ".jpeg") have = ".jpg";
    if (!wanted.empty() && have != wanted) {
      // Keeps the number and changes only the extension: img_1.jpg with .png wanted becomes
      // img_1.png. The returned path must follow the rename, since the old name no longer exists.
      std::string renamed = util::JoinPath(dir, "img_" + std::to_string(n) + wanted);
      if (::rename(savedPath.c_str(), renamed.c_str()) != 0) {
        return SystemError("rename", savedPath, errno).Wrap("failed to download image " + std::to_string(n));
      }
      savedPath = std::move(renamed);
    }
    saved.push_back(savedPath);
  }
  return saved;
}

}  // namespace quorvel::scrape
