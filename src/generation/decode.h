// Lenient reading of service answers into records: keys a record does not
// declare are ignored, null leaves a member as it is, and a value of the
// wrong JSON type fails the decode.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::generation::decode {

// Each reads obj[key] (obj must be an object) into out when present and not
// null. `where` names the record for the error text.
Error String(const nlohmann::json& obj, const char* key, std::string& out, const char* where);
Error Int(const nlohmann::json& obj, const char* key, int64_t& out, const char* where);

// obj must be an object (or null, which decodes as an empty object).
Error Object(const nlohmann::json& obj, const char* where);

}  // namespace quorvel::generation::decode
