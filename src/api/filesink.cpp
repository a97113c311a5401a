#include "api/filesink.h"

#include <string>

namespace quorvel::api {

namespace {

// The If-Range value of an answer: a strong ETag, else Last-Modified; "" when
// it has neither (a weak ETag cannot name a byte range).
std::string validatorOf(const ResponseHead& head) {
  if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0) return head.etag;
  return head.lastModified;
}

}  // namespace

std::vector<std::string> FileSink::ResumeHeaders() const {
  if (!file_ || file_->BytesWritten() == 0 || validator_.empty()) return {};
  return {"Range: bytes=" + std::to_string(file_->BytesWritten()) + "-", "If-Range: " + validator_};
}

Error FileSink::OnHead(const ResponseHead& head) {
  head_ = head;
  errorBody_.Clear();
  toFile_ = false;
  if (head.status >= 400) {
    // A partial body that a later answer can continue stays for it.
    if (validator_.empty()) file_.reset();
    return {};
  }
  if (head.status == 206) {
    // Only the rest of the body the file holds is appended.
    if (!file_ || validator_.empty() || head.rangeFirst != file_->BytesWritten() ||
        (total_ >= 0 && head.rangeTotal >= 0 && head.rangeTotal != total_)) {
      return refuse(Error("failed to fetch asset: unexpected partial answer (Content-Range does not continue the " +
                          std::to_string(file_ ? file_->BytesWritten() : 0) + " bytes received)"));
    }
    if (head.rangeTotal >= 0) total_ = head.rangeTotal;
    toFile_ = true;
    return {};
  }
  // A whole answer (the first, after a refresh, or a resume the server did
  // not honour) starts the file from scratch.
  file_.reset();
  auto f = open_(head);
  if (!f.ok()) return refuse(f.err);
  file_.emplace(std::move(f.value));
  toFile_ = true;
  validator_ = validatorOf(head);
  total_ = head.contentLength;
  return {};
}

Error FileSink::OnBody(std::string_view chunk) {
  if (!toFile_) {
    errorBody_.Append(chunk);
    return {};
  }
  if (Error e = file_->Write(chunk.data(), chunk.size())) return refuse(e);
  if (progress_) progress_(file_->BytesWritten(), total_);
  return {};
}

Error FileSink::Failure(const Error& err) const {
  if (refusal_) return refusal_;
  return file_ && toFile_ ? err.Wrap("failed to write file") : err;
}

Error FileSink::CheckComplete() const {
  if (!file_ || !toFile_ || total_ < 0 || file_->BytesWritten() == total_) return {};
  return Error("failed to write file: unexpected EOF after " + std::to_string(file_->BytesWritten()) + " of " +
               std::to_string(total_) + " bytes");
}

}  // namespace quorvel::api
