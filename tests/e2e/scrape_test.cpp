// `quorvel scrape` through the real binary against the stand-in, which reads
// its own shop pages: the summary and the full record, the numbered picture
// downloads (whole or absent, replacing earlier ones), failures, and that a
// picture on another origin never receives the bearer token.
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/standin_control.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qvtest::ControlJSON;
using qvtest::FileExists;
using qvtest::ReadFile;
using qvtest::ReceivedRequests;
using qvtest::RunResult;
using qvtest::WriteFile;

class ScrapeTest : public qvtest::E2ETest {
 protected:
  qvtest::StandIn& S() { return UseStandIn(); }
  std::string page(const std::string& slug) { return S().url() + "/shop/products/" + slug; }

  // The bytes the stand-in serves at an absolute URL on one of its origins.
  static std::string fetch(const std::string& url) {
    size_t hostStart = url.find("://") + 3;
    size_t pathStart = url.find('/', hostStart);
    httplib::Client c(url.substr(0, pathStart));
    auto res = c.Get(url.substr(pathStart));
    // This has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string. With no response the test is marked failed and the caller
    // gets an empty body.
    EXPECT_TRUE(res && res->status == 200) << url;
    return res ? res->body : "";
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    // The iterator throws if the directory does not exist, so a call to this helper also requires
    // that it was created.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets callers compare against a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Checks a failed run by its exit status and by the JSON document it prints. The message is
  // compared in full, so texts that vary by system need a prefix check instead.
  static void expectError(const RunResult& r, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.out << r.err;
    json doc = r.json();
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["error"]["code"], code) << r.out;
    EXPECT_EQ(doc["error"]["message"], message) << r.out;
  }

  // The bodies of the scrape requests received so far.
  std::vector<json> scrapeBodies() {
    std::vector<json> out;
    // The log is oldest first, so front() is a test's first scrape and back() its latest. Both
    // need at least one recorded request, since the list may be empty.
    for (const auto& r : ReceivedRequests(S(), "/workspaces/*/scrape", "POST")) out.push_back(r["body"]);
    return out;
  }
};

TEST_F(ScrapeTest, SummaryIsTheBareRecordWithShortDescription) {
  // The blanks around the address are deliberate: the url in the summary and in the recorded
  // request must both come back without them.
  RunResult r = Run({"scrape", "  " + page("trail-runner-gtx") + " "});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // ordered_json keeps the keys as printed. Plain json would sort them and hide a change in the
  // output order.
  ordered_json doc = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"success", "url", "title", "price", "description", "image_count", "provider"}));
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(doc["url"], page("trail-runner-gtx"));
  EXPECT_EQ(doc["title"], "Trail Runner GTX");
  EXPECT_EQ(doc["price"], "129.95 USD");
  EXPECT_EQ(doc["image_count"], 3);
  EXPECT_EQ(doc["provider"], "standin-reader");
  // The page's description is longer than 280 characters and holds
  // characters outside ASCII, each counted as one: 280 are kept, then "...".
  RunResult js = Run({"scrape", page("trail-runner-gtx"), "--json"});
  ASSERT_EQ(js.status, 0) << js.out;
  const std::string full = js.json()["data"]["description"].get<std::string>();
  // Guards the test data: without a two-byte character in the text, counting bytes and counting
  // characters could not differ.
  ASSERT_NE(full.find("caf\xc3\xa9"), std::string::npos);
  size_t cut = 0;
  // Walks 280 UTF-8 characters, using each lead byte to tell the length: below 0x80 is one byte,
  // 0xC3 falls below 0xE0 and is two. "café" is thus 4 characters but moves cut by 1+1+1+2 = 5
  // bytes.
  for (int chars = 0; chars < 280; chars++) {
    unsigned char c = static_cast<unsigned char>(full[cut]);
    cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  // Text must remain after the 280th character, otherwise nothing is shortened and the "..."
  // expected below would be wrong.
  ASSERT_LT(cut, full.size());
  EXPECT_EQ(doc["description"], full.substr(0, cut) + "...");
  // The request: the trimmed URL and the default of 12 pictures.
  EXPECT_EQ(scrapeBodies().front(), (json{{"url", page("trail-runner-gtx")}, {"max_images", 12}}));
}

