#include "util/env.h"

#include "util/strings.h"

namespace quorvel::env {

std::string GetTrimmed(const char* name) { return std::string(util::TrimSpace(Get(name))); }

}  // namespace quorvel::env
