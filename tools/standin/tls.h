// The stand-in's own certificates for --tls: a private CA made at start and a
// server certificate it signs for 127.0.0.1 and localhost. Nothing is taken
// from the machine's store; clients trust the CA through the file it is
// written to.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace standin {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct ServerIdentity {
  std::string dir;     // private temporary directory holding caFile
  std::string caFile;  // the CA certificate (PEM)
  KeyPtr caKey;
  CertPtr caCert;
  KeyPtr key;  // the server's key, kept in memory only
  CertPtr cert;
};

// What the server certificate says. The defaults make a valid certificate
// for this machine; tests of failed verification change them.
struct ServerCertOptions {
  std::vector<std::string> names{"127.0.0.1", "localhost"};  // IP addresses or DNS names
  long notBeforeSeconds = -3600;                            // relative to now
  long notAfterSeconds = 7L * 24 * 3600;
};

// Makes the CA and the server certificate and writes the CA certificate to
// a new directory under tmpRoot. Returns "" or the reason it failed.
std::string MakeServerIdentity(const std::string& tmpRoot, const ServerCertOptions& certOptions, ServerIdentity& out);

}  // namespace standin