TEST_F(ScrapeTest, PriceAndOmittedKeys) {
  struct Case {
    std::string slug;
    json price;  // null: no price key
    int images;
  } cases[] = {
      {"ceramic-pour-over", "34.50", 2},  // a price without currency: no trailing blank
      {"aurora-desk-lamp", "89.00 EUR", 4},
      {"gift-card", nullptr, 0},
  };
  for (const auto& c : cases) {
    RunResult r = Run({"scrape", page(c.slug)});
    ASSERT_EQ(r.status, 0) << r.out;
    json doc = r.json();
    // A missing key is turned into a null value so that it equals the nullptr of the gift-card
    // case.
    EXPECT_EQ(doc.contains("price") ? doc["price"] : json(), c.price) << c.slug;
    EXPECT_EQ(doc["image_count"], c.images) << c.slug;
    EXPECT_FALSE(doc.contains("downloaded_images")) << c.slug;
  }
}

TEST_F(ScrapeTest, JsonPrintsTheFullRecordInAnEnvelope) {
  RunResult r = Run({"scrape", page("ceramic-pour-over"), "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  ordered_json doc = r.json();
  EXPECT_EQ(doc["success"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "title", "description", "price", "currency", "images", "markdown",
                                            "provider"}));
  // The full record keeps price and currency apart and prints the currency even when empty,
  // whereas the summary joins them and shows just "34.50" for this product.
  EXPECT_EQ(doc["data"]["currency"], "");
  EXPECT_EQ(doc["data"]["images"].size(), 2u);
  EXPECT_NE(doc["data"]["markdown"].get<std::string>().find("# Ceramic Pour-Over Set"), std::string::npos);
  // A page without pictures still prints the key, as an empty array.
  RunResult empty = Run({"scrape", page("gift-card"), "--json"});
  EXPECT_EQ(empty.json()["data"]["images"], ordered_json::array()) << empty.out;
}

TEST_F(ScrapeTest, MaxImagesIsSentUnchanged) {
  // Zero and negative limits are included to show that the command neither rejects nor clamps
  // them; judging the number is left to the service.
  for (const char* n : {"6", "0", "-3"}) {
    RunResult r = Run({"scrape", page("aurora-desk-lamp"), "--max-images", n});
    EXPECT_EQ(r.status, 0) << r.out;
    // back() is the request made by the run just above, as the log is oldest first.
    EXPECT_EQ(scrapeBodies().back()["max_images"], std::stoi(n));
  }
  // This page yields 4 pictures under the default limit, so a count of 2 shows that the limit took
  // effect.
  RunResult two = Run({"scrape", page("aurora-desk-lamp"), "--max-images", "2"});
  EXPECT_EQ(two.json()["image_count"], 2);
}

TEST_F(ScrapeTest, DownloadsIntoTheTurnOutputDirectoryOrTheFlag) {
  const std::string turnOut = root_ + "/turn-output";
  // The variable's value is padded with blanks that must be trimmed. Its directory gets a "scrape"
  // subdirectory, while a directory given with -o is used as it is.
  RunResult r = Run({"scrape", page("trail-runner-gtx"), "--download"}, {{"QUORVEL_OUTPUT_DIR", " " + turnOut + " "}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json doc = r.json();
  const std::string dir = turnOut + "/scrape";
  // Every picture is named after the type it is served as (PNG here), the
  // one whose address has no extension too.
  EXPECT_EQ(doc["downloaded_images"], (json{dir + "/img_1.png", dir + "/img_2.png", dir + "/img_3.png"}));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"img_1.png", "img_2.png", "img_3.png"}));
  EXPECT_EQ(qvtest::FileMode(dir), 0755u);
  // A second scrape without --download supplies the picture addresses, since the summary has just
  // a count. Entry i of that list belongs to the file numbered i + 1.
  json images = Run({"scrape", page("trail-runner-gtx"), "--json"}).json()["data"]["images"];
  for (size_t i = 0; i < images.size(); i++) {
    EXPECT_EQ(ReadFile(doc["downloaded_images"][i]), fetch(images[i])) << i;
  }

  // -o wins over the variable; pictures without extension are named by their type.
  const std::string flagDir = root_ + "/flag/nested";
  RunResult o = Run({"scrape", page("linen-tote"), "--download", "-o", flagDir}, {{"QUORVEL_OUTPUT_DIR", turnOut}});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.json()["downloaded_images"], (ordered_json{flagDir + "/img_1.png", flagDir + "/img_2.png"}));
  // The three files are those of the first run; a fourth would mean that the variable's directory
  // was still written to despite -o.
  EXPECT_EQ(entries(dir).size(), 3u) << "nothing more in the variable's directory";
}

