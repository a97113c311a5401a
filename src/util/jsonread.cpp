#include "util/jsonread.h"

#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::jsonread {

namespace {

std::string typeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();  // "string", "object", "array", "boolean", "null"
}

Error mismatch(const nlohmann::json& v, const char* where, const char* key, const char* want) {
  return Error("cannot decode " + typeName(v) + " into " + where + "." + key + " of type " + want);
}

// The member's value, or nullptr when obj is no object or the member is
// absent or null.
const nlohmann::json* present(const nlohmann::json& obj, const char* key) {
  // A non-object counts as having no members, so the readers succeed on it without reading
  // anything; only Object reports a document of the wrong type.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Error Object(const nlohmann::json& v, const char* where) {
  if (v.is_object() || v.is_null()) return {};
  return Error("cannot decode " + typeName(v) + " into " + where);
}

Error String(const nlohmann::json& obj, const char* key, std::string& out, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return mismatch(*v, where, key, "string");
  out = v->get<std::string>();
  return {};
}

Error Int(const nlohmann::json& obj, const char* key, int64_t& out, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (!v) return {};
  // is_number_integer is true for signed and unsigned storage alike, so large unsigned values need
  // their own test: 9223372036854775808 is one above INT64_MAX and would turn negative in the
  // conversion. A number written as 1.0 is stored as a float and is refused too.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return mismatch(*v, where, key, "int64");
  }
  out = v->get<int64_t>();
  return {};
}

Error Bool(const nlohmann::json& obj, const char* key, bool& out, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return mismatch(*v, where, key, "bool");
  out = v->get<bool>();
  return {};
}

Error Bool(const nlohmann::json& obj, const char* key, std::optional<bool>& out, const char* where) {
  bool b = false;
  // Returning before the assignment keeps an absent member distinct from an explicit false. The
  // plain bool overload reports success in both cases.
  if (!present(obj, key)) return {};
  if (Error e = Bool(obj, key, b, where)) return e;
  out = b;
  return {};
}

Error Double(const nlohmann::json& obj, const char* key, double& out, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_number()) return mismatch(*v, where, key, "float64");
  out = v->get<double>();
  return {};
}

Error StringList(const nlohmann::json& obj, const char* key, std::vector<std::string>& out, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return mismatch(*v, where, key, "[]string");
  // Elements are appended as they are checked, so after a mismatch out still holds those before
  // the bad one. The error names the type of the element, not of the array.
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return mismatch(item, where, key, "string");
    }
  }
  return {};
}

Error StringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>& out,
                const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return mismatch(*v, where, key, "map[string]string");
  // Keys already in out are overwritten and the others stay; as with the list, entries stored
  // before a mismatch remain.
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      out[k] = "";
    } else if (item.is_string()) {
      out[k] = item.get<std::string>();
    } else {
      return mismatch(item, where, key, "string");
    }
  }
  return {};
}

Result<const nlohmann::json*> ObjectMember(const nlohmann::json& obj, const char* key, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (v && !v->is_object()) return mismatch(*v, where, key, "object");
  // A null pointer here comes with no error, so a caller has to test the value as well as err
  // before using it.
  return v;
}

Result<const nlohmann::json*> ArrayMember(const nlohmann::json& obj, const char* key, const char* where) {
  const nlohmann::json* v = present(obj, key);
  if (v && !v->is_array()) return mismatch(*v, where, key, "array");
  return v;
}

bool NestedDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return false;
}

bool ValueNestedDeeperThan(const nlohmann::json& v, int limit) {
  // Containers still to look into, with their own level.
  std::vector<std::pair<const nlohmann::json*, int>> pending;
  if (v.is_structured()) pending.emplace_back(&v, 1);
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    if (level > limit) return true;
    for (const auto& child : *value) {
      if (child.is_structured()) pending.emplace_back(&child, level + 1);
    }
  }
  return false;
}

std::string ParseErrorText(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w[0] == '[') {
    // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without the
    // closing "] " is returned whole.
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

}  // namespace quorvel::jsonread
