// Asset downloads: the answer body streams straight into a temporary file
// next to the target, which is installed in one step once it is whole.
#include "generation/download.h"

#include <sys/stat.h>

#include <cerrno>

#include "api/client.h"
#include "api/filesink.h"
#include "util/fileio.h"
#include "util/pendingfile.h"
#include "util/strings.h"

namespace quorvel::generation {

namespace {

// How much of an error answer's body goes into the message.
constexpr size_t kErrorBodyLimit = 64 * 1024;

// The path and the content type of the installed file (its size is left
// to the caller).
Result<DownloadResult> downloadAsset(const api::Context& ctx, api::Client& client, const std::string& assetURL,
                                     const std::string& outputPath, const DownloadOptions& opts) {
  if (assetURL.empty()) return Error("asset URL is required");
  if (outputPath.empty()) return Error("output path is required");

  auto slash = outputPath.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = slash == 0 ? "/" : outputPath.substr(0, slash);
    if (dir != ".") {
      if (Error e = util::MkdirAll(dir, 0755)) return e.Wrap("failed to create directory");
    }
  }

  // A success answer's head names the final path (its type may give the
  // extension); an existing file there is refused before a byte is written.
  std::string finalPath;
  api::FileSink sink(
      [&](const api::ResponseHead& h) -> Result<util::PendingFile> {
        finalPath = FinalDownloadPath(outputPath, assetURL, h.contentType);
        if (!opts.Overwrite) {
          struct stat st {};
          if (lstat(finalPath.c_str(), &st) == 0) return Error(util::AlreadyExistsMessage(finalPath));
          if (errno != ENOENT) return SystemError("lstat", finalPath, errno).Wrap("failed to check output file");
        }
        return util::PendingFile::Create(finalPath);
      },
      opts.OnProgress);
  auto head = client.GetRaw(ctx, assetURL, sink);
  // From here on the pending file (when there is one) removes the temporary
  // file on every way out but a successful install.
  if (!head.ok()) {
    // A transport failure before the body began: the fetch failed.
    if (!sink.refusal() && !sink.file()) return head.err.Wrap("failed to fetch asset");
    return sink.Failure(head.err);
  }
  if (head.value.status >= 400) {
    std::string_view body = sink.errorBody().kept;
    return Error("download failed (" + std::to_string(head.value.status) +
                 "): " + std::string(util::TrimSpace(body.substr(0, kErrorBodyLimit))));
  }
  util::PendingFile* file = sink.file();
  if (!file) return Error("failed to fetch asset: no answer");  // the transport never reported a head
  if (Error e = sink.CheckComplete()) return e;
  if (Error e = file->Close()) return e;
  if (Error e = file->Install(opts.Overwrite)) return e;
  DownloadResult done;
  done.Path = finalPath;
  done.ContentType = head.value.contentType;
  return done;
}

}  // namespace

Result<DownloadResult> DownloadAssetWithInfoOptions(const api::Context& ctx, api::Client& client,
                                                    const std::string& assetURL, const std::string& outputPath,
                                                    const DownloadOptions& opts) {
  auto done = downloadAsset(ctx, client, assetURL, outputPath, opts);
  if (!done.ok()) return done.err;
  struct stat st {};
  if (stat(done.value.Path.c_str(), &st) != 0) {
    return SystemError("stat", done.value.Path, errno).Wrap("failed to stat downloaded file");
  }
  done.value.SizeBytes = static_cast<int64_t>(st.st_size);
  return done.value;
}

}  // namespace quorvel::generation
