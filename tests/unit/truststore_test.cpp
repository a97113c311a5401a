// The choice of the trust store handed to libcurl, and the hash link probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "api/truststore.h"

namespace {

using quorvel::api::ChooseTrustStore;
using quorvel::api::TrustStore;

TEST(TrustStore, Choice) {
  // The inputs are the two variables' values, empty meaning unset, and the answers the fake probe
  // gives. No real directory is consulted, so the outcome doesn't depend on the machine.
  struct Case {
    const char* name;
    const char* certFile;
    const char* certDir;
    std::set<std::string> hashedDirs;  // directories the probe reports as hashed
    TrustStore want;
  } cases[] = {
      {"hashed system directory replaces the bundle", "", "", {"/etc/ssl/certs"}, {false, "", "/etc/ssl/certs"}},
      {"no hashed links: libcurl's default", "", "", {}, {true, "", ""}},
      {"SSL_CERT_FILE alone replaces the store", "/corp/ca.pem", "", {"/etc/ssl/certs"}, {false, "/corp/ca.pem", ""}},
      {"SSL_CERT_DIR alone replaces the store", "", "/corp/certs", {"/etc/ssl/certs"}, {false, "", "/corp/certs"}},
      {"SSL_CERT_DIR is used even without the system directory", "", "/corp/certs", {}, {false, "", "/corp/certs"}},
      {"both variables: both used", "/corp/ca.pem", "/corp/certs", {}, {false, "/corp/ca.pem", "/corp/certs"}},
      {"a list of directories goes through whole", "", "/a:/b", {}, {false, "", "/a:/b"}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that one case's lookups can't leak into the next case's check
    // for an empty set.
    std::set<std::string> probed;
    // Stands in for the directory check: it notes which directory was asked about, then answers
    // from the case's own set.
    auto probe = [&](const std::string& dir) {
      probed.insert(dir);
      return c.hashedDirs.count(dir) > 0;
    };
    EXPECT_EQ(ChooseTrustStore(c.certFile, c.certDir, probe), c.want) << c.name;
    // The variables decide without looking at the system directory.
    if (*c.certFile || *c.certDir) {
      EXPECT_TRUE(probed.empty()) << c.name;
    }
  }
}

TEST(TrustStore, HashedNames) {
  // The accepted names are eight hex digits in either case, a dot, then one or more decimal
  // digits. "513523f.0" fails with seven digits and "3513523f.0x" fails on the trailing letter.
  struct Case {
    const char* name;
    bool hashed;
  } cases[] = {
      {"3513523f.0", true},  {"3513523F.12", true},  {"0000abcd.9", true},
      {"3513523f.r0", false},  // a CRL link, not a certificate
      {"3513523f.", false},    {"3513523f", false},  {"3513523g.0", false}, {"513523f.0", false},
      {"ca-certificates.crt", false}, {"ISRG_Root_X1.pem", false}, {"3513523f.0x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvel::api::IsHashedCertName(c.name), c.hashed) << c.name;
}

TEST(TrustStore, ProbeReadsTheDirectory) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("qv-truststore-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ca-certificates.crt") << "bundle";
  std::ofstream(dir / "My_CA.pem") << "pem";
  // A bundle and a PEM file under ordinary names don't count; only the form of the name matters
  // here.
  EXPECT_FALSE(quorvel::api::HasHashedLinks(dir.string()));
  // The relative target resolves from the link's own directory, so the link leads to the PEM file
  // written above.
  fs::create_symlink("My_CA.pem", dir / "1a2b3c4d.0");
  EXPECT_TRUE(quorvel::api::HasHashedLinks(dir.string()));
  // A directory that doesn't exist answers false instead of throwing.
  EXPECT_FALSE(quorvel::api::HasHashedLinks((dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
