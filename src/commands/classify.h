// The one classifier of failed service calls. The API client words every
// refused call as "request failed (<status>)" (downloads "download failed
// (<status>): ..."), so each command maps a failure to an error document by
// the substrings of its text, in a fixed order, first match winning. A
// failure of the connection itself (refused, cut, stalled, out of time) is
// INTERNAL before any substring test: its text holds the request URL, and an
// ID in it may contain "400", "401" or "404" by chance.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "output/output.h"
#include "util/error.h"

namespace quorvel::commands {

// When the error's text holds any of `texts`, the failure is `code` with
// `message` (empty: the error's own text).
struct failureRule {
  std::vector<std::string> texts;
  std::string code;
  std::string message;
  // Tested even when the connection itself failed (before the guard).
  bool evenForTransportFailure = false;
};

// The error document for err: the rules marked evenForTransportFailure, then
// the transport guard, then the other rules, then INTERNAL with the text.
output::ErrorInfo classifyFailure(const Error& err, const std::vector<failureRule>& rules);

// Prints the classified error document and ends the command.
[[noreturn]] void failClassified(const Error& err, const std::vector<failureRule>& rules);

// The named classifiers of the commands.
// "401"/"unauthorized": AUTH_FAILED "authentication failed"; "404"/"not
// found": NOT_FOUND "job %s not found"; "400": VALIDATION_ERROR.
[[noreturn]] void handleJobStatusError(const std::string& jobID, const Error& err);
// "timeout": TIMEOUT "timeout waiting for job %s", then as handleJobStatusError.
[[noreturn]] void handleJobWaitError(const std::string& jobID, const Error& err);
// The error handleJobWaitError prints, as a value.
output::ErrorInfo classifyJobWaitError(const std::string& jobID, const Error& err);
// As handleJobStatusError, with "already exists" also VALIDATION_ERROR.
[[noreturn]] void handleJobDownloadError(const std::string& jobID, const Error& err);
// The error handleJobDownloadError prints, as a value.
output::ErrorInfo classifyJobDownloadError(const std::string& jobID, const Error& err);
// "401"/"unauthorized", "400".
[[noreturn]] void handleJobListError(const Error& err);
// As handleJobStatusError with NOT_FOUND "model not found".
[[noreturn]] void handleModelsError(const Error& err);
// A billing refusal: CONCURRENCY_LIMIT_REACHED for the code
// "concurrency_limit_reached", GENERATION_FAILED otherwise, with its own
// text; then "401"/"unauthorized"; "402"/"insufficient credits":
// GENERATION_FAILED "insufficient credits"; "400". now dates a Retry-After
// given as an HTTP date.
[[noreturn]] void handleGenerateError(const Error& err, std::chrono::system_clock::time_point now);

}  // namespace quorvel::commands
