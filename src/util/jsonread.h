// Lenient reading of JSON documents (service answers, the configuration, the
// model cache, history lines, the turn context) into records: keys a record
// does not declare are ignored, an absent or null member leaves its field as
// it is, and a value of the wrong JSON type fails the read with one wording,
// "cannot decode <type> into <record>.<member> of type <type>".
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::jsonread {

// v must be an object, or null (which reads as an empty object): otherwise
// "cannot decode <type> into <where>".
Error Object(const nlohmann::json& v, const char* where);

// Each reads obj[key] into out when obj is an object holding the key with a
// value other than null. `where` names the record in the error text.
Error String(const nlohmann::json& obj, const char* key, std::string& out, const char* where);
// An integer that fits in 64 signed bits; a fraction is a mismatch.
Error Int(const nlohmann::json& obj, const char* key, int64_t& out, const char* where);
Error Bool(const nlohmann::json& obj, const char* key, bool& out, const char* where);
Error Bool(const nlohmann::json& obj, const char* key, std::optional<bool>& out, const char* where);
// Any JSON number.
Error Double(const nlohmann::json& obj, const char* key, double& out, const char* where);
// An array of strings, appended to out; a null element appends "".
Error StringList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out, const char* where);
// An object of strings, merged into out; a null value stores "".
Error StringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>& out,
                const char* where);

// The member as an object or an array: nullptr when absent or null, an error
// when of another type. The pointer refers into obj.
Result<const nlohmann::json*> ObjectMember(const nlohmann::json& obj, const char* key, const char* where);
Result<const nlohmann::json*> ArrayMember(const nlohmann::json& obj, const char* key, const char* where);

// True when text has more than limit nested arrays and objects, measured
// before it is parsed: the parser and the writer recurse once per level, so
// JSON from outside (caller input, service answers, protocol messages) is
// refused above a limit rather than parsed. Brackets inside strings (with
// their escapes) do not count; the text need not be valid JSON.
bool NestedDeeperThan(std::string_view text, int limit);

// The same count on a parsed value (a service answer, a cache file), taken
// without recursion: copying, converting and writing a value recurse once
// per level, so a value from outside is measured before any of that.
bool ValueNestedDeeperThan(const nlohmann::json& v, int limit);

// The text of a parse failure without nlohmann's "[json.exception.<name>.<id>] "
// prefix.
std::string ParseErrorText(const std::exception& e);

}  // namespace quorvel::jsonread
