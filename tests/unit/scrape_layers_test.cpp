// Pure pieces of `scrape` and `layers`: answer decoding, the summary with its
// truncated description and price text, the numbered picture names, the
// default output directory, the layer count, caption and file names, and
// the lexical path cleaning they rely on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "generation/layers.h"
#include "scrape/scrape.h"
#include "output/json.h"
#include "util/path.h"

using namespace quorvel::generation;
using namespace quorvel::scrape;
using quorvel::output::EncodeJSON;
using quorvel::output::Json;

namespace {

// Feeds tables of inputs to the functions behind the two commands and compares exact results.
// Records are compared as compact JSON text, so the order of keys and the absence of a key count
// as much as the values. The path rules checked first return in the layer file names and the
// default output directory further down. The tests share no state, so they can run in any order.
TEST(PathHelpers, CleanAndJoin) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {".", "layer_1.png", "layer_1.png"},
      {"./out", "layer_1.png", "out/layer_1.png"},
      {"out/", "layer_1.png", "out/layer_1.png"},
      {"a//b/./c/..", "x", "a/b/x"},
      {"/", "x", "/x"},
      {"/..", "x", "/x"},
      {"../../a", "x", "../../a/x"},
      {"a/../..", "x", "../x"},
      {"", "x", "x"},
      {"dir", "", "dir"},
      {"/root/output", "scrape", "/root/output/scrape"},
  };
  // Cleaning works on the text alone: in "a//b/./c/.." the double slash shrinks, the dot goes and
  // "c/.." cancels out, which leaves "a/b". A ".." above the root is dropped, but at the front of
  // a relative path it has to stay.
  for (const auto& c : cases) EXPECT_EQ(quorvel::util::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  EXPECT_EQ(quorvel::util::CleanPath(""), ".");
  EXPECT_EQ(quorvel::util::CleanPath("a/.."), ".");
  EXPECT_EQ(quorvel::util::CleanPath("//a//"), "/a");
}

TEST(ScrapeSummary, TruncatesDescriptionByCodePoints) {
  const std::string a280(280, 'a');
  std::string e280;  // 280 two-byte characters
  // Two bytes a character make 560 bytes, so a limit that counted bytes would cut this text in
  // half.
  for (int i = 0; i < 280; i++) e280 += "\xc3\xa9";
  struct Case {
    std::string in, want;
  } cases[] = {
      {a280, a280},
      {a280 + "b", a280 + "..."},
      {e280, e280},
      {e280 + "\xe2\x82\xac", e280 + "..."},
      {std::string(279, 'a') + "\xe2\x82\xac" + "z", std::string(279, 'a') + "\xe2\x82\xac..."},
      {"", ""},
  };
  // The limit covers the text kept, not the dots: 281 characters become 280 and "...", while
  // exactly 280 stay as they are. In the fifth row the three-byte character is the 280th and is
  // kept whole.
  for (const auto& c : cases) EXPECT_EQ(truncateRunes(c.in, kScrapeDescriptionLimit), c.want) << c.in.size();
  // An invalid byte counts as one character and is never split from the rest.
  EXPECT_EQ(truncateRunes("ab\xff" "cd", 3), "ab\xff...");
  EXPECT_EQ(truncateRunes("ab\xff", 3), "ab\xff");
}

TEST(ScrapeSummary, PriceTextTrimmedAsAWhole) {
  struct Case {
    const char* price;
    const char* currency;
    const char* want;
  } cases[] = {
      {"34.50", "", "34.50"},   {"", "EUR", "EUR"},        {"", "", ""},
      {"89.00", "EUR", "89.00 EUR"}, {" 12 ", " USD\n", "12   USD"}, {"  ", "\t", ""},
  };
  // Price and currency are joined by one space and only then trimmed. " 12 " and " USD\n" thus
  // keep three spaces between them, and a missing half leaves no stray space at either end.
  for (const auto& c : cases) EXPECT_EQ(scrapePriceText(c.price, c.currency), c.want) << c.price << "|" << c.currency;
}

