// The cryptography of downloads: a running SHA-256 and Ed25519 verification.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ombrix::apps {

class Sha256Hash {
 public:
  Sha256Hash();
  ~Sha256Hash();
  Sha256Hash(const Sha256Hash&) = delete;
  Sha256Hash& operator=(const Sha256Hash&) = delete;

  void Reset();
  void Add(std::string_view data);
  std::string Sum() const;  // 32 raw bytes of what was added so far

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Pure Ed25519 (no context, no pre-hashing) of `message` under the 32-byte `public_key`.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// The release key of this build, decoded once. A build whose key text is not 32 bytes of
// base64 stops the program with "apps: bad built-in key".
const std::string& BuiltinKey();

}  // namespace ombrix::apps
