// Where a command's outcome reaches the run's standard output and the exit
// status. Every printing function takes the stream it writes to (the run's
// IOStreams); the module holds no stream of its own.
//
// "Printing an error ends the run": PrintError and the Fail shortcuts throw
// ExitRequest carrying the error document, which unwinds to commands::Run
// (so destructors close files and join threads), where PrintExit writes it
// on the run's streams and the status is returned.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "output/json.h"
#include "util/error.h"

namespace quorvel::output {

// The error codes.
inline constexpr const char* kAuthFailed = "AUTH_FAILED";
inline constexpr const char* kValidationError = "VALIDATION_ERROR";
inline constexpr const char* kGenerationFailed = "GENERATION_FAILED";
inline constexpr const char* kTimeout = "TIMEOUT";
inline constexpr const char* kConcurrencyLimitReached = "CONCURRENCY_LIMIT_REACHED";
inline constexpr const char* kNotFound = "NOT_FOUND";
inline constexpr const char* kInternal = "INTERNAL";

// The error object of an error document.
struct ErrorInfo {
  ErrorInfo() = default;
  ErrorInfo(std::string c, std::string m, std::string d = "", Json f = nullptr)
      : code(std::move(c)), message(std::move(m)), details(std::move(d)), facts(std::move(f)) {}
  std::string code;
  std::string message;
  std::string details;
  // The next step ("hint": the command to run) and the facts behind it.
  // When this is a non-empty object, `details` is written as this object,
  // with the text of `details`, when there is one, as its "text" member.
  Json facts;
  Json ToJSON() const;
  // "%s: %s (%s)" with details, otherwise "%s: %s".
  std::string String() const;
};

int exitCodeForErrorCode(const std::string& code);

// Thrown to end the run with `status`; `code` is the error code of its
// document ("" for any other ending). The run prints `error` as the error
// document when `hasDocument`; an ending thrown after its document is out
// has none.
struct ExitRequest {
  int status;
  std::string code;
  ErrorInfo error{};
  bool hasDocument = false;
  // The document could not be written whole on standard output (a stream
  // that failed, or part of a document already out): the run writes the
  // compact "failed to encode response" document on its error stream.
  bool encodeFailureOnErr = false;
};

// Writes the document an ending carries: the error document on `out`, or
// the encoding failure on `err`. Nothing for an ending without one. A
// stream that fails is ignored.
void PrintExit(std::FILE* out, std::FILE* err, const ExitRequest& e);

// {"success": true, "data": data} on `out` (the run's standard output).
void Print(std::FILE* out, const Json& data);
// data as the whole document.
void PrintRaw(std::FILE* out, const Json& data);

// A member of a streamed success document whose value is an array too large
// to hold as one value: `count` elements, element i given by `element(i)`.
struct StreamedArray {
  std::string key;
  std::size_t count = 0;
  std::function<Json(std::size_t)> element;
};

// Writes exactly what Print would write for a `data` object made of the
// members of `head` followed by the `arrays`, but encodes and writes one
// array element at a time, so the document never exists whole in memory.
// `head` is encoded before anything is written, so a value the writer cannot
// encode fails the command as Print does.
void PrintStreamed(std::FILE* out, const Json& head, const std::vector<StreamedArray>& arrays);
[[noreturn]] void PrintError(const std::string& code, const std::string& message, const std::string& details = "");
[[noreturn]] void PrintErrorWithExit(const std::string& code, const std::string& message, const std::string& details,
                                     int exitStatus);
// Ends the run with the error document of e (after the run's decoration) and
// the exit status of its code, or the given one.
[[noreturn]] void PrintErrorInfo(ErrorInfo e);
[[noreturn]] void PrintErrorInfoWithExit(ErrorInfo e, int exitStatus);


// With an error: INTERNAL with its text; without: returns.
void Fail(const Error& err);
[[noreturn]] void FailAuth(const std::string& message);
[[noreturn]] void FailValidation(const std::string& message);
[[noreturn]] void FailGeneration(const std::string& message, const std::string& details);
[[noreturn]] void FailTimeout(const std::string& message);

// One line for the person at the terminal on `err` (the run's standard
// error), after the program's name: "quorvel: note: <text>". Nothing for an
// empty text. The document on standard output is never affected.
void Notice(std::FILE* err, const std::string& text);


}  // namespace quorvel::output
