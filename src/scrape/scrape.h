// Scraping a web page through the service: the request, the extracted
// product record, the short summary printed by default, the default output
// directory of the pictures and their numbered download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/json.h"
#include "util/error.h"

namespace quorvel::api {
class Client;
struct Context;
}  // namespace quorvel::api

namespace quorvel::scrape {

inline constexpr int64_t kDefaultScrapeMaxImages = 12;
// The summary's description is cut to this many characters (code points).
inline constexpr size_t kScrapeDescriptionLimit = 280;

// The product data the service extracted from a page.
struct scrapeData {
  std::string url;
  std::string title;
  std::string description;
  std::string price;
  std::string currency;
  std::vector<std::string> images;  // in page order
  std::string markdown;
  std::string provider;
};

// The request body {url, max_images}; maxImages is sent as given.
output::Json scrapeRequest(const std::string& url, int64_t maxImages);

// Reads the service's answer {success, data}: keys not declared are
// ignored, a value of the wrong JSON type is an error.
Result<scrapeData> decodeScrapeResponse(const nlohmann::json& answer);

// The full record (`scrape --json`): every key, always present.
output::Json scrapeDataRecord(const scrapeData& d);

// s when it has at most maxRunes characters; otherwise its first maxRunes
// characters followed by "...". An invalid byte counts as one character.
std::string truncateRunes(std::string_view s, size_t maxRunes);

// "<price> <currency>" without surrounding white space, so a missing price
// or currency leaves no stray blank ("" when both are empty).
std::string scrapePriceText(const std::string& price, const std::string& currency);

// The default summary: success, url, title, price (omitted when empty),
// description (truncated), image_count, provider (omitted when empty),
// downloaded_images (only with download, omitted when empty).
output::Json scrapeSummary(const scrapeData& d, bool download, const std::vector<std::string>& downloaded);

// The value of QUORVEL_OUTPUT_DIR, trimmed, with "scrape" appended; when it
// is blank, "output/scrape" in the home directory (the same place for the
// agent runtime, whose HOME is /root), or "output/scrape" without a home.
std::string defaultScrapeOutputDir(std::string_view outputDirEnv, std::string_view home);

// "img_<n>" plus the extension of the URL's path, ".jpg" when it has none.
std::string scrapeImageFileName(int n, const std::string& imageURL);

// POST /workspaces/{ws}/scrape. Errors of the client come back unchanged;
// an answer that does not decode gives "failed to decode scrape response: ...".
Result<scrapeData> Scrape(const api::Context& ctx, const api::Client& client, const std::string& workspaceID,
                          const std::string& url, int64_t maxImages);

// Creates dir (and parents, 0755) and downloads each image in order, one
// after another, to dir/scrapeImageFileName(n, url), replacing a file of that
// name. Each file is whole or absent. Returns the paths written; the first
// failure stops and gives "failed to download image <n>: <cause>" (files
// written before it stay); "failed to create output dir: <cause>".
Result<std::vector<std::string>> DownloadScrapedImages(const api::Context& ctx, api::Client& client,
                                                       const std::string& dir, const std::vector<std::string>& images);

}  // namespace quorvel::scrape