TEST_F(ScrapeTest, HelpShowsTheDefaultDirectory) {
  RunResult set = Run({"scrape", "--help"}, {{"QUORVEL_OUTPUT_DIR", "/work/turn-7"}});
  EXPECT_NE(set.out.find("(default \"/work/turn-7/scrape\")"), std::string::npos) << set.out;
  RunResult unset = Run({"scrape", "--help"});
  EXPECT_NE(unset.out.find("(default \"" + home_ + "/output/scrape\")"), std::string::npos) << unset.out;
}

TEST_F(ScrapeTest, ASecondDownloadReplacesTheFiles) {
  const std::string dir = root_ + "/again";
  ASSERT_EQ(Run({"scrape", page("aurora-desk-lamp"), "--download", "-o", dir}).status, 0);
  // Keeps the genuine bytes before the file is overwritten, so the second download can be checked
  // for restoring them.
  const std::string first = ReadFile(dir + "/img_1.png");
  WriteFile(dir + "/img_1.png", "stale");
  // Planted under the .jpg name that the fourth picture passes through before it is renamed to
  // match its type, so a leftover there must not block the download or survive it.
  WriteFile(dir + "/img_4.jpg", "stale");
  RunResult again = Run({"scrape", page("aurora-desk-lamp"), "--download", "-o", dir});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(ReadFile(dir + "/img_1.png"), first);
  // The stale img_4.jpg was replaced, and the PNG it now holds renamed.
  EXPECT_FALSE(FileExists(dir + "/img_4.jpg"));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"img_1.png", "img_2.png", "img_3.png", "img_4.png"}));
}

TEST_F(ScrapeTest, PageWithoutPicturesCreatesTheDirectoryOnly) {
  const std::string dir = root_ + "/none/here";
  RunResult r = Run({"scrape", page("gift-card"), "--download", "-o", dir});
  ASSERT_EQ(r.status, 0) << r.out;
  // With nothing downloaded the key is left out rather than printed as an empty array.
  EXPECT_FALSE(r.json().contains("downloaded_images"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(entries(dir).empty());
}

TEST_F(ScrapeTest, DownloadWithJsonSavesButPrintsTheRecord) {
  const std::string dir = root_ + "/both";
  RunResult r = Run({"scrape", page("ceramic-pour-over"), "--download", "--json", "-o", dir});
  ASSERT_EQ(r.status, 0) << r.out;
  // --json decides what is printed and --download what is saved: the record stays free of local
  // paths although the files are written.
  EXPECT_FALSE(r.json()["data"].contains("downloaded_images"));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"img_1.png", "img_2.png"}));
}

TEST_F(ScrapeTest, AFailedPictureLeavesEarlierOnesAndNoPartialFile) {
  const std::string dir = root_ + "/fail";
  // The second picture breaks off after part of its body, every time it is
  // asked for; the third is never asked for.
  ControlJSON(S(), "POST", "/__control/faults",
              {{"method", "GET"}, {"path", "/shop/images/aurora-desk-lamp/2.png"}, {"drop_after_bytes", 100},
               {"count", -1}});
  RunResult r = Run({"scrape", page("aurora-desk-lamp"), "--download", "-o", dir});
  EXPECT_EQ(r.status, 1) << r.out;
  json doc = r.json();
  EXPECT_EQ(doc["error"]["code"], "INTERNAL");
  // rfind with position 0 tests for a prefix. The rest of the message describes the broken
  // transfer and is not pinned down here.
  EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind("failed to download image 2: ", 0), 0u) << r.out;
  EXPECT_EQ(entries(dir), std::vector<std::string>{"img_1.png"});
  // Pictures are fetched in order and the first failure ends the run, so the third one is never
  // requested.
  EXPECT_TRUE(ReceivedRequests(S(), "/shop/images/aurora-desk-lamp/3.png").empty());

  ControlJSON(S(), "POST", "/__control/faults",
              {{"method", "GET"}, {"path", "/shop/images/aurora-desk-lamp/1.png"}, {"status", 404}, {"body", "gone"}});
  expectError(Run({"scrape", page("aurora-desk-lamp"), "--download", "-o", root_ + "/fail2"}), 1, "INTERNAL",
              "failed to download image 1: download failed (404): gone");
  // The directory is created before the first download, so it exists but stays empty when picture
  // 1 fails.
  EXPECT_TRUE(entries(root_ + "/fail2").empty());
}