TEST(ScrapeSummary, KeysOrderAndOmissions) {
  scrapeData d;
  d.url = "http://127.0.0.1/p";
  d.title = "Lamp";
  d.description = "x";
  d.images = {"http://h/1.png", "http://h/2"};
  // Nothing optional: no price, no provider, no downloads.
  EXPECT_EQ(EncodeJSON(scrapeSummary(d, false, {}), false),
            R"({"success":true,"url":"http://127.0.0.1/p","title":"Lamp","description":"x","image_count":2})");
  // With no currency set the price stands alone. Its key belongs between title and description,
  // not at the end.
  d.price = "34.50";
  d.provider = "reader";
  // Downloaded paths appear only with the download flag, and only when there are some.
  EXPECT_EQ(EncodeJSON(scrapeSummary(d, false, {"/d/img_1.png"}), false),
            R"({"success":true,"url":"http://127.0.0.1/p","title":"Lamp","price":"34.50","description":"x",)"
            R"("image_count":2,"provider":"reader"})");
  EXPECT_FALSE(scrapeSummary(d, true, {}).contains("downloaded_images"));
  EXPECT_EQ(scrapeSummary(d, true, {"/d/img_1.png", "/d/img_2.jpg"})["downloaded_images"],
            Json::parse(R"(["/d/img_1.png","/d/img_2.jpg"])"));
}

TEST(ScrapeResponse, DecodesLenientlyAndStrictAboutTypes) {
  auto ok = decodeScrapeResponse(nlohmann::json::parse(R"({"success":true,"extra":{"x":1},"data":{
      "url":"u","title":"t","description":"d","price":"1","currency":"EUR","images":["a","b"],
      "markdown":"# t","provider":"p","unknown":[1,2]}})"));
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  EXPECT_EQ(EncodeJSON(scrapeDataRecord(ok.value), false),
            R"({"url":"u","title":"t","description":"d","price":"1","currency":"EUR","images":["a","b"],)"
            R"("markdown":"# t","provider":"p"})");

  // Missing members print as empty values, never as absent keys or null.
  auto empty = decodeScrapeResponse(nlohmann::json::parse(R"({"data":{"images":null}})"));
  // This answer has no "success" member and a null image list; neither is an error, and the null
  // reads as an empty list.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(EncodeJSON(scrapeDataRecord(empty.value), false),
            R"({"url":"","title":"","description":"","price":"","currency":"","images":[],"markdown":"",)"
                R"("provider":""})");

  const char* bad[] = {
      R"([1])",
      R"({"success":"yes","data":{}})",
      R"({"data":"text"})",
      R"({"data":{"price":12.5}})",
      R"({"data":{"images":"a.png"}})",
      R"({"data":{"images":["a",3]}})",
      R"({"data":{"title":{"x":1}}})",
  };
  // Each row has one value of the wrong type, and the whole answer must be refused rather than the
  // value converted or dropped; a single number among the image strings is enough.
  for (const char* b : bad) EXPECT_FALSE(decodeScrapeResponse(nlohmann::json::parse(b)).ok()) << b;
}

