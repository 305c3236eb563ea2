#include "certificates.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/encoding.h"
#include "peers.h"

namespace ombrix::core::testing {

bool RunQuiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestCertificates MakeCertificates(const std::filesystem::path& dir) {
  TestCertificates c;
  std::string openssl = FindProgram("openssl");
  if (openssl.empty()) return c;
  auto at = [&](const char* name) { return (dir / name).string(); };
  c.ca = at("ca.pem");
  c.cert = at("server.pem");
  c.key = at("server.key");
  c.stray_cert = at("stray.pem");
  c.stray_key = at("stray.key");
  c.rsa_cert = at("rsa.pem");
  c.rsa_key = at("rsa.key");
  std::string ext = at("server.ext");
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {openssl, "req"};
    argv.insert(argv.end(), ec.begin(), ec.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunQuiet(argv);
  };
  c.ok = req({"-x509", "-days", "2", "-subj", "/CN=Ombrix Test CA", "-keyout", at("ca.key"),
              "-out", c.ca}) &&
         req({"-subj", "/CN=localhost", "-keyout", c.key, "-out", at("server.csr")}) &&
         RunQuiet({openssl, "x509", "-req", "-in", at("server.csr"), "-CA", c.ca, "-CAkey",
                   at("ca.key"), "-set_serial", "2", "-days", "2", "-extfile", ext, "-out",
                   c.cert}) &&
         req({"-x509", "-days", "2", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", c.stray_key, "-out",
              c.stray_cert}) &&
         RunQuiet({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                   "-keyout", c.rsa_key, "-out", at("rsa.csr")}) &&
         RunQuiet({openssl, "x509", "-req", "-in", at("rsa.csr"), "-CA", c.ca, "-CAkey",
                   at("ca.key"), "-set_serial", "3", "-days", "2", "-extfile", ext, "-out",
                   c.rsa_cert});
  return c;
}

std::string CertificateSha256Base64(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, size_t(len), digest);
  OPENSSL_free(der);
  return base::Base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

const TestCertificates& TrustedCertificates() {
  static TempDir dir;
  static const TestCertificates certs = [] {
    auto c = MakeCertificates(dir.path());
    if (c.ok) ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    return c;
  }();
  return certs;
}

}  // namespace ombrix::core::testing
