// Asset downloads: the answer body streams straight into a temporary file
// next to the target, which is installed in one step once it is whole.
#include "generation/download.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "api/client.h"
#include "api/transport.h"
#include "generation/install.h"
#include "util/fileio.h"
#include "util/strings.h"

namespace quorvel::generation {

namespace {

// How much of an error answer's body is kept for the message.
constexpr size_t kErrorBodyLimit = 64 * 1024;

// Receives the asset answer. A success answer goes into a PendingFile once
// its head has named the final path; an error answer's body is kept for the
// message. Errors returned here stop the transfer at once.
class AssetSink : public api::ResponseSink {
 public:
  AssetSink(std::string assetURL, std::string outputPath, const DownloadOptions& opts)
      : assetURL_(std::move(assetURL)), outputPath_(std::move(outputPath)), opts_(opts) {}

  Error OnHead(const api::ResponseHead& head) override { return note(onHead(head)); }
  Error OnBody(std::string_view chunk) override { return note(onBody(chunk)); }

  const api::ResponseHead& head() const { return head_; }
  // The error this sink stopped the transfer with, if any.
  const Error& failure() const { return failure_; }
  bool started() const { return file_.has_value(); }
  std::optional<PendingFile>& file() { return file_; }
  const std::string& finalPath() const { return finalPath_; }
  const std::string& errorBody() const { return errorBody_; }

 private:
  Error note(Error e) {
    if (e) failure_ = e;
    return e;
  }

  Error onHead(const api::ResponseHead& head) {
    head_ = head;
    errorBody_.clear();
    file_.reset();
    if (head.status >= 400) return {};
    finalPath_ = FinalDownloadPath(outputPath_, assetURL_, head.contentType);
    if (!opts_.Overwrite) {
      struct stat st {};
      if (lstat(finalPath_.c_str(), &st) == 0) return Error(AlreadyExistsMessage(finalPath_));
      if (errno != ENOENT) return SystemError("lstat", finalPath_, errno).Wrap("failed to check output file");
    }
    auto f = PendingFile::Create(finalPath_);
    if (!f.ok()) return f.err;
    file_.emplace(std::move(f.value));
    return {};
  }

  Error onBody(std::string_view chunk) {
    if (!file_) {
      if (errorBody_.size() < kErrorBodyLimit) errorBody_.append(chunk.substr(0, kErrorBodyLimit - errorBody_.size()));
      return {};
    }
    if (Error e = file_->Write(chunk.data(), chunk.size())) return e;
    if (opts_.OnProgress) opts_.OnProgress(file_->BytesWritten(), head_.contentLength);
    return {};
  }

  std::string assetURL_, outputPath_;
  const DownloadOptions& opts_;
  api::ResponseHead head_;
  std::string finalPath_;
  std::optional<PendingFile> file_;
  std::string errorBody_;
  Error failure_;
};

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

  AssetSink sink(assetURL, outputPath, opts);
  auto head = client.GetRaw(ctx, assetURL, sink);
  // From here on the PendingFile (when there is one) removes the temporary
  // file on every way out but a successful install.
  if (!head.ok()) {
    if (sink.failure()) return sink.failure();  // the sink's own refusal, as it said it
    // A transport failure: before the body began, the fetch failed; after, the
    // body broke off.
    return head.err.Wrap(sink.started() ? "failed to write file" : "failed to fetch asset");
  }
  if (head.value.status >= 400) {
    return Error("download failed (" + std::to_string(head.value.status) + "): " + std::string(util::TrimSpace(sink.errorBody())));
  }
  if (!sink.started()) return Error("failed to fetch asset: no answer");  // the transport never reported a head
  PendingFile& file = *sink.file();
  // A body shorter than announced is a broken transfer, never a finished file.
  if (head.value.contentLength >= 0 && file.BytesWritten() != head.value.contentLength) {
    return Error("failed to write file: unexpected EOF after " + std::to_string(file.BytesWritten()) + " of " +
                 std::to_string(head.value.contentLength) + " bytes");
  }
  if (Error e = file.Close()) return e;
  if (Error e = file.Install(opts.Overwrite)) return e;
  DownloadResult done;
  done.Path = sink.finalPath();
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