TEST(ScrapeRequest, SendsMaxImagesUnchanged) {
  for (int64_t n : {int64_t{12}, int64_t{6}, int64_t{0}, int64_t{-3}}) {
    // Zero and negative counts go out as they are, so no range is applied at this step.
    EXPECT_EQ(EncodeJSON(scrapeRequest("http://x/p", n), false),
              R"({"url":"http://x/p","max_images":)" + std::to_string(n) + "}");
  }
}

TEST(ScrapeDownloads, DefaultDirectoryAndFileNames) {
  // Without QUORVEL_OUTPUT_DIR: under the home of whoever runs it.
  EXPECT_EQ(defaultScrapeOutputDir("", "/root"), "/root/output/scrape");
  // A setting of nothing but white space counts as unset, so the home directory is used.
  EXPECT_EQ(defaultScrapeOutputDir(" \t", "/home/ann/"), "/home/ann/output/scrape");
  EXPECT_EQ(defaultScrapeOutputDir("", ""), "output/scrape");
  // A real setting is trimmed and replaces the home part, but "scrape" is still added below it.
  EXPECT_EQ(defaultScrapeOutputDir(" /work/turn-out \n", "/home/ann"), "/work/turn-out/scrape");
  EXPECT_EQ(defaultScrapeOutputDir("/work/turn-out/", "/home/ann"), "/work/turn-out/scrape");

  struct Case {
    int n;
    const char* url;
    const char* want;
  } cases[] = {
      {1, "http://h/shop/images/a/1.png", "img_1.png"},
      {2, "http://h/shop/images/a/2", "img_2.jpg"},
      {3, "http://h/pic.webp?w=200#top", "img_3.webp"},
      {4, "http://h/dir.v2/pic", "img_4.jpg"},
      {12, "https://cdn.example.com/x/photo.JPEG", "img_12.JPEG"},
  };
  // Only the extension comes from the address, and only from its last path segment without query
  // or fragment. The dot in "dir.v2/pic" therefore does not count and the name falls back to .jpg,
  // while .JPEG keeps its case.
  for (const auto& c : cases) EXPECT_EQ(scrapeImageFileName(c.n, c.url), c.want) << c.url;
}

TEST(Layers, CountClampedAndCaptionTrimmed) {
  struct Case {
    int64_t count;
    const char* prompt;
    const char* want;
  } cases[] = {
      {1, "", R"({"num_outputs":2})"},
      {-5, "  ", R"({"num_outputs":2})"},
      {2, "\t\n", R"({"num_outputs":2})"},
      {kDefaultLayerCount, " poster ", R"({"num_outputs":6,"prompt":"poster"})"},
      {10, "a b", R"({"num_outputs":10,"prompt":"a b"})"},
      {40, "x", R"({"num_outputs":10,"prompt":"x"})"},
  };
  for (const auto& c : cases) {
    nlohmann::json input = nlohmann::json::object();
    putLayersInput(input, c.count, c.prompt);
    // Counts are held between 2 and 10: -5 becomes 2 and 40 becomes 10. A prompt that is blank
    // after trimming leaves its key out altogether.
    EXPECT_EQ(EncodeJSON(Json(input), false), c.want) << c.count << " '" << c.prompt << "'";
  }
}

TEST(Layers, FilePathsAndSources) {
  EXPECT_EQ(layerFilePath(".", 1), "layer_1.png");
  EXPECT_EQ(layerFilePath("  ", 2), "layer_2.png");
  EXPECT_EQ(layerFilePath("./out", 3), "out/layer_3.png");
  EXPECT_EQ(layerFilePath(" /tmp/x/ ", 10), "/tmp/x/layer_10.png");

  Asset both, pathOnly, none;
  both.asset_url = "http://s/u.png";
  both.asset_path = "/p";
  pathOnly.asset_path = "/workspaces/w/multimedia/generations/j/asset";
  // The address wins when both are set; the path is the fallback, and neither gives an empty
  // string.
  EXPECT_EQ(layerAssetSource(both), "http://s/u.png");
  EXPECT_EQ(layerAssetSource(pathOnly), pathOnly.asset_path);
  EXPECT_EQ(layerAssetSource(none), "");
}

TEST(Layers, ResultRecord) {
  EXPECT_EQ(EncodeJSON(layersResult("job-1", {}), false),
            R"({"success":true,"job_id":"job-1","model":"qwen-image-layered","layer_count":0,"files":[]})");
  // Each file keeps its own layer number, so a gap (1, then 3) stays visible while layer_count
  // says 2. The second size does not fit in 32 bits and must still print in full.
  EXPECT_EQ(EncodeJSON(layersResult("job-2", {{1, "layer_1.png", 10}, {3, "layer_3.png", 5000000000}}), false),
            R"({"success":true,"job_id":"job-2","model":"qwen-image-layered","layer_count":2,"files":[)"
            R"({"layer":1,"file":"layer_1.png","size_bytes":10},{"layer":3,"file":"layer_3.png",)"
                R"("size_bytes":5000000000}]})");
}

}  // namespace
