/*
 * Turns the two certificate settings into the locations handed to libcurl. TrustStoreFor is the
 * caching front: for a new pair it runs ChooseTrustStore, which probes the system directory with
 * HasHashedLinks when both settings are empty. The chosen stores are shared by the whole process
 * behind one mutex.
 */
#include "api/truststore.h"

#include <dirent.h>

#include <map>
#include <mutex>
#include <utility>

namespace quorvel::api {

TrustStore ChooseTrustStore(std::string_view certFile, std::string_view certDir,
                            const std::function<bool(const std::string&)>& hasHashedLinks) {
  TrustStore t;
  // The values are taken unchecked: a path that does not exist is passed on, not replaced by the
  // system's store.
  if (!certFile.empty() || !certDir.empty()) {
    t.caFile = std::string(certFile);
    t.caPath = std::string(certDir);
    return t;
  }
  if (hasHashedLinks(kSystemCertDir)) {
    t.caPath = kSystemCertDir;
    return t;
  }
  t.useDefault = true;
  return t;
}

bool IsHashedCertName(std::string_view name) {
  // Ten characters is the minimum, so "3513523f." fails here and the last loop has at least one
  // digit to test.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; i++) {
    char c = name[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  for (size_t i = 9; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool HasHashedLinks(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory counts as one without links, which makes ChooseTrustStore fall back to
  // libcurl's default.
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (IsHashedCertName(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

TrustStore TrustStoreFor(const std::string& certFile, const std::string& certDir) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, TrustStore> chosen;
  // Held during the probe too, so threads asking for the same new pair scan the directory once.
  std::lock_guard<std::mutex> lock(mu);
  auto key = std::make_pair(certFile, certDir);
  auto it = chosen.find(key);
  if (it == chosen.end()) it = chosen.emplace(key, ChooseTrustStore(certFile, certDir, HasHashedLinks)).first;
  return it->second;
}

}  // namespace quorvel::api
