// Errors are values: library code returns them, only command handlers report
// them (through the output module).
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace quorvel {

// An error value. A default-constructed Error means "no error". The text is
// what the user eventually sees; `kind` lets callers recognise an error by type
// after any number of wrappings (for example "billing" for the structured
// billing refusal), and `fields` carries the typed error's own members.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string kind = "")
      : has_(true), text_(std::move(text)), kind_(std::move(kind)) {}

  explicit operator bool() const { return has_; }
  const std::string& text() const { return text_; }
  const std::string& kind() const { return kind_; }
  bool Is(const std::string& kind) const { return has_ && kind_ == kind; }

  // "context: cause", keeping the kind and fields of the cause (like %w).
  Error Wrap(const std::string& context) const {
    Error e = *this;
    e.text_ = context + ": " + text_;
    return e;
  }

  // Typed members (for example code and message of a billing refusal).
  std::map<std::string, std::string> fields;
  std::string Field(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  }

 private:
  bool has_ = false;
  std::string text_;
  std::string kind_;
};

// A value together with an error; `value` is meaningful only when !err.
template <class T>
struct Result {
  T value{};
  Error err;
  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  bool ok() const { return !err; }
};

// A failed system call as text: the call, the path and the system's reason
// in lower case ("open /path: permission denied"), like the rest of our
// wrapped error texts.
inline Error SystemError(const std::string& op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(op + " " + path + ": " + reason);
}

}  // namespace quorvel
