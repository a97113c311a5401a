// Which certificates the transport trusts for https.
//
// libcurl's default reads and parses the whole CA bundle (about 145
// certificates) in every process, which costs more CPU than the rest of a
// one-request command. OpenSSL's lookup in a hashed directory
// (<subject-hash>.0 links, as /etc/ssl/certs holds them) reads only the
// issuers a handshake needs, so the directory is preferred when it is there.
//
// SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (a hashed directory, or several
// separated by ':') replace the default store, as they do for OpenSSL's tools
// and Go programs; with both set, both are used. Verification itself is never
// switched off.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::api {

// The system's hashed certificate directory.
inline constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// The certificate locations handed to libcurl. `useDefault`: set neither
// option and keep libcurl's compiled-in bundle and directory. Otherwise
// exactly the non-empty fields are used and the empty one is switched off.
struct TrustStore {
  bool useDefault = false;
  std::string caFile;  // CURLOPT_CAINFO
  std::string caPath;  // CURLOPT_CAPATH

  bool operator==(const TrustStore&) const = default;
};

// Picks the trust store from the values of SSL_CERT_FILE and SSL_CERT_DIR
// ("" when unset) and a probe that tells whether a directory holds hashed
// certificate links.
TrustStore ChooseTrustStore(std::string_view certFile, std::string_view certDir,
                            const std::function<bool(const std::string&)>& hasHashedLinks);

// Whether `name` is an OpenSSL hash link name: 8 hex digits, '.', a decimal
// number ("3513523f.0"; CRLs are "xxxxxxxx.r0" and do not count).
bool IsHashedCertName(std::string_view name);

// Whether the directory holds at least one entry with a hash link name.
bool HasHashedLinks(const std::string& dir);

// The store for these values of SSL_CERT_FILE and SSL_CERT_DIR, chosen once
// per pair in a process (the system directory is probed the first time).
TrustStore TrustStoreFor(const std::string& certFile, const std::string& certDir);

}  // namespace quorvel::api
