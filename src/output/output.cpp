#include "output/output.h"

#include <cstdio>
#include <optional>
#include <string>

namespace quorvel::output {

namespace {

constexpr char kEncodeFailure[] =
    R"({"success":false,"error":{"code":"INTERNAL","message":"failed to encode response"}})";

// Writes text in one call and flushes; false when the stream failed.
bool writeText(std::FILE* stream, const std::string& text) {
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  const bool flushed = std::fflush(stream) == 0;
  return written == text.size() && flushed && std::ferror(stream) == 0;
}

// Encodes value indented with one newline after it; nothing when the value
// cannot be encoded (nested too deeply, NaN).
std::optional<std::string> encodeDocument(const Json& value) {
  try {
    std::string doc = EncodeJSON(value, true);
    doc.push_back('\n');
    return doc;
  } catch (const EncodeError&) {
    return std::nullopt;
  }
}

// A document that could not be encoded: while standard output is still
// untouched it carries the error document in its place, so a reader always
// finds one document there; when standard output itself failed, or already
// holds part of a document, the error goes to standard error.
[[noreturn]] void failEncoding(bool outputUntouched) {
  ExitRequest e{1, kInternal};
  if (outputUntouched) {
    e.error = ErrorInfo{kInternal, "failed to encode response", ""};
    e.hasDocument = true;
  } else {
    e.encodeFailureOnErr = true;
  }
  throw e;
}

void printJSON(std::FILE* out, const Json& value) {
  auto doc = encodeDocument(value);
  if (!doc) failEncoding(/*outputUntouched=*/true);
  if (!writeText(out, *doc)) failEncoding(/*outputUntouched=*/false);
}

}  // namespace

Json ErrorInfo::ToJSON() const {
  Json obj = Json::object();
  obj["code"] = code;
  obj["message"] = message;
  if (facts.is_object() && !facts.empty()) {
    Json d = facts;
    PutOmitEmpty(d, "text", details);
    obj["details"] = std::move(d);
  } else {
    PutOmitEmpty(obj, "details", details);
  }
  return obj;
}

std::string ErrorInfo::String() const {
  std::string s = code + ": " + message;
  if (!details.empty()) s += " (" + details + ")";
  return s;
}

int exitCodeForErrorCode(const std::string& code) {
  if (code == kTimeout) return 5;
  if (code == kAuthFailed) return 2;
  if (code == kValidationError) return 3;
  if (code == kGenerationFailed) return 4;
  if (code == kConcurrencyLimitReached) return 6;
  return 1;
}

void Print(std::FILE* out, const Json& data) {
  Json doc = Json::object();
  doc["success"] = true;
  // An absent (null) result is left out, as the envelope's omitted member.
  if (!data.is_null()) doc["data"] = data;
  printJSON(out, doc);
}

void PrintRaw(std::FILE* out, const Json& data) { printJSON(out, data); }

namespace {

// Appends text, encoded at the top level, as it reads nested `depth` levels
// down: a raw newline only ever separates the encoder's lines (strings
// escape theirs), so each one gains the indentation.
void appendNested(std::string& out, const std::string& text, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
}

}  // namespace

void PrintStreamed(std::FILE* out, const Json& head, const std::vector<StreamedArray>& arrays) {
  std::string text = "{\n  \"success\": true,\n  \"data\": {";
  bool streamed = false;  // part of the document is out
  try {
    bool first = true;
    auto member = [&](const std::string& key) {
      text += first ? "\n    " : ",\n    ";
      first = false;
      AppendJSONString(text, key);
      text += ": ";
    };
    for (const auto& [key, value] : head.items()) {
      member(key);
      appendNested(text, EncodeJSON(value, true), 2);
    }
    for (const auto& array : arrays) {
      member(array.key);
      if (array.count == 0) {
        text += "[]";
        continue;
      }
      text += "[";
      for (std::size_t i = 0; i < array.count; i++) {
        text += i == 0 ? "\n      " : ",\n      ";
        appendNested(text, EncodeJSON(array.element(i), true), 3);
        if (text.size() >= 1 << 16) {
          std::fwrite(text.data(), 1, text.size(), out);
          text.clear();
          streamed = true;
        }
      }
      text += "\n    ]";
    }
    text += first ? "}\n}\n" : "\n  }\n}\n";
  } catch (const EncodeError&) {
    failEncoding(/*outputUntouched=*/!streamed);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void PrintError(const std::string& code, const std::string& message, const std::string& details) {
  PrintErrorWithExit(code, message, details, exitCodeForErrorCode(code));
}

void PrintErrorWithExit(const std::string& code, const std::string& message, const std::string& details,
                        int exitStatus) {
  PrintErrorInfoWithExit(ErrorInfo{code, message, details}, exitStatus);
}

void PrintErrorInfo(ErrorInfo e) {
  const int status = exitCodeForErrorCode(e.code);
  PrintErrorInfoWithExit(std::move(e), status);
}

void PrintErrorInfoWithExit(ErrorInfo e, int exitStatus) {
  ExitRequest x{exitStatus, e.code};
  x.error = std::move(e);
  x.hasDocument = true;
  throw x;
}

void PrintExit(std::FILE* out, std::FILE* err, const ExitRequest& e) {
  if (e.encodeFailureOnErr) {
    std::fwrite(kEncodeFailure, 1, sizeof kEncodeFailure - 1, err);
    std::fflush(err);
    return;
  }
  if (!e.hasDocument) return;
  Json doc = Json::object();
  doc["success"] = false;
  doc["error"] = e.error.ToJSON();
  if (auto text = encodeDocument(doc)) (void)writeText(out, *text);
}

void Fail(const Error& err) {
  if (err) PrintError(kInternal, err.text(), "");
}

void FailAuth(const std::string& message) { PrintError(kAuthFailed, message, ""); }

void FailValidation(const std::string& message) { PrintError(kValidationError, message, ""); }

void FailGeneration(const std::string& message, const std::string& details) {
  PrintError(kGenerationFailed, message, details);
}

void FailTimeout(const std::string& message) { PrintError(kTimeout, message, ""); }

void Notice(std::FILE* err, const std::string& text) {
  if (text.empty()) return;
  const std::string line = "quorvel: note: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

}  // namespace quorvel::output
