// Certificates made for a test with the openssl program: a test authority with a server
// certificate for "localhost" and 127.0.0.1, and a self-signed one that nothing trusts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::core::testing {

struct TestCertificates {
  std::string ca;    // the authority's certificate (PEM)
  std::string cert;  // the server's, signed by the authority
  std::string key;
  std::string stray_cert;  // self-signed, for the same names
  std::string stray_key;
  std::string rsa_cert;  // an RSA key's, signed by the authority
  std::string rsa_key;
  bool ok = false;
};

TestCertificates MakeCertificates(const std::filesystem::path& dir);

// One set for the whole test process, made on first use, its authority trusted in place of
// the system's store (OpenSSL's default paths honour SSL_CERT_FILE).
const TestCertificates& TrustedCertificates();

// Runs a program to its end, its output discarded; true when it exits with 0.
bool RunQuiet(const std::vector<std::string>& argv);

// Base64 of SHA-256 over the DER form of the PEM certificate at `path`.
std::string CertificateSha256Base64(const std::string& path);

}  // namespace ombrix::core::testing
