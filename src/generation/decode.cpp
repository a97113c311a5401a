/*
 * Reads single members of a JSON object into typed fields and words the error when a type does not
 * fit. String and Int accept a non-object silently, so a caller has to run Object first to have an
 * array or a string refused.
 */
#include "generation/decode.h"

namespace quorvel::generation::decode {

namespace {

std::string typeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();  // "string", "object", "array", "boolean", "null"
}

Error mismatch(const nlohmann::json& v, const char* where, const char* key, const char* want) {
  return Error("cannot decode " + typeName(v) + " into " + where + "." + key + " of type " + want);
}

}  // namespace

Error Object(const nlohmann::json& obj, const char* where) {
  if (obj.is_object() || obj.is_null()) return {};
  return Error("cannot decode " + typeName(obj) + " into " + where);
}

Error String(const nlohmann::json& obj, const char* key, std::string& out, const char* where) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  // An absent or null key succeeds and leaves out untouched, so a default set beforehand survives.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return mismatch(*it, where, key, "string");
  out = it->get<std::string>();
  return {};
}

Error Int(const nlohmann::json& obj, const char* key, int64_t& out, const char* where) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // Values above INT64_MAX would not fit the cast: 9223372036854775808 is refused here. A number
    // with a fraction part, even 3.0, fails the integer test above.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return mismatch(*it, where, key, "int64");
    }
    out = it->get<int64_t>();
    return {};
  }
  return mismatch(*it, where, key, "int64");
}

}  // namespace quorvel::generation::decode
