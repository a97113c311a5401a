// `quorvel scrape <url>`: the service reads a web page and extracts product
// data; with --download the pictures are saved, numbered in page order, for
// use as references in image generation.
#include "commands/scrape.h"

#include <vector>

#include "api/client.h"
#include "api/context.h"
#include "commands/classify.h"
#include "commands/interrupt.h"
#include "scrape/scrape.h"
#include "output/output.h"
#include "util/env.h"
#include "util/strings.h"

namespace quorvel::commands {

void scrapeRun(scrapeOptions& o) {
  const std::string url(util::TrimSpace(o.url));
  if (url.empty()) output::FailValidation("url is required");
  const std::string workspace = o.f->WorkspaceOrFail();
  api::Client client = o.f->NewClient();
  // Ctrl-C or SIGTERM cancels the request or the picture being saved (its
  // temporary file goes); the command ends with its interruption document.
  InterruptScope interrupt(*o.f);
  const api::Context& ctx = interrupt.Context();

  Result<scrape::scrapeData> data = scrape::Scrape(ctx, client, workspace, url, o.maxImages);
  if (!data.ok()) {
    interrupt.FailIfInterrupted(nullptr);
    handleGenerateError(data.err, o.f->Now());
  }

  std::vector<std::string> saved;
  if (o.download) {
    auto r = scrape::DownloadScrapedImages(ctx, client, o.outputDir, data.value.images);
    if (!r.ok()) {
      interrupt.FailIfInterrupted(nullptr);
      output::Fail(r.err);
    }
    saved = std::move(r.value);
    for (const auto& path : saved) o.f->FileSaved(path);
  }
  if (o.json) {
    output::Print(o.f->io.out, scrape::scrapeDataRecord(data.value));
  } else {
    output::PrintRaw(o.f->io.out, scrape::scrapeSummary(data.value, o.download, saved));
  }
}

std::unique_ptr<cli::Command> scrapeCmd(Factory& f, RunFunc<scrapeOptions> runF) {
  auto o = newOptions<scrapeOptions>(f);
  auto c = std::make_unique<cli::Command>(
      "scrape [url]", "Scrape a web page for product data and images", cli::Args::Exactly(1),
      runWith(o, std::move(runF), scrapeRun,
              [](scrapeOptions& opts, const std::vector<std::string>& args) { opts.url = args[0]; }));
  c->toolHelp =
      "Read a web page and extract its title, price, description, images and text, and with download: "
      "true save its images. Use it to gather product details or reference pictures; saved images can "
      "go to {image} as ref.";
  c->argHelp = {{"url", "The address of the web page (http or https)"}};
  c->longHelp =
      "Scrape a web page and extract structured data (title, price, description,\n"
      "images, markdown) using AI.\n"
      "\n"
      "Use this to pull reference images and product details from a URL, then feed the\n"
      "downloaded images into image generation/compositing:\n"
      "\n"
      "  quorvel scrape <url> --download\n"
      "  quorvel image \"...\" --ref \"$QUORVEL_OUTPUT_DIR/scrape/img_1.jpg\"\n"
      "\n"
      "Examples:\n"
      "  quorvel scrape \"https://example.com/product\"\n"
      "  quorvel scrape \"https://example.com/product\" --json\n"
      "  quorvel scrape \"https://example.com/product\" --download --max-images 6";
  c->BoolVar(&o->download, "download", 0, false, "Download scraped images locally");
  // The default names the turn's output directory as the tree is built, so
  // the help shows where the pictures will land.
  c->StringVar(&o->outputDir, "output-dir", 'o',
               scrape::defaultScrapeOutputDir(f.vars.Get(env::kEnvOutputDir), f.vars.Get(env::kEnvHome)),
               "Directory for downloaded images");
  c->IntVar(&o->maxImages, "max-images", 0, scrape::kDefaultScrapeMaxImages, "Maximum number of images to extract");
  c->BoolVar(&o->json, "json", 0, false, "Print the raw structured JSON result");
  return c;
}

}  // namespace quorvel::commands
