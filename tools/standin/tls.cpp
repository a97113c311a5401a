/*
 * Builds a short certificate chain with OpenSSL: a self-signed CA on a fresh P-256 key, then a
 * server certificate signed by it. makeCert issues both and calls addExtension for each requested
 * extension. MakeServerIdentity fixes the order, because the server certificate needs the CA's
 * certificate and key, and ends by writing the CA certificate to a new directory. Errors travel up
 * as false or null and become a message there; an empty string means success.
 */
#include "tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>

namespace standin {

namespace {

std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Drops the remaining queued errors so that a later failure does not report them as its own.
  ERR_clear_error();
  return what + ": " + buf;
}

// Tests characters only, not the number or range of the parts; the answer picks the "IP:" or
// "DNS:" prefix of an alternative name.
bool isIPv4(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789.") == std::string::npos;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Key identifier extensions are computed from these two certificates, so the subject's public
  // key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `commonName`, signed by issuerKey (itself
// when issuer is null). Returns null on failure.
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 long notBefore, long notAfter, const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  ok = ok && X509_set_version(x, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), notBefore) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x), notAfter) != nullptr && X509_set_pubkey(x, key) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("quorvel stand-in"), -1, -1, 0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                  -1, -1, 0) == 1;
  // For a self-signed certificate x is its own issuer, which is why its subject name is filled in
  // before being copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : x;
  ok = ok && X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
  for (const auto& [nid, value] : extensions) ok = ok && addExtension(x, signer, nid, value);
  // Signing comes last because the signature covers the fields set above. The call returns the
  // signature's length, hence the test for more than 0.
  ok = ok && X509_sign(x, issuerKey, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

}  // namespace

std::string MakeServerIdentity(const std::string& tmpRoot, const ServerCertOptions& certOptions, ServerIdentity& out) {
  out.caKey.reset(EVP_EC_gen("P-256"));
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.caKey || !out.key) return opensslError("cannot make a key");

  // Validity starts an hour in the past, so a client whose clock runs slightly behind still
  // accepts the CA.
  out.caCert = makeCert(out.caKey.get(), "quorvel stand-in CA", nullptr, out.caKey.get(), -3600, 30L * 24 * 3600,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  if (!out.caCert) return opensslError("cannot make the CA certificate");

  std::string altNames;
  for (const auto& n : certOptions.names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIPv4(n) ? "IP:" : "DNS:") + n;
  }
  out.cert = makeCert(out.key.get(), certOptions.names.empty() ? "stand-in" : certOptions.names.front(),
                      out.caCert.get(), out.caKey.get(), certOptions.notBeforeSeconds, certOptions.notAfterSeconds,
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, altNames},
                       {NID_authority_key_identifier, "keyid:always"}});
  if (!out.cert) return opensslError("cannot make the server certificate");

  // mkdtemp replaces the six X characters in place, so it needs this writable string, and creates
  // the directory for the current user alone.
  std::string tmpl = tmpRoot + "/quorvel-standin-tls-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "cannot make a directory under " + tmpRoot;
  // Set as soon as the directory exists, so the caller knows its path even when writing the file
  // fails.
  out.dir = tmpl;
  out.caFile = out.dir + "/ca.pem";
  FILE* f = std::fopen(out.caFile.c_str(), "w");
  if (f == nullptr) return "cannot write " + out.caFile;
  bool written = PEM_write_X509(f, out.caCert.get()) == 1;
  // Buffered data may reach the disk only on closing, so a full disk can show up here first.
  if (std::fclose(f) != 0) written = false;
  if (!written) return "cannot write " + out.caFile;
  return "";
}

}  // namespace standin
