#include "api/filesink.h"

#include <string>

namespace quorvel::api {

Error FileSink::OnHead(const ResponseHead& head) {
  // A repeated request (after a token refresh) starts from scratch.
  head_ = head;
  errorBody_.Clear();
  file_.reset();
  if (head.status >= 400) return {};
  auto f = open_(head);
  if (!f.ok()) return refuse(f.err);
  file_.emplace(std::move(f.value));
  return {};
}

Error FileSink::OnBody(std::string_view chunk) {
  if (!file_) {
    errorBody_.Append(chunk);
    return {};
  }
  if (Error e = file_->Write(chunk.data(), chunk.size())) return refuse(e);
  if (progress_) progress_(file_->BytesWritten(), head_.contentLength);
  return {};
}

Error FileSink::Failure(const Error& err) const {
  if (refusal_) return refusal_;
  return file_ ? err.Wrap("failed to write file") : err;
}

Error FileSink::CheckComplete() const {
  if (!file_ || head_.contentLength < 0 || file_->BytesWritten() == head_.contentLength) return {};
  return Error("failed to write file: unexpected EOF after " + std::to_string(file_->BytesWritten()) + " of " +
               std::to_string(head_.contentLength) + " bytes");
}

}  // namespace quorvel::api