TEST_F(ScrapeTest, OutputDirectoryThatCannotBeMade) {
  // A regular file stands where a parent directory is needed, which makes creating "plain/sub"
  // fail.
  WriteFile(root_ + "/plain", "x");
  RunResult r = Run({"scrape", page("aurora-desk-lamp"), "--download", "-o", root_ + "/plain/sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"]["message"].get<std::string>().rfind("failed to create output dir: ", 0), 0u) << r.out;
  // The directory is made before any picture is requested, so this failure costs no downloads.
  EXPECT_TRUE(ReceivedRequests(S(), "/shop/images/*").empty());
}

TEST_F(ScrapeTest, RefusalsAndBlankURL) {
  S();
  expectError(Run({"scrape", "  "}), 3, "VALIDATION_ERROR", "url is required");
  EXPECT_TRUE(scrapeBodies().empty());
  // The service's refusals are classified like a refused generation.
  expectError(Run({"scrape", "https://example.com/product"}), 3, "VALIDATION_ERROR",
              "request failed (400): scrape failed: the local stand-in reaches only http pages on this machine");
  ControlJSON(S(), "POST", "/__control/faults",
              {{"path", "/workspaces/*/scrape"}, {"status", 401}, {"body", {{"error", "nope"}}}, {"count", 2}});
  // A 401 gets a fixed message; the "nope" in the response body is not passed on.
  expectError(Run({"scrape", page("gift-card")}), 2, "AUTH_FAILED", "authentication failed");
  ControlJSON(S(), "POST", "/__control/faults",
              {{"path", "/workspaces/*/scrape"}, {"status", 402}, {"body", {{"code", "concurrency_limit_reached"},
                                                                             {"message", "Too many running"}}}});
  // For this 402 the code and message come from the response body, the code in upper case, and the
  // exit status is 6.
  expectError(Run({"scrape", page("gift-card")}), 6, "CONCURRENCY_LIMIT_REACHED", "Too many running");
  expectError(Run({"scrape", page("no-such-product")}), 1, "INTERNAL",
              "request failed (502): scrape failed: " + page("no-such-product") + " answered 404");

  // No workspace anywhere.
  env_.erase("QUORVEL_WORKSPACE");
  RunResult noWs = Run({"scrape", page("gift-card")});
  EXPECT_EQ(noWs.status, 2) << noWs.out;
  EXPECT_EQ(noWs.json()["error"]["code"], "AUTH_FAILED");
}

// Pictures on another origin than the API's never get the bearer token;
// the API's own origin does.
TEST_F(ScrapeTest, TheTokenStaysWithTheAPIOrigin) {
  S();
  qvtest::StandIn shop({"--job-seconds", "0", "--no-seed"});
  const std::string dir = root_ + "/third";
  RunResult r = Run({"scrape", shop.url() + "/shop/products/ceramic-pour-over", "--download", "-o", dir});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"img_1.png", "img_2.png"}));
  auto picked = ReceivedRequests(shop, "/shop/images/*");
  // Without this count the loop below would pass on an empty list and prove nothing.
  ASSERT_EQ(picked.size(), 2u);
  for (const auto& req : picked) EXPECT_EQ(req["authorization"], "") << req.dump();

  // The same product from the API's own origin is the counterpart: here the token must be sent, so
  // the check above cannot pass merely because downloads never carry it.
  ASSERT_EQ(Run({"scrape", page("ceramic-pour-over"), "--download", "-o", root_ + "/own"}).status, 0);
  auto own = ReceivedRequests(S(), "/shop/images/*");
  ASSERT_EQ(own.size(), 2u);
  for (const auto& req : own) EXPECT_EQ(req["authorization"], std::string("Bearer ") + qvtest::StandIn::kToken);
}

}  // namespace
