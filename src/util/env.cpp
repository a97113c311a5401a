#include "util/env.h"

#include <unistd.h>

#include "util/strings.h"

namespace quorvel::env {

Vars Vars::FromProcess() {
  Vars v;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries with one name wins, as getenv finds it.
    v.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return v;
}

std::string Vars::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it != vars_.end() ? it->second : std::string();
}

std::string Vars::GetTrimmed(std::string_view name) const { return std::string(util::TrimSpace(Get(name))); }

void Vars::Set(std::string name, std::string value) { vars_.insert_or_assign(std::move(name), std::move(value)); }

void Vars::Unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Vars::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace quorvel::env
