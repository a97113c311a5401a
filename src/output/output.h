// Where a command's outcome reaches standard output and the exit status.
//
// "Printing an error ends the process": PrintError and the Fail shortcuts
// throw ExitRequest, which unwinds to main (so destructors close files and
// join threads) where the status is returned.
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

// Thrown to end the process with `status` after the document was written;
// `code` is the error code of that document ("" for any other ending).
struct ExitRequest {
  int status;
  std::string code;
};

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

// {"success": true, "data": data} on standard output.
void Print(const Json& data);
// data as the whole document.
void PrintRaw(const Json& data);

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
void PrintStreamed(const Json& head, const std::vector<StreamedArray>& arrays);
[[noreturn]] void PrintError(const std::string& code, const std::string& message, const std::string& details = "");
[[noreturn]] void PrintErrorWithExit(const std::string& code, const std::string& message, const std::string& details,
                                     int exitStatus);
// Prints the error document of e (after the run's decorator) and ends with
// the exit status of its code, or the given one.
[[noreturn]] void PrintErrorInfo(ErrorInfo e);
[[noreturn]] void PrintErrorInfoWithExit(ErrorInfo e, int exitStatus);

// What a run adds to each of its error documents before it is written (the
// facts of an AUTH_FAILED document, say). Set per thread, like the streams;
// nullptr: none. Decorate applies it to an error reported inside a document
// (a wait-many entry).
using ErrorDecorator = std::function<void(ErrorInfo&)>;
void SetErrorDecorator(const ErrorDecorator* decorate);
void Decorate(ErrorInfo& e);

// With an error: INTERNAL with its text; without: returns.
void Fail(const Error& err);
[[noreturn]] void FailAuth(const std::string& message);
[[noreturn]] void FailValidation(const std::string& message);
[[noreturn]] void FailGeneration(const std::string& message, const std::string& details);
[[noreturn]] void FailTimeout(const std::string& message);

// One line for the person at the terminal on standard error, after the
// program's name: "quorvel: note: <text>". Nothing for an empty text. The
// document on standard output is never affected.
void Notice(const std::string& text);

// Where the documents of the calling thread go (the streams of the run on
// it; commands::Run sets them for the run). Defaults to stdout / stderr;
// nullptr restores the default. Another thread is not affected.
void SetStreams(std::FILE* out, std::FILE* err);

}  // namespace quorvel::output
