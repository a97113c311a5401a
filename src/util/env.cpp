/*
 * Layers a map of changes over a borrowed process environment block. Lookups and listings let the
 * changes win, and Set and Unset touch only the map, so the process environment itself is not
 * modified.
 */
#include "util/env.h"

#include <unistd.h>

#include <cstring>

#include "util/strings.h"

namespace quorvel::env {

namespace {

// The value of name in an environment block ("NAME=value" strings), the
// first entry that names it as getenv finds it; nullptr when none does.
const char* lookUp(const char* const* block, std::string_view name) {
  for (const char* const* e = block; *e != nullptr; ++e) {
    // Requiring "=" right after the name keeps a lookup of HOME from matching HOMEDIR=x.
    if (std::strncmp(*e, name.data(), name.size()) == 0 && (*e)[name.size()] == '=') return *e + name.size() + 1;
  }
  return nullptr;
}

}  // namespace

Vars::Vars(std::initializer_list<std::pair<const std::string, std::string>> vars) {
  for (const auto& [name, value] : vars) changes_.insert_or_assign(name, value);
}

Vars Vars::FromProcess() {
  Vars v;
  // The block is not copied, so it must stay in place while this object reads it.
  v.process_ = environ;
  return v;
}

std::string Vars::Get(std::string_view name) const {
  if (auto it = changes_.find(name); it != changes_.end()) return it->second.value_or(std::string());
  // A name containing "=" could match into a value: "A=B" would find "C" in the entry "A=B=C".
  if (process_ == nullptr || name.empty() || name.find('=') != std::string_view::npos) return "";
  const char* v = lookUp(process_, name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string Vars::GetTrimmed(std::string_view name) const { return std::string(util::TrimSpace(Get(name))); }

void Vars::Set(std::string name, std::string value) { changes_.insert_or_assign(std::move(name), std::move(value)); }

// Stores an empty optional instead of erasing the entry, because erasing would let the process
// value show through again.
void Vars::Unset(std::string_view name) { changes_.insert_or_assign(std::string(name), std::nullopt); }

std::vector<std::string> Vars::Entries() const {
  // The map also orders the result by name.
  std::map<std::string, std::string> all;
  if (process_ != nullptr) {
    for (const char* const* e = process_; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      all.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));  // the first one wins
    }
  }
  for (const auto& [name, value] : changes_) {
    if (value) all.insert_or_assign(name, *value);
    else all.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [name, value] : all) out.push_back(name + "=" + value);
  return out;
}

}  // namespace quorvel::env
