// The web side of the stand-in: the web app's sign-in pages, a small shop
// whose product pages can be scraped, and the extraction of product data from
// a fetched page.
#pragma once

#include <string>
#include <vector>

#include "text.h"

namespace standin {

struct Product {
  std::string slug, title, description, price, currency;
  int images = 0;  // pictures at /shop/images/<slug>/<n>.png (the last one without extension)
  bool bareImages = false;  // every picture published without extension
};

// The address of picture n (1-based) of a product, relative to the shop's host.
std::string ProductImagePath(const Product& p, int n);

const std::vector<Product>& Products();
const Product* FindProduct(const std::string& slug);

std::string ShopIndexPage();
std::string ProductPage(const Product& p);
// A gallery page with `count` pictures at /shop/gallery/images/<n>.png; with
// bytes >= 0 each picture is that many synthetic bytes (download benchmarks).
std::string GalleryPage(int count, long long bytes);

// The CLI sign-in page: shows the signed-in user and posts `payload` to the
// loopback callback on `port` with fetch. With autoSubmit the post happens on load.
std::string CliSignInPage(int port, const Json& payload, bool autoSubmit);
// The remote sign-in page: shows the token text to paste into `quorvel login --token`.
std::string RemoteSignInPage(const std::string& tokenText, const std::string& email, const std::string& workspace);
std::string ErrorPage(const std::string& title, const std::string& message);

struct ScrapedPage {
  std::string title, description, price, currency, markdown;
  std::vector<std::string> images;  // absolute URLs, in page order, without repeats
};

// Reads title, description, price, currency, pictures and a Markdown rendering
// from an HTML page fetched from pageUrl (relative picture URLs are resolved
// against it).
ScrapedPage ExtractProduct(const std::string& html, const std::string& pageUrl);
// Resolves a reference (absolute, host-relative or path-relative) against a page URL.
std::string ResolveUrl(const std::string& base, const std::string& ref);

}  // namespace standin
