/*
 * Downloads one asset by streaming the answer into ObjectSink, which decides in OnHead whether the
 * body goes to a pending file or to an error text. downloadCanvasAsset then checks the outcome in
 * a fixed order: failed transfer, service error, no file, short body. Only when all of these pass
 * is the file installed over the target.
 */
#include "canvas/download.h"

#include <sys/stat.h>

#include <optional>

#include "generation/install.h"

namespace quorvel::canvas {

namespace {

// A success answer streams into a PendingFile; an error answer's body is kept
// (up to a limit) for the message.
class ObjectSink : public api::ResponseSink {
 public:
  explicit ObjectSink(std::string destPath) : destPath_(std::move(destPath)) {}

  Error OnHead(const api::ResponseHead& head) override {
    status_ = head.status;
    // Whatever an earlier answer left is dropped, so a repeated head does not mix two bodies.
    errorBody_.Clear();
    file_.reset();
    if (head.status >= 400) return {};
    // Callers know this failure by the text a direct write gives.
    auto f = generation::PendingFile::Create(destPath_, generation::PendingFile::CreateFailure::File);
    if (!f.ok()) return refuse(f.err);
    file_.emplace(std::move(f.value));
    return {};
  }

  Error OnBody(std::string_view chunk) override {
    if (!file_) {
      errorBody_.Append(chunk);
      return {};
    }
    return refuse(file_->Write(chunk.data(), chunk.size()));
  }

  int status() const { return status_; }
  const api::ErrorBody& errorBody() const { return errorBody_; }
  const Error& refusal() const { return refusal_; }
  std::optional<generation::PendingFile>& file() { return file_; }

 private:
  // Keeps a copy of a local file error, so the caller can report it instead of whatever GetRaw
  // returns after the sink stopped the transfer.
  Error refuse(Error e) {
    if (e) refusal_ = e;
    return e;
  }

  std::string destPath_;
  int status_ = 0;
  api::ErrorBody errorBody_;
  std::optional<generation::PendingFile> file_;
  Error refusal_;
};

}  // namespace

Result<SavedAsset> downloadCanvasAsset(const api::Context& ctx, const api::Client& client, const std::string& urlOrPath,
                                    const std::string& destPath) {
  ObjectSink sink(destPath);
  auto head = client.GetRaw(ctx, urlOrPath, sink);
  if (!head.ok()) {
    if (sink.refusal()) return sink.refusal();
    // An open file means a success answer had begun, so the failure interrupted the saving;
    // without one the error is passed on unchanged.
    return sink.file() ? head.err.Wrap("failed to write file") : head.err;
  }
  if (sink.status() >= 400) return api::decodeError(sink.status(), sink.errorBody());
  if (!sink.file()) return Error("failed to write file: no answer");
  generation::PendingFile& file = *sink.file();
  // This must come before Install, or a body cut at 500 of 1000 bytes would replace a good file. A
  // negative length skips the comparison.
  if (head.value.contentLength >= 0 && file.BytesWritten() != head.value.contentLength) {
    return Error("failed to write file: unexpected EOF after " + std::to_string(file.BytesWritten()) + " of " +
                 std::to_string(head.value.contentLength) + " bytes");
  }
  if (Error e = file.Install(true)) return e;
  SavedAsset saved;
  saved.contentType = head.value.contentType;
  struct stat st {};
  // The file is already in place here, so a failed stat leaves the size at 0 and is not an error.
  if (::stat(destPath.c_str(), &st) == 0) saved.size = static_cast<int64_t>(st.st_size);
  return saved;
}

}  // namespace quorvel::canvas
