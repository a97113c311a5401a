// The one sink for a body that goes into a file (job, canvas, scrape and
// layers downloads): a success answer streams into a util::PendingFile that
// the caller opens once the head is known, an error answer's body is kept as
// an ErrorBody (its first bytes, every byte counted) for the message. The
// caller installs the file when the transfer is whole; on every other way
// out the pending file removes its temporary name.
//
// A body cut short is kept for a repetition of the request (api::Client
// retries a GET): the repetition asks for the rest (Range: bytes=<kept>-,
// with If-Range naming the first answer's ETag, else its Last-Modified), a
// 206 whose Content-Range starts at the kept size is appended, a 200 starts
// the file over. An answer that names neither validator is never resumed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/transport.h"
#include "util/error.h"
#include "util/pendingfile.h"

namespace quorvel::api {

class FileSink : public ResponseSink {
 public:
  // Opens the file for an answer of success (status below 400), given its
  // head: where it goes may depend on the answer's type. An error stops the
  // transfer and is the request's error.
  using Opener = std::function<Result<util::PendingFile>(const ResponseHead& head)>;
  // Told after every write: the bytes written so far and the announced total
  // (-1 when the answer named none).
  using Progress = std::function<void(int64_t written, int64_t total)>;

  explicit FileSink(Opener open, Progress progress = nullptr)
      : open_(std::move(open)), progress_(std::move(progress)) {}

  Error OnHead(const ResponseHead& head) override;
  Error OnBody(std::string_view chunk) override;
  bool Restartable() const override { return true; }
  std::vector<std::string> ResumeHeaders() const override;

  const ResponseHead& head() const { return head_; }
  // The file of an answer of success; nullptr when none began (an error
  // answer, no answer, or the file could not be opened).
  util::PendingFile* file() { return file_ && toFile_ ? &*file_ : nullptr; }
  // The size of the whole body: the first answer's Content-Length, or the
  // total of a 206's Content-Range (-1 when unknown).
  int64_t total() const { return total_; }
  // The kept body of an error answer.
  const ErrorBody& errorBody() const { return errorBody_; }
  // The error this sink stopped the transfer with (opening or writing the
  // file), if any.
  const Error& refusal() const { return refusal_; }

  // Why a request that returned err failed: this sink's own refusal as it
  // said it; after the body of a success answer had begun, a write that broke
  // off ("failed to write file: <err>"); else err itself.
  Error Failure(const Error& err) const;
  // After a transfer of success: whether the file holds every byte the head
  // announced; a shorter body is a broken transfer, never a finished file
  // ("failed to write file: unexpected EOF after <n> of <total> bytes").
  Error CheckComplete() const;

 private:
  Error refuse(Error e) {
    if (e) refusal_ = e;
    return e;
  }

  Opener open_;
  Progress progress_;
  ResponseHead head_;
  std::optional<util::PendingFile> file_;
  bool toFile_ = false;      // the current answer's body goes into file_
  std::string validator_;    // If-Range value of the answer that began file_
  int64_t total_ = -1;
  ErrorBody errorBody_;
  Error refusal_;
};

}  // namespace quorvel::api
