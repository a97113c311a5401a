// Readers of free-form canvas objects. A canvas object is whatever JSON object
// the web app stored: the same value may arrive as a number, as a string
// holding a number, or under a camelCase or snake_case key, so every reader
// is lenient and falls back to an empty value instead of failing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/timefmt.h"

namespace quorvel::canvas {

// The member `key` of `obj` as text: "" when absent or null (or when obj is
// not an object); a string as itself; a number in its shortest %v form (120,
// 0.5, 2e+06); true/false; arrays and objects in %v form.
std::string stringField(const nlohmann::json& obj, std::string_view key);

// The member `key` as a number: its value when it is a JSON number; a string
// holding a finite decimal number ("12.5", "-3e2") is read; anything else,
// including absent and null, is 0.
double numberField(const nlohmann::json& obj, std::string_view key);

// numberField truncated toward zero, clamped to the range a double holds
// exactly (a document version).
int64_t wholeNumberField(const nlohmann::json& obj, std::string_view key);

// The first non-empty stringField among `keys`, in order, or "".
std::string firstString(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);

// The object's `metadata` member when it is a JSON object, else an empty object.
const nlohmann::json& canvasObjectMetadata(const nlohmann::json& obj);

// The first object whose stringField `id` equals `id` exactly, or nullptr.
const nlohmann::json* findCanvasObject(const std::vector<nlohmann::json>& objects, std::string_view id);

// A creation time as canvases store them: RFC 3339 with or without a
// fraction of a second, or "2006-01-02 15:04:05" read as UTC. Empty or
// anything else: nullopt.
std::optional<util::Time> parseCanvasTime(std::string_view text);

// A decimal floating-point literal (optional sign, digits with an optional
// fraction, optional exponent) that names a finite double; nullopt for
// anything else, including the words for infinity and not-a-number, hex
// forms and surrounding blanks.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace quorvel::canvas
